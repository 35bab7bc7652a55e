// Module records arrive from the settings daemons, from other machines through the cloud
// and from the local cache. Whatever a text holds, reading it with any module's decoder
// must not crash; a record that was read must be written and read back to an equal record,
// its text must not change from the second writing on, and the comparison and merge rules
// must cope with it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/modules/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin::sync::modules;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    for (auto name : kModuleNames) {
        auto rec = NewRecord(name);
        if (!rec->FromJSON(text)) continue;

        auto written = rec->ToJSON();
        if (!written) std::abort();  // a decoded record holds only values JSON can carry
        auto back = rec->Model();
        if (!back->FromJSON(*written)) std::abort();
        if (!back->Equal(*rec) || !rec->Equal(*back)) std::abort();
        // From the first writing on the text is stable. (Not before it: a float -0 is written
        // "-0", which reads back as the integer 0, equal but written "0".)
        auto again = back->ToJSON();
        if (!again) std::abort();
        auto third = rec->Model();
        if (!third->FromJSON(*again)) std::abort();
        auto last = third->ToJSON();
        if (!last || *last != *again) std::abort();

        // The record as current data against an empty cache and cloud, and the other way.
        auto fresh = rec->Model();
        auto cloud = rec->Clone();
        if (!cloud->Merge(*rec, *fresh)) std::abort();
        if (!fresh->Merge(*fresh->Model(), *rec)) std::abort();
        (void)cloud->GenCache(*rec).ToJSON();
        (void)fresh->Equal(*cloud);
    }
    return 0;
}
