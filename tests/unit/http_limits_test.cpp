// Time limits of the HTTP clients against a local stand-in (127.0.0.1 only) that can
// stall: a request that stops moving fails after the stall time, one that moves slowly but
// steadily completes. Also the shared client's cookie writer for raw requests.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/web/cookie.h"
#include "common/web/http_call.h"
#include "common/web/http_client.h"
#include "common/web/numbered_error.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

// A tiny HTTP/1.1 server whose answers are written by hand, so it can stop sending in the
// middle of a body or trickle bytes. One thread per connection; Stop() releases them all.
class TrickleServer {
public:
    TrickleServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { AcceptLoop(); });
    }
    ~TrickleServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        accept_.join();
        for (auto& t : conns_) t.join();
        ::close(fd_);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    std::string LastRequest() const {
        std::lock_guard lk(mu_);
        return last_request_;
    }

private:
    void AcceptLoop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            conns_.emplace_back([this, c] {
                Serve(c);
                ::close(c);
            });
        }
    }
    // Sleeps up to `d`, less when the server stops.
    void Pause(std::chrono::milliseconds d) {
        for (auto end = std::chrono::steady_clock::now() + d; !stop_ && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
    }
    static void Send(int c, const std::string& s) { (void)!::send(c, s.data(), s.size(), MSG_NOSIGNAL); }

    void Serve(int c) {
        std::string req;
        char buf[4096];
        while (req.find("\r\n\r\n") == std::string::npos) {
            pollfd p {c, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                if (stop_) return;
                continue;
            }
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) return;
            req.append(buf, static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lk(mu_);
            last_request_ = req;
        }
        const std::string path = req.substr(req.find(' ') + 1, req.find(' ', req.find(' ') + 1) - req.find(' ') - 1);
        if (path == "/stall-body") {
            // Half the body, then silence with the connection held open.
            Send(c, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789");
            Pause(60s);
        } else if (path == "/stall-head") {
            Pause(60s);  // no answer at all
        } else if (path == "/steady") {
            // 12 bytes over about 4.4 s: slower than the whole stall time, faster than 1 B/s.
            Send(c, "HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n");
            for (int i = 0; i < 12 && !stop_; ++i) {
                Pause(400ms);
                Send(c, std::string(1, static_cast<char>('a' + i)));
            }
        } else if (path == "/big-announced") {
            Send(c, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'x'));
        } else if (path == "/big-unannounced") {
            // No length: the body ends when the connection closes, so only counting the
            // bytes as they arrive can stop it.
            Send(c, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n");
            for (int i = 0; i < 100 && !stop_; ++i) Send(c, std::string(1000, 'y'));
        } else if (path == "/big-error") {
            Send(c, "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\n");
            for (int i = 0; i < 100 && !stop_; ++i) Send(c, std::string(1000, 'z'));
        } else {
            const std::string body = R"({"result":true,"data":{"ok":1}})";
            Send(c, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_ {false};
    std::thread accept_;
    std::vector<std::thread> conns_;
    mutable std::mutex mu_;
    std::string last_request_;
};

double Since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class HttpLimits : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) ::unsetenv(v);
        web::SharedClient().SetStallTime(kShortStall);
    }
    void TearDown() override { web::SharedClient().SetStallTime(web::HttpClient::kStallTime); }

    static constexpr std::chrono::seconds kShortStall {2};
    TrickleServer server;
};

}  // namespace

TEST_F(HttpLimits, StalledRequestFailsAfterTheStallTime) {
    for (const char* path : {"/stall-body", "/stall-head"}) {
        SCOPED_TRACE(path);
        auto t0 = std::chrono::steady_clock::now();
        web::HttpOutcome o = web::SharedClient().Do({.method = "GET", .url = server.url(path)});
        const double took = Since(t0);
        EXPECT_FALSE(o.error.empty()) << "a stalled request must fail";
        // curl judges the speed over a window of about five seconds, so bytes that moved
        // just before the stall count for a while; the server would hold on for a minute.
        EXPECT_GE(took, kShortStall.count() - 0.5);
        EXPECT_LT(took, kShortStall.count() + 8.0) << "the stall limit, not the server, must end it";
        std::printf("%s failed after %.1f s: %s\n", path, took, o.error.c_str());
    }
}

