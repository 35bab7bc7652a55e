// Who is calling: the executable of the process behind a unique bus name.
//
// A caller check compares the executable path with the system path of the program it
// expects, resolved like every fixed path: `exe == SysPath("/usr/bin/wnx-control-center")`.
// The executable itself is always read from the real /proc, because it describes a live
// process; under a test root the expected program is a fixture copied below the root.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <string>

#include "common/error.h"

namespace tavrin {

// The process id of the owner of `name` (unique or well-known), asked of the bus daemon.
Result<uint32_t> GetConnPID(GDBusConnection* conn, const std::string& name);

// The absolute path of the executable of the process that owns `name`. A caller that
// has already gone gives an error; callers treat any error as "not the expected program".
Result<std::string> GetDbusSender(const std::string& name, GDBusConnection* conn);

// The target of /proc/PID/exe.
Result<std::string> ProcessExePath(uint32_t pid);

}  // namespace tavrin
