// The cloud service's whitelist, message, logout and union-token paths, and the account
// service's logout, login-key and nickname paths, as the stand-in web server answers them:
//
//   GET  /api/v0/access/list         the whitelist (os_name, os_edition, os_version asked)
//   GET  /api/v0/msg/client          the messages numbered above "seqid"; 2004 when none
//   GET  /api/v0/logout              the cloud-side logout
//   GET  /api/v0/unionAccessToken    "key" must be the MD5 of the client key and the token
//                                    cookie; answers {"access_token"}
//   GET  /oauth2/logout              the account-side logout (cookie "iuegqnjuh")
//   GET  /api/daemon/registerloginkey  a raw {"autoLoginKey"} (no envelope)
//   POST /api/daemon/userinfo        the nickname; "bad" is refused as illegal (10011)
//
// Tests replace the whitelist and the messages at any time and script faults through the
// web server as usual.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/web_server.h"

namespace tavrin::sim {

class CloudServiceRoutes {
public:
    static constexpr const char* kClientKey = "tavrin-ovcloud-client-key-000001";
    static constexpr const char* kAccessToken = "sim-union-access-token";
    static constexpr const char* kLoginKey = "sim-secret-login-key";

    explicit CloudServiceRoutes(WebServer& web, std::string client_key = kClientKey);

    // The whitelist answered, a JSON list of items.
    void SetWhiteList(nlohmann::json items);
    // The messages, a JSON list of ClientMsg objects with decimal "msgid" texts.
    void SetMessages(nlohmann::json msgs);
    // A server that answers every message whatever "seqid" asks for, as one that lost
    // track of what a client has seen.
    void SetResendSeen(bool on);

    // A whitelist item for an application with a message callback.
    static nlohmann::json App(const std::string& name, const std::string& appid, const std::string& bin,
                              const std::string& cb_name, const std::string& cb_path, const std::string& cb_method);

private:
    Reply Messages(const Received& r);

    std::string client_key_;
    std::mutex mu_;
    nlohmann::json whitelist_ = nlohmann::json::array();
    nlohmann::json messages_ = nlohmann::json::array();
    bool resend_seen_ = false;
    StopOnDestroy stop_;  // last, so the server stops before anything else of the service goes
};

}  // namespace tavrin::sim
