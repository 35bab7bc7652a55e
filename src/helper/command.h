// Runs an outside program directly with an argument list: no shell ever sees the
// arguments, so nothing in them (a slot name, a device id) can change what runs.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace tavrin::helper {

struct ProgramRun {
    std::string output;          // standard output, and standard error too when asked for
    std::optional<Error> error;  // could not start, or a non-zero exit ("exit status N")
};

// argv[0] without a slash is looked up on PATH. Standard input is empty.
ProgramRun RunProgram(const std::vector<std::string>& argv, bool with_stderr);

}  // namespace tavrin::helper
