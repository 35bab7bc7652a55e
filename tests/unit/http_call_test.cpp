// The two web call forms against the stand-in services: what goes out on the wire, how
// every status, service code and broken answer comes back, and what reaches the log.
// Every secret a test sends or receives contains "SECRET"; no log line may.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "common/bus/error.h"
#include "common/web/numbered_error.h"
#include "common/web/http_call.h"
#include "lib/web_server.h"
#include "support/log_capture.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace std::chrono_literals;
using nlohmann::json;
using sim::Reply;
using sim::WebServer;

namespace {

// Most behaviour is checked for both forms in one loop; this picks the function under test and
// names it in failure messages.
enum class Form { General, Cloud };
const char* Name(Form f) { return f == Form::General ? "general" : "cloud"; }

// Lets a test run the same request through either form. The general form also takes cookies, which
// the cloud form lacks, so tests with cookies call web::HTTPCall directly.
web::CallResult Call(Form f, std::string_view method, const std::string& url, const web::Headers* headers = nullptr,
                const json* query = nullptr, const json* body = nullptr) {
    return f == Form::General ? web::HTTPCall(method, url, headers, query, body)
                              : web::CloudHTTPCall(method, url, headers, query, body);
}

// Used to print what did arrive when an expected header is missing.
std::vector<std::string> HeaderNames(const sim::Received& r) {
    std::vector<std::string> out;
    for (const auto& [n, v] : r.headers) out.push_back(n);
    return out;
}

// Compares the name byte for byte, so a test can check its spelling on the wire, not just that the
// header is there. If a name occurs more than once, one matching value is enough.
bool HasExactHeader(const sim::Received& r, const std::string& name, const std::string& value) {
    for (const auto& [n, v] : r.headers)
        if (n == name && v == value) return true;
    return false;
}

// A port on 127.0.0.1 where nothing listens.
int ClosedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The braces leave the port at 0, which asks the system to pick a free one; getsockname then
    // reads the choice back. As listen is not called and the socket is closed, a connection to
    // that port is refused.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Measured on the steady clock, so a change of the system time during a test does not distort the
// limits being checked.
double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each test gets its own server and log capture, while the environment and the general time limit
// belong to the whole process and have to be reset around it.
class HttpCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A proxy or certificate setting from the machine would change where requests go and which
        // peers are accepted. Tests that set SSL_CERT_FILE or HTTP_PROXY do not unset them and
        // rely on this clearing before the next test.
        for (const char* v : {"SSL_CERT_FILE", "SSL_CERT_DIR", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                              "NO_PROXY", "no_proxy"})
            ::unsetenv(v);
    }
    void TearDown() override {
        // Zero takes the limit off again. Otherwise a test that set 3 seconds would cut off slow
        // answers in the tests after it.
        web::SetGeneralRequestTimeout(0ms);
        // Runs after each test of this fixture, so a secret in the log fails the test even if it
        // checks nothing about logging itself.
        EXPECT_EQ(log.Text().find("SECRET"), std::string::npos) << log.Text();
    }
    std::string U(const std::string& path) const { return web.url() + path; }

    // This member has the same name as the namespace. web::HTTPCall still finds the namespace,
    // because lookup in front of :: ignores variables, while web.url() means the server.
    WebServer web;
    test::LogCapture log;
    // Sent by most calls so that the check in TearDown has something to find: a logged header
    // value would contain the marker.
    const web::Headers token{{"token", "SECRET-token"}};
    const json secret_query{{"key", "SECRET-key"}};
};

}  // namespace

TEST_F(HttpCallTest, GeneralFormMapsServiceCodesToErrorValues) {
    struct Row {
        int code;
        const Error* want;
    };
    // Several codes share one error: 9999 and 10004 are a network failure, 10001 and 10003 a
    // format error, and five others an invalid parameter. The caller cannot tell the codes of one
    // group apart.
    const std::vector<Row> rows = {
        {2004, &web::ErrRecordNotExist},  {9999, &web::ErrNetworkFail},       {10004, &web::ErrNetworkFail},
        {10000, &web::ErrParamInvalid},   {10002, &web::ErrParamInvalid},     {10005, &web::ErrParamInvalid},
        {10008, &web::ErrParamInvalid},   {10009, &web::ErrParamInvalid},     {10001, &web::ErrParamsFormat},
        {10003, &web::ErrParamsFormat},   {10006, &web::ErrCodeCheck},        {10007, &web::ErrCaptchaTooFast},
        {10011, &web::ErrNicknameIllegal}, {10021, &web::ErrNicknameOncePerDay},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        std::string path = "/svc/" + std::to_string(row.code);
        // The failing answer carries data on purpose: for these codes it must neither be returned
        // nor reach the log.
        web.Script(path, Reply::Fail(row.code, "server words", {{"echo", "SECRET-data"}}));
        auto r = web::HTTPCall("POST", U(path), &token, &secret_query);
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err->Is(*row.want)) << r.err->Text();
        EXPECT_EQ(r.data, "");
        // The bracket right after the path shows that the logged url leaves out the query, which
        // holds the secret key.
        EXPECT_TRUE(log.Contains("parse response body url:[" + U(path) + "],data:[")) << log.Text();
    }
}

