/*
 * Hands the command line to RunDaemon and exits with its status.
 */
#include "app/daemon_app.h"

int main(int argc, char** argv) { return tavrin::app::RunDaemon(argc, argv); }
