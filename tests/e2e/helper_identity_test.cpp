// The installation identity, the binding check and the reset codes through the helper on
// a private system bus, against the web stand-in's account service and the
// activation-information stand-in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "common/base64.h"
#include "lib/account_service.h"
#include "lib/web_server.h"
#include "support/helper_env.h"

using namespace tavrin;
using namespace tavrin::test;
using tavrin::sim::AccountService;
using tavrin::sim::Reply;
using tavrin::sim::WebServer;

namespace {

namespace fs = std::filesystem;

// Serves as the bus name in --dest and also as the interface in front of each method name.
constexpr const char* kIface = "com.tavrin.sync.Helper";
// The issued payload counts its seconds from this instant: a clock set to exactly this value gives
// a zero time field, and one day later gives 86400.
constexpr int64_t kNewYear2021 = 1609430400;  // 2021-01-01 00:00:00 +08:00
const std::string kZELIdFile = "/etc/tavrin-tavrinid-daemon/zelid";
const std::string kActivationCode = "AC-TEST-0001";

std::string Fixture(const std::string& rel) { return ReadFile(SourceDir() + "/tests/fixtures/" + rel); }

// The helper with the account service behind TAVRINID_OAUTH_URI and, unless told
// otherwise, the activation-information service.
struct IdentityEnv {
    struct Options {
        std::map<std::string, std::string> env;
        bool activation = true;
    };
    // The base initialisers have already started the web server and the bus by the time the body
    // runs. The machine ID is written here so that it is in place before a test makes its first
    // call.
    explicit IdentityEnv(Options opts) : env(HelperOptions(opts.env)) {
        env.root().Write("/etc/machine-id", Fixture("devmode/machine-id"));
        if (opts.activation) {
            // Runs on the same private bus through env.Env(). Waiting for "ready" closes the gap
            // in which a ZELID call could arrive before the activation service does and fail for
            // want of a code.
            activation = std::make_unique<Process>(Process::Options{
                .argv = {BinaryDir() + "/sim/sim-activation", "--code", kActivationCode}, .env = env.Env()});
            EXPECT_TRUE(activation->WaitOutput("ready", std::chrono::seconds(10))) << activation->Stderr();
        }
    }
    // A default argument of Options{} on the other constructor would be rejected by compilers,
    // because the default member initialisers of a nested struct cannot be used there until the
    // enclosing class is complete.
    IdentityEnv() : IdentityEnv(Options{}) {}

    std::map<std::string, std::string> Base(std::map<std::string, std::string> extra) {
        extra.emplace("TAVRINID_OAUTH_URI", web.url());
        extra.emplace("TAVRIN_TEST_NOW", std::to_string(kNewYear2021));
        return extra;
    }
    HelperEnv::Options HelperOptions(std::map<std::string, std::string> extra) { return {.env = Base(std::move(extra))}; }

    std::string File() const { return env.root() / kZELIdFile; }

