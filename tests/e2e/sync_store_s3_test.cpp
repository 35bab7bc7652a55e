// The versioned store over the S3 driver against a real S3-compatible store, opened
// through the cloud service's stand-in routes (backend, credentials, versions).
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "common/web/http_client.h"
#include "lib/sync_store_routes.h"
#include "lib/web_server.h"
#include "support/test_env.h"
#include "sync/store/blob_util.h"
#include "sync/store/cloud_storage.h"
#include "sync/store/s3/s3_bucket.h"
#include "sync/store/storage.h"

namespace tavrin::sync::store {
namespace {

using sim::Received;
using sim::Reply;

// The test store, the accounts and the raw bucket must all name this bucket, or AllKeys would look
// in a different place from where the store writes.
constexpr const char* kBucket = "tavrin-sync";

// Token source with two separate states: a token, which may be empty, and logged out, where Token
// fails instead of returning a value. The mutex covers both fields, so a reader never sees a new
// token with an old login state.
class SwitchableToken final : public web::TokenSource {
public:
    explicit SwitchableToken(std::string t) : token_(std::move(t)) {}
    Result<std::string> Token() override {
        std::lock_guard lock(mu_);
        if (logged_out_) return Fail("not logged in");
        return token_;
    }
    void Set(std::string t) {
        std::lock_guard lock(mu_);
        token_ = std::move(t);
        // Setting a token also ends the logged-out state, so a switch of user needs no further
        // call.
        logged_out_ = false;
    }
    void Logout() {
        std::lock_guard lock(mu_);
        logged_out_ = true;
    }

private:
    std::mutex mu_;
    std::string token_;
    bool logged_out_ = false;
};

// svc is built from web, so web must stay declared before it. The constructor body runs when all
// the servers are up and their addresses are known.
struct World {
    test::S3Store s3{kBucket};
    sim::WebServer web;
    sim::SyncStoreService svc{web};
    World() {
        // The settings file must name the stand-in before anything reads it.
        test::ProcessSysRoot().Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini",
                                     "[ovcloud]\nServer = " + web.url() + "\n");
        ::setenv(std::string(kSyncServerAPIVar).c_str(), (web.url() + "/api/v1").c_str(), 1);
        InitEnv();
    }
    // Only describes an account on the S3 store; it takes effect when passed to AddAccount. Tests
    // may change the result first, for example its expiration or endpoint.
    sim::SyncAccount Minio(const std::string& prefix) {
        return {.service = "minio", .bucket = kBucket, .path_prefix = prefix, .minio_url = s3.endpoint()};
    }
};

// Never destroyed, so stored objects and accounts last for the whole process, and tests keep apart
// by using different tokens and prefixes.
World& W() {
    static World* w = new World;
    return *w;
}

// The S3 bucket as the store sees it, for looking behind the store's back.
std::unique_ptr<Bucket> RawBucket() {
    // Opened directly on the S3 endpoint, without the account, its prefix or the versioning, so
    // keys passed here are complete.
    auto b = s3::OpenS3Bucket({.Endpoint = W().s3.endpoint(),
                               .Bucket = kBucket,
                               .AccessKeyID = "S3RVER",
                               .SecretAccessKey = "S3RVER"},
                              web::SharedClient());
    // EXPECT and not ASSERT, because ASSERT returns without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(b.has_value());
    return std::move(*b);
}

std::vector<std::string> AllKeys(const std::string& prefix) {
    auto b = RawBucket();
    // The iterator holds a plain pointer to the bucket, so b must be declared first and outlive
    // it.
    BlobIterator it(b.get(), prefix);
    std::vector<std::string> keys;
    for (;;) {
        auto o = it.Next(Context::Background());
        if (!o) {
            // The end of a listing arrives as an error value. Any other error is recorded as a
            // test failure, and both leave the loop.
            EXPECT_TRUE(o.error().Is(ErrEndOfList)) << o.error().Text();
            break;
        }
        keys.push_back(o->Key);
    }
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }

class SyncStoreS3 : public ::testing::Test {
protected:
    // Drops the connection cached by an earlier test, which would otherwise still be tied to that
    // test's account.
    void SetUp() override {
        W();
        ResetCloudConnect();
    }
    // Registers the account before connecting, since connecting asks the service for the backend
    // of this token. On failure it returns null, so callers must check the pointer.
    std::shared_ptr<CloudStorage> Connect(const std::string& token, const std::string& prefix) {
        W().svc.AddAccount(token, W().Minio(prefix));
        tokens_ = std::make_shared<SwitchableToken>(token);
        auto cs = CloudConnect(tokens_, "hw-1");
        EXPECT_TRUE(cs.has_value()) << (cs ? "" : cs.error().Text());
        return cs ? *cs : nullptr;
    }
    std::shared_ptr<SwitchableToken> tokens_;
};

TEST_F(SyncStoreS3, VersionsRoundTripAndLatestIgnoresLongerKeys) {
    auto cs = Connect("tok-versions", "users/versions");
    ASSERT_TRUE(cs);
    auto core = cs->core();
    Context ctx = Context::Background();

    ASSERT_EQ(cs->Set("dock", Bytes("plain"), {}).value_or("?"), "");
    auto v1 = cs->Set("dock", Bytes("{\"a\":1}"), {.NewVersion = true});
    auto v2 = cs->Set("dock", Bytes("{\"a\":2}"), {.NewVersion = true});
    ASSERT_TRUE(v1 && v2);
    ASSERT_EQ(v1->size(), 14u);
    // Versions are compared as text, which orders them by number only while they all have the same
    // width of 14 digits.
    ASSERT_LT(*v1, *v2);
    // A longer key sharing the prefix, with a version above every one of dock's.
    SetOptions nv{.NewVersion = true};
    ASSERT_TRUE(core->Set(ctx, "dockbar", "other", &nv));

    // dockbar starts with dock and carries the newest version, so matching on the bare prefix
    // would give the wrong answer here.
    EXPECT_EQ(core->Latest(ctx, "dock").value_or("?"), *v2);
    auto latest = cs->GetLatest("dock");
    ASSERT_TRUE(latest) << latest.error().Text();
    EXPECT_EQ(latest->Version, *v2);
    EXPECT_EQ(Text(latest->Content), "{\"a\":2}");
    auto old = cs->Get("dock", {.Version = *v1});
    ASSERT_TRUE(old);
    EXPECT_EQ(Text(old->Content), "{\"a\":1}");
    auto plain = cs->Get("dock", {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(Text(plain->Content), "plain");

    // AllKeys returns sorted keys, and a dot sorts before the letter b, so dock's versions come
    // before dockbar. The exact list also shows that the writes left no other objects behind.
    EXPECT_EQ(AllKeys("users/versions/"),
              (std::vector<std::string>{"users/versions/dock", "users/versions/dock." + *v1,
                                        "users/versions/dock." + *v2, "users/versions/dockbar." + core->Latest(ctx, "dockbar").value_or("?")}));
}

TEST_F(SyncStoreS3, OnlyUnversionedObjectResolvesLatestToEmptyVersion) {
    auto cs = Connect("tok-unversioned", "users/unv");
    ASSERT_TRUE(cs);
    ASSERT_TRUE(cs->Set("index", Bytes("[]"), {}));
    auto got = cs->GetLatest("index");
    ASSERT_TRUE(got) << got.error().Text();
    // An empty version here means that the unversioned object was found, not that nothing was;
    // absence is an error.
    EXPECT_EQ(got->Version, "");
    EXPECT_EQ(Text(got->Content), "[]");
}

TEST_F(SyncStoreS3, MissingKeysAndVersionsAreExactlyTheNotFoundError) {
    auto cs = Connect("tok-missing", "users/missing");
    ASSERT_TRUE(cs);
    ASSERT_TRUE(cs->Set("power", Bytes("x"), {.NewVersion = true}));
    // The key exists only with a version. The first option names a version never written, and the
    // second, being empty, asks for the unversioned object, which does not exist either.
    for (const GetOptions& o : {GetOptions{.Version = "17000000000000"}, GetOptions{.Version = ""}}) {
        auto r = cs->Get("power", o);
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().Is(ErrKeyOrVersionNotFound));
        EXPECT_EQ(r.error().Text(), "key or version does not Found");
    }
    auto none = cs->GetLatest("nothing-here");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "key or version does not Found");
}

TEST_F(SyncStoreS3, RemoveDeletesEveryVersionOfTheKeyOnly) {
    auto cs = Connect("tok-remove", "users/remove");
    ASSERT_TRUE(cs);
    auto core = cs->core();
    Context ctx = Context::Background();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cs->Set("audio", Bytes("v"), {.NewVersion = true}));
    // Shares the prefix audio without being a version of it, so a removal that deleted everything
    // the listing matched would take it too.
    ASSERT_TRUE(cs->Set("audiox", Bytes("keep"), {}));
    ASSERT_TRUE(core->Remove(ctx, "audio"));
    EXPECT_EQ(AllKeys("users/remove/"), std::vector<std::string>{"users/remove/audiox"});
    auto again = core->Remove(ctx, "audio");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "Not Found");
}

