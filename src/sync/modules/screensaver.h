// Screensaver delays (seconds) on battery and on line power, locking, the chosen saver.
#pragma once

#include <cstdint>
#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

class Screensaver final : public PlainModule<Screensaver> {
public:
    static constexpr std::string_view kName = "screensaver";

    std::string version;
    // A key that is absent when a fresh record is decoded leaves 0, the same as a stored 0.
    int64_t battery_delay = 0;
    int64_t line_power_delay = 0;
    bool lock_screen_at_awake = false;
    std::string current;

    // Fields merge one by one: with battery_delay 600 here, 300 in the cache and 900 in the cloud,
    // 600 wins; with 300 here as well, the cloud's 900 stays.
    static constexpr auto Fields() {
        return std::tuple{F("version", &Screensaver::version), F("battery_delay", &Screensaver::battery_delay),
                          F("line_power_delay", &Screensaver::line_power_delay),
                          F("lock_screen_at_awake", &Screensaver::lock_screen_at_awake),
                          F("current", &Screensaver::current)};
    }
};

}  // namespace tavrin::sync::modules