    // The order of these members matters. HelperOptions reads web.url() while env is being
    // initialised, and account takes a reference to web, so web has to come first. Destruction
    // runs the other way: the activation process goes first and the web server last, after the
    // helper that talks to it.
    WebServer web;
    AccountService account{web};
    HelperEnv env;
    std::unique_ptr<Process> activation;
};

// The answer of ZELID: the identity, or the numbered error's JSON text.
struct Answer {
    bool ok = false;
    std::string value;  // the identity, or the error text
};
// Both outcomes put their text in value, so a test can stream it into a failure message without
// looking at ok first.
Answer ZELID(IdentityEnv& e) {
    BusAnswer a = e.env.Call("ZELID", nullptr);
    if (!a.ok()) return {false, a.error_text};
    return {true, ReplyString(a)};
}

std::string Hex(std::string_view bytes) {
    std::string out;
    // Taken as unsigned char so that a byte such as 0x80 prints as "80"; a plain char may be
    // signed and would print as a negative number.
    for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
    return out;
}

std::string HostName() {
    // The zeroed buffer and the length one short of its size keep the name terminated even when
    // gethostname truncates it.
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    return name;
}

TEST(HelperZELID, IssuedOnceStoredAndServedFromTheFile) {
    IdentityEnv e;
    Answer first = ZELID(e);
    ASSERT_TRUE(first.ok) << first.value << e.env.HelperLog();
    EXPECT_EQ(first.value, "zelid-1");
    // Exactly the identity, with no newline added; a stored newline would come back to callers as
    // part of the value.
    EXPECT_EQ(ReadFile(e.File()), "zelid-1");
    struct stat st {};
    ASSERT_EQ(::stat(e.File().c_str(), &st), 0);
    // The mask 07777 drops the file type and keeps the permission bits along with setuid, setgid
    // and sticky, so none of those may be set either. The file is readable by its owner alone,
    // while its directory stays open to others for listing.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat(fs::path(e.File()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    auto issues = e.account.Issues();
    ASSERT_EQ(issues.size(), 1u);
    const auto& p = issues[0].payload;
    // 16 bytes of UUID, 6 bytes of time field and 64 bytes of machine ID text make 86. The checks
    // below cut the payload at 16 and 22 accordingly.
    ASSERT_EQ(p.size(), 86u);
    // The version is the high half of byte 6. The cast keeps a byte with its top bit set from
    // being sign-extended before the shift.
    EXPECT_EQ(static_cast<uint8_t>(p[6]) >> 4, 4);  // a version-4 UUID
    // Four bytes of seconds since kNewYear2021, highest byte first, between two 0x40 bytes; here
    // the seconds are zero.
    EXPECT_EQ(Hex(p.substr(16, 6)), "400000000040");  // the time field at the instant itself
    EXPECT_EQ(p.substr(22), Fixture("devmode/machine_id.txt"));
    // The code handed to sim-activation on its command line comes back as the serial, which shows
    // that the helper asked that service for it.
    EXPECT_EQ(issues[0].serial, kActivationCode);
    EXPECT_EQ(issues[0].name, HostName());
    // The key fetch names the service's scheme and host as its referrer.
    auto key_requests = e.web.Requests("/api/key");
    ASSERT_FALSE(key_requests.empty());
    EXPECT_EQ(key_requests[0].Header("Referer"), e.web.url());

    // From the file now: nothing more is asked.
    EXPECT_EQ(ZELID(e).value, "zelid-1");
    // Still one issue after the second call. The count is what proves that the file was used,
    // since the value alone would not show a repeated request.
    EXPECT_EQ(e.account.Issues().size(), 1u);

    // Without the file, a new derivation: a new random part, so another ciphertext.
    fs::remove(e.File());
    // The same helper is asked again, so a new identity here also shows that it does not go on
    // serving the old one from memory once the file is gone.
    Answer second = ZELID(e);
    ASSERT_TRUE(second.ok) << second.value;
    EXPECT_EQ(second.value, "zelid-2");
    issues = e.account.Issues();
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_NE(issues[0].sealed, issues[1].sealed);
    // Only the first 16 bytes differ. The rest is equal because TAVRIN_TEST_NOW pins the clock and
    // the machine ID file has not changed.
    EXPECT_NE(issues[0].payload.substr(0, 16), issues[1].payload.substr(0, 16));
    EXPECT_EQ(issues[0].payload.substr(16), issues[1].payload.substr(16));
}

TEST(HelperZELID, TimeFieldOneDayLater) {
    // This value is already in the map when Base adds its defaults, so it replaces the usual time.
    IdentityEnv e({.env = {{"TAVRIN_TEST_NOW", std::to_string(kNewYear2021 + 86400)}}});
    ASSERT_TRUE(ZELID(e).ok) << e.env.HelperLog();
    auto issues = e.account.Issues();
    ASSERT_EQ(issues.size(), 1u);
    // 86400 is 0x00015180, so the field reads 40, 00 01 51 80, 40.
    EXPECT_EQ(Hex(issues[0].payload.substr(16, 6)), "400001518040");
}

TEST(HelperZELID, StoredIdentityIsReturnedAsItIs) {
    IdentityEnv e;
    // The trailing newline is there on purpose: the stored text is returned without trimming or
    // checking, so "stored-zelid\n" comes back whole.
    e.env.root().Write(kZELIdFile, "stored-zelid\n", 0600);
    EXPECT_EQ(ZELID(e).value, "stored-zelid\n");
    // Not even the public key is fetched when the file exists.
    EXPECT_TRUE(e.web.Requests().empty());
}

TEST(HelperZELID, FailedIssuesStoreNothing) {
    IdentityEnv e;
    // The key service answers with base64 around a PEM text. Wrapping the bad keys the same way
    // gets them past the base64 check, so that each fails at the later step it is meant for.
    auto b64 = [](const std::string& s) {
        return Base64Encode(std::vector<uint8_t>(s.begin(), s.end()));
    };
    struct Case {
        const char* what;
        const char* path;
        Reply reply;
        const char* error;  // a piece of the error text
    };
    // The first four cases let the key fetch succeed and spoil the issue itself. The last four
    // spoil the key, going one step further each time: not base64, then base64 but not PEM, then
    // PEM that does not yield a usable RSA key.
    const std::vector<Case> cases = {
        {"service error", "/api/localbind/zelid", Reply::Fail(9999, "busy"), "\"code\":7506"},
        {"HTTP error", "/api/localbind/zelid", Reply::Status(500), "\"code\":7506"},
        {"answer without ZELID", "/api/localbind/zelid", Reply::Ok(nlohmann::json::object()), "no ZELID"},
        {"ZELID of the wrong kind", "/api/localbind/zelid", Reply::Ok({{"ZELID", 5}}), "not a string"},
        {"key that is not base64", "/api/key", Reply::Ok("not base64!"), "illegal base64"},
        {"key that is not PEM", "/api/key", Reply::Ok(b64("just text")), "公钥格式错误,不是pem格式"},
        {"bare PKCS #1 key", "/api/key", Reply::Ok(b64(Fixture("zelid/server_pkcs1.pub"))), "公钥解析失败"},
        {"key that is not RSA", "/api/key", Reply::Ok(b64(Fixture("zelid/ec.pub"))), "公钥解析失败"},
    };
    for (const auto& c : cases) {
        // Overrides the answer for this one path; the account service goes on answering the others
        // as usual.
        e.web.Script(c.path, c.reply);
        Answer a = ZELID(e);
        EXPECT_FALSE(a.ok) << c.what;
        EXPECT_NE(a.value.find(c.error), std::string::npos) << c.what << ": " << a.value;
        // A file left behind by a failure would be served as the identity on every later call, as
        // StoredIdentityIsReturnedAsItIs shows, and the server would not be asked again.
        EXPECT_FALSE(fs::exists(e.File())) << c.what;
        // Takes the override away so that the next case meets its own fault only, and the call
        // after the loop meets none.
        e.web.ClearScripts();
    }
    // Once the server answers, the identity is there.
    Answer ok = ZELID(e);
    EXPECT_TRUE(ok.ok) << ok.value;
    EXPECT_EQ(ReadFile(e.File()), ok.value);
}

TEST(HelperZELID, NothingIsAskedWithoutABaseURLOrAnActivationCode) {
    {
        // The braces around each half end the first environment, with its bus and servers, before
        // the second is built.
        IdentityEnv e({.env = {{"TAVRINID_OAUTH_URI", "127.0.0.1"}}});  // no "//"
        EXPECT_FALSE(ZELID(e).ok);
        EXPECT_NE(e.env.HelperLog().find("get RSA key error:["), std::string::npos);
        // The web server is running, so an empty list means the helper gave up before sending
        // anything.
        EXPECT_TRUE(e.web.Requests().empty());
    }
    {
        // The web server address is valid this time; what is absent is the service that supplies
        // the activation code.
        IdentityEnv e({.activation = false});
        EXPECT_FALSE(ZELID(e).ok);
        EXPECT_NE(e.env.HelperLog().find("get ActiveCode fail: "), std::string::npos);
        EXPECT_TRUE(e.web.Requests().empty());
        EXPECT_FALSE(fs::exists(e.File()));
    }
}

// Desktop programs call these: copies of a bus client placed at their paths under the
// test root, so that the helper sees the right executable.
class HelperBinding : public ::testing::Test {
protected:
    static constexpr const char* kDialog = "/usr/lib/wnx-control-center/reset-password-dialog";
    static constexpr const char* kCenter = "/usr/bin/wnx-control-center";
    static constexpr const char* kGreeter = "/usr/bin/lightdm-tavrin-greeter";
    static constexpr const char* kOther = "/usr/bin/some-program";