TEST_F(HttpCallTest, GeneralFormReturnsDataAndErrorTogetherFor10016And10022) {
    struct Row {
        int service_code;
        int code;
        const char* msg;
    };
    // The number in the error is not the service code: 10016 becomes 7520 and 10022 becomes 7519.
    // The message is replaced as well, so the "x" sent by the service does not come back.
    for (const Row& row : {Row{10016, 7520, "password error"}, Row{10022, 7519, "phone or email exist"}}) {
        SCOPED_TRACE(row.service_code);
        web.ClearScripts();
        // Written as raw text to control the key order and the 2.0; the data must come back with
        // sorted keys and a plain 2.
        web.Script("/p", Reply::Raw(R"({"result":false,"code":)" + std::to_string(row.service_code) +
                                    R"(,"msg":"x","data":{"z":"SECRET-z","a":2.0}})"));
        auto r = web::HTTPCall("POST", U("/p"), &token);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(r.data, R"({"a":2,"z":"SECRET-z"})");
        // The error carries the code, the message and the data as one value, which can be taken
        // out of it again.
        auto v = web::errSt::From(*r.err);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->Ret, row.code);
        EXPECT_EQ(v->Msg, row.msg);
        EXPECT_EQ(v->Data, json({{"a", 2}, {"z", "SECRET-z"}}));
        // Even for 10022 the error is a value of its own with data attached, so it does not
        // compare equal to the fixed error. Callers must look at the number.
        EXPECT_FALSE(r.err->Is(web::ErrPhoneOrEmailExist));
        EXPECT_EQ(bus::GenErrorByErr(*r.err).text.value_or(""), "{\"code\":" + std::to_string(row.code) + ",\"msg\":\"" + row.msg +
                                                     R"(","data":{"a":2,"z":"SECRET-z"}})");

        // Without data the answer is JSON null and the value carries none.
        web.ClearScripts();
        web.Script("/p", Reply::Envelope({{"result", false}, {"code", row.service_code}}));
        r = web::HTTPCall("GET", U("/p"));
        ASSERT_TRUE(r.err);
        // The text null, not empty text: a successful answer without data gives empty text
        // instead.
        EXPECT_EQ(r.data, "null");
        EXPECT_EQ(bus::GenErrorByErr(*r.err).text.value_or(""),
                  "{\"code\":" + std::to_string(row.code) + ",\"msg\":\"" + row.msg + "\",\"data\":null}");
    }
}

TEST_F(HttpCallTest, UnknownServiceCodeGivesPlainErrorWithTheServiceMessage) {
    for (Form f : {Form::General, Form::Cloud}) {
        SCOPED_TRACE(Name(f));
        web.ClearScripts();
        web.Script("/u", Reply::Fail(12345, "boom"));
        auto r = Call(f, "GET", U("/u"), &token);
        ASSERT_TRUE(r.err);
        // An error without a number cannot be matched against the fixed ones; only its text tells
        // what the service said.
        EXPECT_FALSE(r.err->Numbered());
        EXPECT_EQ(r.err->Text(), "boom");
        EXPECT_EQ(r.data, "");
        // On the bus such an error needs a number all the same and gets 7500, with the service's
        // message and null data.
        EXPECT_EQ(bus::GenErrorByErr(*r.err).text.value_or(""), R"({"code":7500,"msg":"boom","data":null})");
        EXPECT_TRUE(log.Contains("debug\tparse response data error. code:[12345], msg:[boom]")) << log.Text();
    }
}

