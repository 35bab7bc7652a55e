// Bodies streamed from and to files through the shared client, against the local web
// stand-in: what goes out on the wire, where the answer's body ends up, how the file's own
// failures and the store's refusals come back, and that a streamed exchange keeps the
// client's rules (stall limit, no proxy for this machine, redirects only when wanted).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/web/http_client.h"
#include "lib/web_server.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace std::chrono_literals;
using sim::Reply;
using sim::WebServer;

namespace {

// An open file descriptor, closed when the object goes away.
struct Fd {
    int fd;
    explicit Fd(const std::string& path, int flags) : fd(::open(path.c_str(), flags | O_CLOEXEC, 0644)) {
        EXPECT_GE(fd, 0) << path;
    }
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// Bytes that differ from piece to piece, so a piece sent twice or out of order shows.
std::string Pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

class HttpStream : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
            ::unsetenv(v);
    }
    void TearDown() override {
        ::unsetenv("HTTP_PROXY");
        web::SharedClient().SetStallTime(web::HttpClient::kStallTime);
    }

    // Uploads `size` bytes of the file at `path` to `url`.
    web::HttpOutcome Upload(const std::string& url, const std::string& path, std::int64_t size,
                            std::string* local_error, int flags = O_RDONLY) {
        Fd file(path, flags);
        web::HttpExchange ex {.method = "PUT", .url = url};
        web::SendFileBody(ex, file.fd, size, local_error);
        return web::SharedClient().Do(ex);
    }
    // Downloads `url` into the file at `path`.
    web::HttpOutcome Download(const std::string& url, const std::string& path, std::string* local_error,
                              int flags = O_WRONLY | O_CREAT | O_TRUNC, std::size_t max_kept_body = 0) {
        Fd file(path, flags);
        web::HttpExchange ex {.method = "GET", .url = url, .max_kept_body = max_kept_body};
        ex.body_sink = web::FileBodySink(file.fd, local_error);
        return web::SharedClient().Do(ex);
    }

    WebServer web;
    test::TempDir dir;
};

}  // namespace

TEST_F(HttpStream, UploadSendsTheFileWithItsLengthNotChunked) {
    web.Route("PUT", "/up", [](const sim::Received&) { return Reply::Status(200); });
    struct Case {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        // Many read pieces, the last one short.
        {"large", Pattern(1024 * 1024 + 13)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        web.ClearRequests();
        test::WriteFile(dir / "src", c.content);
        std::string local_error;
        auto out = Upload(web.url() + "/up", dir / "src", static_cast<std::int64_t>(c.content.size()), &local_error);
        ASSERT_TRUE(out.error.empty()) << out.error;
        EXPECT_EQ(local_error, "");
        EXPECT_EQ(out.status, 200);
        auto got = web.Requests("/up");
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(c.content.size()));
        EXPECT_FALSE(got[0].HasHeader("Transfer-Encoding"));
        EXPECT_TRUE(got[0].body == c.content) << got[0].body.size() << " bytes arrived";
    }
}

TEST_F(HttpStream, UploadFromAFileThatFailsIsAbortedWithTheFilesReason) {
    web.Route("PUT", "/up", [](const sim::Received&) { return Reply::Status(200); });
    test::WriteFile(dir / "src", Pattern(100));
    struct Case {
        const char* name;
        std::int64_t announced;
        int flags;
        std::string reason_starts;
    } cases[] = {
        {"shorter than announced", 200, O_RDONLY, "file changed while it was sent"},
        {"not readable", 100, O_WRONLY, "read: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string local_error;
        auto out = Upload(web.url() + "/up", dir / "src", c.announced, &local_error, c.flags);
        EXPECT_FALSE(out.error.empty()) << "the exchange must fail, not send a short body";
        EXPECT_TRUE(local_error.starts_with(c.reason_starts)) << local_error;
        EXPECT_NE(out.status, 200);
    }
}

TEST_F(HttpStream, DownloadWritesOnlyASuccessfulBodyIntoTheFile) {
    const std::string object = Pattern(700 * 1024 + 5);
    web.Script("/obj", Reply::Raw(object));
    std::string local_error;
    auto out = Download(web.url() + "/obj", dir / "dst", &local_error);
    ASSERT_TRUE(out.error.empty()) << out.error;
    EXPECT_EQ(local_error, "");
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.content_length, static_cast<std::int64_t>(object.size()));
    EXPECT_TRUE(out.body.empty()) << "the body went to the file, not into memory";
    EXPECT_TRUE(test::ReadFile(dir / "dst") == object);

    // An error document is no content: it stays out of the file and is kept, up to the cap.
    const std::string document = "<Error><Code>NoSuchKey</Code></Error>" + std::string(100 * 1024, ' ');
    web.Script("/gone", Reply::Status(404, document));
    for (std::size_t cap : {std::size_t {0}, std::size_t {64 * 1024}}) {
        SCOPED_TRACE(cap);
        out = Download(web.url() + "/gone", dir / "dst", &local_error, O_WRONLY | O_CREAT | O_TRUNC, cap);
        ASSERT_TRUE(out.error.empty()) << out.error;
        EXPECT_EQ(out.status, 404);
        EXPECT_EQ(test::ReadFile(dir / "dst"), "");
        EXPECT_EQ(out.body, cap == 0 ? document : document.substr(0, cap));
    }
}

