// Every fixed system path the programs read or write is resolved here. When the
// environment names a test root (TAVRIN_SYSROOT) the paths live below it, so tests and
// the sandbox never touch the real system. Production never sets it.
#pragma once

#include <string>
#include <string_view>

namespace tavrin {

// The test root, or empty in production.
std::string SysRoot();

// The path as the program must open it: `path` below the test root, if there is one.
std::string SysPath(std::string_view path);

// True when running under a test root; test-only seams check this.
inline bool UnderTestRoot() { return !SysRoot().empty(); }

}  // namespace tavrin
