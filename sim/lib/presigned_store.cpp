#include "lib/presigned_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <stdexcept>

#include <httplib.h>

#include "common/base64.h"

namespace tavrin::sim {
namespace {

std::string Md5Base64(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    return Base64Encode(std::vector<uint8_t>(md, md + len));
}

// Base64 with the URL-safe alphabet and no padding, so the signature needs no escaping.
std::string UrlSafe(std::string b64) {
    for (auto& c : b64) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

std::string Signature(const std::string& secret, const std::string& method, const std::string& content_md5,
                      const std::string& expires, const std::string& path) {
    const std::string text = method + "\n" + content_md5 + "\n" + expires + "\n" + path;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &len);
    return UrlSafe(Base64Encode(std::vector<uint8_t>(mac, mac + len)));
}

std::string ErrorXml(const std::string& code, const std::string& message) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>" + code + "</Code>\n  <Message>" + message +
           "</Message>\n  <RequestId>sim-0001</RequestId>\n</Error>\n";
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

}  // namespace

PresignedStore::PresignedStore() : PresignedStore(Options {}) {}

PresignedStore::PresignedStore(Options opts)
    : opts_(std::move(opts)),
      server_({.who = "store stand-in",
               .tls = opts_.tls,
               .ca_dir = opts_.ca_dir,
               .methods = {"GET", "PUT", "DELETE"},
               .keep_alive_seconds = 1,
               .payload_max = std::size_t {256} << 20},
              [this](const httplib::Request& req, httplib::Response& res) { Handle(req, res); }) {
    server_.Start();
}

PresignedStore::~PresignedStore() {
    {
        std::lock_guard lk(mu_);
        stopping_ = true;
    }
    stop_cv_.notify_all();
    server_.Stop();
}

std::string PresignedStore::url() const { return server_.url(); }

std::string PresignedStore::Sign(const std::string& method, const std::string& object, const std::string& content_md5_b64,
                                 std::chrono::seconds ttl) const {
    const std::string path = "/" + opts_.bucket + "/" + object;
    const std::string expires = std::to_string(static_cast<long long>(std::time(nullptr)) + ttl.count());
    return url() + path + "?Expires=" + expires + "&AccessKeyId=sim-store&Signature=" +
           Signature(opts_.secret, method, content_md5_b64, expires, path);
}

std::optional<PresignedStore::Object> PresignedStore::Get(const std::string& object) const {
    std::lock_guard lk(mu_);
    auto it = objects_.find(object);
    if (it == objects_.end()) return std::nullopt;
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
    std::lock_guard lk(mu_);
    fault_ = std::move(fault);
    fault_left_ = times;
}

void PresignedStore::ClearFault() {
    std::lock_guard lk(mu_);
    fault_left_ = -1;
}

void PresignedStore::SendContentMd5(bool on) {
    std::lock_guard lk(mu_);
    send_md5_ = on;
}

std::vector<PresignedStore::Request> PresignedStore::Requests() const {
    std::lock_guard lk(mu_);
    return requests_;
}

void PresignedStore::ClearRequests() {
    std::lock_guard lk(mu_);
    requests_.clear();
}

bool PresignedStore::Pause(std::chrono::milliseconds d) {
    std::unique_lock lk(mu_);
    return !stop_cv_.wait_for(lk, d, [this] { return stopping_; });
}

void PresignedStore::Handle(const httplib::Request& req, httplib::Response& res) {
    Request rec {.method = req.method, .path = req.path, .content_md5 = req.get_header_value("Content-MD5")};
    for (const auto& [k, v] : req.params) rec.query += (rec.query.empty() ? "" : "&") + k + "=" + v;
    Fault fault;
    bool send_md5 = true;
    {
        std::lock_guard lk(mu_);
        if (fault_left_ >= 0) {
            fault = fault_;
            if (fault_left_ > 0 && --fault_left_ == 0) fault_left_ = -1;
        }
        send_md5 = send_md5_;
    }
    auto answer = [&](int status, const std::string& code, const std::string& message) {
        res.status = status;
        res.set_content(ErrorXml(code, message), "application/xml");
        rec.status = status;
        std::lock_guard lk(mu_);
        requests_.push_back(rec);
    };

    if (fault.kind == FaultKind::Slow && !Pause(fault.delay)) return answer(503, "ServiceUnavailable", "stopping");
    if (fault.kind == FaultKind::Refuse) return answer(fault.status, fault.code, "refused on demand");

    const std::string prefix = "/" + opts_.bucket + "/";
    if (!req.path.starts_with(prefix) || req.path.size() == prefix.size())
        return answer(404, "NoSuchBucket", "The specified bucket does not exist.");
    const std::string object = req.path.substr(prefix.size());
    const std::string expires = req.get_param_value("Expires");
    const std::string sig = req.get_param_value("Signature");
    if (expires.empty() || sig.empty() || req.get_param_value("AccessKeyId") != "sim-store")
        return answer(403, "AccessDenied", "Anonymous access is forbidden for this operation.");
    // The signature covers the Content-MD5 the client sends, so a PUT with another digest
    // than the one the address was made for is refused before its body is looked at.
    const std::string md5_header = req.method == "PUT" ? rec.content_md5 : "";
    if (!ConstantTimeEqual(sig, Signature(opts_.secret, req.method, md5_header, expires, req.path)))
        return answer(403, "SignatureDoesNotMatch", "The request signature we calculated does not match the signature you provided.");
    if (std::atoll(expires.c_str()) < static_cast<long long>(std::time(nullptr)))
        return answer(403, "AccessDenied", "Request has expired.");

    if (req.method == "PUT") {
        // One digest of the body serves the check, the ETag and the stored object: large
        // uploads are what the benchmarks measure, and the store's own work is not ours.
        std::string md5 = Md5Base64(req.body);
        if (!rec.content_md5.empty() && rec.content_md5 != md5)
            return answer(400, "BadDigest", "The Content-MD5 you specified did not match what we received.");
        res.status = 200;
        res.set_header("ETag", "\"" + md5 + "\"");
        rec.status = 200;
        std::lock_guard lk(mu_);
        objects_[object] = Object {req.body, std::move(md5)};
        requests_.push_back(rec);
        return;
    }
    if (req.method != "GET") return answer(405, "MethodNotAllowed", "The specified method is not allowed.");
    auto obj = Get(object);
    if (!obj) return answer(404, "NoSuchKey", "The specified key does not exist.");
    res.status = 200;
    rec.status = 200;
    {
        std::lock_guard lk(mu_);
        requests_.push_back(rec);
    }
    if (fault.kind == FaultKind::WrongMd5) res.set_header("Content-MD5", Md5Base64(obj->data + "x"));
    else if (send_md5) res.set_header("Content-MD5", obj->md5_b64);
    auto body = std::make_shared<std::string>(std::move(obj->data));
    if (fault.kind != FaultKind::Cut && fault.kind != FaultKind::Stall) {
        // Streamed in pieces, like a store sends a large object.
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     sink.write(body->data() + offset, std::min<std::size_t>(length, 256 * 1024));
                                     return true;
                                 });
        return;
    }
    const std::size_t first = std::min(fault.after, body->size());
    const bool cut = fault.kind == FaultKind::Cut;
    const auto stall = fault.delay;
    res.set_content_provider(body->size(), "application/octet-stream",
                             [this, body, first, cut, stall](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < first) {
                                     sink.write(body->data() + offset, first - offset);
                                     return true;
                                 }
                                 if (cut || !Pause(stall)) return false;
                                 sink.write(body->data() + offset, body->size() - offset);
                                 return true;
                             });
}

}  // namespace tavrin::sim