TEST_F(HttpCallTest, CloudFormMapsOnly2004) {
    web.Script("/c/2004", Reply::Fail(2004, "none"));
    auto r = web::CloudHTTPCall("GET", U("/c/2004"), &token);
    // 2004 is the one code both forms treat alike.
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(web::ErrRecordNotExist));

    // Codes the general form maps, 10016 included, are plain errors here, without data.
    for (int code : {9999, 10000, 10001, 10004, 10006, 10016, 10021, 10022}) {
        SCOPED_TRACE(code);
        std::string path = "/c/" + std::to_string(code);
        // Each code has its own path and message, so the text checked below can only come from
        // this answer.
        web.Script(path, Reply::Fail(code, "said " + std::to_string(code), {{"x", "SECRET"}}));
        r = web::CloudHTTPCall("GET", U(path), &token);
        ASSERT_TRUE(r.err);
        EXPECT_FALSE(r.err->Numbered());
        EXPECT_EQ(r.err->Text(), "said " + std::to_string(code));
        // Empty for 10016 and 10022 too, where the general form returns the data next to the
        // error.
        EXPECT_EQ(r.data, "");
    }
}

TEST_F(HttpCallTest, HttpStatusesDifferBetweenTheForms) {
    struct Row {
        int status;
        Form form;
        const Error* want;  // null: empty answer, no error
        const char* log_line;
    };
    const std::string full = U("/st");
    // The forms differ in the result only for 404, where the cloud form reports an empty success,
    // and in the log level, which is error for the general form and debug for the cloud form.
    const std::vector<Row> rows = {
        {401, Form::General, &web::ErrLoginExpired, "error\thttp response code:[401],url="},
        {401, Form::Cloud, &web::ErrLoginExpired, "debug\thttp response code:[401],url=/st"},
        {404, Form::General, &web::ErrNetworkFail, "error\thttp response code:[404],url="},
        {404, Form::Cloud, nullptr, "debug\thttp response code:[404],url=/st"},
        {500, Form::General, &web::ErrNetworkFail, "error\thttp response code:[500],url="},
        {500, Form::Cloud, &web::ErrNetworkFail, "debug\thttp response code:[500],url=/st"},
        {403, Form::General, &web::ErrNetworkFail, "error\thttp response code:[403],url="},
        {403, Form::Cloud, &web::ErrNetworkFail, "debug\thttp response code:[403],url=/st"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::to_string(row.status) + " " + Name(row.form));
        web.ClearScripts();
        // The body is a valid successful envelope. That its data does not come back shows that the
        // status decides and the body is not used.
        web.Script("/st", Reply::Status(row.status, R"({"result":true,"data":"SECRET-body"})"));
        auto r = Call(row.form, "GET", full, &token, &secret_query);
        EXPECT_EQ(r.data, "");
        if (row.want) {
            ASSERT_TRUE(r.err);
            EXPECT_TRUE(r.err->Is(*row.want)) << r.err->Text();
        } else {
            // The text after << is evaluated only when the check fails, so the missing error is
            // not touched on success.
            EXPECT_FALSE(r.err) << r.err->Text();
        }
        // The general form logs the full url, the cloud form just the path. The line break is part
        // of the expected text, so a query behind either one would make the check fail.
        std::string line = row.log_line;
        if (row.form == Form::General) line += full + "\n";
        else line += "\n";
        EXPECT_TRUE(log.Contains(line)) << log.Text();
    }
}

TEST_F(HttpCallTest, SuccessfulAnswersComeBackAsSortedJsonOrNothing) {
    struct Row {
        const char* name;
        std::string body;
        std::string want;
    };
    // A missing data member and a null one both give empty text, but false and "" are real values
    // and come back as JSON. 1.0 is written as 1 while 2.5 stays. 9007199254740993 is 2^53+1,
    // which a double cannot hold, so the number must not pass through one.
    const std::vector<Row> rows = {
        {"object", R"({"result":true,"data":{"z":"SECRET-z","a":[1.0,2.5,{"y":1,"b":2}]}})",
         R"({"a":[1,2.5,{"b":2,"y":1}],"z":"SECRET-z"})"},
        {"no data member", R"({"result":true,"code":0})", ""},
        {"data null", R"({"result":true,"data":null})", ""},
        {"data false", R"({"result":true,"data":false})", "false"},
        {"data empty text", R"({"result":true,"data":""})", R"("")"},
        {"big integer kept exact", R"({"result":true,"data":{"id":9007199254740993}})", R"({"id":9007199254740993})"},
    };
    for (Form f : {Form::General, Form::Cloud}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(Name(f)) + " " + row.name);
            web.ClearScripts();
            web.Script("/ok", Reply::Raw(row.body));
            auto r = Call(f, "GET", U("/ok"), &token);
            EXPECT_FALSE(r.err) << r.err->Text();
            // Both forms must give the same text, keys sorted at each level, so a caller can
            // compare answers as strings.
            EXPECT_EQ(r.data, row.want);
        }
    }
}

