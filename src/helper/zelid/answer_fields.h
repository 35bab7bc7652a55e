// Fields of the account server's answers: the keys of the answer's data are matched
// without regard to case (the last matching key counts), other keys are ignored, and a
// missing or null field is empty, zero or false. A field of the wrong kind, or data that
// is not an object, is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tavrin::helper::zelid {

Result<std::string> AnswerString(std::string_view data, std::string_view key);
Result<bool> AnswerBool(std::string_view data, std::string_view key);
Result<int64_t> AnswerInt(std::string_view data, std::string_view key);

}  // namespace tavrin::helper::zelid
