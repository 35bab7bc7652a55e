// The versioned store over the UpYun and UCloud drivers, against their stand-ins over
// TLS, every request signed through the cloud service's signing route.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fmt/format.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/settings.h"
#include "common/web/http_client.h"
#include "lib/blob_services.h"
#include "lib/sync_store_routes.h"
#include "lib/web_server.h"
#include "support/test_env.h"
#include "sync/store/blob_util.h"
#include "sync/store/cloud_storage.h"
#include "sync/store/mime_sniff.h"
#include "sync/store/shared_writer.h"
#include "sync/store/storage.h"
#include "sync/store/ucloud/ucloud_bucket.h"
#include "sync/store/upyun/upyun_bucket.h"

namespace tavrin::sync::store {
namespace {

using sim::BlobFault;
using sim::BlobFaultRule;
using sim::Reply;

// Token source whose value a test can swap while a signing hook still holds the same shared
// pointer, so one hook can be driven through several logins. The mutex guards token_, so Set and
// Token may run on different threads, and Token returns a copy made under the lock.
class Tokens final : public web::TokenSource {
public:
    explicit Tokens(std::string t) : token_(std::move(t)) {}
    Result<std::string> Token() override {
        std::lock_guard lock(mu_);
        return token_;
    }
    void Set(std::string t) {
        std::lock_guard lock(mu_);
        token_ = std::move(t);
    }

private:
    std::mutex mu_;
    std::string token_;
};

// Member order matters: svc is constructed from web, so web must be declared before it. Both blob
// services hand out three entries per page, so a listing of more than three entries has to follow
// continuation tokens.
struct World {
    test::TempDir dir{"tavrin-blob-test"};
    sim::WebServer web;
    sim::SyncStoreService svc{web};
    sim::UpyunService upyun{{.bucket = "up-bkt", .tls = true, .page_size = 3}};
    sim::UcloudService ucloud{{.bucket = "uc-bkt", .tls = true, .dns_names = {"uc-bkt.localhost"}, .page_size = 3}};
    // The body runs once every server member is up, so their URLs, hosts and CA files can be read.
    // SSL_CERT_FILE names a single file, hence the two CAs are joined into one. The temporary
    // stream closes at the end of its statement, so the file is complete before the variable
    // points to it.
    World() {
        // Both stand-ins have their own CA; the client trusts the two.
        std::ofstream(dir / "cas.pem") << test::ReadFile(upyun.ca_file()) << test::ReadFile(ucloud.ca_file());
        ::setenv("SSL_CERT_FILE", (dir / "cas.pem").c_str(), 1);
        // The store and the drivers find their servers through this settings text, so it has to be
        // written, and the API variable set, before InitEnv runs.
        test::ProcessSysRoot().Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini",
                                     "[ovcloud]\nServer = " + web.url() + "\n[sync]\nUpyunScheme = https\nUpyunHost = " +
                                         upyun.host() + "\nUcloudScheme = https\nUcloudHost = " + ucloud.host() + "\n");
        ::setenv(std::string(kSyncServerAPIVar).c_str(), (web.url() + "/api/v1").c_str(), 1);
        InitEnv();
    }
};

// Built on first use and never destroyed, so the servers stay up for the whole process. Stored
// objects, accounts and injected faults therefore carry over from one test to the next unless a
// test or the fixture clears them.
World& W() {
    static World* w = new World;
    return *w;
}

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }
std::string Text(const std::vector<uint8_t>& b) { return {b.begin(), b.end()}; }
// Gives a printable text for either outcome, so it can be streamed into an assertion without first
// checking that the result holds an error.
std::string ErrText(const auto& r) { return r ? std::string("(success)") : r.error().Text(); }

// One driver and its stand-in.
struct Driver {
    std::string service;
    sim::BlobService* svc;
    // Where an object key lies in the stand-in's request paths.
    std::string ObjectPath(const std::string& key) const {
        // UpYun carries the bucket in the path and UCloud carries it in the host name. For the key
        // users/rt/dock the paths are /up-bkt/users/rt/dock and /users/rt/dock. Fault rules match
        // on this path, so a wrong form would leave the fault unused.
        return service == "upyun" ? "/" + svc->bucket() + "/" + key : "/" + key;
    }
};

// Every name other than "upyun" selects UCloud, here and in OpenDriver, so a third driver would
// need its own branch in both.
Driver For(const std::string& service) {
    if (service == "upyun") return {service, &W().upyun};
    return {service, &W().ucloud};
}

