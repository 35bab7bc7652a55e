// Whether the screen locks when it goes black and when the machine sleeps.
#pragma once

#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

class Power final : public PlainModule<Power> {
public:
    static constexpr std::string_view kName = "power";

    std::string version;
    bool screen_black_lock = false;
    bool sleep_lock = false;

    static constexpr auto Fields() {
        return std::tuple{F("version", &Power::version), F("screen_black_lock", &Power::screen_black_lock),
                          F("sleep_lock", &Power::sleep_lock)};
    }
};

}  // namespace tavrin::sync::modules
