// The session daemon's wall clock moved by libfaketime, for tests of what happens on time.
#pragma once

#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "support/test_env.h"

namespace tavrin::test {

// The daemon's wall clock is moved with libfaketime: the whole process reads a clock that is
// `offset` seconds from the machine's, changed while it runs through a file it re-reads.
// Steady clocks stay real, so only the appointments in the world move. The kernel's timers
// do not see the moves either, so the daemon is told to look at the clock every 5 seconds.
class FakeWallClock {
public:
    static std::string Library() {
        for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                              "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"})
            if (::access(p, R_OK) == 0) return p;
        return {};
    }
    explicit FakeWallClock(const std::string& dir) : file_(dir + "/faketime-offset") { Set(0); }
    void Set(int64_t offset) {
        offset_ = offset;
        test::WriteFile(file_, fmt::format("{:+d}", offset));
    }
    int64_t offset() const { return offset_; }
    // The daemon's idea of the time now, in Unix seconds.
    double Now() const {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count() + offset_;
    }
    std::map<std::string, std::string> Env() const {
        std::string asan = "verify_asan_link_order=0";
        if (const char* a = std::getenv("ASAN_OPTIONS")) asan = std::string(a) + ":" + asan;
        return {{"LD_PRELOAD", Library()},    {"FAKETIME_TIMESTAMP_FILE", file_}, {"FAKETIME_NO_CACHE", "1"},
                {"DONT_FAKE_MONOTONIC", "1"}, {"NO_FAKE_STAT", "1"},              {"TZ", "UTC"},
                {"ASAN_OPTIONS", asan},       {"TAVRIN_CLOCK_LOOK_SECONDS", "5"}};
    }

private:
    std::string file_;
    int64_t offset_ = 0;
};

}  // namespace tavrin::test
