#include "daemon/user_data_watcher.h"

#include <memory>
#include <thread>

#include "common/bounded_queue.h"
#include "common/bus/connection.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/task.h"

namespace tavrin::daemon {
namespace {

using SignalQueue = BoundedQueue<GVariantPtr>;

void OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
              gpointer user_data) {
    auto* q = static_cast<SignalQueue*>(user_data);
    // The dispatch thread must never wait on a full queue; a burst beyond the queue's
    // room only repeats a re-read that is already pending.
    if (!q->TrySend(GVariantPtr(g_variant_ref(params)))) LOG_DEBUG("user data signal queue full, dropped");
}

void Handle(GVariant* body, const UserDataListeners& l) {
    if (!g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) || g_variant_n_children(body) < 2) return;
    GVariantPtr changed(g_variant_get_child_value(body, 1));
    if (!g_variant_is_of_type(changed.get(), G_VARIANT_TYPE("a{sv}"))) return;
    GVariantPtr v(g_variant_lookup_value(changed.get(), "UserData", nullptr));
    if (!v) return;
    GCharPtr text(g_variant_print(v.get(), TRUE));
    LOG_DEBUG("session user info update =========v={}", text.get());
    if (l.sync_login_change) l.sync_login_change();
    if (l.account_login_change) l.account_login_change();
}

}  // namespace

Result<> Monitor(UserDataListeners listeners) {
    auto bus = bus::SessionBus();
    if (!bus) {
        LOG_ERROR("dbus_conn.SessionBus fail err={}", bus.error().Text());
        return Fail(bus.error());
    }
    // The watcher task owns the queue and lives as long as the subscription that feeds it.
    auto q = std::make_shared<SignalQueue>(10);
    g_dbus_connection_signal_subscribe(*bus, nullptr, "org.freedesktop.DBus.Properties", "PropertiesChanged",
                                       nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnSignal, q.get(), nullptr);
    std::thread([q, l = std::move(listeners)] {
        for (;;) {
            // A failure ends the handling of one signal, not the watcher.
            RunTask("session Monitor", [&] {
                GVariantPtr body = q->Receive();
                Handle(body.get(), l);
            });
        }
    }).detach();
    return {};
}

}  // namespace tavrin::daemon