TEST_F(HttpCallTest, BrokenAnswersGiveTheSpecifiedErrorAndLogLine) {
    struct Row {
        const char* name;
        Reply reply;
        const Error* want;  // null: a plain error
        const char* general_log;
        const char* cloud_log;
    };
    // Only a connection closed before the answer counts as a network failure; once an answer has
    // begun, a broken or cut body is a plain error. The general log gives the size of the withheld
    // body instead of its text: the page is 24 bytes long, and the cut answer 10.
    const std::vector<Row> rows = {
        {"not JSON", Reply::Raw("<html>SECRET-page</html>"), nullptr,
         "debug\tparse response body url:[{url}],data:[<24 bytes withheld>],error:[", "error\tparse response body error:["},
        {"empty body", Reply::Raw(""), nullptr, "debug\tparse response body url:[{url}],data:[<0 bytes withheld>],error:[",
         "error\tparse response body error:["},
        {"truncated JSON", Reply::Raw(R"({"result":true,"data":"SECRET)"), nullptr,
         "debug\tparse response body url:[{url}],data:[", "error\tparse response body error:["},
        {"connection closed before the answer", Reply::Close(), &web::ErrNetworkFail,
         "error\trequest request error GET \"{url}\": ", "error\thttp request do error:[GET \"{url}\": "},
        {"connection closed inside the body", Reply::Raw(R"({"result":true,"data":"SECRET-long-answer"})").CutAfter(10),
         nullptr, "error\tread response body url:[{url}],data:[<10 bytes withheld>],error:[",
         "error\tread response body error:["},
    };
    for (Form f : {Form::General, Form::Cloud}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(Name(f)) + " " + row.name);
            web.ClearScripts();
            web.Script("/b", row.reply);
            auto r = Call(f, "GET", U("/b"), &token, &secret_query);
            ASSERT_TRUE(r.err);
            EXPECT_EQ(r.data, "");
            if (row.want) {
                EXPECT_TRUE(r.err->Is(*row.want)) << r.err->Text();
            } else {
                EXPECT_FALSE(r.err->Numbered()) << r.err->Text();
            }
            std::string line = f == Form::General ? row.general_log : row.cloud_log;
            // The server's port is known only at run time, so the rows hold a marker of 5
            // characters that is replaced here. Lines without it stay as they are.
            if (auto p = line.find("{url}"); p != std::string::npos) line.replace(p, 5, U("/b"));
            EXPECT_TRUE(log.Contains(line)) << log.Text();
        }
    }
}

TEST_F(HttpCallTest, EnvelopeOfNullIsAFailureWithAnEmptyMessage) {
    for (Form f : {Form::General, Form::Cloud}) {
        SCOPED_TRACE(Name(f));
        web.ClearScripts();
        // null is valid JSON, so this is no parse error. It is read as an envelope with neither a
        // result nor a message, hence a failure with nothing to say.
        web.Script("/n", Reply::Raw("null"));
        auto r = Call(f, "GET", U("/n"));
        ASSERT_TRUE(r.err);
        EXPECT_FALSE(r.err->Numbered());
        EXPECT_EQ(r.err->Text(), "");
    }
}

TEST_F(HttpCallTest, RefusedConnectionIsANetworkFailure) {
    std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x";
    for (Form f : {Form::General, Form::Cloud}) {
        SCOPED_TRACE(Name(f));
        auto r = Call(f, "POST", url, &token, &secret_query);
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
    }
    // The address ends at the closing quote right after /x, so the secret query is not logged.
    EXPECT_TRUE(log.Contains("error\trequest request error POST \"" + url +
                             "\": ")) << log.Text();
    EXPECT_TRUE(log.Contains(" return errno.ErrNetworkFail=errno.ErrNetworkFail\n")) << log.Text();
    // Headers are logged by name only, in canonical spelling. Cookie appears although the caller
    // gave just a token, because the token header is also sent as a cookie.
    EXPECT_TRUE(log.Contains("],header=[Cookie Token]\n")) << log.Text();
}

