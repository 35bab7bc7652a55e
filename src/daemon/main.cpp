/*
 * Hands the command line to RunDaemon, whose result becomes the exit status.
 */
#include "daemon/daemon_app.h"

int main(int argc, char** argv) { return tavrin::daemon::RunDaemon(argc, argv); }
