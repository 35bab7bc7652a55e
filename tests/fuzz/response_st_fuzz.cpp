// Server answers: the envelope decoder and the re-encoding of the answer data must take
// any bytes without crashing, and a decoded answer must write back as JSON that parses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json/json_text.h"
#include "common/web/response_st.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    auto r = tavrin::web::ParseResponseSt(body);
    if (!r) return 0;
    auto text = tavrin::json::MarshalJSON(r->Data);
    if (!text) std::abort();  // a decoded answer always has finite numbers
    if (nlohmann::json::parse(*text, nullptr, false).is_discarded()) std::abort();
    return 0;
}