// Opens a driver directly, without the versioned store above it. Keys passed to such a bucket are
// complete object keys, including the account's prefix.
std::unique_ptr<Bucket> OpenDriver(const std::string& service, std::shared_ptr<Authorizer> auth) {
    if (service == "upyun") return upyun::OpenUpyunBucket("up-bkt", std::move(auth), "https", W().upyun.host());
    return ucloud::OpenUcloudBucket("uc-bkt", std::move(auth), "https", W().ucloud.host());
}

class BlobStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        W();
        d_ = For(GetParam());
        ResetCloudConnect();
        SetCloudStorageDeadline(std::chrono::milliseconds(0));
        W().upyun.ClearFaults();
        W().ucloud.ClearFaults();
        W().web.ClearScripts();
    }
    // A failed ASSERT leaves the test body at once, so a shortened deadline is put back here and
    // not only at the end of the test that set it.
    void TearDown() override { SetCloudStorageDeadline(std::chrono::milliseconds(0)); }

    // Registers an account whose token is made from service and prefix, such as
    // tok-upyun-users/rt, then connects with it. The token source stays in tokens_ for tests that
    // build their own hook. On failure it records the error and returns null, so callers must
    // check the pointer.
    std::shared_ptr<CloudStorage> Connect(const std::string& prefix) {
        std::string token = "tok-" + GetParam() + "-" + prefix;
        W().svc.AddAccount(token, {.service = GetParam(), .bucket = d_.svc->bucket(), .path_prefix = prefix});
        tokens_ = std::make_shared<Tokens>(token);
        auto cs = CloudConnect(tokens_, "hw-1");
        EXPECT_TRUE(cs.has_value()) << ErrText(cs);
        return cs ? *cs : nullptr;
    }
    // Connect is called for its side effects, the registered account and tokens_; the store it
    // returns is dropped. The bucket then signs through the same account, so a test can work at
    // driver level.
    std::unique_ptr<Bucket> OpenFor(const std::string& prefix) {
        Connect(prefix);
        return OpenDriver(GetParam(), std::make_shared<tavrinSyncAuth>(GetParam(), "hw-1", tokens_));
    }
    void Inject(BlobFaultRule rule) { d_.svc->Inject(std::move(rule)); }

    struct Driver d_;
    std::shared_ptr<Tokens> tokens_;
};

// The generator uses the parameter as the test name's suffix, so a new value may hold only
// characters GoogleTest accepts in a name.
INSTANTIATE_TEST_SUITE_P(Drivers, BlobStore, ::testing::Values("upyun", "ucloud"),
                         [](const auto& info) { return info.param; });

