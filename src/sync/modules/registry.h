// The eleven synchronised modules by name.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "sync/modules/data_ifc.h"

namespace tavrin::sync::modules {

inline constexpr std::array<std::string_view, 11> kModuleNames = {
    "appearance", "audio", "background", "dock", "launcher", "network",
    "peripherals", "power", "screen_edge", "screensaver", "updater"};

// A fresh, empty record of the named module; nullptr for a name that is not a module.
std::unique_ptr<DataIFC> NewRecord(std::string_view name);

}  // namespace tavrin::sync::modules
