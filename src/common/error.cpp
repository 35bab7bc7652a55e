#include "common/error.h"

#include <nlohmann/json.hpp>

namespace tavrin {

std::string Error::Text() const {
    std::string own;
    if (code_ != 0) {
        // The message is escaped by the JSON writer; a byte that is not UTF-8 becomes U+FFFD
        // rather than breaking the text that bus callers parse.
        own = "{\"code\":" + std::to_string(code_) + ",\"msg\":" +
              nlohmann::json(text_).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
              ",\"data\":" + (data_.empty() ? std::string("null") : data_) + "}";
    } else {
        own = text_;
    }
    return cause_ ? own + ": " + cause_->Text() : own;
}

}  // namespace tavrin
