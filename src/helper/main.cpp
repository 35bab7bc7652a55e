#include <unistd.h>

#include "common/bus.h"
#include "common/log.h"
#include "common/settings.h"

// The helper's service object joins here; until then the program only sets up its
// logging, reads its endpoints, connects to the system bus and idles out.
int main(int argc, char** argv) {
    tavrin::log::Init("helper-", argc > 0 ? argv[0] : "tavrin-sync-helper");
    tavrin::InitEnv();
    auto bus = tavrin::SystemBus();
    if (!bus) LOG_FATAL("connect system bus fail err={}", bus.error().Text());
    tavrin::StartMainLoop();
    tavrin::GracefulExit()->Receive();
    return 0;
}
