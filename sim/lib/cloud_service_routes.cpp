/*
 * Registers handlers on a web server that answer from a whitelist and a message list held in
 * memory. Setters swap these lists under the same mutex the handlers read them under, so a request
 * sees either the old list or the new one, not a mix. The other routes need no lock: they work
 * from the request, constants and the client key, which only the constructor sets.
 */
#include "lib/cloud_service_routes.h"

#include <cstdlib>

#include "lib/digests.h"

namespace tavrin::sim {

CloudServiceRoutes::CloudServiceRoutes(WebServer& web, std::string client_key)
    : client_key_(std::move(client_key)), stop_(web) {
    web.Route("GET", "/api/v0/access/list", [this](const Received&) {
        std::lock_guard lk(mu_);
        return Reply::Ok(whitelist_);
    });
    web.Route("GET", "/api/v0/msg/client", [this](const Received& r) { return Messages(r); });
    web.Route("GET", "/api/v0/logout", [](const Received&) { return Reply::OkNoData(); });
    web.Route("GET", "/api/v0/unionAccessToken", [this](const Received& r) {
        auto it = r.cookies.find("token");
        // The client key comes first and the token follows with no separator: key "k" and token
        // "t" give the MD5 of "kt". The end() test must precede the use of it->second.
        if (it == r.cookies.end() || r.Query("key") != Md5Hex(client_key_ + it->second))
            return Reply::Fail(10002, "key check failed");
        return Reply::Ok({{"access_token", kAccessToken}});
    });
    web.Route("GET", "/oauth2/logout", [](const Received&) { return Reply::OkNoData(); });
    web.Route("GET", "/api/daemon/registerloginkey", [](const Received&) {
        return Reply::Raw(nlohmann::json({{"autoLoginKey", kLoginKey}}).dump());
    });
    web.Route("POST", "/api/daemon/userinfo", [](const Received& r) {
        auto body = r.Json();
        if (body.is_object() && body.value("nickname", "") == "bad") return Reply::Fail(10011, "nickname illegal");
        return Reply::OkNoData();
    });
}

void CloudServiceRoutes::SetWhiteList(nlohmann::json items) {
    std::lock_guard lk(mu_);
    whitelist_ = std::move(items);
}

void CloudServiceRoutes::SetMessages(nlohmann::json msgs) {
    std::lock_guard lk(mu_);
    messages_ = std::move(msgs);
}

void CloudServiceRoutes::SetResendSeen(bool on) {
    std::lock_guard lk(mu_);
    resend_seen_ = on;
}

nlohmann::json CloudServiceRoutes::App(const std::string& name, const std::string& appid, const std::string& bin,
                                       const std::string& cb_name, const std::string& cb_path, const std::string& cb_method) {
    // msg_callback is itself JSON dumped to text, so a reader parses the item first and then that
    // string.
    return {{"name", name},
            {"appid", appid},
            {"path", bin},
            {"lang_path", ""},
            {"msg_callback", nlohmann::json({{"dbus_name", cb_name}, {"dbus_path", cb_path}, {"dbus_method", cb_method}}).dump()},
            {"show_switcher", true}};
}

Reply CloudServiceRoutes::Messages(const Received& r) {
    const long long after = std::atoll(r.Query("seqid").c_str());
    std::lock_guard lk(mu_);
    nlohmann::json out = nlohmann::json::array();
    for (const auto& m : messages_) {
        // A message without a text msgid gets after + 1 and so passes. With seqid "5", ids "5" and
        // below drop out and "6" stays; a seqid without leading digits reads as 0.
        const auto id = m.contains("msgid") && m["msgid"].is_string() ? std::atoll(m["msgid"].get<std::string>().c_str()) : after + 1;
        if (id > after || resend_seen_) out.push_back(m);
    }
    if (out.empty()) return Reply::Fail(2004, "record not exist");
    return Reply::Ok(out);
}

}  // namespace tavrin::sim
