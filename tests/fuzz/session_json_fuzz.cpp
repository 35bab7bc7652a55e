// The stored session text and the login and renewal answers come from outside the
// process. Whatever they hold, reading them must not crash, and a record that was read
// must be written and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "daemon/session_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin;
    using namespace tavrin::daemon;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    SessionRecord rec;
    if (DecodeSessionJSON(text, rec)) {
        auto written = EncodeSessionJSON(rec);
        if (!written) std::abort();
        SessionRecord back;
        if (!DecodeSessionJSON(*written, back) || !(back == rec)) std::abort();
    }

    RefreshSessData renewal;
    (void)DecodeRefreshSessData(text, renewal);

    if (auto t = Timestamp::ParseRFC3339(text)) {
        auto again = t->FormatRFC3339();
        if (!again) std::abort();
        auto reparsed = Timestamp::ParseRFC3339(*again);
        if (!reparsed || !(*reparsed == *t)) std::abort();
    }
    return 0;
}