TEST_P(BlobStore, VersionsAcrossListingPagesLatestAndRemove) {
    auto cs = Connect("users/rt");
    ASSERT_TRUE(cs);
    auto core = cs->core();
    Context ctx = Context::Background();

    // A write without NewVersion returns an empty version string. The "?" fallback keeps a failed
    // call from looking like that empty string.
    ASSERT_EQ(cs->Set("dock", Bytes("plain"), {}).value_or("?"), "");
    std::vector<std::string> versions;
    // Seven versions and the stand-in's pages of three: the listing spans pages.
    for (int i = 0; i < 7; ++i) {
        // Doubled braces are fmt's escape for literal ones, so the first body is {"n":0} and the
        // last {"n":6}. The number ties each body to its index in versions.
        auto v = cs->Set("dock", Bytes(fmt::format("{{\"n\":{}}}", i)), {.NewVersion = true});
        ASSERT_TRUE(v) << v.error().Text();
        versions.push_back(*v);
    }
    // The key dockbar starts with dock and gets the newest version of all, so a Latest that
    // matched on the bare prefix would return this one for dock.
    SetOptions nv{.NewVersion = true};
    ASSERT_TRUE(core->Set(ctx, "dockbar", "longer key, newest version", &nv));

    // The stored objects: the MD5 was checked by the stand-in, the type sniffed.
    auto stored = d_.svc->Object("users/rt/dock." + versions.back());
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->body, "{\"n\":6}");
    EXPECT_EQ(stored->content_type, DetectContentType("{\"n\":6}"));

    // Clearing first makes the recorded requests belong to Latest alone.
    d_.svc->ClearRequests();
    EXPECT_EQ(core->Latest(ctx, "dock").value_or("?"), versions.back());
    // Counts listing requests only: a GET with no Range header and a path ending in a slash, which
    // no object key used here has.
    int listings = 0;
    for (const auto& r : d_.svc->Requests())
        if (r.method == "GET" && r.Header("Range").empty() && (r.path.ends_with("/") || r.path == "/")) ++listings;
    // The prefix matches nine objects: plain dock, its seven versions and one dockbar version. At
    // three per page that takes at least three requests.
    EXPECT_GE(listings, 3);
    if (GetParam() == "upyun") {
        // One directory level: the path of the prefix's directory, page size and token.
        auto reqs = d_.svc->Requests();
        ASSERT_FALSE(reqs.empty());
        EXPECT_EQ(reqs[0].path, "/up-bkt/users/rt/");
        EXPECT_EQ(reqs[0].Header("X-List-Limit"), "1000");
        ASSERT_GE(reqs.size(), 2u);
        // The token on the second request is what moves the listing on; without it the first page
        // would be asked for again.
        EXPECT_FALSE(reqs[1].Header("X-List-Iter").empty());
    }

    auto latest = cs->GetLatest("dock");
    ASSERT_TRUE(latest) << latest.error().Text();
    EXPECT_EQ(latest->Version, versions.back());
    EXPECT_EQ(Text(latest->Content), "{\"n\":6}");
    // versions[2] was returned for the body with n equal to 2, so an older version must still read
    // back unchanged after later writes.
    auto old = cs->Get("dock", {.Version = versions[2]});
    ASSERT_TRUE(old) << old.error().Text();
    EXPECT_EQ(Text(old->Content), "{\"n\":2}");
    auto plain = cs->Get("dock", {});
    ASSERT_TRUE(plain);
    EXPECT_EQ(Text(plain->Content), "plain");

    // Missing things are exactly the store's not-found value.
    for (auto r : {cs->Get("dock", {.Version = "00000000000000"}), cs->GetLatest("nothing-here"),
                   cs->Get("nothing-here", {})}) {
        ASSERT_FALSE(r);
        // Is compares with the store's own value, and the exact text then shows that no layer has
        // put a prefix in front of it.
        EXPECT_TRUE(r.error().Is(ErrKeyOrVersionNotFound)) << r.error().Text();
        EXPECT_EQ(r.error().Text(), "key or version does not Found");
    }

    ASSERT_TRUE(core->Remove(ctx, "dock")) << "remove";
    // The dot after dock separates its versions from dockbar, so this check covers the plain
    // object and all its versions without touching the longer key.
    for (const auto& k : d_.svc->Keys()) EXPECT_FALSE(k.starts_with("users/rt/dock.") || k == "users/rt/dock") << k;
    ASSERT_TRUE(d_.svc->Object("users/rt/dockbar." + *core->Latest(ctx, "dockbar")));
    // A second removal finds nothing to delete and fails, and with a text different from the one a
    // read of an absent key gives.
    auto again = core->Remove(ctx, "dock");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "Not Found");
}

TEST_P(BlobStore, EmptyPrefixIsAnEmptyListing) {
    // UpYun answers 40400001 for a directory nothing was written to.
    auto b = OpenFor("users/never-written");
    // At driver level an empty listing is a success with no objects and no next token. If it were
    // an error, the first use of a new account would fail.
    auto page = b->ListPaged(Context::Background(), {.Prefix = "users/never-written/dock"});
    ASSERT_TRUE(page) << page.error().Text();
    EXPECT_TRUE(page->Objects.empty());
    EXPECT_TRUE(page->NextPageToken.empty());
    // Connects again with the same token source to see the layer above: there the same empty
    // listing becomes the not-found value.
    auto cs = CloudConnect(tokens_, "hw-1");
    ASSERT_TRUE(cs);
    auto l = (*cs)->core()->Latest(Context::Background(), "dock");
    ASSERT_FALSE(l);
    EXPECT_TRUE(l.error().Is(ErrKeyOrVersionNotFound)) << l.error().Text();
}

