#include "daemon/bus_monitor.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/bounded_queue.h"
#include "common/bus/error.h"
#include "common/caller.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/task.h"
#include "common/bus/names.h"

namespace tavrin::daemon {

namespace {
// The eavesdropping filter runs on GDBus's worker thread, which every connection of the
// process shares, so it can never wait for room: a full queue drops log lines. The queue
// is therefore deep enough that only a sustained flood loses any.
constexpr std::size_t kQueueCapacity = 1024;
}  // namespace

struct BusMonitor::State {
    GObjectPtr<GDBusConnection> shared;  // where identities are resolved
    GObjectPtr<GDBusConnection> own;     // the private eavesdropping connection
    std::string unique_name;             // of `own`
    BoundedQueue<GObjectPtr<GDBusMessage>> queue {kQueueCapacity};
    std::atomic<bool> stop {false};
    std::atomic<uint64_t> skipped {0};
    guint filter_id = 0;
};

namespace {

const char* TypeName(GDBusMessageType t) {
    switch (t) {
        case G_DBUS_MESSAGE_TYPE_METHOD_CALL: return "method_call";
        case G_DBUS_MESSAGE_TYPE_METHOD_RETURN: return "method_return";
        case G_DBUS_MESSAGE_TYPE_ERROR: return "error";
        case G_DBUS_MESSAGE_TYPE_SIGNAL: return "signal";
        default: return "invalid";
    }
}

// Runs on GDBus's worker thread: it must never wait (the identity lookups of the monitor
// itself need that thread). Everything not addressed to this connection was eavesdropped
// and is taken out of GDBus's hands here; left in, GDBus would answer other peers' calls
// with UnknownMethod before the real object could reply.
GDBusMessage* Eavesdrop(GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) {
    if (!incoming) return msg;
    auto& st = **static_cast<std::shared_ptr<BusMonitor::State>*>(data);
    const char* dest = g_dbus_message_get_destination(msg);
    const GDBusMessageType type = g_dbus_message_get_message_type(msg);
    if (type == G_DBUS_MESSAGE_TYPE_SIGNAL || (dest && st.unique_name == dest)) return msg;
    GObjectPtr<GDBusMessage> owned(msg);
    if (!st.queue.TrySend(std::move(owned))) st.skipped.fetch_add(1);
    return nullptr;
}

std::string Header(GDBusMessage* msg, GDBusMessageHeaderField field) {
    GVariant* v = g_dbus_message_get_header(msg, field);  // borrowed
    if (!v || !g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) return "";
    return g_variant_get_string(v, nullptr);
}

void Log(BusMonitor::State& st, GDBusMessage* msg) {
    // Resolving identities costs two bus round trips per message; without a reader of
    // debug lines they would buy nothing.
    if (!log::DebugEnabled()) return;
    const std::string sender = Header(msg, G_DBUS_MESSAGE_HEADER_FIELD_SENDER);
    const std::string dest = Header(msg, G_DBUS_MESSAGE_HEADER_FIELD_DESTINATION);
    auto from = GetDbusSender(sender, st.shared.get());
    if (!from) {
        LOG_ERROR("watch method_call error:[{}]", from.error().Text());
        return;
    }
    auto to = GetDbusSender(dest, st.shared.get());
    if (!to) {
        LOG_ERROR("watch method_call error:[{}]", to.error().Text());
        return;
    }
    LOG_DEBUG("monitor type is [{}] call sender path is [{}], receiver path is [{}], interface is [{}], "
              "member is [{}], params is [{}]",
              TypeName(g_dbus_message_get_message_type(msg)), *from, *to,
              Header(msg, G_DBUS_MESSAGE_HEADER_FIELD_INTERFACE), Header(msg, G_DBUS_MESSAGE_HEADER_FIELD_MEMBER),
              "");
}

void Run(const std::shared_ptr<BusMonitor::State>& st) {
    RunTask("bus monitor", [&] {
        while (!st->stop.load() && !g_dbus_connection_is_closed(st->own.get())) {
            // Sleeps until a message comes; a stop puts an empty one in (or, when the queue
            // is full, is seen after the next message), so an idle daemon does not wake.
            auto msg = st->queue.Receive();
            if (!msg) continue;
            Log(*st, msg.get());
            if (uint64_t n = st->skipped.exchange(0); n > 0)
                LOG_WARN("bus monitor fell behind, {} messages not logged", n);
        }
    });
    // Removing the filter releases its share of the state once GDBus no longer runs it.
    g_dbus_connection_remove_filter(st->own.get(), st->filter_id);
    g_dbus_connection_close_sync(st->own.get(), nullptr, nullptr);
}

[[noreturn]] void SetupFailed(const char* what, const Error& err) {
    LOG_ERROR("{}{}", what, err.Text());
    log::FatalExit();
}

}  // namespace

BusMonitor::BusMonitor(std::shared_ptr<State> st, std::thread task) : st_(std::move(st)), task_(std::move(task)) {}

BusMonitor::~BusMonitor() {
    st_->stop.store(true);
    st_->queue.TrySend(nullptr);
    if (task_.joinable()) task_.join();
}

std::unique_ptr<BusMonitor> DbusCallMonitor(GDBusConnection* conn, const std::string& iface) {
    auto st = std::make_shared<BusMonitor::State>();
    st->shared.reset(G_DBUS_CONNECTION(g_object_ref(conn)));

    // A connection of its own: its traffic must not count as activity for the idle exit,
    // and its eavesdropping must not disturb the shared connection.
    GErrorOut err;
    GCharPtr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (address) {
        st->own.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, err.out()));
    }
    if (!st->own) SetupFailed("Failed to connect to session bus:", bus::FromGError(err.get()));
    g_dbus_connection_set_exit_on_close(st->own.get(), FALSE);
    st->unique_name = g_dbus_connection_get_unique_name(st->own.get());

    st->filter_id = g_dbus_connection_add_filter(st->own.get(), Eavesdrop, new std::shared_ptr<BusMonitor::State>(st),
                                 [](gpointer p) { delete static_cast<std::shared_ptr<BusMonitor::State>*>(p); });

    for (const char* type : {"method_call", "method_return", "error"}) {
        const std::string rule = "eavesdrop='true',type='" + std::string(type) + "',interface='" + iface + "'";
        GErrorOut merr;
        GVariantPtr reply(g_dbus_connection_call_sync(st->own.get(), bus::names::kBusName, bus::names::kBusPath,
                                                      bus::names::kBusIface, "AddMatch",
                                                      g_variant_new("(s)", rule.c_str()), nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, merr.out()));
        if (!reply) SetupFailed("Failed to add match:", bus::FromGError(merr.get()));
    }

    std::thread task([st] { Run(st); });
    return std::make_unique<BusMonitor>(st, std::move(task));
}

}  // namespace tavrin::daemon
