// The UpYun service's error codes (the X-Error-Code answer header) and their descriptions.
#pragma once

#include <map>
#include <string>

namespace tavrin::sync::store::upyun {

// The description of a code; empty for a code the table does not know.
std::string ErrorDescription(const std::string& code);
// The whole table (193 rows, the empty code included).
const std::map<std::string, std::string>& ErrorTable();

// The one code that means "file or directory not found".
inline constexpr const char* kNotFoundCode = "40400001";

}  // namespace tavrin::sync::store::upyun
