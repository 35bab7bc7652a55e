#include "support/helper_env.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>

namespace fs = std::filesystem;

namespace tavrin::test {

std::string HardwareFixtures() { return SourceDir() + "/tests/fixtures/hardware"; }

std::map<std::string, std::string> HelperBusEnv(const SysRootDir& root, std::map<std::string, std::string> env) {
    env["TAVRIN_SYSROOT"] = root.path();
    const char* path = std::getenv("PATH");
    if (!env.contains("PATH")) env["PATH"] = HardwareFixtures() + "/bin:" + (path ? path : "/usr/bin:/bin");
    // Web requests go to the loopback only: without a stand-in, to a port nobody serves.
    if (!env.contains("TAVRINID_OAUTH_URI")) env["TAVRINID_OAUTH_URI"] = "http://127.0.0.1:1";
    return env;
}

void InstallHelperService(const DBusDaemon& bus) {
    std::string service = ReadFile(SourceDir() + "/data/com.tavrin.sync.Helper.service.in");
    const std::string key = "@CMAKE_INSTALL_FULL_BINDIR@";
    service.replace(service.find(key), key.size(), BinaryDir());
    WriteFile(bus.service_dir() + "/com.tavrin.sync.Helper.service", service);
}

GDBusConnection* ConnectTo(const std::string& address) { return ConnectBus(address).release(); }

BusAnswer CallOn(GDBusConnection* conn, const std::string& dest, const std::string& path, const std::string& iface,
                 const std::string& method, GVariant* args) {
    GObjectPtr<GDBusMessage> msg(
        g_dbus_message_new_method_call(dest.c_str(), path.c_str(), iface.c_str(), method.c_str()));
    if (args) g_dbus_message_set_body(msg.get(), args);
    GError* err = nullptr;
    GObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        conn, msg.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, 30000, nullptr, nullptr, &err));
    BusAnswer a;
    if (!reply) {
        a.error_name = "(no reply)";
        a.error_text = err ? err->message : "";
        if (err) g_error_free(err);
        return a;
    }
    if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
        a.error_name = g_dbus_message_get_error_name(reply.get());
        GVariant* body = g_dbus_message_get_body(reply.get());
        a.error_has_body = body != nullptr;
        if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) {
            const gchar* text = nullptr;
            g_variant_get(body, "(&s)", &text);
            a.error_text = text;
        }
        return a;
    }
    GVariant* body = g_dbus_message_get_body(reply.get());
    a.reply = TakeVariant(body ? g_variant_ref(body) : g_variant_new("()"));
    return a;
}

HelperEnv::HelperEnv(Options opts) : opts_(std::move(opts)) {
    root_ = std::make_unique<SysRootDir>(opts_.settings_ini);
    if (!opts_.fixture.empty()) {
        fs::copy(HardwareFixtures() + "/roots/" + opts_.fixture, root_->path(),
                 fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    }
    bus_ = std::make_unique<DBusDaemon>("system", HelperBusEnv(*root_, opts_.env));
    if (opts_.activatable) InstallHelperService(*bus_);
    conn_ = ConnectTo(bus_->address());
}

HelperEnv::~HelperEnv() {
    if (conn_) {
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
    }
    // The bus goes first: a helper it started loses its bus and ends.
    bus_.reset();
}

std::map<std::string, std::string> HelperEnv::Env() const {
    auto env = HelperBusEnv(*root_, opts_.env);
    env["DBUS_SYSTEM_BUS_ADDRESS"] = bus_->address();
    return env;
}

BusAnswer HelperEnv::Call(const std::string& method, GVariant* args, const std::string& iface) {
    return CallOn(conn_, "com.tavrin.sync.Helper", "/com/tavrin/sync/Helper", iface, method, args);
}

std::string HelperEnv::HelperLog() const {
    return ReadFile(root_->path() + "/var/log/tavrin-tavrinid-daemon/helper-tavrin-sync-helper_6.0.log");
}

std::unique_ptr<Process> HelperEnv::StartHelper() const {
    return std::make_unique<Process>(Process::Options {.argv = {BinaryDir() + "/tavrin-sync-helper"}, .env = Env()});
}

SignalRecorder::SignalRecorder(const std::string& address, const std::string& iface, const std::string& member) {
    std::promise<void> ready;
    thread_ = std::thread([&, iface, member] {
        ctx_ = g_main_context_new();
        g_main_context_push_thread_default(ctx_);
        loop_ = g_main_loop_new(ctx_, FALSE);
        conn_ = ConnectTo(address);
        g_dbus_connection_signal_subscribe(conn_, nullptr, iface.c_str(), member.c_str(), nullptr, nullptr,
                                           G_DBUS_SIGNAL_FLAGS_NONE, &SignalRecorder::OnSignal, this, nullptr);
        // A round trip to the bus: the match rule is in place before anyone is told so.
        GVariant* r = g_dbus_connection_call_sync(conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        ready.set_value();
        g_main_loop_run(loop_);
        g_dbus_connection_close_sync(conn_, nullptr, nullptr);
        g_object_unref(conn_);
        g_main_context_pop_thread_default(ctx_);
    });
    ready.get_future().wait();
}

SignalRecorder::~SignalRecorder() {
    g_main_context_invoke(ctx_, [](gpointer loop) { g_main_loop_quit(static_cast<GMainLoop*>(loop)); return G_SOURCE_REMOVE; }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
}

void SignalRecorder::OnSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                              GVariant* params, gpointer self) {
    auto* s = static_cast<SignalRecorder*>(self);
    std::lock_guard lk(s->mu_);
    s->bodies_.push_back(GVariantPtr(g_variant_ref(params)));
}

std::vector<GVariantPtr> SignalRecorder::Bodies() {
    std::lock_guard lk(mu_);
    std::vector<GVariantPtr> out;
    for (auto& b : bodies_) out.push_back(GVariantPtr(g_variant_ref(b.get())));
    return out;
}

bool SignalRecorder::WaitCount(std::size_t n, std::chrono::milliseconds limit) {
    return WaitFor(
        [&] {
            std::lock_guard lk(mu_);
            return bodies_.size() >= n;
        },
        limit);
}

}  // namespace tavrin::test