    // Needs gdbus at /usr/bin. The files are copies because a symbolic link would run as
    // /usr/bin/gdbus itself, and all four callers would then look alike to the helper.
    void SetUp() override {
        for (const char* p : {kDialog, kCenter, kGreeter, kOther}) {
            fs::create_directories(fs::path(e.env.root() / p).parent_path());
            fs::copy_file("/usr/bin/gdbus", e.env.root() / p);
        }
        e.account.Know("zelid-known");
        // Only uuid-1000 is bound to this identity. The cases use uuid-2000 for a known identity
        // without a binding, and "zelid-unknown" for one the service has not been told about.
        e.account.Bind("zelid-known", "uuid-1000", "ubid-7");
        e.account.SetResetCode("ubid-7", "user@example.com", "123456");
    }

    struct Out {
        std::string out, err;
    };
    // Runs one of the copied clients against the test bus and returns what it printed. gdbus
    // writes a reply to standard output as a tuple, such as ('ubid-7',) and a newline, and an
    // error to standard error.
    Out CallAs(const std::string& program, const std::string& method, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {e.env.root() / program, "call", "--system", "--dest", kIface,
                                         "--object-path", "/com/tavrin/sync/Helper", "--method",
                                         std::string(kIface) + "." + method};
        // gdbus reads arguments as GVariant text, so the quotes make each one a string, and an
        // empty argument becomes '' instead of vanishing. An argument that contains a single quote
        // would not survive this.
        for (const auto& a : args) argv.push_back("'" + a + "'");
        Process p({.argv = argv, .env = {{"DBUS_SYSTEM_BUS_ADDRESS", e.env.address()}}});
        EXPECT_TRUE(p.Wait(std::chrono::seconds(30)).has_value());
        return {p.Stdout(), p.Stderr()};
    }