TEST_F(HttpStream, DownloadIntoAFileThatFailsIsAbortedWithTheFilesReason) {
    web.Script("/obj", Reply::Raw(Pattern(4096)));
    test::WriteFile(dir / "dst", "old");
    std::string local_error;
    auto out = Download(web.url() + "/obj", dir / "dst", &local_error, O_RDONLY);
    EXPECT_FALSE(out.error.empty());
    EXPECT_TRUE(local_error.starts_with("write: ")) << local_error;
    EXPECT_EQ(test::ReadFile(dir / "dst"), "old");
}

TEST_F(HttpStream, AFileBodyThatMustGoAgainIsSentAgainFromItsStart) {
    // A redirect that keeps the method makes the client send the body a second time, as a
    // pooled connection found closed does: the file is read again from where it began.
    Reply moved = Reply::Status(307);
    moved.headers = {{"Location", "/up2"}};
    web.Route("PUT", "/up", [moved](const sim::Received&) { return moved; });
    web.Route("PUT", "/up2", [](const sim::Received&) { return Reply::Status(200); });
    const std::string content = Pattern(300 * 1024 + 7);
    test::WriteFile(dir / "src", "skipped" + content);
    Fd file(dir / "src", O_RDONLY);
    ASSERT_EQ(::lseek(file.fd, 7, SEEK_SET), 7);  // the body starts where the file stands
    std::string local_error;
    web::HttpExchange ex {.method = "PUT", .url = web.url() + "/up", .follow_redirects = true};
    web::SendFileBody(ex, file.fd, static_cast<std::int64_t>(content.size()), &local_error);
    auto out = web::SharedClient().Do(ex);
    ASSERT_TRUE(out.error.empty()) << out.error << " " << local_error;
    EXPECT_EQ(out.status, 200);
    auto got = web.Requests("/up2");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].body == content) << got[0].body.size() << " bytes arrived";
}

TEST_F(HttpStream, RedirectsAreFollowedOnlyWhenWanted) {
    Reply moved = Reply::Status(302);
    moved.headers = {{"Location", "/obj"}};
    web.Script("/moved", moved);
    web.Script("/obj", Reply::Raw("content"));
    for (bool follow : {true, false}) {
        SCOPED_TRACE(follow);
        web.ClearRequests();
        std::string local_error;
        Fd file(dir / "dst", O_WRONLY | O_CREAT | O_TRUNC);
        web::HttpExchange ex {.method = "GET", .url = web.url() + "/moved", .follow_redirects = follow};
        ex.body_sink = web::FileBodySink(file.fd, &local_error);
        auto out = web::SharedClient().Do(ex);
        ASSERT_TRUE(out.error.empty()) << out.error;
        EXPECT_EQ(out.status, follow ? 200 : 302);
        EXPECT_EQ(web.Requests("/obj").size(), follow ? 1u : 0u);
        EXPECT_EQ(test::ReadFile(dir / "dst"), follow ? "content" : "");
    }
}

TEST_F(HttpStream, StalledDownloadFailsAfterTheSharedClientsStallTime) {
    web::SharedClient().SetStallTime(2s);
    web.Script("/obj", Reply::Raw(Pattern(64)).StallAfter(8, 30s));
    std::string local_error;
    auto t0 = std::chrono::steady_clock::now();
    auto out = Download(web.url() + "/obj", dir / "dst", &local_error);
    const double took = SecondsSince(t0);
    EXPECT_FALSE(out.error.empty());
    EXPECT_EQ(local_error, "") << "the network stalled, not the file";
    // curl judges the speed over a window of a few seconds; the server would hold on for 30.
    EXPECT_GE(took, 1.5);
    EXPECT_LT(took, 12.0);
}

// Addresses of this machine, in any spelling, never go through the proxy, in either
// direction; any other address does.
TEST_F(HttpStream, AddressesOfThisMachineAreNeverProxied) {
    WebServer proxy;
    ::setenv("HTTP_PROXY", proxy.url().c_str(), 1);
    web.Route("PUT", "/up", [](const sim::Received&) { return Reply::Status(200); });
    web.Route("GET", "/obj", [](const sim::Received&) { return Reply::Raw("direct"); });
    test::WriteFile(dir / "src", "body");
    for (const char* host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]"}) {
        SCOPED_TRACE(host);
        web.ClearRequests();
        const std::string base = std::string("http://") + host + ":" + std::to_string(web.port());
        std::string local_error;
        auto up = Upload(base + "/up", dir / "src", 4, &local_error);
        ASSERT_TRUE(up.error.empty()) << up.error;
        EXPECT_EQ(up.status, 200);
        auto down = Download(base + "/obj", dir / "dst", &local_error);
        ASSERT_TRUE(down.error.empty()) << down.error;
        EXPECT_EQ(down.status, 200);
        EXPECT_EQ(test::ReadFile(dir / "dst"), "direct");
        EXPECT_EQ(web.Requests().size(), 2u);
        EXPECT_TRUE(proxy.Requests().empty()) << proxy.Requests().front().target;
    }
    std::string local_error;
    Download("http://store.invalid/obj", dir / "dst", &local_error);
    auto proxied = proxy.Requests();
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0].target, "http://store.invalid/obj");
}