TEST_P(BlobStore, DriverObjectsAttributesAndNotFound) {
    auto b = OpenFor("users/attrs");
    Context ctx = Context::Background();
    const std::string body = "<html><body>hi</body></html>";
    // The metadata name goes in with a capital letter. The UpYun check below expects it back in
    // lower case, so callers must not rely on the case of names.
    auto w = b->NewTypedWriter(ctx, "users/attrs/page", "text/html", {.ContentMD5 = Md5Raw(body), .Metadata = {{"Owner", "ann"}}});
    ASSERT_TRUE(w);
    ASSERT_TRUE((*w)->Write(body));
    ASSERT_TRUE((*w)->Close());

    auto a = b->Attributes(ctx, "users/attrs/page");
    ASSERT_TRUE(a) << a.error().Text();
    EXPECT_EQ(a->Size, static_cast<int64_t>(body.size()));
    EXPECT_EQ(a->ContentType, "text/html");
    EXPECT_LE(std::chrono::system_clock::now() - a->ModTime, std::chrono::minutes(1));
    if (GetParam() == "upyun") {
        EXPECT_EQ(a->Metadata, (std::map<std::string, std::string>{{"owner", "ann"}}));
    }
    EXPECT_EQ(ReadAll(*b, ctx, "users/attrs/page").value_or("?"), body);
    // The reader costs one request on either service (on UCloud the ranged GET's answer
    // carries what a HEAD would).
    d_.svc->ClearRequests();
    ASSERT_TRUE(ReadAll(*b, ctx, "users/attrs/page"));
    EXPECT_EQ(d_.svc->RequestCount(), 1);

    ASSERT_TRUE(b->Delete(ctx, "users/attrs/page"));
    // Offset 0 with length -1 means from the start to the end of the object.
    auto gone_read = b->NewRangeReader(ctx, "users/attrs/page", 0, -1);
    auto gone_attrs = b->Attributes(ctx, "users/attrs/page");
    auto gone_delete = b->Delete(ctx, "users/attrs/page");
    // Read, attributes and delete of an absent key must give one and the same error. Deleting
    // twice is therefore a failure in the driver, not a silent success.
    for (const auto* e : {&gone_read.error(), &gone_attrs.error(), &gone_delete.error()}) {
        EXPECT_TRUE(IsNotExist(*e)) << e->Text();
        EXPECT_EQ(e->Text(), "API: Not Found");
    }
    EXPECT_TRUE(IsNotImplemented(b->SignedURL(ctx, "users/attrs/page").error()));
}

