// The app file store over loopback HTTPS: the web stand-in with the cloud service's file
// routes and the signed-address object store, both on TLS, and the real daemon (private
// buses, real keyring) with this program as the whitelisted application. Argument: the
// file size (1 KiB, 1 MiB, 10 MiB). Each figure next to its floor in the same run:
//
//   BM_RawPut / BM_RawGet         one curl request of the same bytes to the same store, on
//                                 a fresh handle (one connection and TLS handshake each,
//                                 like a curl command), the body read from or written to a
//                                 file; the signed address made beforehand
//   BM_FileDigest                 the file's MD5 as an upload takes it (the PUT address is
//                                 bound to it, so a raw PUT with Content-MD5 needs it too)
//   BM_PutObject / BM_GetObject   the transfer alone (PutObject / GetObject in this
//                                 process, the same signed address)
//   BM_Upload / BM_Download       the bus method on the daemon, all it does: the space and
//                                 file checks, the address request, the transfer, the
//                                 metadata record (upload) or the placement (download);
//                                 BM_Download/SIZE/0 places into a new target, /SIZE/1
//                                 replaces the target the run before placed
//
// Memory: BM_Upload and BM_Download report the daemon's VmHWM before and after their runs
// ("hwm_before_mib", "hwm_after_mib"); a transfer that held the file whole would raise it
// by the file's size.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "cloud/file_storage.h"
#include "cloud/oss_transfer.h"
#include "common/base64.h"
#include "lib/file_storage_routes.h"
#include "support/ovcloud_fixture.h"

namespace {

using namespace std::chrono_literals;
using namespace tavrin;
namespace fs = std::filesystem;

std::string SelfExe() { return fs::read_symlink("/proc/self/exe").string(); }

std::string Md5Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
    return hex;
}

double StatusMiB(int pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(prefix)) return std::stod(line.substr(prefix.size())) / 1024.0;  // kB
    return -1;
}

struct World {
    sim::WebServer web {{.tls = true, .record = false}};
    sim::CloudSessionService cloud {web};
    sim::CloudServiceRoutes routes {web};
    sim::FileStorageRoutes files {web, [this](const std::string& t) { return t == cloud.CurrentToken(); },
                                  {.tls = true}};
    test::TempDir home {"tavrin-files-bench"};
    test::DaemonHarness h {test::OVCloudSettings(web.url(), home / "cache")};
    test::Keyring keyring {h.session.address()};
    std::unique_ptr<test::Process> daemon, client;
    const std::string exe = SelfExe();
    std::string cas;

    std::map<std::string, std::string> Env() {
        auto env = h.Env();
        for (auto& [k, v] : keyring.Env()) env[k] = v;
        env["HOME"] = home.path();
        env["TAVRINID_OAUTH_URI"] = web.url();
        env["SSL_CERT_FILE"] = cas;
        return env;
    }
    test::BusAnswer Call(const std::string& method, GVariant* args = nullptr) {
        return test::CallAt(h.session.address(), test::kOVName, test::kOVPath, test::kOVName, method, args, 120s);
    }

    World() {
        // Both stand-ins made a test CA of their own; clients trust the two.
        cas = home / "cas.pem";
        test::WriteFile(cas, test::ReadFile(web.ca_file()) + test::ReadFile(files.Store().ca_file()));
        ::setenv("SSL_CERT_FILE", cas.c_str(), 1);
        h.root.Write("/etc/os-version", "[Version]\nEditionName=Professional\nMajorVersion=20\nMinorVersion=9\n");
        routes.SetWhiteList(nlohmann::json::array({sim::CloudServiceRoutes::App("bench", "app-bench", exe, "", "", "")}));
        daemon = std::make_unique<test::Process>(
            test::Process::Options {.argv = {test::BinaryDir() + "/tavrin-tavrinid-daemon"}, .env = Env()});
        if (!test::WaitForName(h.session.address(), test::kOVName, 20s))
            throw std::runtime_error("daemon did not start: " + daemon->Stdout());
        client = std::make_unique<test::Process>(
            test::Process::Options {.argv = {test::BinaryDir() + "/sim/sim-login_client"}, .env = Env()});
        if (!client->WaitOutput("READY", 10s)) throw std::runtime_error("login client did not start");
        if (!Call("Login").ok() || !client->WaitOutput("CALLBACK OnAuthorized ok", 20s))
            throw std::runtime_error("login failed: " + daemon->Stdout());
        Call("SwitcherSet", g_variant_new("(sb)", "enabled", TRUE));
        if (!test::WaitFor([&] { return Call("SwitcherSet", g_variant_new("(sb)", exe.c_str(), TRUE)).ok() &&
                                        test::ReplyBool(Call("SwitcherGet", g_variant_new("(s)", exe.c_str()))); },
                           10s))
            throw std::runtime_error("the application's switch did not appear");
    }

