/*
 * Fetches the account service's RSA key: the configured base address gives both the request
 * address and its Referer, and the answer is unwrapped from base64 into text. A failed step is
 * logged and returned as the error.
 */
#include "common/bind_core.h"

#include "common/base64.h"
#include "common/web/http_call.h"
#include "common/log.h"
#include "common/settings.h"

namespace tavrin {

Result<std::string> RefererOf(std::string_view base_url) {
    auto sep = base_url.find("//");
    if (sep == std::string_view::npos) return Fail("invalid account service address: no \"//\"");
    std::string_view rest = base_url.substr(sep + 2);
    // Cuts at the first slash after "//", so "x//host/v1" gives "x//host"; without such a slash
    // the whole rest is kept.
    return std::string(base_url.substr(0, sep)) + "//" + std::string(rest.substr(0, rest.find('/')));
}

Result<std::string> DecodeRSAKeyAnswer(std::string_view data) {
    std::string text;
    // Quotes go first, since Base64Decode would refuse them.
    for (char c : data)
        if (c != '"') text += c;
    auto pem = Base64Decode(text);
    if (!pem) {
        LOG_ERROR("base64 decode RSA key error:[{}]", pem.error().Text());
        return Fail(pem.error());
    }
    return std::string(pem->begin(), pem->end());
}

Result<std::string> DoGetRSAKey() {
    const std::string base = EnvValue(kOAuthURIVar);
    auto referer = RefererOf(base);
    if (!referer) {
        LOG_ERROR("get RSA key error:[{}]", referer.error().Text());
        return Fail(referer.error());
    }
    web::Headers headers = {{"Referer", *referer}};
    web::CallResult r = web::HTTPCall("GET", base + "/api/key", &headers);
    if (r.err) {
        LOG_ERROR("get RSA key error:[{}]", r.err->Text());
        return Fail(*r.err);
    }
    return DecodeRSAKeyAnswer(r.data);
}

}  // namespace tavrin
