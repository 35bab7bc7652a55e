/*
 * Keeps objects in a map in memory and serves them over HTTP through addresses that carry an
 * expiry and an HMAC signature. Sign builds such an address and Serve recomputes the same
 * signature from the arriving request, so both must feed Signature the same fields in the same
 * form. Every request enters through Answer, which takes at most one armed fault and either
 * refuses on the spot or hands over to Serve. Tests reach the same map directly through Put, Get
 * and Remove, without a signature. One mutex guards the map and the Content-MD5 switch, because
 * server threads and test threads meet there.
 */
#include "lib/presigned_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <ctime>

#include "common/base64.h"
#include "lib/digests.h"

namespace tavrin::sim {
namespace {

std::string Md5Base64(const std::string& data) {
    const std::string md = Md5Raw(data);
    return Base64Encode(std::vector<uint8_t>(md.begin(), md.end()));
}

// Base64 with the URL-safe alphabet and no padding, so the signature needs no escaping.
std::string UrlSafe(std::string b64) {
    // Swapping characters in place is enough, as the two alphabets differ in just these two. A
    // 32-byte digest gives 44 base64 characters with one '=' at the end, so 43 remain.
    for (auto& c : b64) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

std::string Signature(const std::string& secret, const std::string& method, const std::string& content_md5,
                      const std::string& expires, const std::string& path) {
    // The newlines keep neighbouring fields apart, so that text cannot move from one field to the
    // next and still sign the same. An empty content_md5 still leaves its own empty line.
    const std::string text = method + "\n" + content_md5 + "\n" + expires + "\n" + path;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // HMAC writes the real digest length to len, 32 for SHA-256, while the buffer has room for the
    // largest digest OpenSSL knows. Only those len bytes are encoded.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &len);
    return UrlSafe(Base64Encode(std::vector<uint8_t>(mac, mac + len)));
}

Reply StoreError(int status, const std::string& code, const std::string& message) {
    Reply r = Reply::Raw("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + code + "</Code>\n  <Message>" +
                             message + "</Message>\n  <RequestId>sim-0001</RequestId>\n</Error>\n",
                         status);
    r.content_type = "application/xml";
    return r;
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the whole length instead of stopping at the first one, so the
    // loop's work does not depend on where the strings differ.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

PresignedStore::PresignedStore() : PresignedStore(Options {}) {}

// web_ is set up from opts_, not from the parameter, which has been moved from by then. This
// relies on opts_ being declared before web_ in the class.
PresignedStore::PresignedStore(Options opts)
    : opts_(std::move(opts)),
      // Requests are kept without their bodies: large uploads are what the benchmarks measure.
      web_({.tls = opts_.tls,
            .record_bodies = false,
            .server = {.who = "store stand-in",
                       .ca_dir = opts_.ca_dir,
                       .methods = {"GET", "PUT", "DELETE"},
                       .keep_alive_seconds = 1,
                       .payload_max = std::size_t {256} << 20}}) {
    web_.Route("*", "*", [this](const Received& r) { return Answer(r); });
}

std::string PresignedStore::Sign(const std::string& method, const std::string& object, const std::string& content_md5_b64,
                                 std::chrono::seconds ttl) const {
    const std::string path = "/" + opts_.bucket + "/" + object;
    // The expiry is an absolute time in whole Unix seconds: a ttl of 60 at 1000 gives 1060. The
    // same text goes into the query and the signature, so changing it in the address breaks the
    // signature.
    const std::string expires = std::to_string(static_cast<long long>(std::time(nullptr)) + ttl.count());
    return url() + path + "?Expires=" + expires + "&AccessKeyId=sim-store&Signature=" +
           Signature(opts_.secret, method, content_md5_b64, expires, path);
}

std::optional<PresignedStore::Object> PresignedStore::Get(const std::string& object) const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(object);
    if (it == objects_.end()) return std::nullopt;
    // The object is copied while the lock is held, so the caller's copy stays valid if the entry
    // is replaced or removed later.
    return it->second;
}

std::optional<PresignedStore::Info> PresignedStore::Describe(const std::string& object) const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(object);
    if (it == objects_.end()) return std::nullopt;
    return Info {.size = it->second.data.size(), .md5_b64 = it->second.md5_b64};
}

void PresignedStore::Put(const std::string& object, std::string data) {
    std::lock_guard lk(mu_);
    // The digest has to be taken before data is moved into the object on the next line. An object
    // of the same name is replaced.
    std::string md5 = Md5Base64(data);
    objects_[object] = Object {std::move(data), std::move(md5)};
}

bool PresignedStore::Remove(const std::string& object) {
    std::lock_guard lk(mu_);
    return objects_.erase(object) > 0;
}

void PresignedStore::RemoveAll() {
    std::lock_guard lk(mu_);
    objects_.clear();
}

std::size_t PresignedStore::Count() const {
    std::lock_guard lk(mu_);
    return objects_.size();
}

void PresignedStore::SetFault(Fault fault, int times) {
    // Clearing first makes a new fault replace the former one instead of queueing behind it.
    faults_.Clear();
    faults_.Add(std::move(fault), times);
}

void PresignedStore::ClearFault() { faults_.Clear(); }

void PresignedStore::SendContentMd5(bool on) {
    std::lock_guard lk(mu_);
    send_md5_ = on;
}

std::vector<PresignedStore::Request> PresignedStore::Requests() const {
    std::vector<Request> out;
    for (const auto& r : web_.Requests()) {
        Request q {.method = r.method, .path = r.path, .content_md5 = r.Header("Content-MD5"), .status = r.status};
        // The query is put together again from the parsed pairs, as in a=1&b=2, so it need not
        // equal the raw text of the address.
        for (const auto& [k, v] : r.query) q.query += (q.query.empty() ? "" : "&") + k + "=" + v;
        out.push_back(std::move(q));
    }
    return out;
}

Reply PresignedStore::Answer(const Received& r) {
    // The predicate accepts any fault, so a request uses up an armed one whatever its path, method
    // or signature. With none armed the default Fault has kind None and Serve answers normally.
    const Fault fault = faults_.Take([](const Fault&) { return true; }).value_or(Fault {});
    Reply reply = fault.kind == FaultKind::Refuse ? StoreError(fault.status, fault.code, "refused on demand") : Serve(r, fault);
    // Serve has already run here, so a slow PUT has stored its object before the delay begins.
    if (fault.kind == FaultKind::Slow) reply.After(fault.delay);
    return reply;
}

Reply PresignedStore::Serve(const Received& r, const Fault& fault) {
    const std::string prefix = "/" + opts_.bucket + "/";
    // The second test refuses the bare bucket path, which would leave an empty object name. With
    // the default bucket, /app-files/a/b.bin names the object a/b.bin.
    if (!r.path.starts_with(prefix) || r.path.size() == prefix.size())
        return StoreError(404, "NoSuchBucket", "The specified bucket does not exist.");
    const std::string object = r.path.substr(prefix.size());
    const std::string expires = r.Query("Expires");
    const std::string sig = r.Query("Signature");
    if (expires.empty() || sig.empty() || r.Query("AccessKeyId") != "sim-store")
        return StoreError(403, "AccessDenied", "Anonymous access is forbidden for this operation.");
    // The signature covers the Content-MD5 the client sends, so a PUT with another digest
    // than the one the address was made for is refused before its body is looked at.
    const std::string content_md5 = r.Header("Content-MD5");
    // For methods other than PUT the signature is checked with an empty digest, whatever header
    // came along. An address for a GET must therefore be signed with an empty content_md5_b64.
    const std::string md5_header = r.method == "PUT" ? content_md5 : "";
    if (!ConstantTimeEqual(sig, Signature(opts_.secret, r.method, md5_header, expires, r.path)))
        return StoreError(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.");
    // The expiry second itself still counts as valid: an address that expires at 1060 works at
    // 1060 and is refused at 1061. The signature was checked first, so the number is the one that
    // was signed.
    if (std::atoll(expires.c_str()) < static_cast<long long>(std::time(nullptr)))
        return StoreError(403, "AccessDenied", "Request has expired.");

    if (r.method == "PUT") {
        // One digest of the body serves the check, the ETag and the stored object: large
        // uploads are what the benchmarks measure, and the store's own work is not ours.
        std::string md5 = Md5Base64(r.body);
        // An upload without the header gets this far only if its address was signed for an empty
        // digest; its body is then stored without a comparison.
        if (!content_md5.empty() && content_md5 != md5)
            return StoreError(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
        // An empty answer, without a content type.
        Reply ok = Reply::Raw("");
        ok.content_type.clear();
        ok.headers.emplace_back("ETag", "\"" + md5 + "\"");
        // The lock is taken after the body has been hashed, so a large upload does not hold up
        // other requests meanwhile. The ETag above copies md5 before it is moved into the object.
        std::lock_guard lk(mu_);
        objects_[object] = Object {r.body, std::move(md5)};
        return ok;
    }
    // The server accepts DELETE as a method, but a correctly signed one ends here with 405.
    // Objects leave the map through Remove and RemoveAll.
    if (r.method != "GET") return StoreError(405, "MethodNotAllowed", "The specified method is not allowed.");
    auto obj = Get(object);
    if (!obj) return StoreError(404, "NoSuchKey", "The specified key does not exist.");
    Reply reply;
    // One extra byte gives a well-formed digest that does not fit the body, and it is sent even
    // when SendContentMd5 is off. The other branch locks mu_ just to read the switch; Get has
    // released it by then, which matters because the mutex is not recursive.
    if (fault.kind == FaultKind::WrongMd5) reply.headers.emplace_back("Content-MD5", Md5Base64(obj->data + "x"));
    else if (std::lock_guard lk(mu_); send_md5_) reply.headers.emplace_back("Content-MD5", obj->md5_b64);
    reply.body = std::move(obj->data);
    reply.content_type = "application/octet-stream";
    // Slow and WrongMd5 change nothing about how the body travels, so they take the last branch
    // like a request without a fault.
    if (fault.kind == FaultKind::Cut) reply.CutAfter(fault.after);
    else if (fault.kind == FaultKind::Stall) reply.StallAfter(fault.after, fault.delay);
    else reply.InPieces(256 * 1024);  // as a store streams a large object
    return reply;
}

}  // namespace tavrin::sim