    // A file of `size` random bytes (one per size), its path and its digest.
    struct File {
        std::string path, md5hex, md5b64;
        int64_t size = 0;
    };
    const File& Sample(int64_t size) {
        auto [it, fresh] = samples.try_emplace(size);
        if (fresh) {
            std::string data(static_cast<std::size_t>(size), '\0');
            std::mt19937_64 rng(static_cast<uint64_t>(size));
            for (auto& c : data) c = static_cast<char>(rng());
            it->second.path = home / fmt::format("sample-{}.bin", size);
            test::WriteFile(it->second.path, data);
            it->second.md5hex = Md5Hex(data);
            it->second.md5b64 = *cloud::ContentMd5FromHex(it->second.md5hex);
            it->second.size = size;
        }
        return it->second;
    }
    std::string Object(const File& f) const { return sim::FileStorageRoutes::ObjectName(exe, f.path); }
    std::string SignPut(const File& f) { return files.Store().Sign("PUT", Object(f), f.md5b64, 3600s); }
    std::string SignGet(const File& f) { return files.Store().Sign("GET", Object(f), "", 3600s); }

    std::map<int64_t, File> samples;
};

World& TheWorld() {
    static World* w = new World();  // lives until the process ends; its children go with it
    return *w;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
size_t ReadFd(char* buf, size_t size, size_t n, void* userp) {
    ssize_t got = ::read(*static_cast<int*>(userp), buf, size * n);
    return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}
size_t WriteFd(char* data, size_t size, size_t n, void* userp) {
    ssize_t w = ::write(*static_cast<int*>(userp), data, size * n);
    return w < 0 ? 0 : static_cast<size_t>(w);
}
size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

// One curl request as a curl command would make it: fresh handle, the test CA trusted.
long RawRequest(const std::string& url, bool put, int fd, int64_t size, const std::string& md5b64) {
    std::unique_ptr<CURL, CurlDeleter> c(curl_easy_init());
    CURL* h = c.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ::getenv("SSL_CERT_FILE"));
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_slist* headers = nullptr;
    if (put) {
        headers = curl_slist_append(headers, ("Content-MD5: " + md5b64).c_str());
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
        curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadFd);
        curl_easy_setopt(h, CURLOPT_READDATA, &fd);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
    } else {
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteFd);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &fd);
    }
    long status = 0;
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    return status;
}

void BM_RawPut(benchmark::State& state) {
    World& w = TheWorld();
    const auto& f = w.Sample(state.range(0));
    const std::string url = w.SignPut(f);
    for (auto _ : state) {
        int fd = ::open(f.path.c_str(), O_RDONLY | O_CLOEXEC);
        const long status = RawRequest(url, true, fd, f.size, f.md5b64);
        ::close(fd);
        if (status != 200) state.SkipWithError(fmt::format("PUT answered {}", status).c_str());
    }
    state.SetBytesProcessed(state.iterations() * f.size);
}

void BM_RawGet(benchmark::State& state) {
    World& w = TheWorld();
    const auto& f = w.Sample(state.range(0));
    w.files.Store().Put(w.Object(f), test::ReadFile(f.path));
    const std::string url = w.SignGet(f), out = w.home / "raw-get.bin";
    for (auto _ : state) {
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const long status = RawRequest(url, false, fd, 0, "");
        ::close(fd);
        if (status != 200) state.SkipWithError(fmt::format("GET answered {}", status).c_str());
    }
    state.SetBytesProcessed(state.iterations() * f.size);
}

