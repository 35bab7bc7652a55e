/*
 * Sends requests to the account server along one path: Sealed fetches a key and encrypts the
 * identifiers, HTTPCall sends them as query or body, and an Answer function picks a single field
 * out of the reply. A failure at any step ends the request and is returned as an error. Failures
 * of the call and of the field are also logged here, those of Sealed are only returned.
 */
#include "helper/zelid/bind_requests.h"

#include <cstdio>
#include <initializer_list>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/bind_core.h"
#include "common/web/numbered_error.h"
#include "common/web/http_call.h"
#include "common/log.h"
#include "common/rsa_encrypt.h"
#include "common/settings.h"
#include "helper/zelid/answer_fields.h"

namespace tavrin::helper::zelid {
namespace {

// A JSON object of the identifiers, each encrypted with a freshly fetched server key.
Result<nlohmann::json> Sealed(std::initializer_list<std::pair<const char*, std::string_view>> fields) {
    // One key serves all fields of a request. A failed fetch or a single failed encryption returns
    // an error and no object, so a request is not sent with part of its fields.
    auto key = DoGetRSAKey();
    if (!key) return Fail(key.error());
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, value] : fields) {
        auto sealed = EncryptString(value, *key);
        if (!sealed) return Fail(sealed.error());
        out[name] = *sealed;
    }
    return out;
}

// The two parts are joined as they are, so `path` must bring its own leading slash.
std::string URL(std::string_view path) { return EnvValue(kOAuthURIVar) + std::string(path); }

}  // namespace

Result<bool> DoCheckZELID(std::string_view zelid) {
    auto query = Sealed({{"ZELID", zelid}});
    if (!query) return Fail(query.error());
    web::CallResult r = web::HTTPCall("GET", URL("/api/localbind/zelid"), nullptr, &*query);
    if (r.err) {
        LOG_ERROR("zelid check error:[{}]", r.err->Text());
        return Fail(*r.err);
    }
    // A missing or null field reads as false without an error, so false can also mean that the
    // answer said nothing.
    auto flag = AnswerBool(r.data, "Flag");
    if (!flag) LOG_ERROR("zelid check resp data unmarshal error:[{}]", flag.error().Text());
    return flag;
}

Result<std::string> DoCheckBind(std::string_view zelid, std::string_view uuid) {
    auto body = Sealed({{"ZELID", zelid}, {"UUID", uuid}});
    if (!body) return Fail(body.error());
    web::CallResult r = web::HTTPCall("POST", URL("/api/localbind/user/bindcheck"), nullptr, nullptr, &*body);
    if (r.err) {
        LOG_ERROR("bind check error:[{}]", r.err->Text());
        return Fail(*r.err);
    }
    // An answer without a UBID succeeds with an empty string, which is not the same as a failed
    // request.
    auto ubid = AnswerString(r.data, "UBID");
    if (!ubid) LOG_ERROR("bind check resp data unmarshal error:[{}]", ubid.error().Text());
    return ubid;
}

Result<int64_t> DoSendResetCaptcha(std::string_view ubid, std::string_view account) {
    auto body = Sealed({{"UBID", ubid}, {"Account", account}});
    if (!body) return Fail(body.error());
    web::CallResult r = web::HTTPCall("POST", URL("/api/localbind/send/captcha"), nullptr, nullptr, &*body);
    if (r.err) {
        LOG_ERROR("send reset captcha error:[{}]", r.err->Text());
        return Fail(*r.err);
    }
    auto cd = AnswerInt(r.data, "cd");
    if (!cd) {
        LOG_ERROR("send reset captcha resp data unmarshal error:[{}]", cd.error().Text());
        // The decoding error goes to the log only and the caller gets ErrNetworkFail, whereas the
        // two checks above return the decoding error itself.
        return Fail(web::ErrNetworkFail);
    }
    return cd;
}

Result<bool> DoVerifyResetCaptcha(std::string_view ubid, std::string_view account, std::string_view code) {
    auto body = Sealed({{"UBID", ubid}, {"Account", account}, {"Code", code}});
    if (!body) return Fail(body.error());
    web::CallResult r = web::HTTPCall("POST", URL("/api/localbind/valid"), nullptr, nullptr, &*body);
    if (r.err) {
        std::printf("%s\n", r.err->Text().c_str());
        // stdout is fully buffered when it is not a terminal; without the flush the line could
        // appear much later.
        std::fflush(stdout);
        LOG_ERROR("verify captcha error:[{}]", r.err->Text());
        return Fail(*r.err);
    }
    // Keys match without regard to case, so "flag" here and "Flag" in DoCheckZELID find the same
    // member.
    auto flag = AnswerBool(r.data, "flag");
    if (!flag) {
        LOG_ERROR("verify captcha resp data unmarshal error:[{}]", flag.error().Text());
        return Fail(web::ErrNetworkFail);
    }
    return flag;
}

}  // namespace tavrin::helper::zelid