TEST_F(SyncStoreS3, ListingWalksEveryPage) {
    auto b = RawBucket();
    Context ctx = Context::Background();
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(WriteAll(*b, ctx, "paging/k" + std::to_string(i), "x", Md5Raw("x")));
    std::vector<std::string> keys;
    std::string token;
    int pages = 0;
    // An empty token ends the walk. The bound of ten pages stops the test if the token never
    // becomes empty.
    do {
        auto page = b->ListPaged(ctx, {.Prefix = "paging/", .PageSize = 3, .PageToken = token});
        ASSERT_TRUE(page) << page.error().Text();
        ASSERT_LE(page->Objects.size(), 3u);
        for (auto& o : page->Objects) keys.push_back(o.Key);
        token = page->NextPageToken;
        ++pages;
    } while (!token.empty() && pages < 10);
    std::sort(keys.begin(), keys.end());
    // Seven keys at three per page come as 3, 3 and 1.
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(keys.size(), 7u);
    EXPECT_EQ(keys.front(), "paging/k0");
    EXPECT_EQ(keys.back(), "paging/k6");
}

TEST_F(SyncStoreS3, WrittenObjectCarriesSniffedTypeAndNotFoundSurvivesWrapping) {
    auto b = RawBucket();
    Context ctx = Context::Background();
    // The length is given explicitly: eight bytes of PNG signature and four of filler, twelve in
    // all, which is the size checked below. The signature alone decides the type, as no type is
    // passed to WriteAll.
    std::string png("\x89PNG\r\n\x1a\n0000", 12);
    ASSERT_TRUE(WriteAll(*b, ctx, "types/png", png, Md5Raw(png)));
    auto attrs = b->Attributes(ctx, "types/png");
    ASSERT_TRUE(attrs);
    EXPECT_EQ(attrs->ContentType, "image/png");
    EXPECT_EQ(attrs->Size, 12);
    for (auto err : {b->Attributes(ctx, "types/none").error(), ReadAll(*b, ctx, "types/none").error()}) {
        EXPECT_TRUE(IsNotExist(err)) << err.Text();
        // Callers see these errors with prefixes added by outer layers, so the not-found property
        // must survive Wrap.
        EXPECT_TRUE(IsNotExist(Error::Wrap("outer", err)));
    }
}

