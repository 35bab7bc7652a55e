// Display names of applications, read from the translated names of a desktop entry.
#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <string>
#include <utility>

#include "common/error.h"

namespace tavrin::cloud {

// The "GenericName[..]" and "Name[..]" lines of a desktop entry, key (with its brackets)
// to value. A line is split at every "="; only a line with exactly one "=" counts. What
// was read before a failure is returned with it.
std::pair<std::map<std::string, std::string>, std::optional<Error>> DecodeDeskTop(const std::string& path);
// Same, over text already read (for tests and the fuzzer).
std::map<std::string, std::string> DecodeDeskTopText(std::string_view text);

// The translated name for `language` (as the environment gives it), cached per file and
// language once found; "" when there is none.
std::string Lang(const std::string& language_file, const std::string& language);

}  // namespace tavrin::cloud
