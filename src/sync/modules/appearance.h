// Theme and fonts. The only module whose "version" key comes last.
#pragma once

#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

class Appearance final : public PlainModule<Appearance> {
public:
    static constexpr std::string_view kName = "appearance";

    double font_size = 0;
    std::string gtk;
    std::string icon;
    std::string cursor;
    std::string font_standard;
    std::string font_monospace;
    std::string version;

    static constexpr auto Fields() {
        return std::tuple{F("font_size", &Appearance::font_size), F("gtk", &Appearance::gtk),
                          F("icon", &Appearance::icon),           F("cursor", &Appearance::cursor),
                          F("font_standard", &Appearance::font_standard),
                          F("font_monospace", &Appearance::font_monospace),
                          F("version", &Appearance::version)};
    }

    // Deep equality; both records are logged at debug level first, since a theme that
    // keeps flipping between machines is diagnosed from these two lines.
    bool Equal(const DataIFC& other) const override;

    // The record with its type name, field names and values, for the log.
    std::string Describe() const;
};

}  // namespace tavrin::sync::modules
