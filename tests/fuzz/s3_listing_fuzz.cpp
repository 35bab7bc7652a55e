// S3 listing and error bodies come from the network. Whatever a body holds, reading it
// must not crash; a listing read twice reads the same; no key or token it gives holds a
// NUL or bytes that are not UTF-8 when the body's own bytes were UTF-8 without NUL; a
// truncated page always names its continuation.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json_writer.h"
#include "sync/store/s3/s3_bucket.h"

namespace {

bool CleanUtf8(std::string_view s) {
    return s.find('\0') == std::string_view::npos && tavrin::json::ToValidUtf8(s) == s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin::sync::store;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)s3::ParseS3Error(body);
    const bool clean_input = CleanUtf8(body);
    if (auto text = s3::XmlText(body); text && clean_input && !CleanUtf8(*text)) std::abort();
    auto page = s3::ParseListV2(body);
    if (!page) return 0;
    if (page->IsTruncated && page->NextContinuationToken.empty()) std::abort();
    auto again = s3::ParseListV2(body);
    if (!again || again->IsTruncated != page->IsTruncated ||
        again->NextContinuationToken != page->NextContinuationToken || again->Objects.size() != page->Objects.size())
        std::abort();
    for (std::size_t i = 0; i < page->Objects.size(); ++i) {
        const auto& o = page->Objects[i];
        if (o.Key != again->Objects[i].Key || o.Size != again->Objects[i].Size || o.Size < 0) std::abort();
        if (clean_input && !CleanUtf8(o.Key)) std::abort();
    }
    if (clean_input && !CleanUtf8(page->NextContinuationToken)) std::abort();
    return 0;
}