// Faults of the store's answers: each ends the operation with the driver's error text,
// leaves no partial object, and hands back no partial content.
TEST_P(BlobStore, FaultsGiveErrorsAndNoPartialObject) {
    auto cs = Connect("users/faults");
    ASSERT_TRUE(cs);
    // Far longer than the 1000 bytes the cut lets through, so a truncated read cannot pass for a
    // whole one.
    const std::string big(40000, 'x');
    ASSERT_TRUE(cs->Set("big", Bytes(big), {}));
    // Seven versions need three pages, so a rule that skips one listing request strikes in the
    // middle of a listing.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(cs->Set("paged", Bytes("v"), {.NewVersion = true}));
    const bool up = GetParam() == "upyun";

    // One row is a fault to inject, the operation that runs into it and a piece of the error text
    // it must produce.
    struct Case {
        std::string name;
        BlobFaultRule rule;
        std::function<Result<>()> op;
        std::string want;  // in the error text
    };
    // Content of the wrong size is turned into an error with its own text, which matches no row's
    // want, so a partial read handed back as success still fails the test.
    auto get_big = [&]() -> Result<> {
        auto r = cs->Get("big", {});
        if (r && r->Content.size() != big.size()) return Fail("partial content handed back");
        if (!r) return Fail(r.error());
        return {};
    };
    auto latest = [&]() -> Result<> {
        auto r = cs->GetLatest("paged");
        if (!r) return Fail(r.error());
        return {};
    };
    // No test stores the key fresh successfully, so finding it after any row means that a failed
    // upload left something behind.
    auto set_new = [&]() -> Result<> {
        auto r = cs->Set("fresh", Bytes("never stored"), {});
        if (!r) return Fail(r.error());
        return {};
    };
    std::string obj = d_.ObjectPath("users/faults/big");
    // A rule without times applies to one request, while times 0 keeps it until cleared. The UpYun
    // driver words an error from its code and the UCloud driver uses the message in the answer:
    // 42900001 sent with "slow down" reads "too many requests" on the first and "slow down" on the
    // second.
    std::vector<Case> cases = {
        {"cut object body", {.method = "GET", .path_prefix = obj, .fault = BlobFault::Cut(1000)}, get_big, "ReadAll: Http: "},
        {"refused read",
         {.method = "GET", .path_prefix = obj, .fault = up ? BlobFault::Refuse(403, "40100005") : BlobFault::Refuse(500, "15000", "busy T")},
         get_big,
         up ? "ReadAll: API: 40100005: signature error" : "ReadAll: API: 15000: busy T"},
        {"refused read without a code",
         {.method = "GET", .path_prefix = obj, .fault = BlobFault::Refuse(503, "")},
         get_big,
         up ? "ReadAll: API: : unknown" : "ReadAll: API: -1: refused"},
        {"cut listing", {.listing = true, .skip = 1, .fault = BlobFault::Cut(5)}, latest, "Next: Http: "},
        {"store down mid-listing", {.listing = true, .skip = 1, .times = 0, .fault = BlobFault::Down()}, latest, "Next: Http: "},
        {"listing repeats its token",
         {.listing = true, .times = 0, .fault = BlobFault::RepeatToken()},
         latest,
         "Next: listing repeats its continuation token"},
        {"refused listing",
         {.listing = true, .skip = 1, .fault = BlobFault::Refuse(429, "42900001", "slow down")},
         latest,
         up ? "Next: API: 42900001: too many requests" : "Next: API: 42900001: slow down"},
        {"refused upload",
         {.method = up ? "PUT" : "POST", .fault = BlobFault::Refuse(503, "50300001", "down")},
         set_new,
         "WriteAll spath:users/faults/fresh: API: 50300001: "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rules with times 0 do not run out, so the previous row's rule has to go before the next
        // one is injected.
        d_.svc->ClearFaults();
        Inject(c.rule);
        auto r = c.op();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
        // A failing store must not be reported as an absent key, or a caller would take an outage
        // for data that was never written.
        EXPECT_FALSE(r.error().Is(ErrKeyOrVersionNotFound));
        // target returns non-null only when the function object holds exactly this lambda's type.
        // That picks out the listing rows without an extra field in Case, and it stops working if
        // latest is wrapped in another callable.
        if (c.op.target<decltype(latest)>()) {
            EXPECT_TRUE(r.error().Text().starts_with("Latest: ")) << r.error().Text();
        }
        EXPECT_FALSE(d_.svc->Object("users/faults/fresh"));
    }
    d_.svc->ClearFaults();
    // Once the store answers again, so does the store.
    ASSERT_TRUE(latest());
    ASSERT_TRUE(get_big());
}

TEST_P(BlobStore, UploadWhoseDigestDoesNotMatchIsRefused) {
    auto b = OpenFor("users/md5");
    auto r = WriteAll(*b, Context::Background(), "users/md5/x", "the body", Md5Raw("another body"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("API: "), std::string::npos) << r.error().Text();
    EXPECT_FALSE(d_.svc->Object("users/md5/x"));
    // The same key and body with the right digest go through, which shows that the digest alone
    // caused the refusal.
    ASSERT_TRUE(WriteAll(*b, Context::Background(), "users/md5/x", "the body", Md5Raw("the body")));
    EXPECT_TRUE(d_.svc->Object("users/md5/x"));
}

TEST_P(BlobStore, DeadlineEndsASlowAnswer) {
    auto cs = Connect("users/slow");
    ASSERT_TRUE(cs);
    ASSERT_TRUE(cs->Set("dock", Bytes("v"), {}));
    // Shortened only after the object is stored, so the limit applies to the read and not to the
    // setup.
    SetCloudStorageDeadline(std::chrono::milliseconds(400));
    Inject({.method = "GET", .path_prefix = d_.ObjectPath("users/slow/dock"), .fault = BlobFault::Slow(std::chrono::milliseconds(2500))});
    auto start = std::chrono::steady_clock::now();
    auto r = cs->Get("dock", {});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("ReadAll: Http: "), std::string::npos) << r.error().Text();
    // The answer is held back for 2500 ms and the deadline is 400 ms. A time under 2000 ms can
    // only mean the deadline ended the call and not the late answer.
    EXPECT_LT(took, std::chrono::milliseconds(2000));
    // Within the deadline the same read succeeds.
    SetCloudStorageDeadline(std::chrono::milliseconds(0));
    // Zero selects the default deadline, which is what SetUp and TearDown count on when they set
    // it.
    EXPECT_EQ(CloudStorageDeadline(), kCloudStorageDeadline);
    ASSERT_TRUE(cs->Get("dock", {}));
}

// A body up to the writer's hold limit goes out whole with its length, a larger one
// chunked while it is written; either way the object stored is exactly the bytes written,
// in order, and a refused, cut or abandoned upload stores nothing.
TEST_P(BlobStore, UploadsWholeOrStreamedStoreExactlyTheBytesWritten) {
    auto b = OpenFor("users/sizes");
    Context ctx = Context::Background();
    const std::size_t limit = SharedWriter::kHoldLimit;
    // Each byte depends on its position. The step of 7 alone would repeat every 26 bytes, and the
    // i / 251 term shifts the pattern every 251, so swapped or lost blocks show. Index 0 gives a,
    // 1 gives h and 251 gives q. The same length always yields the same text, so the expected body
    // can be made again later.
    auto bytes = [](std::size_t n) {
        std::string s(n, '\0');
        for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        return s;
    };
    // Returns the first upload since the requests were last cleared, whichever method the driver
    // uses. Callers clear the record first, or an earlier upload would be found.
    auto upload_request = [&]() -> std::optional<sim::Received> {
        for (const auto& r : d_.svc->Requests())
            if (r.method == "PUT" || r.method == "POST") return r;
        return std::nullopt;
    };
    // Writes `parts` of one body; `close` false abandons the writer instead.
    auto upload = [&](const std::string& key, const std::vector<std::size_t>& parts, bool close) -> Result<> {
        std::size_t total = 0;
        for (auto n : parts) total += n;
        const std::string all = bytes(total);
        // The digest is needed when the writer is opened, before any byte is written, so the whole
        // body is built first and then handed over in slices.
        auto w = b->NewTypedWriter(ctx, key, "application/octet-stream", {.ContentMD5 = Md5Raw(all)});
        if (!w) return Fail(w.error());
        std::size_t at = 0;
        for (auto n : parts) {
            auto wrote = (*w)->Write(std::string_view(all).substr(at, n));
            if (!wrote) return Fail(wrote.error());
            at += n;
        }
        // Returning here destroys the writer without Close, which is what abandoning means. The
        // error text is the one the failure table below looks for.
        if (!close) return Fail("abandoned");
        return (*w)->Close();
    };

    struct Case {
        std::string name;
        std::vector<std::size_t> parts;
        bool chunked;
    };
    // The sizes sit on both sides of the hold limit. In the fifth row limit - 50 bytes are held
    // after two writes and the third write of 200 passes the limit, so the held bytes must go out
    // ahead of the new ones. The empty row never calls Write, so Close alone has to create the
    // object.
    const std::vector<Case> cases = {
        {"empty", {}, false},
        {"small", {1000}, false},
        {"exactly the limit in two writes", {limit - 10, 10}, false},
        {"one byte over the limit", {limit + 1}, true},
        {"held part, then past the limit", {limit - 100, 50, 200, 3000}, true},
        {"a mebibyte", {1u << 20}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t total = 0;
        for (auto n : c.parts) total += n;
        const std::string key = "users/sizes/" + std::to_string(total);
        d_.svc->ClearRequests();
        auto r = upload(key, c.parts, true);
        ASSERT_TRUE(r) << r.error().Text();
        auto stored = d_.svc->Object(key);
        ASSERT_TRUE(stored);
        // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not a body of up to
        // a mebibyte.
        EXPECT_TRUE(stored->body == bytes(total)) << stored->body.size() << " bytes stored of " << total;
        auto req = upload_request();
        ASSERT_TRUE(req);
        // HTTP/1.1 frames a body either by length or by chunks, so each branch also checks that
        // the other header is absent.
        if (c.chunked) {
            EXPECT_EQ(req->Header("Transfer-Encoding"), "chunked");
            EXPECT_FALSE(req->HasHeader("Content-Length"));
        } else {
            EXPECT_EQ(req->Header("Content-Length"), std::to_string(total));
            EXPECT_FALSE(req->HasHeader("Transfer-Encoding"));
        }
    }

    // Written whole, as the store writes, a body past the limit goes out with its length
    // too, in one request.
    {
        // The same kind of size that goes out chunked through repeated writes; here WriteAll has
        // the full body at hand, so the length is known up front.
        const std::string all = bytes(2 * limit + 3);
        d_.svc->ClearRequests();
        auto r = WriteAll(*b, ctx, "users/sizes/whole", all, Md5Raw(all), "application/octet-stream");
        ASSERT_TRUE(r) << r.error().Text();
        auto stored = d_.svc->Object("users/sizes/whole");
        ASSERT_TRUE(stored);
        EXPECT_TRUE(stored->body == all) << stored->body.size() << " bytes stored of " << all.size();
        auto req = upload_request();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->Header("Content-Length"), std::to_string(all.size()));
        EXPECT_FALSE(req->HasHeader("Transfer-Encoding"));
    }

    const std::string up_method = GetParam() == "upyun" ? "PUT" : "POST";
    // 1000 bytes stay within the hold limit and are sent whole, while twice the limit is already
    // streaming during Write. The error may then come from Write or from Close, and upload returns
    // whichever occurs.
    for (std::size_t size : {std::size_t(1000), 2 * limit}) {
        struct Failure {
            std::string name;
            std::optional<BlobFault> fault;
            std::string want;
        };
        const std::vector<Failure> failures = {
            {"refused", BlobFault::Refuse(503, "50300001", "down"), "API: 50300001: "},
            {"connection dropped", BlobFault::Down(), "Http: "},
            {"abandoned", std::nullopt, "abandoned"},
        };
        for (const auto& f : failures) {
            SCOPED_TRACE(f.name + " at " + std::to_string(size));
            d_.svc->ClearFaults();
            // Every time: a body held whole may be sent again on a fresh connection.
            if (f.fault) Inject({.method = up_method, .times = 0, .fault = *f.fault});
            const std::string key = "users/sizes/failed";
            // A row without a fault passes false for close, so the abandoned row fails by leaving
            // the writer and not by an answer from the store.
            auto r = upload(key, {size}, f.fault.has_value());
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().Text().find(f.want), std::string::npos) << r.error().Text();
            EXPECT_FALSE(d_.svc->Object(key));
        }
    }
    d_.svc->ClearFaults();
}

