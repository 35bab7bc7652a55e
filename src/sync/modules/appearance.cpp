/*
 * Compares two theme-and-font records through the shared field list and renders one as text; the
 * comparison builds that text only when debug logging is on.
 */
#include "sync/modules/appearance.h"

#include <fmt/format.h>

#include "common/log.h"

namespace tavrin::sync::modules {

std::string Appearance::Describe() const {
    // JSON quoting keeps a comma or quote inside a theme name from reading as a separator.
    auto q = [](const std::string& s) {
        std::string out;
        json::AppendJsonString(out, s);
        return out;
    };
    return fmt::format(
        "&modules.Appearance{{FontSize:{}, Gtk:{}, Icon:{}, Cursor:{}, FontStandard:{}, FontMonospace:{}, "
        "Version:{}}}",
        FormatFloat(font_size), q(gtk), q(icon), q(cursor), q(font_standard), q(font_monospace), q(version));
}

bool Appearance::Equal(const DataIFC& other) const {
    const auto* o = dynamic_cast<const Appearance*>(&other);
    if (log::DebugEnabled()) {
        LOG_DEBUG("[Appearance Equal] core: {}", Describe());
        LOG_DEBUG("[Appearance Equal] target: {}", o ? o->Describe() : std::string(other.Name()));
    }
    // A record of another module gives null here and compares unequal.
    return o && SameFields(*this, *o);
}

}  // namespace tavrin::sync::modules
