// tavrin-sync-helper: the root companion of the session daemon on the system bus,
// started on demand and gone again after five idle minutes.
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "common/bus/connection.h"
#include "common/bus/object.h"
#include "common/log.h"
#include "common/settings.h"
#include "helper/devmode/developer_mode.h"
#include "helper/helper.h"

namespace {
// How long an idle method worker lives, and how often free heap is looked at.
constexpr std::chrono::seconds kWorkerIdleLimit(5);
constexpr guint kTrimIntervalSeconds = 5;

// The one Helper of the process; it lives until the process ends.
std::unique_ptr<tavrin::helper::Helper> g_helper;

// Free heap the helper keeps before it hands pages back to the system.
constexpr std::size_t kKeptFreeHeap = 256 * 1024;

// After a burst of calls the heaps hold the freed messages and worker state in free
// chunks that malloc keeps for reuse; a helper that answers a handful of calls a minute
// does not need them. Looking costs a walk over two arenas' free lists every few seconds.
gboolean TrimFreeHeap(gpointer) {
    if (mallinfo2().fordblks > kKeptFreeHeap) malloc_trim(0);
    return G_SOURCE_CONTINUE;
}
}  // namespace

int main(int argc, char** argv) {
    using namespace tavrin;
    // A root daemon that lives for minutes: memory a flood of calls made it take goes
    // back to the system. Large message buffers are mapped on their own (a fixed
    // threshold, so one large message does not raise it), and worker threads share two
    // heaps rather than keeping one each.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_ARENA_MAX, 2);
    // Every call may need a thread of its own while others wait on a dialog, so the pool
    // keeps its size; but a thread left idle by a burst ends after seconds, not the
    // default half minute, taking its stack pages with it. One stays warm.
    bus::SetMethodWorkerLimits({.idle_limit = kWorkerIdleLimit});
    log::Init("helper-", argc > 0 ? argv[0] : "tavrin-sync-helper");
    InitEnv();
    helper::devmode::InitSignatureConf();

    auto h = helper::Helper::newHelper();
    if (!h) LOG_FATAL("Failed to new helper:{}", h.error().Text());

    g_helper = std::move(*h);
    g_timeout_add_seconds(kTrimIntervalSeconds, TrimFreeHeap, nullptr);
    LOG_INFO("helper start ...........");
    bus::StartMainLoop();
    if (auto r = g_helper->setupDBus(); !r) LOG_FATAL("Failed to register dbus name:{}", r.error().Text());

    bus::GracefulExit()->Receive();
    // Worker threads may still be answering calls: end without running destructors.
    log::FlushAndExit(0);
}
