// Errors travel as values. An Error is either a plain text with an optional chain of
// wrapping words ("W: cause"), or a numbered error (code, msg, data) of the web layer.
// A fixed error carries a tag so that it stays recognisable through any wrapping.
// The text of a numbered error is its JSON form {"code":..,"msg":..,"data":..}, in that
// order; bus callers parse it, so it must stay valid JSON whatever the message holds.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrin {

class Error {
public:
    Error() = default;
    explicit Error(std::string text, std::string tag = {}) : text_(std::move(text)), tag_(std::move(tag)) {}

    // A numbered error value: its text is its JSON form, data is JSON text ("null" when
    // absent). The tag tells apart fixed values that share a code.
    static Error Numbered(int code, std::string msg, std::string data_json = "null", std::string tag = {}) {
        Error e(std::move(msg), std::move(tag));
        e.code_ = code;
        e.data_ = std::move(data_json);
        return e;
    }

    // "words: cause", keeping the cause (and its tag and code) reachable.
    static Error Wrap(std::string words, Error cause) {
        Error e(std::move(words));
        e.cause_ = std::make_shared<const Error>(std::move(cause));
        return e;
    }

    std::string Text() const;

    // True when this error or any error it wraps carries the tag.
    bool Is(std::string_view tag) const {
        for (const Error* e = this; e; e = e->cause_.get())
            if (!e->tag_.empty() && e->tag_ == tag) return true;
        return false;
    }
    // True when this error is, or wraps, the given fixed (tagged) error.
    bool Is(const Error& fixed) const { return !fixed.tag_.empty() && Is(fixed.tag_); }

    // The innermost numbered error of the chain, or nullptr for a plain error.
    const Error* Numbered() const {
        for (const Error* e = this; e; e = e->cause_.get())
            if (e->code_ != 0) return e;
        return nullptr;
    }

    int Code() const { return code_; }
    // For a numbered error its message; for a plain one its own words (without the cause).
    const std::string& Msg() const { return text_; }
    const std::string& DataJSON() const { return data_; }
    const std::string& Tag() const { return tag_; }
    const Error* Cause() const { return cause_.get(); }

private:
    std::string text_;
    std::string tag_;
    int code_ = 0;
    std::string data_ = "null";
    std::shared_ptr<const Error> cause_;
};

template <typename T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string text, std::string tag = {}) {
    return std::unexpected(Error(std::move(text), std::move(tag)));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

}  // namespace tavrin
