// The helper's requests to the account service, against the web stand-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/bind_core.h"
#include "common/web/numbered_error.h"
#include "common/settings.h"
#include "helper/zelid/bind_requests.h"
#include "lib/account_service.h"
#include "lib/web_server.h"
#include "support/test_env.h"

namespace tavrin::helper::zelid {
namespace {

using sim::AccountService;
using sim::Reply;
using sim::WebServer;

// Calls the helper's request functions directly and checks how service answers and failures turn
// into values or error codes. Each test has its own local web server with an account service on
// top, and SetUp points the base URL at it before any request. The seeded data is one known ZELID,
// one binding and one reset code; scripted replies override the service for single paths.
class BindRequests : public ::testing::Test {
protected:
    void SetUp() override {
        test::ProcessSysRoot();  // no /etc/environment of the real system
        PointAt(web_.url());
        account_.Know("zelid-1");
        account_.Bind("zelid-1", "uuid-1", "ubid-1");
        account_.SetResetCode("ubid-1", "13800000000", "2468");
    }
    // The account service's base URL, as the endpoint variable gives it.
    static void PointAt(const std::string& base) {
        ::setenv("TAVRINID_OAUTH_URI", base.c_str(), 1);
        // Must follow setenv, so that the settings take up the new base URL.
        InitEnv();
    }
    // An error without a number counts as 7500, so comparing it with another code fails the check
    // instead of reading a null pointer.
    static int Code(const Error& e) { return e.Numbered() ? e.Numbered()->Code() : 7500; }

    WebServer web_;
    // Declared after web_ because it is constructed with it, and members are initialised in order
    // of declaration.
    AccountService account_{web_};
};

TEST_F(BindRequests, AnswersOfTheService) {
    EXPECT_EQ(DoCheckZELID("zelid-1").value(), true);
    EXPECT_EQ(DoCheckZELID("zelid-2").value(), false);
    EXPECT_EQ(DoCheckBind("zelid-1", "uuid-1").value(), "ubid-1");
    EXPECT_EQ(DoCheckBind("zelid-1", "uuid-2").value(), "");
    EXPECT_EQ(DoSendResetCaptcha("ubid-1", "13800000000").value(), 60);
    EXPECT_EQ(DoVerifyResetCaptcha("ubid-1", "13800000000", "2468").value(), true);
    EXPECT_EQ(DoVerifyResetCaptcha("ubid-1", "13800000000", "1357").value(), false);
    // Every request fetched the key first, naming the service's scheme and host.
    auto keys = web_.Requests("/api/key");
    // Seven calls above, two of them for each check and one for the captcha, so no key is reused
    // between calls.
    ASSERT_EQ(keys.size(), 7u);
    for (const auto& k : keys) EXPECT_EQ(k.Header("Referer"), web_.url());
}

TEST_F(BindRequests, FailuresOfTheService) {
    web_.Script("/api/localbind/zelid", Reply::Status(503));
    auto r1 = DoCheckZELID("zelid-1");
    ASSERT_FALSE(r1);
    EXPECT_EQ(Code(r1.error()), 7506);

    // A refusal inside a proper reply gives 7501, while the HTTP status 503 above gives 7506.
    web_.Script("/api/localbind/user/bindcheck", Reply::Fail(10002, "bad"));
    auto r2 = DoCheckBind("zelid-1", "uuid-1");
    ASSERT_FALSE(r2);
    EXPECT_EQ(Code(r2.error()), 7501);

    // The waiting time must be a whole number; 1.5 is reported as a network failure, not rounded.
    web_.Script("/api/localbind/send/captcha", Reply::Ok({{"cd", 1.5}}));
    auto r3 = DoSendResetCaptcha("ubid-1", "13800000000");
    ASSERT_FALSE(r3);
    EXPECT_TRUE(r3.error().Is(web::ErrNetworkFail.Tag()));

    web_.Script("/api/localbind/valid", Reply::Ok({{"Flag", true}, {"other", 1}}));
    EXPECT_EQ(DoVerifyResetCaptcha("ubid-1", "13800000000", "x").value(), true);  // case is not looked at
    web_.ClearScripts();
    web_.Script("/api/localbind/valid", Reply::Ok({{"other", 1}}));
    EXPECT_EQ(DoVerifyResetCaptcha("ubid-1", "13800000000", "2468").value(), false);  // no flag: false
}

TEST_F(BindRequests, ABaseURLWithoutSlashesFailsBeforeAnyRequest) {
    PointAt("127.0.0.1:" + std::to_string(web_.port()));
    EXPECT_FALSE(DoGetRSAKey());
    EXPECT_FALSE(DoCheckZELID("zelid-1"));
    EXPECT_FALSE(DoVerifyResetCaptcha("ubid-1", "13800000000", "2468"));
    // Not even the key was fetched.
    EXPECT_TRUE(web_.Requests().empty());
}

}  // namespace
}  // namespace tavrin::helper::zelid
