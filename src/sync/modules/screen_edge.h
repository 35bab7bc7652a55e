// The action bound to each screen corner.
#pragma once

#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

class ScreenEdge final : public PlainModule<ScreenEdge> {
public:
    // NewRecord picks the type by this name.
    static constexpr std::string_view kName = "screen_edge";

    std::string version;
    std::string left_bottom;
    std::string left_top;
    std::string right_bottom;
    std::string right_top;

    // The order here is the key order in the written JSON. A member missing from the list would be
    // neither encoded, decoded, compared nor merged, so a new member needs its entry here too.
    static constexpr auto Fields() {
        return std::tuple{F("version", &ScreenEdge::version), F("left_bottom", &ScreenEdge::left_bottom),
                          F("left_top", &ScreenEdge::left_top), F("right_bottom", &ScreenEdge::right_bottom),
                          F("right_top", &ScreenEdge::right_top)};
    }
};

}  // namespace tavrin::sync::modules
