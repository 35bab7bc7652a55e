// The account service's account-management and binding routes, and the open API's
// developer unlock, on the web stand-in.
//
// Account routes (each needs the header X-TavrinID-SessionID naming the account's session,
// else 401; identifiers arrive encrypted with the AccountService's key and are opened):
//   POST /api/localbind/user/bindcheckuser  {"ZELID","UUID"} -> {"UBID","flag","is_bind_unionid"}
//   POST /api/localbind/user/bind           {"ZELID","UUID","Name"} -> {"UBID"}
//   POST /api/localbind/user/unbind         {"UBID"}
//   POST /api/daemon/checkpwd               {"password"} -> {"password_token"}; 10016 for a wrong one
//   GET  /api/daemon/devicelist?page_index=&page_size=  -> {"list":[...],"page":{...}}
//   POST /api/daemon/removedevice           {"id"}; 2004 for an unknown one
//   POST /api/daemon/resetpassword          {"old_password","password"}; 10016 for a wrong old one
//   POST /api/daemon/sendcode               {"phone_or_email"} -> {"cd": 60}
//   POST /api/daemon/updatephoneemail       {"phone_or_email","code","password_token","bind_key"}
//   POST /api//daemon/unbindplatform/wechat
//   GET  /api/daemon/meteinfo               the profile summary
//   POST /api/daemon/setpassword            {"password"}
//
// Unlock route:
//   POST /unlock/v1   body: a hardware record (JSON, "id" = machine ID), header
//                     Access-Token (403 when empty). Answers an authorisation signed for
//                     that machine ID with the test authority's signing key.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/account_service.h"
#include "lib/web_server.h"

namespace tavrin::sim {

struct ManagedDevice {
    std::string id, deviceCode, deviceModel, hostName, osVersion, unionid;
    int64_t deviceType = 0;
};

class AccountRoutes {
public:
    // `keys` opens the encrypted identifiers; both must outlive this.
    AccountRoutes(WebServer& web, AccountService& keys);

    void SetSessionID(const std::string& sid);
    void SetPassword(const std::string& password);
    std::string Password() const;
    void SetDevices(std::vector<ManagedDevice> devices);
    std::vector<ManagedDevice> Devices() const;
    // The bindings made so far: (zelid, uuid) -> ubid.
    std::map<std::pair<std::string, std::string>, std::string> Bindings() const;
    void Bind(const std::string& zelid, const std::string& uuid, const std::string& ubid, const std::string& name = "");
    // The profile summary the service answers.
    void SetProfile(nlohmann::json profile);
    bool WechatBound() const;

private:
    bool Authorised(const Received& r) const;

    AccountService& keys_;
    mutable std::mutex mu_;
    std::string sid_ = "sim-session-id";
    std::string password_ = "old-secret";
    std::vector<ManagedDevice> devices_;
    std::map<std::pair<std::string, std::string>, std::string> bindings_;
    std::map<std::string, std::string> names_;  // ubid -> local user name
    nlohmann::json profile_;
    bool wechat_ = true;
    int next_ = 1;
    StopOnDestroy stop_;  // last, so the server stops before anything else of the service goes
};

class UnlockService {
public:
    // `fixtures` is tests/fixtures/devmode: the signing key (keys/leaf.key) and a valid
    // authorisation (blobs/valid.blob) whose layout the answers follow. Throws when they
    // cannot be read.
    UnlockService(WebServer& web, const std::string& fixtures);
    ~UnlockService();
    UnlockService(const UnlockService&) = delete;
    UnlockService& operator=(const UnlockService&) = delete;

    // An authorisation for `machine_id`.
    std::string BlobFor(const std::string& machine_id) const;

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string tmpl_;
    StopOnDestroy stop_;  // last, so the server stops before anything else of the service goes
};

}  // namespace tavrin::sim