    IdentityEnv e;
};

TEST_F(HelperBinding, CallersAndArgumentsAreCheckedInOrder) {
    struct Case {
        std::string program;
        std::string method;
        std::vector<std::string> args;
        std::string want;  // standard output, or the start of the numbered error
    };
    const std::string failed = "org.freedesktop.DBus.Error.Failed: ";
    // Arguments are checked before the caller: kOther with an empty argument gets 7501, and gets
    // 7503 once its arguments are complete. Which callers pass depends on the method: kCenter may
    // use LocalBindCheck but not the two captcha methods, which accept kDialog.
    const std::vector<Case> cases = {
        {kCenter, "LocalBindCheck", {"zelid-known", "uuid-1000"}, "('ubid-7',)\n"},
        {kGreeter, "LocalBindCheck", {"zelid-known", "uuid-1000"}, "('ubid-7',)\n"},
        {kDialog, "LocalBindCheck", {"zelid-known", "uuid-2000"}, "('',)\n"},  // not bound
        {kCenter, "LocalBindCheck", {"zelid-unknown", "uuid-1000"}, R"({"code":7501,"msg":"zelid error")"},
        {kOther, "LocalBindCheck", {"zelid-known", "uuid-1000"}, R"({"code":7503,"msg":"access forbidden")"},
        {kOther, "LocalBindCheck", {"zelid-known", ""}, R"({"code":7501,"msg":"param invalid")"},
        {kOther, "LocalBindCheck", {"", "uuid-1000"}, R"({"code":7501,"msg":"param invalid")"},
        {kDialog, "SendResetCaptcha", {"ubid-7", "user@example.com"}, "(60,)\n"},
        {kCenter, "SendResetCaptcha", {"ubid-7", "user@example.com"}, R"({"code":7503,"msg":"access forbidden")"},
        {kCenter, "SendResetCaptcha", {"", "user@example.com"}, R"({"code":7501,"msg":"param invalid")"},
        {kDialog, "SendResetCaptcha", {"ubid-7", ""}, R"({"code":7501,"msg":"param invalid")"},
        {kDialog, "VerifyResetCaptcha", {"ubid-7", "user@example.com", "123456"}, "(true,)\n"},
        {kDialog, "VerifyResetCaptcha", {"ubid-7", "user@example.com", "654321"}, "(false,)\n"},
        {kCenter, "VerifyResetCaptcha", {"ubid-7", "user@example.com", "123456"}, R"({"code":7503,"msg":"access forbidden")"},
        {kOther, "VerifyResetCaptcha", {"ubid-7", "user@example.com", ""}, R"({"code":7501,"msg":"param invalid")"},
        {kDialog, "VerifyResetCaptcha", {"", "user@example.com", "123456"}, R"({"code":7501,"msg":"param invalid")"},
    };
    for (const auto& c : cases) {
        // Leaves only this call's requests for the check at the end of the loop.
        e.web.ClearRequests();
        Out o = CallAs(c.program, c.method, c.args);
        // A wanted text that starts with a parenthesis is a printed reply and must match in full.
        // The others are JSON errors, of which only the beginning is compared, directly after the
        // D-Bus error name.
        if (c.want.starts_with("(")) {
            EXPECT_EQ(o.out, c.want) << c.program << " " << c.method << ": " << o.err;
            continue;
        }
        EXPECT_NE(o.err.find(failed + c.want), std::string::npos) << c.program << " " << c.method << ": " << o.err;
        // Refused callers and arguments never reach the server.
        if (c.want.find("7501,\"msg\":\"param") != std::string::npos || c.want.find("7503") != std::string::npos) {
            // The code 7501 alone does not decide this: "param invalid" is found by the helper
            // itself, while "zelid error" for an unknown identity is not included in this check.
            EXPECT_TRUE(e.web.Requests().empty()) << c.program << " " << c.method;
        }
    }
}

TEST_F(HelperBinding, IdentifiersTravelEncrypted) {
    ASSERT_EQ(CallAs(kDialog, "SendResetCaptcha", {"ubid-7", "user@example.com"}).out, "(60,)\n");
    auto sent = e.account.CodesSent();
    ASSERT_EQ(sent.size(), 1u);
    // The service recorded both values in clear, so it was able to open what the helper had
    // sealed; the raw request body below must contain neither.
    EXPECT_EQ(sent[0], std::make_pair(std::string("ubid-7"), std::string("user@example.com")));
    auto requests = e.web.Requests("/api/localbind/send/captcha");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body.find("user@example.com"), std::string::npos);
    EXPECT_EQ(requests[0].body.find("ubid-7"), std::string::npos);
    ASSERT_EQ(CallAs(kCenter, "LocalBindCheck", {"zelid-known", "uuid-1000"}).out, "('ubid-7',)\n");
    auto check = e.web.Requests("/api/localbind/zelid");
    ASSERT_EQ(check.size(), 1u);
    // The identity arrives sealed in the query string, and Open turns it back into the text the
    // caller passed.
    EXPECT_EQ(e.account.Open(check[0].Query("ZELID")), "zelid-known");
    EXPECT_NE(e.env.HelperLog().find("call method .................."), std::string::npos);
}

