// Runs a command line through the shell; only the whitelist's check commands use it.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin {

struct ShellOutput {
    std::string out;
    std::string err;
};
// Runs "/bin/bash -c command". The error is set for a non-zero exit or a failed start;
// the captured output is returned either way (stdout without one trailing newline).
struct ShellResult {
    ShellOutput output;
    std::optional<Error> error;
};
ShellResult DoShell(const std::string& command);

}  // namespace tavrin
