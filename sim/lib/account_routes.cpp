/*
 * Answers two simulated HTTP services from memory: account management and the signing of unlock
 * authorisations. An account request first passes the session check in the guarded wrapper; its
 * handler then reads the request and works on the stored bindings, password, devices or profile
 * under mu_. The class's setters and getters take the same lock, so another thread can arrange or
 * inspect that state while requests are served. While the session ID is empty, the guarded routes
 * answer 401. The unlock part loads its key and template once in the constructor and afterwards
 * only reads them.
 */
#include "lib/account_routes.h"

#include <openssl/pem.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/openssl_ptr.h"

namespace tavrin::sim {
namespace {

using nlohmann::json;

// The remaining count is a constant: wrong attempts are not counted, and the account never locks.
Reply WrongPassword() { return Reply::Fail(10016, "password error", {{"remaining", 4}}); }

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("unlock service: cannot read " + path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A body that is not an object, a missing key and a value of another type all come back as "", so
// handlers can treat them alike without catching JSON exceptions.
std::string Str(const json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return "";
    return body[key].get<std::string>();
}

}  // namespace

AccountRoutes::AccountRoutes(WebServer& web, AccountService& keys) : keys_(keys), stop_(web) {
    devices_ = {
        {"dev-1", "code-1", "Model A", "host-a", "1.0", "union-1", 1},
        {"dev-2", "code-2", "Model B", "host-b", "2.0", "union-1", 2},
    };
    profile_ = {{"region", "CN"},
                {"username", "tester"},
                {"nickname", "Tester"},
                {"phoneNumber", "138****0000"},
                {"email", "t***@mail.invalid"},
                {"profileImage", "https://img.invalid/1.png"},
                {"passwordEmpty", false},
                {"encryptPhoneNumber", "enc-phone"},
                {"encryptEmail", "enc-mail"}};

    // The inner lambda copies h because the wrapper's parameter is gone by the time a request
    // arrives. Authorised releases mu_ before h runs, so the handlers can take the lock
    // themselves.
    auto guarded = [this, &web](const char* method, const char* path, WebServer::Handler h) {
        web.Route(method, path, [this, h](const Received& r) {
            if (!Authorised(r)) return Reply::Status(401, "{\"msg\":\"no session\"}");
            return h(r);
        });
    };

    guarded("POST", "/api/localbind/user/bindcheckuser", [this](const Received& r) {
        auto f = keys_.OpenFields(r, {"ZELID", "UUID"});
        if (!f) return AccountService::Unreadable();
        std::lock_guard lk(mu_);
        // OpenFields gives the values in the order the names were asked for, so the key is (ZELID,
        // UUID), the same order bind uses. An unknown pair is still a success, with an empty UBID
        // and both flags false.
        auto it = bindings_.find({(*f)[0], (*f)[1]});
        const std::string ubid = it == bindings_.end() ? "" : it->second;
        return Reply::Ok({{"UBID", ubid}, {"flag", !ubid.empty()}, {"is_bind_unionid", !ubid.empty()}});
    });
    guarded("POST", "/api/localbind/user/bind", [this](const Received& r) {
        auto f = keys_.OpenFields(r, {"ZELID", "UUID"});
        if (!f) return AccountService::Unreadable();
        std::lock_guard lk(mu_);
        // next_ is shared with the password tokens in checkpwd: if it stands at 7, this bind gives
        // ubid-7 and the next token ends in 8. Binding a known pair again replaces its UBID with a
        // new one.
        const std::string ubid = "ubid-" + std::to_string(next_++);
        bindings_[{(*f)[0], (*f)[1]}] = ubid;
        names_[ubid] = Str(r.Json(), "Name");
        return Reply::Ok({{"UBID", ubid}});
    });
    guarded("POST", "/api/localbind/user/unbind", [this](const Received& r) {
        auto f = keys_.OpenFields(r, {"UBID"});
        if (!f) return AccountService::Unreadable();
        std::lock_guard lk(mu_);
        // The map is keyed by the pair while the request names the UBID, hence the scan over
        // values. Returning right after erase matters, since the iterator is no longer valid.
        for (auto it = bindings_.begin(); it != bindings_.end(); ++it)
            if (it->second == (*f)[0]) {
                bindings_.erase(it);
                return Reply::OkNoData();
            }
        return Reply::Fail(2004, "record not exist");
    });
    guarded("POST", "/api/daemon/checkpwd", [this](const Received& r) {
        std::lock_guard lk(mu_);
        if (Str(r.Json(), "password") != password_) return WrongPassword();
        return Reply::Ok({{"password_token", "sim-password-token-" + std::to_string(next_++)}});
    });
    guarded("GET", "/api/daemon/devicelist", [this](const Received& r) {
        const int64_t index = std::atoll(r.Query("page_index").c_str());
        const int64_t size = std::atoll(r.Query("page_size").c_str());
        std::lock_guard lk(mu_);
        json list = json::array();
        // Pages count from 1. With two devices, index 2 and size 1 start at offset 1 and list the
        // second device; index 2 and size 2 start at offset 2 and give an empty list. An index of
        // 0 or less starts at the first device, and a size of 0 or less lists none.
        for (int64_t i = index > 0 && size > 0 ? (index - 1) * size : 0;
             i < static_cast<int64_t>(devices_.size()) && static_cast<int64_t>(list.size()) < size; ++i) {
            const auto& d = devices_[static_cast<std::size_t>(i)];
            list.push_back({{"id", d.id}, {"deviceCode", d.deviceCode}, {"deviceModel", d.deviceModel},
                            {"deviceType", d.deviceType}, {"hostName", d.hostName}, {"osVersion", d.osVersion},
                            {"unionid", d.unionid}});
        }
        // The total counts all stored devices, not those on this page, so a client can tell when
        // to stop paging.
        return Reply::Ok({{"list", list},
                          {"page", {{"page_index", index}, {"page_size", size},
                                    {"total", static_cast<int64_t>(devices_.size())}}}});
    });
    guarded("POST", "/api/daemon/removedevice", [this](const Received& r) {
        const std::string id = Str(r.Json(), "id");
        std::lock_guard lk(mu_);
        for (auto it = devices_.begin(); it != devices_.end(); ++it)
            if (it->id == id) {
                devices_.erase(it);
                return Reply::OkNoData();
            }
        return Reply::Fail(2004, "record not exist");
    });
    guarded("POST", "/api/daemon/resetpassword", [this](const Received& r) {
        json b = r.Json();
        std::lock_guard lk(mu_);
        // The comparison and the store below happen under one lock, so no other password change
        // can slip in between.
        if (Str(b, "old_password") != password_) return WrongPassword();
        password_ = Str(b, "password");
        return Reply::OkNoData();
    });
    // Nothing is stored or sent: updatephoneemail accepts its fixed code whether or not this route
    // was called first.
    guarded("POST", "/api/daemon/sendcode", [](const Received& r) {
        if (Str(r.Json(), "phone_or_email").empty()) return Reply::Fail(10000, "param invalid");
        return Reply::Ok({{"cd", 60}});
    });
    guarded("POST", "/api/daemon/updatephoneemail", [](const Received& r) {
        json b = r.Json();
        if (Str(b, "code") != "246810") return Reply::Fail(10006, "code check error");
        // The new address is echoed back, but profile_ stays as it was, so meteinfo still reports
        // the old one.
        return Reply::Ok({{"phone_or_email", Str(b, "phone_or_email")}});
    });
    guarded("POST", "/api//daemon/unbindplatform/wechat", [this](const Received&) {
        std::lock_guard lk(mu_);
        wechat_ = false;
        return Reply::OkNoData();
    });
    guarded("GET", "/api/daemon/meteinfo", [this](const Received&) {
        std::lock_guard lk(mu_);
        return Reply::Ok(profile_);
    });
    // Unlike resetpassword, this asks for no old password; it refuses an empty or missing new one
    // before touching the state.
    guarded("POST", "/api/daemon/setpassword", [this](const Received& r) {
        const std::string pw = Str(r.Json(), "password");
        if (pw.empty()) return Reply::Fail(10000, "param invalid");
        std::lock_guard lk(mu_);
        password_ = pw;
        return Reply::OkNoData();
    });
}

bool AccountRoutes::Authorised(const Received& r) const {
    std::lock_guard lk(mu_);
    // The emptiness test comes first so that a request without the header cannot match an unset
    // session ID.
    return !sid_.empty() && r.Header("X-TavrinID-SessionID") == sid_;
}

// Passing an empty string closes all guarded routes again.
void AccountRoutes::SetSessionID(const std::string& sid) {
    std::lock_guard lk(mu_);
    sid_ = sid;
}
void AccountRoutes::SetPassword(const std::string& password) {
    std::lock_guard lk(mu_);
    password_ = password;
}
std::string AccountRoutes::Password() const {
    std::lock_guard lk(mu_);
    return password_;
}
void AccountRoutes::SetDevices(std::vector<ManagedDevice> devices) {
    std::lock_guard lk(mu_);
    devices_ = std::move(devices);
}
// Returns a copy made under the lock, so the caller can walk it while requests add or remove
// entries.
std::vector<ManagedDevice> AccountRoutes::Devices() const {
    std::lock_guard lk(mu_);
    return devices_;
}
std::map<std::pair<std::string, std::string>, std::string> AccountRoutes::Bindings() const {
    std::lock_guard lk(mu_);
    return bindings_;
}
// Stores the caller's own UBID and leaves next_ alone; an existing binding of the same pair is
// overwritten.
void AccountRoutes::Bind(const std::string& zelid, const std::string& uuid, const std::string& ubid,
                         const std::string& name) {
    std::lock_guard lk(mu_);
    bindings_[{zelid, uuid}] = ubid;
    names_[ubid] = name;
}
void AccountRoutes::SetProfile(nlohmann::json profile) {
    std::lock_guard lk(mu_);
    profile_ = std::move(profile);
}
bool AccountRoutes::WechatBound() const {
    std::lock_guard lk(mu_);
    return wechat_;
}

// ---- unlock ----------------------------------------------------------------------------

struct UnlockService::Key {
    EVPKeyPtr pkey;
};

// Throws if either fixture is unreadable or does not fit, before the route is registered.
UnlockService::UnlockService(WebServer& web, const std::string& fixtures)
    : key_(std::make_unique<Key>()), stop_(web) {
    const std::string pem = ReadAll(fixtures + "/keys/leaf.key");
    // The BIO reads straight from pem's memory without copying it, so pem has to outlive it.
    BIOPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    key_->pkey.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key_->pkey) throw std::runtime_error("unlock service: cannot read the signing key");
    // The valid authorisation ends with its body, whose last part is the signature,
    // followed by the record's closing zero byte. A signature of another machine ID has
    // the same length, so answers are that authorisation with the signature replaced.
    tmpl_ = ReadAll(fixtures + "/blobs/valid.blob");
    const std::size_t sig = static_cast<std::size_t>(EVP_PKEY_get_size(key_->pkey.get()));
    // The template must hold at least one byte besides the signature and the closing zero. With a
    // 256-byte signature, 257 bytes are refused and 258 pass.
    if (tmpl_.size() <= sig + 1 || tmpl_.back() != '\0')
        throw std::runtime_error("unlock service: unexpected authorisation layout");

