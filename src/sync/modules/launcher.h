// The application launcher's display mode.
#pragma once

#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

// Holds the launcher settings as plain members; the shared base does comparing, merging and JSON
// by walking Fields(), so a member missing from that tuple would take part in none of them.
class Launcher final : public PlainModule<Launcher> {
public:
    static constexpr std::string_view kName = "launcher";

    std::string version;
    std::string display_mode;
    bool fullscreen = false;

    static constexpr auto Fields() {
        return std::tuple{F("version", &Launcher::version), F("display_mode", &Launcher::display_mode),
                          F("fullscreen", &Launcher::fullscreen)};
    }
};

}  // namespace tavrin::sync::modules
