// The visibility check of a whitelisted application: a shell command that prints "true".
#pragma once

#include <chrono>
#include <string>

namespace tavrin::cloud {

inline constexpr std::chrono::seconds kCheckLimit {10};

// An empty command passes. Otherwise "/bin/bash -c command" passes only when it exits
// with status 0 and its standard output, without one trailing newline, is exactly "true".
// A command still running after `limit` is killed (with its process group) and fails.
bool DoCheck(const std::string& command, std::chrono::milliseconds limit = kCheckLimit);

}  // namespace tavrin::cloud
