// Content type of a stored object, taken from its first bytes by the standard MIME
// sniffing algorithm (the WHATWG table), the way browsers and the object services read it.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::sync::store {

// At most this many leading bytes are looked at.
inline constexpr std::size_t kSniffLen = 512;

// Always a valid type: "application/octet-stream" when nothing more telling matches.
std::string DetectContentType(std::string_view data);

}  // namespace tavrin::sync::store
