/*
 * Kills the process when a chosen named point has been reached a chosen number of times. The
 * environment is parsed once into a shared Armed record, and each matching call advances its
 * counter under the mutex.
 */
#include "common/fault_point.h"

#include <charconv>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace tavrin {
namespace {

struct Armed {
    std::string name;
    long at = 1;     // which reach of the point kills
    long seen = 0;   // reaches so far
    std::mutex mutex;
};

Armed* ReadArmed() {
    const char* value = std::getenv("TAVRIN_FAULT_POINT");
    if (value == nullptr || *value == '\0') return nullptr;
    auto* armed = new Armed;  // lives as long as the process
    std::string_view text(value);
    // Only a whole positive number after the last colon is a count: "save:3" arms "save" for its
    // third reach, while "save:0" or "a:b" stays a name in full with a count of 1.
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        long at = 0;
        const auto count = text.substr(colon + 1);
        const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), at);
        if (ec == std::errc() && end == count.data() + count.size() && at > 0) {
            armed->at = at;
            text = text.substr(0, colon);
        }
    }
    armed->name = std::string(text);
    return armed;
}

}  // namespace

void FaultPoint(std::string_view name) {
    static Armed* const armed = ReadArmed();
    if (armed == nullptr || name != armed->name) return;
    std::lock_guard lock(armed->mutex);
    if (++armed->seen == armed->at) {
        ::kill(::getpid(), SIGKILL);
        ::pause();
    }
}

}  // namespace tavrin