// A body past the exchange's cap fails the exchange while it is read, whether its length
// was announced or not, kept or streamed, a success or an error document; what was kept
// or handed over stays within the cap.
TEST_F(HttpLimits, BodyPastItsCapFailsTheExchangeAsItArrives) {
    for (const char* path : {"/big-announced", "/big-unannounced", "/big-error"}) {
        for (bool streamed : {false, true}) {
            SCOPED_TRACE(std::string(path) + (streamed ? " streamed" : " kept"));
            std::size_t handed = 0;
            web::HttpExchange ex {.method = "GET", .url = server.url(path)};
            ex.max_body = 5000;
            if (streamed)
                ex.body_sink = [&](std::string_view piece, const web::HttpOutcome&) {
                    handed += piece.size();
                    return true;
                };
            web::HttpOutcome o = web::SharedClient().Do(ex);
            EXPECT_EQ(o.error, "response body larger than 5000 bytes");
            EXPECT_LE(o.body.size(), 5000u);
            EXPECT_LE(handed, 5000u);
        }
    }
    web::HttpExchange within {.method = "GET", .url = server.url("/big-announced")};
    within.max_body = 100000;
    web::HttpOutcome o = web::SharedClient().Do(within);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.body.size(), 100000u) << "a body of exactly the cap is read";
}

TEST_F(HttpLimits, SlowButSteadyBodyCompletes) {
    auto t0 = std::chrono::steady_clock::now();
    web::HttpOutcome o = web::SharedClient().Do({.method = "GET", .url = server.url("/steady")});
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(o.status, 200);
    EXPECT_EQ(o.body, "abcdefghijkl");
    EXPECT_GT(Since(t0), 2.0 * kShortStall.count()) << "the body took longer than the stall time";
}

TEST_F(HttpLimits, CloudCallsGoThroughTheSharedClientAndItsStallLimit) {
    auto t0 = std::chrono::steady_clock::now();
    auto head = web::CloudHTTPCall("GET", server.url("/stall-head"));
    ASSERT_TRUE(head.err);
    EXPECT_TRUE(head.err->Is(web::ErrNetworkFail)) << head.err->Text();
    auto body = web::CloudHTTPCall("GET", server.url("/stall-body"));
    ASSERT_TRUE(body.err);
    EXPECT_FALSE(body.err->Is(web::ErrNetworkFail)) << "a cut-off body is a read error: " << body.err->Text();
    EXPECT_LT(Since(t0), 12.0);
}

TEST_F(HttpLimits, DefaultsAreAMinuteOfStallAndThirtySecondsForTheTimeLimitedClient) {
    EXPECT_EQ(web::HttpClient::kStallBytesPerSecond, 1);
    EXPECT_EQ(web::HttpClient::kStallTime, 60s);
    EXPECT_EQ(web::HttpClient::kConnectTimeout, 5s);
    EXPECT_EQ(web::kTimeLimitedOverall, 30s);
    // The time-limited client is a working client of its own.
    EXPECT_NE(&web::TimeLimitedClient(), &web::SharedClient());
    web::HttpOutcome o = web::TimeLimitedClient().Do({.method = "GET", .url = server.url("/ok")});
    EXPECT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(o.status, 200);
}

TEST_F(HttpLimits, RawRequestsWriteCookiesLikeTheWebCall) {
    const web::Headers cookies {{"sid", "a b,c"}, {"z", "x\"y;z"}};
    const web::Headers headers {{"token", "tok 1"}, {"Accept", "*/*"}};
    ASSERT_FALSE(web::HTTPCall("GET", server.url("/ok"), &headers, nullptr, nullptr, &cookies).err);
    const std::string from_call = server.LastRequest();
    auto cookie_line = [](const std::string& req) {
        auto at = req.find("\r\nCookie: ");
        return at == std::string::npos ? std::string() : req.substr(at + 2, req.find("\r\n", at + 2) - at - 2);
    };
    ASSERT_EQ(cookie_line(from_call), R"(Cookie: token="tok 1"; sid="a b,c"; z=xyz)");

    web::HttpExchange raw {.method = "GET", .url = server.url("/ok"), .headers = {{"Accept", "*/*"}}};
    web::AddCookie(raw, "token", "tok 1");
    web::AddCookie(raw, "sid", "a b,c");
    web::AddCookie(raw, "z", "x\"y;z");
    web::HttpOutcome o = web::SharedClient().Do(raw);
    ASSERT_TRUE(o.error.empty()) << o.error;
    EXPECT_EQ(cookie_line(server.LastRequest()), cookie_line(from_call));
}
