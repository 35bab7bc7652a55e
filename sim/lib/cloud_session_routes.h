// The cloud service's login and session renewal as the stand-in web server answers them:
//
//   POST /api/v0/login    body {"code","state"}, header X-Machine-Id: turns the account's
//                         authorisation code into a session with a fresh token
//   GET  /api/v0/refresh  header Token (the current token) and X-Session-Id: a fresh token,
//                         expiry, limits and the account's profile; 401 for any other token
//
// Every token the service hands out starts with kTokenPrefix, so a test can search a log
// for any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "lib/web_server.h"

namespace tavrin::sim {

struct CloudAccount {
    std::string code = "auth-code-1";  // the authorisation code the login accepts
    std::string unionid = "union-1";
    std::string openid = "open-1";
    std::string uid = "1001";
    std::string username = "tester";
    std::string nickname = "Tester";
    std::string region = "CN";
    std::string profile_image = "https://img.invalid/1.png";
    std::string email = "t***@mail.invalid";
    std::string phone = "138****0000";
    std::string wechat_nickname = "wx-tester";
    std::string session_id = "sim-secret-sid-1";  // the account service's session id
    int64_t file_size_max = int64_t {1} << 30;
    int64_t refresh_cycle = 86400;
    std::chrono::seconds lifetime {86400};  // expiry of each token handed out
};

class CloudSessionService {
public:
    static constexpr const char* kTokenPrefix = "sim-secret-token-";

    // Adds the two routes to `web`; the service must outlive the server.
    explicit CloudSessionService(WebServer& web, CloudAccount account = {});

    void SetAccount(CloudAccount account);
    CloudAccount Account() const;
    // The token the renewal currently accepts ("" before the first login).
    std::string CurrentToken() const;

private:
    Reply Login(const Received& r);
    Reply Refresh(const Received& r);
    std::string NewTokenLocked();

    mutable std::mutex mu_;
    CloudAccount account_;
    std::string token_;
    int issued_ = 0;
    StopOnDestroy stop_;  // last, so the server stops before anything else of the service goes
};

}  // namespace tavrin::sim
