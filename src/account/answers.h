// The account service's answers that the account object reads and passes on. Keys are
// matched without regard to case and missing or null
// values are empty, zero or false; a value of another kind is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::account {

Result<std::string> AnswerString(std::string_view data, std::string_view key);
Result<int64_t> AnswerInt(std::string_view data, std::string_view key);

// The device page as the control centre reads it:
//   {"list": [{"deviceCode","deviceModel","deviceType","hostName","id","osVersion","unionid"}...] or null,
//    "Page": {"page_index","page_size","total"}}
// whatever letter case the service used for "page" and the other keys.
Result<std::string> DevicePageJSON(std::string_view data);

// The profile summary: "region", "username", "nickname", "phoneNumber", "email",
// "profileImage", "passwordEmpty", "encryptPhoneNumber", "encryptEmail", in that order.
Result<std::string> MeteInfoJSON(std::string_view data);

}  // namespace tavrin::account