TEST_F(HttpCallTest, ContentTypeGoesOutOnlyOnAGeneralPostWithoutHeaders) {
    struct Row {
        const char* name;
        Form form;
        const char* method;
        // No value stands for a null pointer, an empty map for a pointer to no headers. The
        // difference matters: the empty map already turns the default content type off.
        std::optional<web::Headers> headers;
        bool content_type;
    };
    const std::vector<Row> rows = {
        {"general POST, no headers", Form::General, "POST", std::nullopt, true},
        {"general POST, one header", Form::General, "POST", web::Headers{{"X-A", "1"}}, false},
        {"general POST, empty header map", Form::General, "POST", web::Headers{}, false},
        {"general PUT, no headers", Form::General, "PUT", std::nullopt, false},
        {"general DELETE, no headers", Form::General, "DELETE", std::nullopt, false},
        {"cloud POST, no headers", Form::Cloud, "POST", std::nullopt, false},
        {"caller's own content type", Form::General, "POST", web::Headers{{"content-type", "text/plain"}}, false},
    };
    // Keys out of order and a 2.0, to show that the body is sent with sorted keys at both levels
    // and whole numbers without a fraction.
    const json body{{"b", 1}, {"a", {{"d", 2.0}, {"c", "x"}}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        web.ClearRequests();
        web.Script("/ct", Reply::OkNoData());
        auto r = Call(row.form, row.method, U("/ct"), row.headers ? &*row.headers : nullptr, nullptr, &body);
        ASSERT_FALSE(r.err) << r.err->Text();
        auto got = web.Requests("/ct");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].method, row.method);
        EXPECT_EQ(got[0].body, R"({"a":{"c":"x","d":2},"b":1})");
        // Checks both directions: the header must be there when expected and absent otherwise.
        EXPECT_EQ(HasExactHeader(got[0], "Content-Type", "application/json"), row.content_type);
        // The row with the caller's own text/plain is left out, since it does send a content type,
        // only not the default one.
        if (!row.content_type && !(row.headers && row.headers->count("content-type"))) {
            EXPECT_FALSE(got[0].HasHeader("Content-Type"));
        }
        // With an Expect header the client could wait for an interim answer before sending the
        // body.
        EXPECT_FALSE(got[0].HasHeader("Expect"));
    }
}

TEST_F(HttpCallTest, RequestWithoutBodyIsEmpty) {
    web.Script("/e", Reply::OkNoData());
    ASSERT_FALSE(web::HTTPCall("GET", U("/e")).err);
    ASSERT_FALSE(web::HTTPCall("POST", U("/e")).err);
    auto got = web.Requests("/e");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "");
    // A GET without a body does not announce a length, whereas the POST below announces 0.
    EXPECT_FALSE(got[0].HasHeader("Content-Length"));
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(got[1].Header("Content-Length"), "0");
    // The default content type depends on the method and the missing headers, not on whether there
    // is a body.
    EXPECT_EQ(got[1].Header("Content-Type"), "application/json");
}