    web.Route("POST", "/unlock/v1", [this](const Received& r) {
        // The token is checked before the machine ID, and any non-empty value is accepted.
        if (r.Header("Access-Token").empty())
            return Reply::Status(403, R"({"code":403,"msg":"access token required, 100% needed"})");
        const std::string id = Str(r.Json(), "id");
        if (id.empty()) return Reply::Status(400, R"({"code":400,"msg":"no machine id"})");
        Reply rep = Reply::Raw(BlobFor(id));
        rep.content_type = "application/octet-stream";
        return rep;
    });
}

// Defined here, where Key is complete, because unique_ptr needs the full type to delete it.
UnlockService::~UnlockService() = default;

std::string UnlockService::BlobFor(const std::string& machine_id) const {
    // What the helper verifies: the machine ID twice, signed with SHA-256.
    const std::string data = machine_id + machine_id;
    EVPMDCtxPtr ctx(EVP_MD_CTX_new());
    // Goes in as the buffer's capacity and comes back as the bytes written. The check below
    // insists they are equal, since a shorter signature would not fill its slot in the template.
    std::size_t len = static_cast<std::size_t>(EVP_PKEY_get_size(key_->pkey.get()));
    std::string sig(len, '\0');
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
        len != sig.size())
        throw std::runtime_error("unlock service: signing failed");
    std::string blob = tmpl_;
    // For a 1000-byte template and a 256-byte signature, this overwrites bytes 743 to 998 and
    // leaves the zero at 999. It works on a copy, so tmpl_ stays intact for later requests.
    blob.replace(blob.size() - 1 - sig.size(), sig.size(), sig);
    return blob;
}

}  // namespace tavrin::sim
