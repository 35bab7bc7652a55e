// The dock: sizes, modes, position, the docked applications in order, and plugin settings.
#pragma once

#include <cstdint>
#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

class Dock final : public PlainModule<Dock> {
public:
    static constexpr std::string_view kName = "dock";

    std::string version;
    uint32_t icon_size = 0;
    uint32_t window_size_efficient = 0;
    uint32_t window_size_fashion = 0;
    std::string display_mode;
    std::string hide_mode;
    std::string position;
    // Order matters to the user, so the list is compared and taken over as a whole.
    List<std::string> docked_apps;
    // Plugin name -> setting name -> any JSON value; also taken over as a whole.
    Map<Map<Json>> plugins;

    static constexpr auto Fields() {
        return std::tuple{F("version", &Dock::version),
                          F("icon_size", &Dock::icon_size),
                          F("window_size_efficient", &Dock::window_size_efficient),
                          F("window_size_fashion", &Dock::window_size_fashion),
                          F("display_mode", &Dock::display_mode),
                          F("hide_mode", &Dock::hide_mode),
                          F("position", &Dock::position),
                          F("docked_apps", &Dock::docked_apps),
                          F("plugins", &Dock::plugins)};
    }
};

}  // namespace tavrin::sync::modules
