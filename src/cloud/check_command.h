// The visibility check of a whitelisted application: a shell command that prints "true".
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace tavrin::cloud {

inline constexpr std::chrono::seconds kCheckLimit {10};
// More output than this cannot be "true": the command is stopped and fails.
inline constexpr std::size_t kCheckOutputCap = 64 * 1024;

// An empty command passes. Otherwise "/bin/bash -c command" passes only when it exits
// with status 0 and its standard output, without one trailing newline, is exactly "true".
// `limit` covers the whole run, its exit included: a command still running then is killed
// with its process group and fails, and so is one that prints more than kCheckOutputCap.
bool DoCheck(const std::string& command, std::chrono::milliseconds limit = kCheckLimit);

}  // namespace tavrin::cloud