TEST_P(BlobStore, SequentialRequestsShareOneConnection) {
    auto b = OpenFor("users/conn");
    Context ctx = Context::Background();
    ASSERT_TRUE(WriteAll(*b, ctx, "users/conn/a", "x", Md5Raw("x")));
    d_.svc->ClearRequests();
    // Writes and reads alternate because a connection can be reused only once the previous answer
    // has been read to its end; a leftover body in either operation would force a second
    // connection.
    for (int i = 0; i < 10; ++i) {
        ASSERT_TRUE(WriteAll(*b, ctx, "users/conn/a", "xy", Md5Raw("xy")));
        ASSERT_TRUE(ReadAll(*b, ctx, "users/conn/a"));
    }
    EXPECT_EQ(d_.svc->Connections(), 1);
}

TEST_P(BlobStore, UnsignedOrMissignedRequestsAreRefused) {
    // Wraps the real hook and spoils its result after a valid signature was obtained: it either
    // replaces the signature or drops the Date header. An error from the inner hook is passed on
    // unchanged.
    struct NoDate final : Authorizer {
        std::shared_ptr<Authorizer> inner;
        bool forge = false;
        Result<HeaderMap> Authorization(const AuthOptions& o) override {
            auto h = inner->Authorization(o);
            if (!h) return h;
            if (forge) (*h)["Authorization"] = "SIM 00";
            else h->erase("Date");
            return h;
        }
    };
    // Called only to register the account and fill tokens_; the properly signed bucket it returns
    // is discarded.
    OpenFor("users/unsigned");
    for (bool forge : {false, true}) {
        auto hook = std::make_shared<NoDate>();
        hook->inner = std::make_shared<tavrinSyncAuth>(GetParam(), "hw-1", tokens_);
        hook->forge = forge;
        auto b = OpenDriver(GetParam(), hook);
        auto r = WriteAll(*b, Context::Background(), "users/unsigned/x", "x", Md5Raw("x"));
        ASSERT_FALSE(r);
        // The two spoiled forms have distinct codes: 40100002 when Date is absent and 40100005
        // when the signature does not match.
        std::string want = forge ? "API: 40100005: signature error" : "API: 40100002: ";
        EXPECT_NE(r.error().Text().find(want), std::string::npos) << r.error().Text();
        EXPECT_FALSE(d_.svc->Object("users/unsigned/x"));
    }
}