// An object read is capped (the largest image with room for its record): one past the
// cap fails with the cap's error instead of landing whole in memory; one within it reads.
TEST_F(SyncStoreS3, ObjectReadsAreCapped) {
    auto b = RawBucket();
    Context ctx = Context::Background();
    // One byte past the cap and exactly at the cap, so a comparison that is off by one fails one
    // of the two reads. Writing has no such limit here: both uploads must succeed.
    const std::string big(kMaxObjectBody + 1, 'b');
    const std::string fits(kMaxObjectBody, 'f');
    ASSERT_TRUE(WriteAll(*b, ctx, "caps/big", big, Md5Raw(big)));
    ASSERT_TRUE(WriteAll(*b, ctx, "caps/fits", fits, Md5Raw(fits)));
    auto r = ReadAll(*b, ctx, "caps/big");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("response body larger than 16777216 bytes"), std::string::npos) << r.error().Text();
    auto ok = ReadAll(*b, ctx, "caps/fits");
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->size(), fits.size());
}

// One token source moves from one user to another, as a login change in a running process does,
// and the cached connection has to follow it.
TEST_F(SyncStoreS3, EachAccountWritesUnderItsOwnPrefix) {
    W().svc.AddAccount("tok-alice", W().Minio("users/alice"));
    W().svc.AddAccount("tok-bob", W().Minio("users/bob"));
    auto tokens = std::make_shared<SwitchableToken>("tok-alice");
    auto a = CloudConnect(tokens, "hw-1");
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->Set("dock", Bytes("alice"), {}));
    // The machine ID differs and the same store is still returned, so the cached connection does
    // not depend on that ID.
    auto same = CloudConnect(tokens, "hw-other");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->get(), a->get()) << "same login, same store";

    tokens->Logout();
    // After logout the cached store must not be handed out, although it was opened successfully
    // before.
    EXPECT_FALSE(CloudConnect(tokens, "hw-1"));
    tokens->Set("tok-bob");
    W().web.ClearRequests();
    auto b = CloudConnect(tokens, "hw-1");
    ASSERT_TRUE(b);
    EXPECT_NE(b->get(), a->get());
    ASSERT_TRUE((*b)->Set("dock", Bytes("bob"), {.NewVersion = true}));
    // The new version is requested from the service, and that request must carry the second user's
    // token.
    for (const Received& r : W().web.Requests("/api/v1/timeVersion")) EXPECT_EQ(r.cookies.at("token"), "tok-bob");

    EXPECT_EQ(AllKeys("users/alice/"), std::vector<std::string>{"users/alice/dock"});
    auto bob_keys = AllKeys("users/bob/");
    ASSERT_EQ(bob_keys.size(), 1u);
    EXPECT_TRUE(bob_keys[0].starts_with("users/bob/dock."));
    // The first store object keeps its own prefix even though the shared token source now yields
    // the other user's token.
    EXPECT_EQ(Text((*a)->Get("dock", {}).value().Content), "alice");
}