TEST_F(HttpCallTest, HeaderNamesAreCanonicalAndTokenHeadersBecomeCookies) {
    // The general form copies the token and session id headers into cookies, however they are
    // spelled; the cloud form does so for the token only. The header goes out in canonical
    // spelling, but the cookie keeps the caller's: TOKEN becomes the header Token and the cookie
    // TOKEN.
    struct Row {
        const char* name;
        Form form;
        web::Headers headers;
        std::optional<web::Headers> cookies;
        // Only these have to be present; other headers may arrive too. The empty token row lists
        // none and so checks just the cookie.
        std::vector<std::pair<std::string, std::string>> want_headers;  // exact names
        std::map<std::string, std::string> want_cookies;
    };
    const std::vector<Row> rows = {
        {"TOKEN in upper case", Form::General, {{"TOKEN", "SECRET-t"}}, std::nullopt,
         {{"Token", "SECRET-t"}}, {{"TOKEN", "SECRET-t"}}},
        {"session id header", Form::General, {{"X-TavrinID-SessionID", "SECRET-s"}}, std::nullopt,
         {{"X-Tavrinid-Sessionid", "SECRET-s"}}, {{"X-TavrinID-SessionID", "SECRET-s"}}},
        {"session id in other case", Form::General, {{"x-tavrinid-sessionid", "SECRET-s"}}, std::nullopt,
         {{"X-Tavrinid-Sessionid", "SECRET-s"}}, {{"x-tavrinid-sessionid", "SECRET-s"}}},
        {"cloud: token only", Form::Cloud, {{"token", "SECRET-t"}, {"X-TavrinID-SessionID", "SECRET-s"}},
         std::nullopt, {{"Token", "SECRET-t"}, {"X-Tavrinid-Sessionid", "SECRET-s"}}, {{"token", "SECRET-t"}}},
        {"canonical names", Form::Cloud, {{"X-Session-id", "SECRET-1"}, {"x-machine-id", "m"}, {"referer", "r"}},
         std::nullopt, {{"X-Session-Id", "SECRET-1"}, {"X-Machine-Id", "m"}, {"Referer", "r"}}, {}},
        {"cookies argument", Form::General, {{"token", "SECRET-t"}}, web::Headers{{"a", "1"}, {"b", "two words"}},
         {{"Token", "SECRET-t"}}, {{"token", "SECRET-t"}, {"a", "1"}, {"b", "two words"}}},
        {"empty token still sent", Form::Cloud, {{"token", ""}}, std::nullopt, {}, {{"token", ""}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        web.ClearRequests();
        web.Script("/h", Reply::OkNoData());
        auto r = row.form == Form::General
                     ? web::HTTPCall("GET", U("/h"), &row.headers, nullptr, nullptr, row.cookies ? &*row.cookies : nullptr)
                     : web::CloudHTTPCall("GET", U("/h"), &row.headers);
        ASSERT_FALSE(r.err) << r.err->Text();
        auto got = web.Requests("/h");
        ASSERT_EQ(got.size(), 1u);
        for (const auto& [n, v] : row.want_headers)
            EXPECT_TRUE(HasExactHeader(got[0], n, v)) << n << " in " << testing::PrintToString(HeaderNames(got[0]));
        // Compared as a whole, so a cookie that should not have been made fails the test as well
        // as a missing one.
        EXPECT_EQ(got[0].cookies, row.want_cookies);
    }
}

TEST_F(HttpCallTest, CookieValuesKeepOnlyCookieBytes) {
    web.Script("/ck", Reply::OkNoData());
    // The semicolon, the quote and the backslash are dropped from the first value, leaving abcd.
    // The comma in the second is kept, but the value is then put in quotes.
    web::Headers cookies{{"c", "a;b\"c\\d"}, {"d", "x,y"}};
    ASSERT_FALSE(web::HTTPCall("GET", U("/ck"), nullptr, nullptr, nullptr, &cookies).err);
    auto got = web.Requests("/ck");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("Cookie"), "c=abcd; d=\"x,y\"");
}

TEST_F(HttpCallTest, HeaderValueWithALineBreakIsNotSent) {
    // On the wire the line break would end X-A and make the rest a header of its own.
    web::Headers bad{{"X-A", "v\r\nX-Injected: SECRET"}};
    for (Form f : {Form::General, Form::Cloud}) {
        SCOPED_TRACE(Name(f));
        auto r = Call(f, "GET", U("/inj"), &bad);
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
    }
    // Empty for both forms: the call fails before anything reaches the server, so no shortened or
    // altered header goes out either.
    EXPECT_TRUE(web.Requests().empty());
}

TEST_F(HttpCallTest, QueryIsMergedSortedAndEncoded) {
    web.Script("/q", Reply::OkNoData());
    json query{{"c", 3}, {"a", "z"}, {"flag", true}, {"s", "a b&c/\xC3\xBC"}, {"f", 2.5}, {"w", 10.0}, {"n", -7}};
    // The url already has a query, including an a that the argument gives again. The %20 in it is
    // decoded first and then written anew.
    ASSERT_FALSE(web::CloudHTTPCall("GET", U("/q?b=2&a=x%20y"), nullptr, &query).err);
    auto got = web.Requests("/q");
    ASSERT_EQ(got.size(), 1u);
    // Sorted by name, and for a the url's value comes before the argument's. A space becomes +,
    // the & and the / are escaped, the two bytes of the letter become %C3%BC, and 10.0 is written
    // as 10.
    EXPECT_EQ(got[0].target, "/q?a=x+y&a=z&b=2&c=3&f=2.5&flag=true&n=-7&s=a+b%26c%2F%C3%BC&w=10");
}

TEST(MergeQuery, KeepsTheUrlsOwnParameters) {
    struct Row {
        const char* url;
        json query;
        const char* want;
    };
    // The url's query is rewritten even when nothing is added: it is sorted, a lone ? goes, and k
    // becomes k=. Pieces that do not decode or contain a semicolon are dropped, so bad=%zz and
    // ok=1;x=2 disappear. The fragment stays at the end. A number above the int64_t range keeps
    // its digits, and null is written as <nil>, escaped.
    const std::vector<Row> rows = {
        {"http://h/p", json::object(), "http://h/p"},
        {"http://h/p?", json::object(), "http://h/p"},
        {"http://h/p?b=1&a=2", json::object(), "http://h/p?a=2&b=1"},
        {"http://h/p?a=1&&a=0", {{"a", "2"}}, "http://h/p?a=1&a=0&a=2"},
        {"http://h/p?bad=%zz&ok=1;x=2&k", {{"j", "v"}}, "http://h/p?j=v&k="},
        {"http://h/p?x=1#frag", {{"y", "~._-"}}, "http://h/p?x=1&y=~._-#frag"},
        {"http://h/p", {{"page_size", 10}, {"page_index", 2}}, "http://h/p?page_index=2&page_size=10"},
        {"http://h/p", {{"big", 12345678901234567890u}, {"nil", nullptr}}, "http://h/p?big=12345678901234567890&nil=%3Cnil%3E"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.url);
        auto got = web::MergeQuery(row.url, row.query);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, row.want);
    }
    // Only an object has names for its values; an array is refused.
    EXPECT_FALSE(web::MergeQuery("http://h/p", json::array({1})));
}