TEST(BlobStoreUcloud, RangeReadAnsweredWholeIsRefused) {
    W();
    W().ucloud.ClearFaults();
    W().ucloud.PutObject("r/obj", {.body = "abc", .content_type = "text/plain"});
    W().svc.AddAccount("tok-range", {.service = "ucloud", .bucket = "uc-bkt"});
    auto b = OpenDriver("ucloud", std::make_shared<tavrinSyncAuth>("ucloud", "hw-1", std::make_shared<Tokens>("tok-range")));
    // Turns the answer to a ranged GET into a plain 200. A driver that accepted it could take a
    // whole object for the requested part, so it has to refuse.
    W().ucloud.Inject({.method = "GET", .path_prefix = "/r/obj", .fault = BlobFault::Refuse(200, "0", "whole")});
    auto r = b->NewRangeReader(Context::Background(), "r/obj", 0, -1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Range no support");
    W().ucloud.ClearRequests();
    // The rule applied to one request only, so the identical read now reaches the stored object.
    auto ok = b->NewRangeReader(Context::Background(), "r/obj", 0, -1);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->Body, "abc");
    EXPECT_EQ(ok->Attributes.Size, 3);
    EXPECT_EQ(ok->Attributes.ContentType, "text/plain");
    // The range's answer said all a HEAD would: one request.
    auto reqs = W().ucloud.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().method, "GET");
    EXPECT_EQ(reqs.back().Header("Range"), "bytes=0-");
    // UCloud addresses the bucket as a subdomain of the configured host, so the path holds the key
    // alone.
    EXPECT_EQ(reqs.back().Header("Host"), "uc-bkt." + W().ucloud.host());
    EXPECT_EQ(reqs.size(), 1u);
}

