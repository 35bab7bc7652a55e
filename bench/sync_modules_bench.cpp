// CPU cost of the module record rules, per module: reading a record (decode), comparing
// two (Equal), merging (Merge, on a copy of the cloud record), writing (encode), and one
// whole synchronisation step of a changed module (three records read, compared, merged,
// the result and its cache form written). The baseline is parsing the same bytes with
// nlohmann alone, measured in the same run. The records are the filled fixture records;
// "network_20" is a network record with 20 connection profiles of 600 bytes each.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_env.h"
#include "sync/modules/registry.h"

namespace {

using namespace tavrin::sync::modules;

struct Input {
    std::string module;
    std::string cloud, current, cache;  // current differs from cache, so a merge happens
};

// A network record whose contents are real base64 text, written by the module encoder.
std::string Network20Encoded(char fill) {
    auto rec = NewRecord("network");
    std::string text = R"({"version":"1.0","connections":[)";
    for (int i = 0; i < 20; ++i) {
        std::string bytes = "[";
        for (int b = 0; b < 600; ++b) bytes += fmt::format("{}{}", b ? "," : "", (fill + i + b) & 0xff);
        bytes += "]";
        text += fmt::format(R"({}{{"type":"wifi","filename":"net{}.nmconnection","contents":{}}})", i ? "," : "", i,
                            bytes);
    }
    text += "]}";
    if (!rec->FromJSON(text)) return "{}";
    return rec->ToJSON().value_or("{}");
}

std::map<std::string, Input> Inputs() {
    std::map<std::string, Input> out;
    for (auto name : kModuleNames) {
        const std::string module(name);
        const std::string filled = tavrin::test::ReadFile(tavrin::test::SourceDir() +
                                                          "/tests/fixtures/sync_modules/" + module + ".filled.json");
        const std::string empty = tavrin::test::ReadFile(tavrin::test::SourceDir() +
                                                         "/tests/fixtures/sync_modules/" + module + ".empty.json");
        out[module] = {module, filled, filled, empty};
    }
    out["network_20"] = {"network", Network20Encoded(1), Network20Encoded(2), Network20Encoded(1)};
    return out;
}

std::unique_ptr<DataIFC> Read(const std::string& module, const std::string& text, benchmark::State& state) {
    auto rec = NewRecord(module);
    if (!rec->FromJSON(text)) state.SkipWithError("fixture does not decode");
    return rec;
}

void BM_NlohmannParse(benchmark::State& state, Input in) {
    for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(in.current));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.current.size()));
}

void BM_Decode(benchmark::State& state, Input in) {
    for (auto _ : state) {
        auto rec = NewRecord(in.module);
        auto r = rec->FromJSON(in.current);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(in.current.size()));
}

void BM_Equal(benchmark::State& state, Input in) {
    auto a = Read(in.module, in.current, state);
    auto b = Read(in.module, in.current, state);
    for (auto _ : state) benchmark::DoNotOptimize(a->Equal(*b));
}

void BM_Merge(benchmark::State& state, Input in) {
    auto cloud = Read(in.module, in.cloud, state);
    auto current = Read(in.module, in.current, state);
    auto cache = Read(in.module, in.cache, state);
    for (auto _ : state) {
        auto target = cloud->Clone();
        auto r = target->Merge(*current, *cache);
        benchmark::DoNotOptimize(r);
    }
}

void BM_Encode(benchmark::State& state, Input in) {
    auto rec = Read(in.module, in.current, state);
    for (auto _ : state) benchmark::DoNotOptimize(rec->ToJSON());
}

// What the sync of one changed module costs in record handling.
void BM_SyncStep(benchmark::State& state, Input in) {
    for (auto _ : state) {
        auto current = NewRecord(in.module);
        auto cache = NewRecord(in.module);
        auto cloud = NewRecord(in.module);
        (void)current->FromJSON(in.current);
        (void)cache->FromJSON(in.cache);
        (void)cloud->FromJSON(in.cloud);
        if (!current->Equal(*cache)) (void)cloud->Merge(*current, *cache);
        auto upload = cloud->ToJSON();
        auto keep = cloud->GenCache(*current).ToJSON();
        benchmark::DoNotOptimize(upload);
        benchmark::DoNotOptimize(keep);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& [name, in] : Inputs()) {
        benchmark::RegisterBenchmark(("NlohmannParse/" + name).c_str(), BM_NlohmannParse, in);
        benchmark::RegisterBenchmark(("Decode/" + name).c_str(), BM_Decode, in);
        benchmark::RegisterBenchmark(("Equal/" + name).c_str(), BM_Equal, in);
        benchmark::RegisterBenchmark(("Merge/" + name).c_str(), BM_Merge, in);
        benchmark::RegisterBenchmark(("Encode/" + name).c_str(), BM_Encode, in);
        benchmark::RegisterBenchmark(("SyncStep/" + name).c_str(), BM_SyncStep, in);
    }
    benchmark::Initialize(&argc, argv);
    // The network rule writes each mismatch to standard error, once per iteration here.
    if (!std::freopen("/dev/null", "w", stderr)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
