// The commands of tavrinctl. Each returns the process's exit status and writes what it
// shows; none of them parses arguments (main.cpp does, with CLI11).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ctl/ctl_bus.h"
#include "ctl/output.h"

namespace tavrin::ctl {

struct Waiting {
    bool wait = true;
    std::chrono::seconds limit {300};
};

int Status(Client& c, const Output& out);
int Login(Client& c, const Output& out, Waiting w);
int Logout(Client& c, const Output& out);
int Sync(Client& c, const Output& out, Waiting w);
int Switches(Client& c, const Output& out);
int Switch(Client& c, const Output& out, bool on, const std::vector<std::string>& names);
int Hardware(Client& c, const Output& out);
int DevMode(Client& c, const Output& out);
int DevModeUnlock(Client& c, const Output& out, Waiting w);

}  // namespace tavrin::ctl
