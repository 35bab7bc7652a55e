/*
 * Extracts a processor name and count from cpuinfo text by trying pairs of keys in a fixed order.
 * ParseCPUInfo scans the text with TryAttempt for one pair after another and returns the first
 * success. GetCPU feeds it the real file and keeps a success in a function-local cache.
 */
#include "helper/hardware/cpu.h"

#include <limits>

#include "common/sysroot.h"
#include "helper/hardware/first_success.h"
#include "helper/hardware/sys_files.h"

namespace tavrin::helper::hardware {
namespace {

struct Attempt {
    std::string_view name_key;
    std::string_view count_key;
    bool whole_file;  // count = last value + 1; otherwise the count key's value, stop when both found
};

// Order matters: a text that satisfies several pairs is answered by the earliest. Keys are
// compared with case, so "Processor" and "processor" are different keys.
constexpr Attempt kAttempts[] = {
    {"model name", "cpu cores", false},
    {"cpu model", "cpus detected", false},
    {"cpu model", "processor", true},
    {"Processor", "processor", true},
};

Result<CPU> TryAttempt(std::string_view text, const Attempt& a) {
    std::string name, count;
    int found = 0;
    for (std::string_view line : SplitLines(text)) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        std::string key = TrimSpace(line.substr(0, colon));
        std::string* slot = key == a.name_key ? &name : key == a.count_key ? &count : nullptr;
        if (!slot) continue;
        if (slot->empty()) ++found;
        *slot = TrimSpace(line.substr(colon + 1));
        // With whole_file the scan goes on and later values replace earlier ones: processors
        // numbered 0 to 7 leave "7", which gives a count of 8.
        if (!a.whole_file && found == 2) break;
    }
    if (found != 2) return Fail("not found all keys");
    // A count that is not a decimal number fails only this attempt; ParseCPUInfo then tries the
    // next pair.
    auto n = ParseDecimal(count);
    if (!n) return Fail(n.error());
    // The count comes from a file; the largest number stays the largest rather than
    // overflowing.
    const int64_t total = !a.whole_file ? *n : *n == std::numeric_limits<int64_t>::max() ? *n : *n + 1;
    return CPU {.Name = name, .Count = total};
}

}  // namespace

Result<CPU> ParseCPUInfo(std::string_view text) {
    Result<CPU> r = Fail("not found all keys");
    for (const Attempt& a : kAttempts) {
        r = TryAttempt(text, a);
        if (r) return r;
    }
    return r;
}

Result<CPU> GetCPU() {
    static FirstSuccess<CPU> cache;
    return cache.Get([]() -> Result<CPU> {
        auto text = ReadWholeFile(SysPath("/proc/cpuinfo"));
        if (!text) return Fail(text.error());
        return ParseCPUInfo(*text);
    });
}

}  // namespace tavrin::helper::hardware