// The signing hook against the cloud service's signing route.
TEST(SigningHook, HeadersRequestAndRefusals) {
    W();
    W().web.ClearScripts();
    W().svc.AddAccount("tok-sign", {.service = "upyun", .bucket = "up-bkt"});
    auto tokens = std::make_shared<Tokens>("tok-sign");
    tavrinSyncAuth hook("upyun", "hw-7", tokens);

    W().web.ClearRequests();
    auto bare = hook.Authorization({.Bucket = "up-bkt", .Method = "GET", .Path = "/up-bkt/a"});
    ASSERT_TRUE(bare) << bare.error().Text();
    // With no content type or digest given, the hook returns just the signature and the date; the
    // fuller request below gets two more headers.
    ASSERT_EQ(bare->size(), 2u);
    EXPECT_TRUE(bare->contains("Authorization") && bare->contains("Date"));
    auto reqs = W().web.Requests("/api/v1/upyun/signature");
    ASSERT_EQ(reqs.size(), 1u);
    // The body is compared as exact text: empty fields are still sent, their order is fixed, and
    // Bucket is not among them.
    EXPECT_EQ(reqs[0].body, R"({"method":"GET","path":"/up-bkt/a","contentType":"","contentMd5":"","listPrefix":""})");
    EXPECT_EQ(reqs[0].Header("X-Machine-ID"), "hw-7");
    EXPECT_EQ(reqs[0].cookies.at("token"), "tok-sign");

    auto full = hook.Authorization({.Method = "PUT", .Path = "/p", .ContentType = "text/plain", .ContentMD5 = "ab"});
    ASSERT_TRUE(full);
    EXPECT_EQ(full->size(), 4u);
    EXPECT_EQ(full->at("Content-Type"), "text/plain");
    EXPECT_EQ(full->at("Content-MD5"), "ab");

    struct Case {
        std::string name;
        std::string token;
        std::optional<Reply> script;
        std::string want;
    };
    // A row without a script gets the route's normal answer. In the wrong-type row "auth" is
    // present but "error" is a string and not an object, and that alone must fail the decoding.
    std::vector<Case> cases = {
        {"unknown account", "tok-nobody", std::nullopt, "Auth: signature refused(403)"},
        {"empty token", "", std::nullopt, "storage Authorization get Token empty"},
        {"garbage answer", "tok-sign", Reply::Raw("<html>", 502), "decode auto response: "},
        {"error of the wrong type", "tok-sign", Reply::Raw(R"({"auth":"a","error":"no"})"), "decode auto response: "},
        {"refusal with code", "tok-sign", Reply::Raw(R"({"error":{"code":7,"msg":"denied"}})"), "Auth: denied(7)"},
        {"service down", "tok-sign", Reply::Close(), "http do: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        W().web.ClearScripts();
        // Until cleared: a closed connection that was reused is retried once by the client.
        if (c.script) W().web.Script("/api/v1/upyun/signature", *c.script, 0);
        // The hook was built once, so this works only because it asks the source for the token on
        // each call.
        tokens->Set(c.token);
        auto r = hook.Authorization({.Method = "GET", .Path = "/up-bkt/a"});
        ASSERT_FALSE(r);
        // Only the start is compared, since rows such as the decoding and connection failures may
        // be followed by further detail.
        EXPECT_EQ(r.error().Text().substr(0, c.want.size()), c.want) << r.error().Text();
    }
    W().web.ClearScripts();
    // A refused signature stops the driver before anything reaches the store.
    tokens->Set("tok-nobody");
    W().upyun.ClearRequests();
    auto b = OpenDriver("upyun", std::make_shared<tavrinSyncAuth>("upyun", "hw-7", tokens));
    auto r = ReadAll(*b, Context::Background(), "a");
    ASSERT_FALSE(r);
    // The prefixes show the path of the error: the hook's own text, wrapped while the driver was
    // building its request.
    EXPECT_EQ(r.error().Text(), "NewRequest: Authorization: Auth: signature refused(403)");
    EXPECT_EQ(W().upyun.RequestCount(), 0);
}

}  // namespace
}  // namespace tavrin::sync::store