TEST_F(HelperBinding, ServerFailuresAndOddAnswers) {
    struct Case {
        const char* what;
        const char* path;
        Reply reply;
        std::string program, method;
        std::vector<std::string> args;
        std::string want;
    };
    const std::string failed = "org.freedesktop.DBus.Error.Failed: ";
    // An answer object without its flag counts as "not verified" and gives false, whereas an
    // answer with no data at all is a 7506 error. A flag of the wrong type gives 7500, a cd of the
    // wrong type 7506, and the service's own code 10007 reaches the caller as 7513. Keys are
    // matched without regard to case, so "ubid" in lower case still works.
    const std::vector<Case> cases = {
        {"binding check HTTP error", "/api/localbind/user/bindcheck", Reply::Status(500), kCenter, "LocalBindCheck",
         {"zelid-known", "uuid-1000"}, R"({"code":7506,)"},
        {"identity check refused", "/api/localbind/zelid", Reply::Close(), kCenter, "LocalBindCheck",
         {"zelid-known", "uuid-1000"}, R"({"code":7506,)"},
        {"identity check flag of the wrong kind", "/api/localbind/zelid", Reply::Ok({{"Flag", "yes"}}), kCenter,
         "LocalBindCheck", {"zelid-known", "uuid-1000"}, R"({"code":7500,)"},
        {"answer keys in another case", "/api/localbind/user/bindcheck", Reply::Ok({{"ubid", "ubid-lower"}}), kCenter,
         "LocalBindCheck", {"zelid-known", "uuid-1000"}, "('ubid-lower',)\n"},
        {"cd of the wrong kind", "/api/localbind/send/captcha", Reply::Ok({{"cd", "soon"}}), kDialog,
         "SendResetCaptcha", {"ubid-7", "user@example.com"}, R"({"code":7506,"msg":"network error")"},
        {"sent too fast", "/api/localbind/send/captcha", Reply::Fail(10007, "too fast"), kDialog, "SendResetCaptcha",
         {"ubid-7", "user@example.com"}, R"({"code":7513,)"},
        {"check answer without flag", "/api/localbind/valid", Reply::Ok(nlohmann::json::object()), kDialog,
         "VerifyResetCaptcha", {"ubid-7", "user@example.com", "123456"}, "(false,)\n"},
        {"check answer without data", "/api/localbind/valid", Reply::OkNoData(), kDialog, "VerifyResetCaptcha",
         {"ubid-7", "user@example.com", "123456"}, R"({"code":7506,"msg":"network error")"},
        {"key fetch failing", "/api/key", Reply::Status(502), kDialog, "VerifyResetCaptcha",
         {"ubid-7", "user@example.com", "123456"}, R"({"code":7506,)"},
    };
    for (const auto& c : cases) {
        // One path is scripted per case and the rest of the exchange stays normal, so the error
        // can be traced to that step of the method.
        e.web.Script(c.path, c.reply);
        Out o = CallAs(c.program, c.method, c.args);
        if (c.want.starts_with("(")) {
            EXPECT_EQ(o.out, c.want) << c.what << ": " << o.err;
        } else {
            EXPECT_NE(o.err.find(failed + c.want), std::string::npos) << c.what << ": " << o.err;
        }
        e.web.ClearScripts();
    }
    // The helper is still there and answers as before.
    EXPECT_EQ(CallAs(kCenter, "LocalBindCheck", {"zelid-known", "uuid-1000"}).out, "('ubid-7',)\n");
}

}  // namespace
