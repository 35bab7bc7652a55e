// Command line of the session daemon: one option, -d, the sync timer period in seconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::app {

struct DaemonOptions {
    int64_t sync_interval = 0;  // -d; 0 means the sync service's default
};

struct OptionParse {
    std::optional<DaemonOptions> options;  // set on success
    int exit_status = 0;                   // when not set: 0 for -h, 2 for a bad option
};

// Single-dash option syntax ("-d 60", "-d=60", "--d 60"); parsing stops at the first
// argument that is not an option, or after "--". Usage and errors go to standard error.
OptionParse ParseDaemonOptions(const std::vector<std::string>& args);

}  // namespace tavrin::app
