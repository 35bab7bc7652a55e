// Scrolling direction of mouse and touchpad.
#pragma once

#include <optional>
#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

// Stores the scroll direction per device. Mouse and touchpad are optional, so a device with no
// setting stays distinct from one set to false. The shared record code reaches members through
// Fields(), so one left out there is not synchronised.
struct ScrollSetting {
    bool natural_scroll = false;

    static constexpr auto Fields() { return std::tuple{F("natural_scroll", &ScrollSetting::natural_scroll)}; }
};

class Peripherals final : public PlainModule<Peripherals> {
public:
    static constexpr std::string_view kName = "peripherals";

    std::string version;
    std::optional<ScrollSetting> mouse;
    std::optional<ScrollSetting> touchpad;

    static constexpr auto Fields() {
        return std::tuple{F("version", &Peripherals::version), F("mouse", &Peripherals::mouse),
                          F("touchpad", &Peripherals::touchpad)};
    }
};

}  // namespace tavrin::sync::modules
