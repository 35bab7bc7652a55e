/*
 * Turns a module name into a newly made record of the matching type, owned by the caller through
 * the shared DataIFC base. Names are compared exactly, case included, with the kName each type
 * declares. The name array in the header is a separate list and nothing here checks one against
 * the other, so a new module has to be added to both.
 */
#include "sync/modules/registry.h"

#include "sync/modules/appearance.h"
#include "sync/modules/audio.h"
#include "sync/modules/background.h"
#include "sync/modules/dock.h"
#include "sync/modules/launcher.h"
#include "sync/modules/network.h"
#include "sync/modules/peripherals.h"
#include "sync/modules/power.h"
#include "sync/modules/screen_edge.h"
#include "sync/modules/screensaver.h"
#include "sync/modules/updater.h"

namespace tavrin::sync::modules {

std::unique_ptr<DataIFC> NewRecord(std::string_view name) {
    if (name == Appearance::kName) return std::make_unique<Appearance>();
    if (name == Audio::kName) return std::make_unique<Audio>();
    if (name == Background::kName) return std::make_unique<Background>();
    if (name == Dock::kName) return std::make_unique<Dock>();
    if (name == Launcher::kName) return std::make_unique<Launcher>();
    if (name == Network::kName) return std::make_unique<Network>();
    if (name == Peripherals::kName) return std::make_unique<Peripherals>();
    if (name == Power::kName) return std::make_unique<Power>();
    if (name == ScreenEdge::kName) return std::make_unique<ScreenEdge>();
    if (name == Screensaver::kName) return std::make_unique<Screensaver>();
    if (name == Updater::kName) return std::make_unique<Updater>();
    // Callers must test for null before using the record.
    return nullptr;
}

}  // namespace tavrin::sync::modules
