// Crash points for fault tests. A test sets TAVRIN_FAULT_POINT to one of the names
// passed to FaultPoint(), optionally followed by ":N" (the Nth time the point is reached,
// counting from 1; the first time when no count is given), and the process kills itself
// with SIGKILL there: no destructor, no flush, as a power cut or the OOM killer would.
//
// Unset (the normal case) it costs one relaxed atomic load per call; the variable is read
// once, at the first call.
#pragma once

#include <string_view>

namespace tavrin {

void FaultPoint(std::string_view name);

}  // namespace tavrin
