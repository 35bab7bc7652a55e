#include "common/sysroot.h"

#include <cstdlib>

namespace tavrin {

// Read on every use (it is one getenv) so that tests can point a process at a fixture
// tree before the first lookup without any other seam.
std::string SysRoot() {
    const char* v = std::getenv("TAVRIN_SYSROOT");
    std::string r = v ? v : "";
    while (r.size() > 1 && r.back() == '/') r.pop_back();
    return r;
}

std::string SysPath(std::string_view path) {
    std::string root = SysRoot();
    if (root.empty() || path.empty() || path.front() != '/') return std::string(path);
    return root + std::string(path);
}

}  // namespace tavrin
