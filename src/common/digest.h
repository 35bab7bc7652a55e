// Message digests and their lowercase hex text, as the stores, the cloud service's keys and
// cache names, and the stand-ins write them.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

std::string Md5Raw(std::string_view data);  // the 16 raw bytes
std::string Md5Hex(std::string_view data);
std::string Sha256Hex(std::string_view data);
std::string HexLower(std::string_view raw);

}  // namespace tavrin
