#include "common/sysroot.h"

#include <cstdlib>

namespace tavrin {

const std::string& SysRoot() {
    static const std::string root = [] {
        const char* v = std::getenv("TAVRIN_SYSROOT");
        std::string r = v ? v : "";
        while (r.size() > 1 && r.back() == '/') r.pop_back();
        return r;
    }();
    return root;
}

std::string SysPath(std::string_view path) {
    if (SysRoot().empty() || path.empty() || path.front() != '/') return std::string(path);
    return SysRoot() + std::string(path);
}

}  // namespace tavrin
