// Local-account binding and account management: the account service's requests that the
// account object makes for the control centre, the greeter and the lock screen. Every
// method checks its arguments, then its caller, then sends; identifiers are encrypted
// with a key fetched for each request.
#include <openssl/pem.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "account/account.h"
#include "account/answers.h"
#include "common/bind_core.h"
#include "common/log.h"
#include "common/openssl_ptr.h"
#include "common/rsa_encrypt.h"
#include "common/settings.h"
#include "common/web/http_call.h"
#include "common/web/numbered_error.h"

namespace tavrin::account {
namespace {

using Json = nlohmann::json;

// Looked up again for every request; the paths appended to it all begin with a slash.
std::string Base() { return EnvValue(kOAuthURIVar); }

// The session ID travels as a header, so callers obtain it from sessionID() first, which never
// returns an empty one. The content type is set on the GET requests too, although they carry no
// body.
web::Headers CommonHeaders(const std::string& sid) {
    return {{"Content-Type", "application/json"}, {"X-TavrinID-SessionID", sid}};
}

// The text of an error for a log line.
std::string Text(const Error& e) { return e.Text(); }

// A part of a PEM block that OpenSSL allocated.
struct PemPart {
    // PEM_read_bio allocates its name, header and data with OpenSSL's allocator, so free() or
    // delete would not match. OPENSSL_free accepts null. A copy of this struct would free the same
    // block twice, so wrap each pointer exactly once.
    void* p;
    ~PemPart() { OPENSSL_free(p); }
};

}  // namespace

// Works on a copy taken from one snapshot, so a session renewed while a request is under way does
// not change the ID that request uses. An empty ID means no login and ends the calling method
// before it sends anything.
Result<std::string> Account::sessionID() const {
    std::string sid = sess_.Snapshot().SessionID;
    if (sid.empty()) return Fail(web::ErrLoginExpired);
    return sid;
}

// ---- binding ---------------------------------------------------------------------------

Result<std::string> Account::LocalBindCheck(const bus::Sender& caller, std::string uuid) {
    // The lambda turns each early return into a value, so the sync hint below is reached after a
    // refused argument, a refused caller and a failed request alike. It is called on the spot, so
    // the hint follows the request.
    auto answer = [&]() -> Result<std::string> {
        if (uuid.empty()) return Fail(web::ErrParamInvalid);
        if (auto r = checkCaller(caller, kBindCheckCallers); !r) return Fail(r.error());
        return doCheckBind(uuid);
    }();
    // Whatever the answer, the control centre's visit is a hint for the sync service to
    // run soon. The hint never waits (requests beyond the sync queue's room are merged),
    // so it is given here, on the caller's thread, and a flood of calls costs no threads.
    LOG_DEBUG("进入控制中心dbus接口信号触发开始....");
    state_.RunSyncSoon();
    LOG_DEBUG("进入控制中心dbus接口信号触发结束....");
    return answer;
}

// Sends the ZELID and the UUID, both encrypted with the same fetched key, and returns the UBID
// from the answer. The first step that fails ends the call, so without a session no key is fetched
// and no request goes out.
Result<std::string> Account::doCheckBind(const std::string& uuid) {
    auto sid = sessionID();
    if (!sid) {
        LOG_ERROR("doCheckBind sessionid is nil err=errno.ErrLoginExpired");
        return Fail(sid.error());
    }
    auto zelid = GetZELID();
    if (!zelid) {
        LOG_ERROR("GetZELID fail err={}", Text(zelid.error()));
        // The real cause of a failed GetZELID stays in the log and the caller sees a network
        // error. Session, key and encryption errors are passed on unchanged.
        return Fail(web::ErrNetworkFail);
    }
    auto key = DoGetRSAKey();
    if (!key) {
        LOG_ERROR("DoGetRSAKey fail err={}", Text(key.error()));
        return Fail(key.error());
    }
    auto enc_zelid = EncryptString(*zelid, *key);
    if (!enc_zelid) {
        LOG_ERROR("sRsa.EncryptString fail err={}", Text(enc_zelid.error()));
        return Fail(enc_zelid.error());
    }
    auto enc_uuid = EncryptString(uuid, *key);
    if (!enc_uuid) {
        LOG_ERROR("sRsa.EncryptString fail err={}", Text(enc_uuid.error()));
        return Fail(enc_uuid.error());
    }
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {{"ZELID", *enc_zelid}, {"UUID", *enc_uuid}};
    web::CallResult r = web::HTTPCall("POST", Base() + "/api/localbind/user/bindcheckuser", &headers, nullptr, &body);
    if (r.err) {
        LOG_ERROR("bind check error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    // A missing or null UBID yields an empty string and counts as success. Only data that is no
    // JSON object, or a UBID that is not a string, is an error: {"ubid":"a1"} gives a1, {} gives
    // an empty string, {"UBID":7} fails.
    auto ubid = AnswerString(r.data, "UBID");
    if (!ubid) {
        LOG_ERROR("bind check resp data unmarshal error:[{}]", Text(ubid.error()));
        return Fail(ubid.error());
    }
    return ubid;
}

Result<std::string> Account::BindLocalUUid(const bus::Sender& caller, std::string uuid, std::string name) {
    // Tested before checkCaller, so an empty value gives ErrParamInvalid whoever calls.
    if (uuid.empty() || name.empty()) return Fail(web::ErrParamInvalid);
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    return doBind(uuid, name);
}

// Goes through the same steps as doCheckBind but creates the binding. Only the two identifiers
// pass through EncryptString; the name is sent as given.
Result<std::string> Account::doBind(const std::string& uuid, const std::string& name) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    auto zelid = GetZELID();
    if (!zelid) return Fail(web::ErrNetworkFail);
    auto key = DoGetRSAKey();
    if (!key) return Fail(key.error());
    auto enc_zelid = EncryptString(*zelid, *key);
    if (!enc_zelid) return Fail(enc_zelid.error());
    auto enc_uuid = EncryptString(uuid, *key);
    if (!enc_uuid) return Fail(enc_uuid.error());

    // Held in a variable because the two error lines name the same address, there passed through
    // URLForLog.
    const std::string url = Base() + "/api/localbind/user/bind";
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {{"ZELID", *enc_zelid}, {"UUID", *enc_uuid}, {"Name", name}};
    web::CallResult r = web::HTTPCall("POST", url, &headers, nullptr, &body);
    if (r.err) {
        LOG_ERROR("bind local user error:[{}],uri={}", Text(*r.err), web::URLForLog(url));
        return Fail(*r.err);
    }
    auto ubid = AnswerString(r.data, "UBID");
    if (!ubid) {
        LOG_ERROR("bind local user data unmarshal error:[{}],uri={}", Text(ubid.error()), web::URLForLog(url));
        // An unreadable answer becomes ErrNetworkFail here, whereas doCheckBind hands on the parse
        // error itself. The cause is found only in the log.
        return Fail(web::ErrNetworkFail);
    }
    LOG_DEBUG("UUID:[{}], UBID:[{}]", uuid, *ubid);
    return ubid;
}

Result<std::string> Account::UnBindLocalUUid(const bus::Sender& caller, std::string ubid) {
    if (ubid.empty()) return Fail(web::ErrParamInvalid);
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    return doUnBind(ubid);
}

// Needs no ZELID, since the body holds nothing but the encrypted UBID. The answer's data is not
// read: when the request reports no error, the caller gets back the UBID it passed in.
Result<std::string> Account::doUnBind(const std::string& ubid) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    auto key = DoGetRSAKey();
    if (!key) return Fail(key.error());
    auto enc = EncryptString(ubid, *key);
    if (!enc) return Fail(enc.error());
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {{"UBID", *enc}};
    web::CallResult r = web::HTTPCall("POST", Base() + "/api/localbind/user/unbind", &headers, nullptr, &body);
    if (r.err) {
        LOG_ERROR("unbind local user request error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    return ubid;
}

// PEM_read_bio decodes the block into label, header and raw bytes, and PEM_write_bio encodes the
// same bytes again under a fixed label. Only the label changes; the bytes inside are not
// converted.
Result<std::string> Account::GetRSAKey(const bus::Sender&) {
    auto key = DoGetRSAKey();
    if (!key) return Fail(key.error());
    // The first PEM block, written again under the public-key label whatever the server
    // called it.
    BIOPtr in(BIO_new_mem_buf(key->data(), static_cast<int>(key->size())));
    // PEM_read_bio sets these only when it has read a whole block, so the failure return below has
    // nothing to free.
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (!in || PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) return Fail("system error");
    // Wrapped once the read has succeeded. From here every return frees the three parts, and
    // header and data stay valid for the write below.
    PemPart n(name), h(header), d(data);
    BIOPtr out(BIO_new(BIO_s_mem()));
    if (!out || PEM_write_bio(out.get(), "PUBLIC KEY", header, data, len) <= 0) return Fail("system error");
    char* p = nullptr;
    // Yields a pointer into the buffer owned by the BIO, together with its length. The buffer has
    // no terminating null and goes away with `out`, so the text is copied by length before the
    // return.
    const long n_out = BIO_get_mem_data(out.get(), &p);
    std::string pem(p, static_cast<std::size_t>(n_out));
    LOG_INFO("rsa public key={}", pem);
    return pem;
}

// ---- account management ----------------------------------------------------------------

Result<std::string> Account::Checkpwd(const bus::Sender& caller, std::string password) {
    // The Logic methods take no sender and check none, so this line is the only caller check on
    // the way in. Code that calls CheckpwdLogic directly must settle that question itself.
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    return CheckpwdLogic(password);
}

// Trades the password for the service's password_token, the field that UpdatePhoneEmailLogic sends
// under the same name.
Result<std::string> Account::CheckpwdLogic(const std::string& password) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const std::string url = Base() + "/api/daemon/checkpwd";
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {{"password", password}};
    web::CallResult r = web::HTTPCall("POST", url, &headers, nullptr, &body);
    if (r.err) {
        LOG_ERROR("Checkpwd request error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    // The answer holds the password token and stays out of the log.
    LOG_DEBUG("{}", web::URLForLog(url));
    auto token = AnswerString(r.data, "password_token");
    if (!token) {
        LOG_ERROR("bind check resp data unmarshal error:[{}]", Text(token.error()));
        // The service did answer, but data that cannot be read is reported like a failed
        // connection; errors from the request itself are passed on as they are above.
        return Fail(web::ErrNetworkFail);
    }
    return token;
}

Result<std::string> Account::DeviceList(const bus::Sender& caller, int32_t page_index, int32_t page_size) {
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    return DeviceListLogic(page_index, page_size);
}

// Fetches one page per call, with index and size sent as query values rather than a body.
// DevicePageJSON then rebuilds the answer with fixed key names and order, so the caller does not
// depend on the service's spelling.
Result<std::string> Account::DeviceListLogic(int32_t page_index, int32_t page_size) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const web::Headers headers = CommonHeaders(*sid);
    const Json query = {{"page_size", page_size}, {"page_index", page_index}};
    web::CallResult r = web::HTTPCall("GET", Base() + "/api/daemon/devicelist", &headers, &query);
    if (r.err) {
        LOG_ERROR("devicelist request error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    LOG_DEBUG("resp={}", r.data);
    auto page = DevicePageJSON(r.data);
    if (!page) {
        LOG_ERROR("bind check resp data unmarshal error:[{}]", Text(page.error()));
        return Fail(web::ErrNetworkFail);
    }
    return page;
}

Result<> Account::DeviceRemove(const bus::Sender& caller, std::string id) {
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    return DeviceRemoveLogic(id);
}

// Success means only that the request reported no error; the answer's data is not read.
Result<> Account::DeviceRemoveLogic(const std::string& id) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {{"id", id}};
    web::CallResult r = web::HTTPCall("POST", Base() + "/api/daemon/removedevice", &headers, nullptr, &body);
    if (r.err) {
        LOG_ERROR("devicelist request error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    return {};
}

Result<> Account::ResetPassword(const bus::Sender& caller, std::string old_password, std::string new_password) {
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    return ResetPasswordLogic(old_password, new_password);
}

// The new password goes out as "password", the key SetPasswordLogic uses as well, and the current
// one as "old_password". Both parameters have the same type, so the compiler will not notice if
// they are swapped.
Result<> Account::ResetPasswordLogic(const std::string& old_password, const std::string& new_password) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {{"old_password", old_password}, {"password", new_password}};
    web::CallResult r = web::HTTPCall("POST", Base() + "/api/daemon/resetpassword", &headers, nullptr, &body);
    if (r.err) {
        LOG_ERROR("devicelist request error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    return {};
}

Result<std::string> Account::SendCode(const bus::Sender& caller, std::string target) {
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    return SendCodeLogic(target);
}

// One field carries either a phone number or an email address, and nothing here tells them apart.
Result<std::string> Account::SendCodeLogic(const std::string& target) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {{"phone_or_email", target}};
    web::CallResult r = web::HTTPCall("POST", Base() + "/api/daemon/sendcode", &headers, nullptr, &body);
    if (r.err) {
        LOG_ERROR("devicelist request error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    LOG_DEBUG("resp={}", r.data);
    // Read and written anew instead of passed through, so the caller gets exactly one lower-case
    // key with a whole number. An answer of {"CD":60.0,"x":1} becomes {"cd":60}, and one without
    // the field becomes {"cd":0}.
    auto cd = AnswerInt(r.data, "cd");
    if (!cd) {
        LOG_ERROR("bind check resp data unmarshal error:[{}]", Text(cd.error()));
        return Fail(web::ErrNetworkFail);
    }
    return Json {{"cd", *cd}}.dump();
}

Result<std::string> Account::UpdatePhoneEmail(const bus::Sender& caller, std::string target, std::string code,
                                              std::string password_token, std::string bind_key) {
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    auto r = UpdatePhoneEmailLogic(target, code, password_token, bind_key);
    // A refused change leaves the session as it was. After an accepted one the session is renewed,
    // and the result of that is dropped because the change at the service stands either way.
    if (!r) return r;
    (void)state_.RenewSession();
    return r;
}

// Returns the answer's data as text without parsing it, so unlike SendCodeLogic it does not report
// malformed data.
Result<std::string> Account::UpdatePhoneEmailLogic(const std::string& target, const std::string& code,
                                                   const std::string& password_token, const std::string& bind_key) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {
        {"phone_or_email", target}, {"code", code}, {"password_token", password_token}, {"bind_key", bind_key}};
    web::CallResult r = web::HTTPCall("POST", Base() + "/api/daemon/updatephoneemail", &headers, nullptr, &body);
    // Placed ahead of the error check so that success and failure both leave this line.
    LOG_DEBUG("updatephoneemail resp={},err={}", r.data, r.err ? Text(*r.err) : "<nil>");
    if (r.err) {
        LOG_ERROR("updatephoneemail request error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    return r.data;
}

Result<> Account::UnBindPlatform(const bus::Sender& caller, std::string platform) {
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    // An exact match, so "WeChat" is refused with ErrParamsFormat. The name later becomes the last
    // part of the request path without escaping, so any name added here must be fit for a URL as
    // it stands. This test follows the caller check, so a refused caller gets that error first.
    if (platform != "wechat") return Fail(web::ErrParamsFormat);
    auto r = UnBindPlatformLogic(platform);
    // As in UpdatePhoneEmail, renewal comes only after the service has accepted the change, and
    // its outcome does not alter the answer.
    if (!r) return r;
    (void)state_.RenewSession();
    return {};
}

// The platform travels in the path, so the request has no body.
Result<> Account::UnBindPlatformLogic(const std::string& platform) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const web::Headers headers = CommonHeaders(*sid);
    // The service's path has two slashes after "/api".
    web::CallResult r = web::HTTPCall("POST", Base() + "/api//daemon/unbindplatform/" + platform, &headers);
    if (r.err) {
        LOG_ERROR("devicelist request error:[{}]", Text(*r.err));
        // The service's own error reaches only the log here, while DeviceRemoveLogic and others
        // return it to the caller.
        return Fail(web::ErrNetworkFail);
    }
    return {};
}

Result<std::string> Account::MeteInfo(const bus::Sender&) { return MeteInfoLogic(); }

// Both a failed request and an unreadable profile end as ErrNetworkFail; only a missing session
// keeps an error of its own. MeteInfoJSON fixes the names and order of the returned fields.
Result<std::string> Account::MeteInfoLogic() {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const web::Headers headers = CommonHeaders(*sid);
    web::CallResult r = web::HTTPCall("GET", Base() + "/api/daemon/meteinfo", &headers);
    if (r.err) {
        LOG_ERROR("devicelist request error:[{}]", Text(*r.err));
        return Fail(web::ErrNetworkFail);
    }
    LOG_DEBUG("resp={}", r.data);
    auto info = MeteInfoJSON(r.data);
    if (!info) {
        LOG_ERROR("bind check resp data unmarshal error:[{}]", Text(info.error()));
        return Fail(web::ErrNetworkFail);
    }
    return info;
}

Result<> Account::SetPassword(const bus::Sender& caller, std::string password) {
    if (auto r = checkCaller(caller, kControlCenterCallers); !r) return Fail(r.error());
    return SetPasswordLogic(password);
}

// Sends no old password, unlike ResetPasswordLogic; whether the account accepts that is left to
// the service.
Result<> Account::SetPasswordLogic(const std::string& password) {
    auto sid = sessionID();
    if (!sid) return Fail(sid.error());
    const web::Headers headers = CommonHeaders(*sid);
    const Json body = {{"password", password}};
    web::CallResult r = web::HTTPCall("POST", Base() + "/api/daemon/setpassword", &headers, nullptr, &body);
    if (r.err) {
        LOG_ERROR("SetPasswordLogic request error:[{}]", Text(*r.err));
        return Fail(*r.err);
    }
    return {};
}

}  // namespace tavrin::account
