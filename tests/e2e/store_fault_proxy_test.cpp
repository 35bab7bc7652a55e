// The store's fault proxy in front of a real S3-compatible store, as the S3 driver sees it:
// unarmed it changes nothing; an armed fault takes exactly the Nth matching request and
// the ones after it that it was armed for, and each kind fails the way the driver must
// notice.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "common/web/http_client.h"
#include "lib/store_fault_proxy.h"
#include "support/test_env.h"
#include "sync/store/blob_util.h"
#include "sync/store/s3/s3_bucket.h"

namespace tavrin::sim {
namespace {

using namespace std::chrono_literals;
using sync::store::Context;
using Kind = StoreFault::Kind;

constexpr const char* kBucket = "tavrin-sync";

struct World {
    test::S3Store s3 {kBucket};
    StoreFaultProxy proxy {s3.endpoint()};
    std::unique_ptr<sync::store::Bucket> bucket;
    World() {
        auto b = sync::store::s3::OpenS3Bucket(
            {.Endpoint = proxy.endpoint(), .Bucket = kBucket, .AccessKeyID = "S3RVER", .SecretAccessKey = "S3RVER"},
            web::SharedClient());
        if (!b) throw std::runtime_error(b.error().Text());
        bucket = std::move(*b);
    }
};

World& W() {
    static World* w = new World;
    return *w;
}

Result<> Put(const std::string& key, const std::string& body) {
    auto w = W().bucket->NewTypedWriter(Context::Background(), key, "text/plain", {});
    if (!w) return Fail(w.error());
    if (auto r = (*w)->Write(body); !r) return Fail(r.error());
    return (*w)->Close();
}

Result<std::string> Get(const std::string& key) {
    auto r = W().bucket->NewRangeReader(Context::Background(), key, 0, -1);
    if (!r) return Fail(r.error());
    return r->Body;
}

Result<std::size_t> Count(const std::string& prefix) {
    auto page = W().bucket->ListPaged(Context::Background(), {.Prefix = prefix});
    if (!page) return Fail(page.error());
    return page->Objects.size();
}

class StoreFaultProxyTest : public ::testing::Test {
protected:
    void SetUp() override { W().proxy.Clear(); }
    void TearDown() override { W().proxy.Clear(); }
};

TEST_F(StoreFaultProxyTest, UnarmedItPassesEverythingThrough) {
    ASSERT_TRUE(Put("p/a.txt", "hello, store"));
    auto got = Get("p/a.txt");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "hello, store");
    EXPECT_EQ(Count("p/").value_or(99), 1u);
    EXPECT_TRUE(W().bucket->Delete(Context::Background(), "p/a.txt"));
    EXPECT_EQ(Count("p/").value_or(99), 0u);
    EXPECT_TRUE(W().proxy.Fired().empty());
}

TEST_F(StoreFaultProxyTest, TheNthMatchingRequestTakesTheFaultForItsTimes) {
    // Third and fourth PUT of a key under n/ matching "*.json"; other requests pass.
    W().proxy.Arm({.method = "PUT", .key = "n/*.json", .kind = Kind::Status503}, 3, 2);
    std::vector<bool> ok;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(Put("n/other.txt", "x"));  // key does not match
        ASSERT_TRUE(Get("n/other.txt"));        // method does not match
        ok.push_back(Put("n/k" + std::to_string(i) + ".json", "v").has_value());
    }
    EXPECT_EQ(ok, (std::vector<bool> {true, true, false, false, true, true}));
    const auto fired = W().proxy.Fired();
    ASSERT_EQ(fired.size(), 2u);
    EXPECT_EQ(fired[0].method, "PUT");
    EXPECT_EQ(fired[0].key, "n/k2.json");
    EXPECT_EQ(fired[1].key, "n/k3.json");
}

