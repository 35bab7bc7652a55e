/*
 * Converts text to and from GVariant and renders values for log lines. Print reuses the string
 * conversion, so a top-level string appears bare, while other types go through g_variant_print.
 */
#include "common/bus/value.h"

namespace tavrin::bus {

GVariant* DBusType<std::string>::ToGVariant(const std::string& v) {
    // The bus carries UTF-8 only; invalid bytes are replaced rather than sent as a
    // message the peer would reject.
    if (g_utf8_validate(v.data(), static_cast<gssize>(v.size()), nullptr) && v.find('\0') == std::string::npos)
        return g_variant_new_string(v.c_str());
    GCharPtr fixed(g_utf8_make_valid(v.data(), static_cast<gssize>(v.size())));
    return g_variant_new_string(fixed.get());
}

std::optional<std::string> DBusType<std::string>::FromGVariant(GVariant* g) {
    if (!g || !g_variant_is_of_type(g, G_VARIANT_TYPE_STRING)) return std::nullopt;
    gsize n = 0;
    const gchar* s = g_variant_get_string(g, &n);
    // The bytes belong to g, so they are copied out.
    return std::string(s, n);
}

std::string Variant::Print() const {
    if (!v_) return "";
    // A string inside a container keeps its quotes: on prints as on, but an array holding it as
    // ['on'].
    if (g_variant_is_of_type(v_.get(), G_VARIANT_TYPE_STRING)) return *DBusType<std::string>::FromGVariant(v_.get());
    GCharPtr text(g_variant_print(v_.get(), FALSE));
    return text.get();
}

std::string PrintValues(const std::vector<Variant>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ' ';
        out += values[i].Print();
    }
    return out + "]";
}

}  // namespace tavrin::bus
