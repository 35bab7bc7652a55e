// Small readers for the files under /sys, /proc and /etc that describe the machine, and
// the digest the machine identity is made of.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavrin::helper::hardware {

// The whole file at `path` (already resolved under the test root by the caller).
Result<std::string> ReadWholeFile(const std::string& path);
// Entry names of a directory in byte order.
Result<std::vector<std::string>> ListDir(const std::string& path);

std::string TrimSpace(std::string_view s);
std::string TrimTrailingNewlines(std::string_view s);
// Lines of `text` split at '\n', each without a trailing '\r'; no empty last line for a
// text ending in a newline.
std::vector<std::string_view> SplitLines(std::string_view text);
// Parses a whole decimal integer (optional sign), nothing else around it.
Result<int64_t> ParseDecimal(std::string_view s);

// SHA-256 of `data` as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);

}  // namespace tavrin::helper::hardware
