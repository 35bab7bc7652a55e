// The account service's local-binding routes on the web stand-in: its RSA key, the
// installation identities it issues, the bindings of local users and the password-reset
// codes. Every identifier arrives encrypted with the key; the stand-in opens them, so a
// test sees what the helper really sent.
//
//   GET  /api/key                          the public key: base64 of its PEM text
//   POST /api/localbind/zelid              {"MachineID","SerialNumber","Name"} -> {"ZELID"}
//   GET  /api/localbind/zelid?ZELID=..     -> {"Flag"}: whether it issued or knows the zelid
//   POST /api/localbind/user/bindcheck     {"ZELID","UUID"} -> {"UBID"} ("" when not bound)
//   POST /api/localbind/send/captcha       {"UBID","Account"} -> {"cd": 60}
//   POST /api/localbind/valid              {"UBID","Account","Code"} -> {"flag"}
//
// A field that does not open with the key is answered with service code 10001.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/web_server.h"

namespace tavrin::sim {

class AccountService {
public:
    // Makes a fresh key pair and installs the routes on `web` (which must outlive this).
    explicit AccountService(WebServer& web);
    ~AccountService();
    AccountService(const AccountService&) = delete;
    AccountService& operator=(const AccountService&) = delete;

    const std::string& public_key_pem() const { return public_pem_; }

    // One identity issue as received: the MachineID field as sent and opened.
    struct Issue {
        std::string sealed;   // base64 as sent
        std::string payload;  // opened
        std::string serial;
        std::string name;
        std::string zelid;    // what was answered
    };
    std::vector<Issue> Issues() const;

    void Know(const std::string& zelid);
    void Bind(const std::string& zelid, const std::string& uuid, const std::string& ubid);
    void SetResetCode(const std::string& ubid, const std::string& account, const std::string& code);
    // The reset codes asked for, as (ubid, account) opened.
    std::vector<std::pair<std::string, std::string>> CodesSent() const;

    // Opens a base64 ciphertext made with the public key.
    std::optional<std::string> Open(const std::string& sealed_b64) const;
    // The named fields of a request's JSON body, opened; nullopt when one is missing or
    // does not open.
    std::optional<std::vector<std::string>> OpenFields(const Received& r, std::vector<const char*> names) const;
    // The answer for a request whose encrypted fields do not open.
    static Reply Unreadable();

private:
    struct Key;
    std::unique_ptr<Key> key_;
    std::string public_pem_;

    mutable std::mutex mu_;
    int next_ = 1;
    std::vector<Issue> issues_;
    std::vector<std::string> known_;
    std::map<std::pair<std::string, std::string>, std::string> bindings_;  // (zelid, uuid) -> ubid
    std::map<std::pair<std::string, std::string>, std::string> codes_;     // (ubid, account) -> code
    std::vector<std::pair<std::string, std::string>> sent_;
    StopOnDestroy stop_;  // last, so the server stops before anything else of the service goes
};

}  // namespace tavrin::sim
