// The one comparison of names without regard to letter case used across both daemons: JSON
// keys, bus dictionary keys, URI schemes and file extensions. Only ASCII letters fold, so
// the answer never depends on the process's locale, and other bytes (UTF-8 included) must
// be equal.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrin {

constexpr bool EqualFoldAscii(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

}  // namespace tavrin
