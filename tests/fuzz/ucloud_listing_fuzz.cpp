// UCloud listing and error bodies come from the network. Whatever a body holds, decoding
// it must not crash, and a decoded listing must be stable when decoded twice.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sync/store/ucloud/ucloud_bucket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin::sync::store;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)ucloud::DecodeRespError(body);
    auto page = ucloud::DecodeListing(body);
    if (!page) return 0;
    auto again = ucloud::DecodeListing(body);
    if (!again || again->NextPageToken != page->NextPageToken || again->Objects.size() != page->Objects.size())
        std::abort();
    for (std::size_t i = 0; i < page->Objects.size(); ++i)
        if (again->Objects[i].Key != page->Objects[i].Key || again->Objects[i].Size != page->Objects[i].Size) std::abort();
    return 0;
}
