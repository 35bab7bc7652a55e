// The session daemon's entry: start-up in its fixed order, then the sync timer loop.
#pragma once

namespace tavrin::app {

int RunDaemon(int argc, char** argv);

}  // namespace tavrin::app
