// The session daemon's entry: start-up in its fixed order, then the sync timer loop.
#pragma once

namespace tavrin::daemon {

int RunDaemon(int argc, char** argv);

}  // namespace tavrin::daemon
