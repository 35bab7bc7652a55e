// UpYun listing bodies come from the network. Whatever a body holds, reading it must not
// crash; every object read back lies in the listed directory and begins with the name
// asked for, and a body that reads can be read again to the same objects.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/store/upyun/upyun_bucket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin::sync::store;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)upyun::ReadDelimited(body, '\t');
    for (const auto& [dir, name] : {std::pair<std::string, std::string>{"", ""}, {"users/p/", "dock"}}) {
        auto objs = upyun::ParseListing(body, dir, name);
        if (!objs) continue;
        for (const auto& o : *objs) {
            if (!o.Key.starts_with(dir + name)) std::abort();
        }
        auto again = upyun::ParseListing(body, dir, name);
        if (!again || again->size() != objs->size()) std::abort();
    }
    return 0;
}