TEST(CanonicalHeaderKey, UpperCasesFirstLetterAndLettersAfterDashes) {
    for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
             {"x-session-id", "X-Session-Id"},
             {"X-TavrinID-SessionID", "X-Tavrinid-Sessionid"},
             {"TOKEN", "Token"},
             {"content-TYPE", "Content-Type"},
             {"x--y", "X--Y"},
             {"1a-b", "1a-B"},
             {"with space", "with space"},
             {"", ""},
         }) {
        // All other letters become lower case, so TavrinID turns into Tavrinid. A leading digit
        // takes the place of the first letter, giving 1a-B. A name with a space is no valid header
        // name and comes back unchanged.
        EXPECT_EQ(web::CanonicalHeaderKey(in), want) << in;
    }
}

TEST_F(HttpCallTest, InvalidRequestsFailBeforeSending) {
    auto r = web::HTTPCall("GET", U("/x\n"));
    ASSERT_TRUE(r.err);
    // A malformed url, method or body gives a plain error, so the caller can tell it from a
    // network failure.
    EXPECT_FALSE(r.err->Numbered());
    r = web::HTTPCall("BAD METHOD", U("/x"));
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.err->Numbered());
    // JSON has no way to write NaN, so the body cannot be built.
    json nan_body{{"v", std::nan("")}};
    r = web::CloudHTTPCall("POST", U("/x"), nullptr, nullptr, &nan_body);
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.err->Numbered());
    // A URL the client cannot use fails like an unreachable host.
    r = web::HTTPCall("GET", "/api/v0/refresh");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
    // Other schemes are not followed: the local file is not read, and the call ends as a network
    // failure.
    r = web::HTTPCall("GET", "file:///etc/passwd");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
    EXPECT_TRUE(web.Requests().empty());
}

TEST_F(HttpCallTest, SequentialCallsReuseTheirConnection) {
    WebServer tls(WebServer::Options{.tls = true});
    ::setenv("SSL_CERT_FILE", tls.ca_file().c_str(), 1);
    // Plain and encrypted connections are both tried, as reuse saves the handshake on the second
    // kind as well.
    for (WebServer* s : {&web, &tls}) {
        SCOPED_TRACE(s->url());
        s->Script("/r", Reply::Ok(1));
        for (Form f : {Form::General, Form::Cloud}) {
            // Cleared for each form, so the three requests compared below were made by the same
            // one. Nothing is said about sharing a connection between the forms.
            s->ClearRequests();
            for (int i = 0; i < 3; ++i) ASSERT_FALSE(Call(f, "GET", s->url() + "/r", &token).err);
            auto got = s->Requests("/r");
            ASSERT_EQ(got.size(), 3u);
            // The client's port stays the same for as long as a connection lives, so equal ports
            // mean the same connection.
            EXPECT_EQ(got[0].remote_port, got[1].remote_port);
            EXPECT_EQ(got[1].remote_port, got[2].remote_port);
        }
    }
}

TEST_F(HttpCallTest, TlsPeerIsVerified) {
    WebServer tls(WebServer::Options{.tls = true});
    tls.Script("/t", Reply::Ok("fine"));
    // Not trusted: the system store does not know the test CA.
    for (Form f : {Form::General, Form::Cloud}) {
        auto r = Call(f, "GET", tls.url() + "/t", &token);
        ASSERT_TRUE(r.err) << Name(f);
        EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
    }
    // The handshake fails before the request is sent, so the token did not reach the unknown peer.
    EXPECT_TRUE(tls.Requests().empty());
    ::setenv("SSL_CERT_FILE", tls.ca_file().c_str(), 1);
    // The same process was refused a moment ago. The variable therefore has to take effect for
    // later calls too, not just when read once at the start.
    auto r = web::HTTPCall("GET", tls.url() + "/t", &token);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.data, "\"fine\"");
    // The certificate names 127.0.0.1 and localhost only.
    r = web::HTTPCall("GET", "https://127.0.0.2:" + std::to_string(tls.port()) + "/t");
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
}

