// What the bridge maps: per settings module, the GNOME keys behind its fields, how a record
// is completed from them (Get) and which key writes a record asks for (Set). Fields GNOME
// has no key for are never touched here; they travel in the kept record.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/settings_keys.h"
#include "common/error.h"

namespace tavrin::bridge {

// Records keep their key order, so that what went in comes out in the same order.
using Json = nlohmann::ordered_json;

struct ModuleMap {
    std::string name;
    std::vector<KeyRef> keys;  // all needed, all watched
    std::string fresh;         // the record used before any was given
    // Writes the mapped fields of `rec` from the current settings.
    void (*fill)(Json& rec, SettingsKeys& keys);
    // The key writes that `rec` asks for; a field of the wrong shape fails the whole record.
    Result<std::vector<KeyWrite>> (*plan)(const Json& rec, SettingsKeys& keys);
};

const std::vector<ModuleMap>& Modules();

// A docked-apps entry in GNOME's form: desktop-file IDs stay, a path to a .desktop file
// becomes the ID it has below an applications directory of the XDG data dirs (its
// subdirectories joined with "-"), or its file name outside them. Empty for anything else.
std::string DesktopFileID(const std::string& entry);

}  // namespace tavrin::bridge
