// Sequential web calls reuse their connection: the per-request time of HTTPCall should
// sit near that of a raw curl handle kept across requests (the baseline measured in the
// same run), far below a fresh handle per request. The counter "conns_per_req" is the
// number of distinct client connections the stand-in saw per request.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "common/web/http_call.h"
#include "lib/web_server.h"

using tavrin::sim::Reply;
using tavrin::sim::WebServer;
namespace web = tavrin::web;

namespace {

std::unique_ptr<WebServer> Serve(bool tls) {
    auto server = std::make_unique<WebServer>(WebServer::Options{.tls = tls});
    server->Script("/api/v0/ping", Reply::Ok({{"seq", 1}, {"name", "bench"}}));
    if (tls) setenv("SSL_CERT_FILE", server->ca_file().c_str(), 1);
    return server;
}

void Report(benchmark::State& state, const WebServer& server) {
    std::set<int> ports;
    auto got = server.Requests();
    for (const auto& r : got) ports.insert(r.remote_port);
    state.counters["conns_per_req"] = got.empty() ? 0.0 : double(ports.size()) / double(got.size());
}

// Sequential calls of one form against one stand-in.
template <typename CallFn>
void RunCalls(benchmark::State& state, CallFn call) {
    auto server = Serve(state.range(0) != 0);
    web::Headers headers{{"token", "t"}};
    std::string url = server->url() + "/api/v0/ping";
    call(url, &headers);  // the first request opens the connection
    server->ClearRequests();
    for (auto _ : state) {
        auto r = call(url, &headers);
        if (r.err) state.SkipWithError(r.err->Text().c_str());
        benchmark::DoNotOptimize(r.data);
    }
    Report(state, *server);
}

void BM_HTTPCall(benchmark::State& state) {
    RunCalls(state, [](const std::string& url, const web::Headers* h) { return web::HTTPCall("GET", url, h); });
}

void BM_CloudHTTPCall(benchmark::State& state) {
    RunCalls(state,
             [](const std::string& url, const web::Headers* h) { return web::CloudHTTPCall("GET", url, h); });
}

size_t Sink(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

void Setup(CURL* h, const WebServer& server, const std::string& url, std::string* body) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, body);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    if (!server.ca_file().empty()) curl_easy_setopt(h, CURLOPT_CAINFO, server.ca_file().c_str());
}

// Baseline: one curl handle kept across requests.
void BM_RawCurlReused(benchmark::State& state) {
    auto server = Serve(state.range(0) != 0);
    std::string url = server->url() + "/api/v0/ping", body;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
    Setup(h.get(), *server, url, &body);
    curl_easy_perform(h.get());
    server->ClearRequests();
    for (auto _ : state) {
        body.clear();
        if (curl_easy_perform(h.get()) != CURLE_OK) state.SkipWithError("curl failed");
        benchmark::DoNotOptimize(body);
    }
    Report(state, *server);
}

// What connection reuse saves: a fresh handle, so a fresh connection, per request.
void BM_RawCurlFresh(benchmark::State& state) {
    auto server = Serve(state.range(0) != 0);
    std::string url = server->url() + "/api/v0/ping", body;
    for (auto _ : state) {
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
        Setup(h.get(), *server, url, &body);
        body.clear();
        if (curl_easy_perform(h.get()) != CURLE_OK) state.SkipWithError("curl failed");
        benchmark::DoNotOptimize(body);
    }
    Report(state, *server);
}

}  // namespace

// Argument: 0 plain HTTP, 1 HTTPS with the test CA.
BENCHMARK(BM_RawCurlReused)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HTTPCall)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CloudHTTPCall)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawCurlFresh)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // Benchmarks talk to the loopback stand-in only, never through a proxy.
    for (const char* v : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) unsetenv(v);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