// Each row prepares an account or a scripted answer for its own token and fixes the complete error
// text, wrapping included.
TEST_F(SyncStoreS3, OpeningFailuresGiveTheirTexts) {
    struct Case {
        const char* name;
        std::function<void(const std::string& token)> arrange;
        std::string want;
    };
    std::vector<Case> cases = {
        {"unknown service", [](const std::string& t) { W().svc.AddAccount(t, {.service = "ftp"}); }, "Unknown service"},
        {"unknown token", [](const std::string&) {}, "Backend: Backend: unauthorized(401)"},
        {"credentials refused",
         [](const std::string& t) {
             W().svc.AddAccount(t, W().Minio("p"));
             W().web.Script("/api/v1/minio/auth", Reply::Raw("{not json", 500), 1);
         },
         "minio service token errors"},
        {"backend garbage",
         [](const std::string& t) {
             W().svc.AddAccount(t, W().Minio("p"));
             W().web.Script("/api/v1/backend", Reply::Raw("[1,2]"), 1);
         },
         "Backend: Decode response: answer is not a JSON object"},
        {"backend refusal",
         [](const std::string& t) {
             W().svc.AddAccount(t, W().Minio("p"));
             W().web.Script("/api/v1/backend", Reply::Raw(R"({"error":{"code":7,"msg":"denied"}})"), 1);
         },
         "Backend: Backend: denied(7)"},
        {"empty token", [](const std::string&) {}, "Backend: Backend get Token empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A store cached by an earlier row or test would be returned without asking the service,
        // and the arranged failure would never occur.
        ResetCloudConnect();
        // name is a C string, so it is turned into a std::string to compare contents and not
        // addresses. Rows that register nothing get a token the service does not know.
        std::string token = c.name == std::string("empty token") ? "" : std::string("tok-fail-") + c.name;
        c.arrange(token);
        auto cs = CloudConnect(std::make_shared<SwitchableToken>(token), "hw");
        ASSERT_FALSE(cs);
        EXPECT_EQ(cs.error().Text(), c.want);
        W().web.ClearScripts();
    }
    // A null token source is reported as an error of its own, not dereferenced.
    EXPECT_EQ(CloudConnect(nullptr, "hw").error().Text(), "empty token");
}

TEST_F(SyncStoreS3, CredentialsAboutToExpireAreRenewed) {
    auto acct = W().Minio("users/expiring");
    // Expiring in 30 s: inside the renewal margin, so every use reopens.
    std::time_t soon = std::time(nullptr) + 30;
    char buf[32];
    // gmtime and the trailing Z give the expiry in UTC; local time would move it by the zone's
    // offset and could take it out of the renewal margin.
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&soon));
    acct.expiration = buf;
    W().svc.AddAccount("tok-exp", acct);
    auto cs = CloudConnect(std::make_shared<SwitchableToken>("tok-exp"), "hw");
    ASSERT_TRUE(cs);
    // Connecting has already fetched credentials once. Clearing the record makes the single
    // request counted below the renewal caused by Set.
    W().web.ClearRequests();
    ASSERT_TRUE((*cs)->Set("k", Bytes("v"), {}));
    EXPECT_EQ(W().web.Requests("/api/v1/minio/auth").size(), 1u);
}

