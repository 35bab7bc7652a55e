// The last record the sync service gave the bridge, per module and account, kept whole so
// that fields GNOME has no key for come back unchanged. One file per record under
// $XDG_STATE_HOME/tavrin-gsettings-bridge/<account>/<module>.json, replaced whole.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin::bridge {

class KeptRecords {
public:
    // `root`: the directory the accounts' directories go in.
    explicit KeptRecords(std::string root) : root_(std::move(root)) {}
    // The default root below the user's state directory.
    static std::string DefaultRoot();

    // The kept text, or nothing when none was kept (or it cannot be read).
    std::optional<std::string> Load(const std::string& account, const std::string& module) const;
    Result<> Save(const std::string& account, const std::string& module, const std::string& text) const;

    std::string PathOf(const std::string& account, const std::string& module) const;

private:
    std::string root_;
};

}  // namespace tavrin::bridge
