/*
 * Issues numbered session tokens for one account, first in exchange for the account's code and
 * then in exchange for the current token. A single token is valid at a time: a login or refresh
 * overwrites it, so the previous one stops working. One mutex covers the account, token and
 * counter, since handlers and setters may run on different threads.
 */
#include "lib/cloud_session_routes.h"

#include <charconv>

#include "common/timestamp.h"

namespace tavrin::sim {
namespace {

// Yields 0 when the text has no leading number or the number does not fit; "1001" gives 1001 and
// "12ab" gives 12, as parsing stops at the first other character.
int64_t Number(const std::string& text) {
    int64_t v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return v;
}

std::string ExpiryFrom(std::chrono::seconds lifetime) {
    return Timestamp::Now().AddNanos(std::chrono::nanoseconds(lifetime).count()).FormatRFC3339().value_or("");
}

}  // namespace

CloudSessionService::CloudSessionService(WebServer& web, CloudAccount account)
    : account_(std::move(account)), stop_(web) {
    web.Route("POST", "/api/v0/login", [this](const Received& r) { return Login(r); });
    web.Route("GET", "/api/v0/refresh", [this](const Received& r) { return Refresh(r); });
}

// Leaves token_ alone, so an open session survives and its next refresh reports the new profile.
void CloudSessionService::SetAccount(CloudAccount account) {
    std::lock_guard lk(mu_);
    account_ = std::move(account);
}

CloudAccount CloudSessionService::Account() const {
    std::lock_guard lk(mu_);
    return account_;
}

std::string CloudSessionService::CurrentToken() const {
    std::lock_guard lk(mu_);
    return token_;
}

// The caller holds mu_, which must not be locked again here, as std::mutex is not recursive. The
// first token ends in 1, the next in 2.
std::string CloudSessionService::NewTokenLocked() {
    token_ = kTokenPrefix + std::to_string(++issued_);
    return token_;
}

Reply CloudSessionService::Login(const Received& r) {
    const auto body = r.Json();
    std::lock_guard lk(mu_);
    if (!body.is_object() || body.value("code", "") != account_.code) return Reply::Fail(10000, "invalid code");
    const CloudAccount& a = account_;
    return Reply::Ok({{"unionid", a.unionid},
                      {"openid", a.openid},
                      {"uid", a.uid},
                      {"token", NewTokenLocked()},
                      {"username", a.username},
                      {"nickname", a.nickname},
                      {"region", a.region},
                      {"profile_image", a.profile_image},
                      {"machine_id", r.Header("X-Machine-Id")},
                      {"email", a.email},
                      {"phone", a.phone},
                      {"wechat_nickname", a.wechat_nickname},
                      {"expiry", ExpiryFrom(a.lifetime)},
                      {"file_size_max", a.file_size_max},
                      {"refresh_cycle", a.refresh_cycle},
                      {"session_id", a.session_id}});
}

Reply CloudSessionService::Refresh(const Received& r) {
    std::lock_guard lk(mu_);
    // Before the first login token_ is empty, and without the first test an empty Token header
    // would match it.
    if (token_.empty() || r.Header("Token") != token_) return Reply::Status(401);
    const CloudAccount& a = account_;
    // The uid is text in the login answer but a number here; TimeOut is the lifetime in seconds,
    // not a point in time like expiry.
    return Reply::Ok({{"token", NewTokenLocked()},
                      {"expiry", ExpiryFrom(a.lifetime)},
                      {"file_size_max", a.file_size_max},
                      {"refresh_cycle", a.refresh_cycle},
                      {"info",
                       {{"UID", Number(a.uid)},
                        {"UserName", a.username},
                        {"NickName", a.nickname},
                        {"ProfileImage", a.profile_image},
                        {"Region", a.region},
                        {"Email", a.email},
                        {"Phone", a.phone},
                        {"WechatName", a.wechat_nickname},
                        {"TimeOut", a.lifetime.count()}}}});
}

}  // namespace tavrin::sim