TEST_F(SyncStoreS3, ExpiredTokenAnswerReopensOnceAndRetries) {
    // The first store's endpoint answers that the token expired; the renewed credentials
    // name the real store.
    sim::WebServer fake;
    // Matches the path of the one object the test writes, with the bucket in the path, so the
    // first upload gets the expiry answer.
    fake.Script("/" + std::string(kBucket) + "/users/retry/k",
                Reply::Raw("<Error><Code>ExpiredToken</Code><Message>The provided token has expired.</Message></Error>", 400));
    auto acct = W().Minio("users/retry");
    acct.minio_url = fake.url();
    W().svc.AddAccount("tok-retry", acct);
    auto cs = CloudConnect(std::make_shared<SwitchableToken>("tok-retry"), "hw");
    ASSERT_TRUE(cs);
    // Registering the same token again replaces the account, so the next credentials request names
    // the real store while the open connection still points at the fake one.
    W().svc.AddAccount("tok-retry", W().Minio("users/retry"));
    W().web.ClearRequests();
    auto r = (*cs)->Set("k", Bytes("v"), {});
    ASSERT_TRUE(r) << r.error().Text();
    // Exactly one renewal: none would mean the retry had no fresh credentials, and more would mean
    // it kept reopening.
    EXPECT_EQ(W().web.Requests("/api/v1/minio/auth").size(), 1u);
    EXPECT_EQ(AllKeys("users/retry/"), std::vector<std::string>{"users/retry/k"});
}

