/*
 * Answers the local-binding routes with an RSA key pair made for each instance: clients fetch the
 * public half, encrypt identifiers with it, and the handlers open them with the private half
 * before storing or comparing. Handlers and the accessors share the vectors and maps under mu_.
 * Opening touches only key_, which stays unchanged after construction, so handlers do it before
 * they take the lock.
 */
#include "lib/account_service.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <stdexcept>

#include "common/openssl_ptr.h"
#include "common/base64.h"

namespace tavrin::sim {
namespace {

using nlohmann::json;

}  // namespace

struct AccountService::Key {
    EVPKeyPtr pkey;
};

AccountService::AccountService(WebServer& web) : key_(std::make_unique<Key>()), stop_(web) {
    key_->pkey.reset(EVP_RSA_gen(2048));
    if (!key_->pkey) throw std::runtime_error("account service: no RSA key");
    BIOPtr bio(BIO_new(BIO_s_mem()));
    if (PEM_write_bio_PUBKEY(bio.get(), key_->pkey.get()) != 1) throw std::runtime_error("account service: PEM");
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    // The BIO owns these bytes and they carry no terminating zero, so they are copied by length
    // before bio goes out of scope.
    public_pem_.assign(data, static_cast<size_t>(len));

    web.Route("GET", "/api/key", [this](const Received&) {
        return Reply::Ok(Base64Encode(std::vector<uint8_t>(public_pem_.begin(), public_pem_.end())));
    });
    web.Route("POST", "/api/localbind/zelid", [this](const Received& r) {
        json body = r.Json();
        // value() throws on anything but an object, so that is checked first; a missing MachineID
        // yields a null json and fails the string test like a wrong type.
        if (!body.is_object() || !body.value("MachineID", json()).is_string()) return Unreadable();
        Issue issue;
        issue.sealed = body["MachineID"].get<std::string>();
        auto payload = Open(issue.sealed);
        if (!payload) return Unreadable();
        issue.payload = *payload;
        issue.serial = body.value("SerialNumber", "");
        issue.name = body.value("Name", "");
        std::lock_guard lk(mu_);
        // Numbered only once the payload has opened, so a refused request uses up no number: the
        // first success gets zelid-1, the next zelid-2.
        issue.zelid = "zelid-" + std::to_string(next_++);
        known_.push_back(issue.zelid);
        issues_.push_back(issue);
        return Reply::Ok({{"ZELID", issue.zelid}});
    });
    web.Route("GET", "/api/localbind/zelid", [this](const Received& r) {
        // The encryption padding is random, so one zelid arrives as different ciphertext each time
        // and only the opened text can be compared.
        auto zelid = Open(r.Query("ZELID"));
        if (!zelid) return Unreadable();
        std::lock_guard lk(mu_);
        bool known = std::find(known_.begin(), known_.end(), *zelid) != known_.end();
        return Reply::Ok({{"Flag", known}});
    });
    web.Route("POST", "/api/localbind/user/bindcheck", [this](const Received& r) {
        auto f = OpenFields(r, {"ZELID", "UUID"});
        if (!f) return Unreadable();
        std::lock_guard lk(mu_);
        auto it = bindings_.find({(*f)[0], (*f)[1]});
        return Reply::Ok({{"UBID", it == bindings_.end() ? "" : it->second}});
    });
    web.Route("POST", "/api/localbind/send/captcha", [this](const Received& r) {
        auto f = OpenFields(r, {"UBID", "Account"});
        if (!f) return Unreadable();
        std::lock_guard lk(mu_);
        // Just logs the request, repeats included; the code that /valid accepts comes from
        // SetResetCode alone.
        sent_.emplace_back((*f)[0], (*f)[1]);
        return Reply::Ok({{"cd", 60}});
    });
    web.Route("POST", "/api/localbind/valid", [this](const Received& r) {
        auto f = OpenFields(r, {"UBID", "Account", "Code"});
        if (!f) return Unreadable();
        std::lock_guard lk(mu_);
        auto it = codes_.find({(*f)[0], (*f)[1]});
        // A match does not use the code up. An unknown pair gives flag false, the same answer as a
        // wrong code.
        return Reply::Ok({{"flag", it != codes_.end() && it->second == (*f)[2]}});
    });
}

AccountService::~AccountService() = default;

Reply AccountService::Unreadable() { return Reply::Fail(10001, "params format error"); }

std::optional<std::vector<std::string>> AccountService::OpenFields(const Received& r,
                                                                   std::vector<const char*> names) const {
    json body = r.Json();
    if (!body.is_object()) return std::nullopt;
    std::vector<std::string> out;
    // Results keep the order of names, which callers index by position.
    for (const char* n : names) {
        if (!body.value(n, json()).is_string()) return std::nullopt;
        auto opened = Open(body[n].get<std::string>());
        if (!opened) return std::nullopt;
        out.push_back(*opened);
    }
    return out;
}

std::vector<AccountService::Issue> AccountService::Issues() const {
    std::lock_guard lk(mu_);
    return issues_;
}

void AccountService::Know(const std::string& zelid) {
    std::lock_guard lk(mu_);
    known_.push_back(zelid);
}

void AccountService::Bind(const std::string& zelid, const std::string& uuid, const std::string& ubid) {
    std::lock_guard lk(mu_);
    bindings_[{zelid, uuid}] = ubid;
}

void AccountService::SetResetCode(const std::string& ubid, const std::string& account, const std::string& code) {
    std::lock_guard lk(mu_);
    codes_[{ubid, account}] = code;
}

std::vector<std::pair<std::string, std::string>> AccountService::CodesSent() const {
    std::lock_guard lk(mu_);
    return sent_;
}

std::optional<std::string> AccountService::Open(const std::string& sealed_b64) const {
    auto sealed = Base64Decode(sealed_b64);
    if (!sealed) return std::nullopt;
    EVPKeyCtxPtr ctx(EVP_PKEY_CTX_new(key_->pkey.get(), nullptr));
    size_t len = 0;
    auto* in = reinterpret_cast<const unsigned char*>(sealed->data());
    // With a null output the decrypt call only reports the buffer size, which for RSA is the
    // modulus length: 256 bytes for a 2048-bit key.
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, sealed->size()) != 1) {
        // Entries left in the thread's OpenSSL error queue could be mistaken for the failure of a
        // later call, such as one on a TLS connection.
        ERR_clear_error();
        return std::nullopt;
    }
    std::string out(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, in, sealed->size()) != 1) {
        ERR_clear_error();
        return std::nullopt;
    }
    // The second call set len to the real plaintext length, so for "zelid-1" the 256-byte buffer
    // shrinks to 7.
    out.resize(len);
    return out;
}

}  // namespace tavrin::sim
