// System update preferences.
#pragma once

#include <string>

#include "sync/modules/plain_module.h"

namespace tavrin::sync::modules {

class Updater final : public PlainModule<Updater> {
public:
    static constexpr std::string_view kName = "updater";

    std::string version;
    // A plain bool has no unset state: after decoding into a fresh record, a missing key and a
    // stored false look the same.
    bool auto_clean = false;
    bool auto_check_updates = false;
    bool auto_download_updates = false;
    bool smart_mirror_enabled = false;
    bool source_check_enabled = false;

    // The strings are the JSON keys. Changing one makes values stored under the old key unknown
    // and skipped on reading, while a member can be renamed freely if its string stays.
    static constexpr auto Fields() {
        return std::tuple{F("version", &Updater::version), F("auto_clean", &Updater::auto_clean),
                          F("auto_check_updates", &Updater::auto_check_updates),
                          F("auto_download_updates", &Updater::auto_download_updates),
                          F("smart_mirror_enabled", &Updater::smart_mirror_enabled),
                          F("source_check_enabled", &Updater::source_check_enabled)};
    }
};

}  // namespace tavrin::sync::modules
