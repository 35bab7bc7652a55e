// The versioned store over the UpYun and UCloud drivers, against their stand-ins (plain
// HTTP on the loopback), next to a raw curl request of the same bytes to the same
// stand-in in the same run:
//  - BM_StoreSet / BM_StoreGet: Storage::Set / Get, each request signed by the cloud
//    service's signing route (one extra round trip per store request);
//  - BM_DriverSet / BM_DriverGet: the same through a signer that answers in-process, so
//    the figure is the driver's own cost;
//  - BM_RawPut / BM_RawGet: one reused curl handle with the signed headers precomputed;
//  - BM_RawSign: one signing request to the cloud service's signing route on a reused curl
//    handle, the work each store request must add to a raw request (its signature comes
//    from the service, per request, with the account's token of that moment).
// Arguments: driver (0 UpYun, 1 UCloud), object size. The counter "conns" is the number of
// client connections the stand-in saw for the whole run of sequential requests.
// BM_Latest: Latest over 10, 100 and 1000 versions, pages of 100; "pages" per call.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/settings.h"
#include "common/web/http_client.h"
#include "lib/blob_services.h"
#include "lib/sync_store_routes.h"
#include "lib/web_server.h"
#include "support/test_env.h"
#include "sync/store/blob_util.h"
#include "sync/store/storage.h"
#include "sync/store/ucloud/ucloud_bucket.h"
#include "sync/store/upyun/upyun_bucket.h"

