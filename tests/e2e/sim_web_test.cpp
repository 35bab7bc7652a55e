// The standalone web stand-in: it prints where it listens, takes scripted answers over
// its control paths, records what it receives, and stops on SIGTERM.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include "common/bus/error.h"
#include "common/web/numbered_error.h"
#include "common/web/http_call.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

// The value printed as NAME=value, once the line is complete.
std::string Printed(Process& p, const std::string& name) {
    std::string value;
    WaitFor(
        [&] {
            std::smatch m;
            std::string out = p.Stdout();
            if (!std::regex_search(out, m, std::regex(name + "=([^\n]*)\n"))) return false;
            value = m[1];
            return true;
        },
        10s);
    return value;
}

}  // namespace

TEST(SimWeb, ServesScriptedAnswersAndRecordsRequests) {
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        std::vector<std::string> argv = {BinaryDir() + "/sim/sim-web"};
        if (tls) argv.push_back("--tls");
        Process web({.argv = argv});
        std::string port = Printed(web, "PORT");
        ASSERT_FALSE(port.empty()) << web.Stderr();
        if (tls) {
            std::string ca = Printed(web, "CA");
            ASSERT_FALSE(ca.empty());
            ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
        }
        std::string base = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;

        json script{{"path", "/api/v0/refresh"},
                    {"times", 1},
                    {"reply", {{"envelope", {{"result", false}, {"code", 10016}, {"data", {{"left", 1}}}}}}}};
        web::Headers none;
        ASSERT_FALSE(web::HTTPCall("POST", base + "/_sim/script", &none, nullptr, &script).err);

        web::Headers session{{"token", "t"}};
        json query{{"seqid", 7}};
        auto r = web::HTTPCall("GET", base + "/api/v0/refresh", &session, &query);
        ASSERT_TRUE(r.err);
        EXPECT_EQ(bus::GenErrorByErr(*r.err).text.value_or(""), R"({"code":7520,"msg":"password error","data":{"left":1}})");
        // The script was for one request only: then the renewal route answers, and it
        // refuses a token it never handed out.
        r = web::HTTPCall("GET", base + "/api/v0/refresh", &session);
        ASSERT_TRUE(r.err);
        EXPECT_TRUE(r.err->Is(web::ErrLoginExpired));

        json filter{{"path", "/api/v0/refresh"}};
        r = web::HTTPCall("GET", base + "/_sim/requests", nullptr, &filter);
        ASSERT_FALSE(r.err) << r.err->Text();
        json got = json::parse(r.data);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0]["target"], "/api/v0/refresh?seqid=7");
        EXPECT_EQ(got[0]["cookies"], json({{"token", "t"}}));

        web.Signal(SIGTERM);
        EXPECT_EQ(web.Wait(10s), 0);
        ::unsetenv("SSL_CERT_FILE");
    }
}