// The signature libcurl computes must equal an independent signer's for the same request
// (same time, same signed headers): s3rver checks no signature, so this is the check.
TEST_F(SyncStoreS3, SignatureMatchesAnIndependentSigner) {
    sim::WebServer fake;
    // The key holds a space and a plus sign, which must be encoded the same way in the sent path
    // and in the signed one. The route takes any method because both the write and the attributes
    // request use it.
    fake.Route("*", "/bkt/dir/a b+c.json", [](const Received&) { return Reply::Raw("", 200); });
    fake.Route("GET", "/bkt", [](const Received&) {
        return Reply::Raw("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
    });
    // A region and a session token are set so that both have to enter the signature.
    auto b = s3::OpenS3Bucket({.Endpoint = fake.url(),
                               .Region = "eu-west-3",
                               .Bucket = "bkt",
                               .AccessKeyID = "AKIDEXAMPLE",
                               .SecretAccessKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
                               .SessionToken = "session/token=="},
                              web::SharedClient());
    ASSERT_TRUE(b);
    Context ctx = Context::Background();
    ASSERT_TRUE(WriteAll(**b, ctx, "dir/a b+c.json", "{\"x\":1}", Md5Raw("{\"x\":1}")));
    // Prefix and token contain characters with a meaning in a query, such as &, = and +, so the
    // query's encoding is checked as well.
    ASSERT_TRUE((*b)->ListPaged(ctx, {.Prefix = "dir/a b&c=", .PageSize = 5, .PageToken = "tok/+="}));
    ASSERT_TRUE((*b)->Attributes(ctx, "dir/a b+c.json"));

    auto reqs = fake.Requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const Received& r : reqs) {
        SCOPED_TRACE(r.method + " " + r.target);
        std::string auth = r.Header("Authorization");
        auto sh = auth.find("SignedHeaders=");
        ASSERT_NE(sh, std::string::npos) << auth;
        // Skips the 14 characters of "SignedHeaders=" and takes what follows up to the next comma,
        // a list of lower-case names separated by semicolons.
        std::string signed_headers = auth.substr(sh + 14, auth.find(',', sh) - sh - 14);
        nlohmann::json hdrs = nlohmann::json::array();
        for (const auto& [n, v] : r.headers) {
            std::string lower = n;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            // Semicolons around both strings make only whole names match; otherwise date would be
            // found inside x-amz-date. The host header is left out because the other signer takes
            // it from the URL.
            if (lower != "host" && (";" + signed_headers + ";").find(";" + lower + ";") != std::string::npos)
                hdrs.push_back({n, v});
        }
        // The body hash and the session token must be among the signed headers. Comparing
        // signatures would not show their absence, as the other signer gets only the headers this
        // list names.
        ASSERT_FALSE((";" + signed_headers + ";").find(";x-amz-content-sha256;") == std::string::npos);
        ASSERT_FALSE((";" + signed_headers + ";").find(";x-amz-security-token;") == std::string::npos);
        // The target is passed on exactly as received, already encoded, so the second signer works
        // on the bytes that were really sent.
        nlohmann::json in = {{"method", r.method},     {"url", fake.url() + r.target},
                             {"headers", hdrs},        {"body", r.body},
                             {"amzdate", r.Header("X-Amz-Date")}};
        // Calls the single signing steps and not add_auth, which would put in the current time;
        // the timestamp must be the one from the request. The printed text has the layout of an
        // Authorization header.
        static const char* kScript = R"PY(
import json, sys
from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials
d = json.loads(sys.argv[1])
req = AWSRequest(method=d["method"], url=d["url"], data=d["body"].encode())
for k, v in d["headers"]:
    req.headers[k] = v
req.context["timestamp"] = d["amzdate"]
signer = S3SigV4Auth(Credentials("AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "session/token=="), "s3", "eu-west-3")
cr = signer.canonical_request(req)
sig = signer.signature(signer.string_to_sign(req, cr), req)
print("AWS4-HMAC-SHA256 Credential=%s, SignedHeaders=%s, Signature=%s" % (
    signer.scope(req), signer.signed_headers(signer.headers_to_sign(req)), sig))
)PY";
        auto out = test::RunCommand({"/usr/bin/python3", "-c", kScript, in.dump()});
        ASSERT_TRUE(out.has_value());
        // Compares the whole header, so the credential scope, the list of signed headers and the
        // signature must all agree.
        EXPECT_EQ(auth, *out);
    }
}

}  // namespace
}  // namespace tavrin::sync::store