namespace {

using namespace tavrin;
using namespace tavrin::sync::store;

// The one account token of the run: Store and BM_RawSign register it with the signing service,
// FixedToken hands it to the drivers, and BM_RawSign sends it as a cookie, so all of them speak
// for the same account.
constexpr const char* kToken = "bench-token";

class FixedToken final : public web::TokenSource {
public:
    Result<std::string> Token() override { return std::string(kToken); }
};

// Time 0 gives "Thu, 01 Jan 1970 00:00:00 GMT". The day and month names follow the C locale, which
// stays in force as long as the program does not call setlocale. The 29 characters and the
// terminator fit well into the buffer.
std::string HttpDateNow() {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Signs as the cloud service would, without the round trip.
class LocalSigner final : public Authorizer {
public:
    Result<HeaderMap> Authorization(const AuthOptions& o) override {
        // Taken once, because the same text goes into the signature and into the Date header; two
        // calls could fall on either side of a second and the signature would no longer match.
        std::string date = HttpDateNow();
        HeaderMap h{{"Authorization", sim::SyncStoreService::Sign(o.Method, o.Path, o.ContentMD5, date)},
                    {"Date", date}};
        if (!o.ContentType.empty()) h["Content-Type"] = o.ContentType;
        if (!o.ContentMD5.empty()) h["Content-MD5"] = o.ContentMD5;
        return h;
    }
};

struct World {
    sim::WebServer web{{.record = false}};
    sim::SyncStoreService svc{web};
    sim::UpyunService upyun{{.bucket = "up-bkt", .record = false}};
    sim::UcloudService ucloud{{.bucket = "uc-bkt", .record = false}};
    std::shared_ptr<FixedToken> token = std::make_shared<FixedToken>();
    World() {
        test::ProcessSysRoot().Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini",
                                     "[ovcloud]\nServer = " + web.url() + "\n");
        ::setenv(std::string(kSyncServerAPIVar).c_str(), (web.url() + "/api/v1").c_str(), 1);
        InitEnv();
    }
    // The cast gives both branches a common type; two different derived classes would not compile
    // in one conditional. Any d other than 0 means UCloud, here and in Open and Store.
    sim::BlobService& Service(int d) { return d == 0 ? static_cast<sim::BlobService&>(upyun) : ucloud; }
    std::unique_ptr<Bucket> Open(int d, std::shared_ptr<Authorizer> auth) {
        if (d == 0) return upyun::OpenUpyunBucket("up-bkt", std::move(auth), "http", upyun.host());
        return ucloud::OpenUcloudBucket("uc-bkt", std::move(auth), "http", ucloud.host());
    }
    // A Storage on the chosen driver. The account is registered on each call, since the two
    // drivers share one token but differ in cloud and bucket: d = 1 registers "ucloud" with
    // "uc-bkt". The prefix "bench" is the one BM_Latest puts before the object keys it seeds.
    // signing_service picks between a signature fetched over HTTP for each request and one
    // computed in this process.
    std::unique_ptr<Storage> Store(int d, bool signing_service) {
        const char* cloud = d == 0 ? "upyun" : "ucloud";
        svc.AddAccount(kToken, {.service = cloud, .bucket = d == 0 ? "up-bkt" : "uc-bkt", .path_prefix = "bench"});
        std::shared_ptr<Authorizer> auth;
        if (signing_service) auth = std::make_shared<tavrinSyncAuth>(cloud, "hw-bench", token);
        else auth = std::make_shared<LocalSigner>();
        return std::make_unique<Storage>(kToken, "bench", Open(d, std::move(auth)), token);
    }
};

World& W() {
    static World* w = new World;
    return *w;
}

void Conns(benchmark::State& state, sim::BlobService& s) {
    state.counters["conns"] = s.Connections();
    state.counters["reqs_per_op"] =
        state.iterations() ? double(s.RequestCount()) / double(state.iterations()) : 0.0;
}

void RunSet(benchmark::State& state, bool signing_service) {
    int d = static_cast<int>(state.range(0));
    std::string content(static_cast<std::size_t>(state.range(1)), 'a');
    auto store = W().Store(d, signing_service);
    Context ctx = Context::Background();
    // One Set outside the timing brings the connections up, and clearing the requests afterwards
    // keeps it out of reqs_per_op.
    if (!store->Set(ctx, "obj", content)) state.SkipWithError("first set failed");
    W().Service(d).ClearRequests();
    for (auto _ : state)
        if (auto r = store->Set(ctx, "obj", content); !r) state.SkipWithError(r.error().Text().c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
    Conns(state, W().Service(d));
}

// Stores one object, reads it once untimed so that the connection is up, then times the reads. The
// loop compares only the length of the content, which keeps the check cheap at 1 MiB; a failure of
// the untimed read would show again there.
void RunGet(benchmark::State& state, bool signing_service) {
    int d = static_cast<int>(state.range(0));
    std::string content(static_cast<std::size_t>(state.range(1)), 'a');
    auto store = W().Store(d, signing_service);
    Context ctx = Context::Background();
    if (!store->Set(ctx, "obj", content)) state.SkipWithError("set failed");
    (void)store->Get(ctx, "obj");
    W().Service(d).ClearRequests();
    for (auto _ : state) {
        auto r = store->Get(ctx, "obj");
        if (!r || r->Content.size() != content.size()) state.SkipWithError("get failed");
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
    Conns(state, W().Service(d));
}

void BM_StoreSet(benchmark::State& state) { RunSet(state, true); }
void BM_StoreGet(benchmark::State& state) { RunGet(state, true); }
void BM_DriverSet(benchmark::State& state) { RunSet(state, false); }
void BM_DriverGet(benchmark::State& state) { RunGet(state, false); }

// A read position in a string it does not own; the string must outlive the transfer, and at must
// go back to 0 before each new request.
struct ReadBody {
    const std::string* data;
    std::size_t at = 0;
};

// curl takes any return value other than the number of bytes offered as a write error and aborts
// the transfer.
size_t Sink(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Hands curl the next piece, at most what its buffer holds. With a body of 1048576 bytes and a
// buffer of 65536, sixteen calls return 65536 each; a further one would return 0, which means the
// end of the body.
size_t Source(char* buf, size_t size, size_t n, void* in) {
    auto* b = static_cast<ReadBody*>(in);
    std::size_t k = std::min(size * n, b->data->size() - b->at);
    std::memcpy(buf, b->data->data() + b->at, k);
    b->at += k;
    return k;
}

// One curl handle kept across requests, headers signed once (the stand-in checks the
// signature, not the date's age).
void RunRaw(benchmark::State& state, bool put) {
    int d = static_cast<int>(state.range(0));
    std::string content(static_cast<std::size_t>(state.range(1)), 'a');
    auto& svc = W().Service(d);
    std::string key = "bench/raw";
    // The method is part of the signed text, so the one signed here must be the one sent: UCloud
    // takes its upload as POST, UpYun as PUT.
    std::string url, signed_path, method = put ? (d == 0 ? "PUT" : "POST") : "GET";
    // UpYun has the bucket in the path and signs "/up-bkt/bench/raw"; UCloud has it in the host
    // name and signs the bare key "bench/raw".
    if (d == 0) {
        url = "http://" + W().upyun.host() + "/up-bkt/" + key;
        signed_path = "/up-bkt/" + key;
    } else {
        url = "http://uc-bkt." + W().ucloud.host() + "/" + key;
        signed_path = key;
    }
    std::string md5 = put ? HexLower(Md5Raw(content)) : "";
    std::string date = HttpDateNow();
    curl_slist* hs = nullptr;
    hs = curl_slist_append(hs, ("Authorization: " + sim::SyncStoreService::Sign(method, signed_path, md5, date)).c_str());
    hs = curl_slist_append(hs, ("Date: " + date).c_str());
    if (put) {
        hs = curl_slist_append(hs, ("Content-MD5: " + md5).c_str());
        hs = curl_slist_append(hs, "Content-Type: text/plain; charset=utf-8");
        // A header name without a value removes the header curl would add itself; "Expect:
        // 100-continue" on a large body would cost a wait for the server's interim answer.
        hs = curl_slist_append(hs, "Expect:");
    } else if (d == 1) {
        // The range covers the whole object, so a 206 answer still passes the status and length
        // checks in once.
        hs = curl_slist_append(hs, "Range: bytes=0-");
    }
    if (!put) svc.PutObject(key, {.body = content, .content_type = "text/plain"});
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    std::string body;
    ReadBody rb{&content};
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    // curl keeps only the pointer to the list, so hs is freed after the last transfer and not
    // before.
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    if (put) {
        // CURLOPT_UPLOAD alone would send PUT; the custom method changes just the verb and leaves
        // the upload through Source as it is. The size set below lets curl announce a
        // Content-Length.
        curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(h.get(), CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h.get(), CURLOPT_READFUNCTION, Source);
        curl_easy_setopt(h.get(), CURLOPT_READDATA, &rb);
        curl_easy_setopt(h.get(), CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(content.size()));
    }
    // Both resets are needed because the handle and its buffers are reused: otherwise the second
    // GET would append to the first body and fail the length check, and the second upload would
    // find nothing left to send. The status is checked apart from the curl result, since curl
    // reports CURLE_OK for an HTTP error answer too.
    auto once = [&] {
        body.clear();
        rb.at = 0;
        long status = 0;
        bool ok = curl_easy_perform(h.get()) == CURLE_OK;
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
        return ok && status < 300 && (put || body.size() == content.size());
    };
    // Opens the connection outside the timing, so that the loop measures requests on a reused one.
    if (!once()) state.SkipWithError("raw request failed");
    svc.ClearRequests();
    for (auto _ : state)
        if (!once()) state.SkipWithError("raw request failed");
    curl_slist_free_all(hs);
    state.SetBytesProcessed(int64_t(state.iterations()) * state.range(1));
    Conns(state, svc);
}

// The signing round trip alone, as tavrinSyncAuth asks for it (a PUT's signature).
void BM_RawSign(benchmark::State& state) {
    int d = static_cast<int>(state.range(0));
    const char* cloud = d == 0 ? "upyun" : "ucloud";
    W().svc.AddAccount(kToken, {.service = cloud, .bucket = d == 0 ? "up-bkt" : "uc-bkt", .path_prefix = "bench"});
    const std::string url = W().web.url() + "/api/v1/" + cloud + "/signature";
    const std::string body = R"({"method":"PUT","path":"/up-bkt/bench/obj","contentType":"text/plain; charset=utf-8",)"
                             R"("contentMd5":"0123456789abcdef0123456789abcdef","listPrefix":""})";
    curl_slist* hs = curl_slist_append(nullptr, "X-Machine-ID: hw-bench");
    hs = curl_slist_append(hs, "Expect:");
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    std::string answer;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h.get(), CURLOPT_COOKIE, (std::string("token=") + kToken).c_str());
    // Unlike the URL and the cookie, the post data is not copied by curl, so body must live until
    // the loop is over.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h.get(), CURLOPT_PROXY, "");
    for (auto _ : state) {
        answer.clear();
        long status = 0;
        bool ok = curl_easy_perform(h.get()) == CURLE_OK;
        curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
        // A 200 alone is not enough: the answer must also carry the "auth" field.
        if (!ok || status != 200 || answer.find("\"auth\"") == std::string::npos) state.SkipWithError("signing failed");
    }
    curl_slist_free_all(hs);
}

void BM_RawPut(benchmark::State& state) { RunRaw(state, true); }
void BM_RawGet(benchmark::State& state) { RunRaw(state, false); }

// Times the search for the newest version among n seeded ones. The objects are cleared first, so
// that the page count depends on n alone: 1000 versions fill ten pages of 100.
void BM_Latest(benchmark::State& state) {
    int d = static_cast<int>(state.range(0));
    int n = static_cast<int>(state.range(1));
    auto& svc = W().Service(d);
    svc.ClearObjects();
    // The numbers all have 14 digits, so their order as text is their order as numbers. With n =
    // 10 the last is 17000000000009, the answer the loop expects.
    for (int i = 0; i < n; ++i) svc.PutObject(fmt::format("bench/dock.{}", 17000000000000LL + i), {.body = "v"});
    auto store = W().Store(d, false);
    Context ctx = Context::Background();
    svc.ClearRequests();
    for (auto _ : state) {
        auto v = store->Latest(ctx, "dock");
        if (!v || *v != fmt::format("{}", 17000000000000LL + n - 1)) state.SkipWithError("wrong latest");
    }
    state.counters["pages"] = state.iterations() ? double(svc.RequestCount()) / double(state.iterations()) : 0.0;
    state.counters["conns"] = svc.Connections();
    svc.ClearObjects();
}

// Gives each benchmark four runs: 1024 and 1048576 bytes on UpYun, then the same on UCloud.
void Sizes(benchmark::internal::Benchmark* b) {
    for (int d : {0, 1})
        for (int size : {1024, 1 << 20}) b->Args({d, size});
}

}  // namespace

BENCHMARK(BM_RawSign)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawPut)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriverSet)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreSet)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawGet)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DriverGet)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StoreGet)->Apply(Sizes)->Unit(benchmark::kMicrosecond);
// Two drivers by three version counts, six runs.
BENCHMARK(BM_Latest)->ArgsProduct({{0, 1}, {10, 100, 1000}})->Unit(benchmark::kMicrosecond);

// Written out in place of BENCHMARK_MAIN because two steps must come before the first benchmark:
// curl's global set-up, which belongs ahead of any other use of curl, and the removal of the proxy
// variables, which could send the loopback requests through a proxy.
int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) unsetenv(v);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
