/*
 * Stores each account's records as JSON text files below one root directory. The text is neither
 * parsed nor checked here; Bridge does that after Load and before Save.
 */
#include "bridge/kept_records.h"

#include <glib.h>

#include "common/file_io.h"
#include "common/log.h"

namespace tavrin::bridge {

std::string KeptRecords::DefaultRoot() { return std::string(g_get_user_state_dir()) + "/tavrin-gsettings-bridge"; }

std::string KeptRecords::PathOf(const std::string& account, const std::string& module) const {
    // Both parts go in as they are: Bridge passes a digits-only account and a module name from its
    // table.
    return root_ + "/" + account + "/" + module + ".json";
}

std::optional<std::string> KeptRecords::Load(const std::string& account, const std::string& module) const {
    const std::string path = PathOf(account, module);
    // No file is the normal state before the first Set, so it is not logged.
    if (!IsFileExist(path)) return std::nullopt;
    auto text = ReadWholeFile(path);
    if (!text) {
        LOG_WARN("kept {} record unreadable: {}", module, text.error().Text());
        return std::nullopt;
    }
    return *text;
}

Result<> KeptRecords::Save(const std::string& account, const std::string& module, const std::string& text) const {
    // Personal settings: readable by their owner only.
    if (auto made = MakeDirs(root_ + "/" + account, 0700); !made) return made;
    return WriteFileAtomic(PathOf(account, module), text, 0600);
}

}  // namespace tavrin::bridge