TEST_F(StoreFaultProxyTest, EachKindFailsAsTheDriverSeesIt) {
    ASSERT_TRUE(Put("k/obj", std::string(4000, 'o')));

    W().proxy.Arm({.method = "GET", .key = "k/obj", .kind = Kind::Status500});
    auto e500 = Get("k/obj");
    ASSERT_FALSE(e500);
    EXPECT_NE(e500.error().Text().find("S3 500: InternalError"), std::string::npos) << e500.error().Text();

    W().proxy.Arm({.method = "GET", .key = "k/obj", .kind = Kind::Status503});
    auto e503 = Get("k/obj");
    ASSERT_FALSE(e503);
    EXPECT_NE(e503.error().Text().find("S3 503"), std::string::npos) << e503.error().Text();

    W().proxy.Arm({.method = "GET", .key = "k/obj", .kind = Kind::ExpiredToken});
    auto expired = Get("k/obj");
    ASSERT_FALSE(expired);
    EXPECT_TRUE(expired.error().Is(sync::store::ErrCredentialsExpired)) << expired.error().Text();

    // Half the object arrives, then the connection ends: a read error, never half a body.
    W().proxy.Arm({.method = "GET", .key = "k/obj", .kind = Kind::Cut});
    auto cut = Get("k/obj");
    EXPECT_FALSE(cut) << "read " << (cut ? cut->size() : 0) << " bytes";

    // A cut listing as well.
    W().proxy.Arm({.method = "LIST", .key = "k/", .kind = Kind::Cut});
    EXPECT_FALSE(Count("k/"));

    // An answer without a body is cut by closing the connection: the write reached the
    // store, the client hears a failure.
    W().proxy.Arm({.method = "PUT", .key = "k/cut-put", .kind = Kind::Cut});
    EXPECT_FALSE(Put("k/cut-put", "stored anyway"));
    EXPECT_EQ(Get("k/cut-put").value_or(""), "stored anyway");

    // A stall delays the answer and then delivers it.
    W().proxy.Arm({.method = "GET", .key = "k/obj", .kind = Kind::Stall, .stall = 700ms});
    const auto start = std::chrono::steady_clock::now();
    auto slow = Get("k/obj");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(slow) << slow.error().Text();
    EXPECT_EQ(slow->size(), 4000u);
    EXPECT_GE(took, 700ms);

    std::vector<std::string> kinds;
    for (const auto& f : W().proxy.Fired()) kinds.push_back(KindName(f.kind));
    EXPECT_EQ(kinds, (std::vector<std::string> {"500", "503", "expired", "cut", "cut", "cut", "stall"}));
    EXPECT_EQ(Get("k/obj").value_or("").size(), 4000u) << "every armed fault was used up";
}

TEST_F(StoreFaultProxyTest, ProgramsArmAndReadItOverHttp) {
    httplib::Client c("127.0.0.1", W().proxy.port());
    auto armed = c.Post("/_fault/arm", R"({"method":"DELETE","key":"h/*","kind":"500","nth":2,"times":0})",
                        "application/json");
    ASSERT_TRUE(armed);
    EXPECT_EQ(armed->status, 200);
    for (const char* bad : {R"({"kind":"boom"})", R"({"kind":"500","nth":0})", R"({"kind":"stall","stall_ms":-1})",
                            "not json"}) {
        auto r = c.Post("/_fault/arm", bad, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << bad;
    }
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Put("h/" + std::to_string(i), "x"));
    EXPECT_TRUE(W().bucket->Delete(Context::Background(), "h/0"));
    EXPECT_FALSE(W().bucket->Delete(Context::Background(), "h/1"));
    EXPECT_FALSE(W().bucket->Delete(Context::Background(), "h/2")) << "times 0: until cleared";
    auto fired = c.Get("/_fault/fired");
    ASSERT_TRUE(fired);
    const auto list = nlohmann::json::parse(fired->body);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1], (nlohmann::json {{"method", "DELETE"}, {"key", "h/2"}, {"kind", "500"}}));
    ASSERT_TRUE(c.Post("/_fault/clear", "", "application/json"));
    EXPECT_TRUE(W().bucket->Delete(Context::Background(), "h/2"));
    EXPECT_TRUE(W().proxy.Fired().empty());
}

}  // namespace
}  // namespace tavrin::sim