TEST_F(HttpCallTest, ProxyComesFromTheEnvironmentButNotForLoopback) {
    WebServer proxy;
    // Names under .invalid do not resolve, so the answer can only come through the proxy. A proxy
    // receives the full url as its target, which is why the script is filed under it.
    proxy.Script("http://vendor.invalid/api/x", Reply::Ok("via proxy"));
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    auto r = web::HTTPCall("GET", "http://vendor.invalid/api/x", &token);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.data, "\"via proxy\"");
    auto got = proxy.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].target, "http://vendor.invalid/api/x");

    web.Script("/direct", Reply::Ok("direct"));
    r = web::CloudHTTPCall("GET", U("/direct"));
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.data, "\"direct\"");
    // Still the one request from before, so the second call did not pass through the proxy.
    EXPECT_EQ(proxy.Requests().size(), 1u);
}

// Connecting to a listener that never completes the handshake gives up after the
// connect limit: about 5 seconds.
TEST_F(HttpCallTest, ConnectLimitIsAboutFiveSeconds) {
    test::StalledListener stalled;
    for (Form f : {Form::General, Form::Cloud}) {
        SCOPED_TRACE(Name(f));
        auto t0 = std::chrono::steady_clock::now();
        auto r = Call(f, "GET", stalled.url() + "/x", &token);
        double took = SecondsSince(t0);
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
        // The lower bound shows that the call did wait for the limit; the upper one leaves room
        // for a slow machine but not for a second attempt of 5 seconds.
        EXPECT_GE(took, 4.5);
        EXPECT_LT(took, 9.0);
    }
}

// The system helper's setting: the whole general request within 3 seconds.
TEST_F(HttpCallTest, OverallLimitOfTheGeneralFormIsAboutThreeSeconds) {
    // Holds for the whole process until TearDown sets it back to zero.
    web::SetGeneralRequestTimeout(3s);
    test::StalledListener stalled;
    auto t0 = std::chrono::steady_clock::now();
    auto r = web::HTTPCall("GET", stalled.url() + "/x", &token);
    double took = SecondsSince(t0);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
    EXPECT_GE(took, 2.5);
    // Below the connect limit of about 5 seconds, so it must be the overall limit that ended the
    // call.
    EXPECT_LT(took, 4.8);

    // An answer that does not come in time.
    web.Script("/slow", Reply::Ok(1).After(6s));
    t0 = std::chrono::steady_clock::now();
    r = web::HTTPCall("GET", U("/slow"), &token);
    took = SecondsSince(t0);
    ASSERT_TRUE(r.err);
    EXPECT_TRUE(r.err->Is(web::ErrNetworkFail));
    EXPECT_LT(took, 4.8);

    // A body the limit cuts off is a read error, passed on as it is.
    web.Script("/stall", Reply::Raw(R"({"result":true,"data":"SECRET-tail"})").StallAfter(8, 6s));
    r = web::HTTPCall("GET", U("/stall"), &token);
    ASSERT_TRUE(r.err);
    EXPECT_FALSE(r.err->Numbered()) << r.err->Text();
    EXPECT_TRUE(log.Contains("error\tread response body url:[" + U("/stall") + "],data:[<8 bytes withheld>],error:["))
        << log.Text();
}

TEST_F(HttpCallTest, WithoutTheLimitSlowAnswersArrive) {
    // 3.5 seconds is just past the helper's 3, so this answer would be cut off if a limit were in
    // force by default.
    web.Script("/slow", Reply::Ok("late").After(3500ms));
    auto r = web::HTTPCall("GET", U("/slow"), &token);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.data, "\"late\"");
    // The helper's limit belongs to the general form only.
    web::SetGeneralRequestTimeout(3s);
    // The limit is set and the answer still takes 3.5 seconds, but the cloud form receives it in
    // full.
    r = web::CloudHTTPCall("GET", U("/slow"), &token);
    ASSERT_FALSE(r.err) << r.err->Text();
    EXPECT_EQ(r.data, "\"late\"");
}