// What an upload must do before its address can be asked for: the file's digest, read in
// 4 KiB pieces. A raw curl PUT that sends Content-MD5 needs it too.
void BM_FileDigest(benchmark::State& state) {
    World& w = TheWorld();
    const auto& f = w.Sample(state.range(0));
    for (auto _ : state) {
        auto sum = cloud::Md5sumAndSize(f.path, true);
        if (!sum || sum->md5 != f.md5hex) state.SkipWithError("digest failed");
    }
    state.SetBytesProcessed(state.iterations() * f.size);
}

void BM_PutObject(benchmark::State& state) {
    World& w = TheWorld();
    const auto& f = w.Sample(state.range(0));
    const std::string url = w.SignPut(f);
    for (auto _ : state) {
        auto bucket = cloud::GetBucket(url);
        if (!bucket || !cloud::PutObject(&*bucket, url, f.path, f.md5hex)) state.SkipWithError("PutObject failed");
    }
    state.SetBytesProcessed(state.iterations() * f.size);
}

void BM_GetObject(benchmark::State& state) {
    World& w = TheWorld();
    const auto& f = w.Sample(state.range(0));
    const std::string put = w.SignPut(f), url = w.SignGet(f), out = w.home / "get-object.bin";
    if (auto b = cloud::GetBucket(put); !b || !cloud::PutObject(&*b, put, f.path, f.md5hex))
        state.SkipWithError("could not store the object");
    for (auto _ : state) {
        // A fresh path each time, as the temporary download path is.
        ::unlink(out.c_str());
        auto bucket = cloud::GetBucket(url);
        if (!bucket || !cloud::GetObject(&*bucket, url, out)) state.SkipWithError("GetObject failed");
    }
    state.SetBytesProcessed(state.iterations() * f.size);
}

void Memory(benchmark::State& state, double before) {
    state.counters["hwm_before_mib"] = before;
    state.counters["hwm_after_mib"] = StatusMiB(TheWorld().daemon->pid(), "VmHWM");
    state.counters["rss_after_mib"] = StatusMiB(TheWorld().daemon->pid(), "VmRSS");
}

void BM_Upload(benchmark::State& state) {
    World& w = TheWorld();
    const auto& f = w.Sample(state.range(0));
    const double before = StatusMiB(w.daemon->pid(), "VmHWM");
    for (auto _ : state) {
        auto a = w.Call("Upload", g_variant_new("(s)", f.path.c_str()));
        if (!a.ok()) state.SkipWithError(a.Describe().c_str());
    }
    state.SetBytesProcessed(state.iterations() * f.size);
    Memory(state, before);
}

void BM_Download(benchmark::State& state) {
    World& w = TheWorld();
    const auto& f = w.Sample(state.range(0));
    if (!w.Call("Upload", g_variant_new("(s)", f.path.c_str())).ok()) state.SkipWithError("upload failed");
    const std::string target = w.home / "restored/file.bin";
    const double before = StatusMiB(w.daemon->pid(), "VmHWM");
    for (auto _ : state) {
        if (!state.range(1)) ::unlink(target.c_str());
        auto a = w.Call("Download", g_variant_new("(ss)", f.path.c_str(), target.c_str()));
        if (!a.ok()) state.SkipWithError(a.Describe().c_str());
    }
    state.SetBytesProcessed(state.iterations() * f.size);
    Memory(state, before);
}

// Wall time throughout: the work is in the store's threads and in the daemon. First argument:
// the file size; the second is BM_Download's alone.
void Sizes(benchmark::internal::Benchmark* b) {
    b->Args({1 << 10, 0})->Args({1 << 20, 0})->Args({10 << 20, 0})->Unit(benchmark::kMillisecond)->MinTime(1)->UseRealTime();
}
BENCHMARK(BM_RawPut)->Apply(Sizes);
BENCHMARK(BM_FileDigest)->Apply(Sizes);
BENCHMARK(BM_PutObject)->Apply(Sizes);
BENCHMARK(BM_Upload)->Apply(Sizes);
BENCHMARK(BM_RawGet)->Apply(Sizes);
BENCHMARK(BM_GetObject)->Apply(Sizes);
// Second argument 1: the target exists and is replaced, which on ext4 makes the rename wait
// for the new file's data to be written (a raw GET into the same file does not).
BENCHMARK(BM_Download)->Apply(Sizes)->Args({10 << 20, 1});

}  // namespace

BENCHMARK_MAIN();
