// sim-settings_daemon: desktop settings daemons as a stand-in. Owns the modules named on
// the command line, serves com.tavrin.sync.Config Get/Set for each at
// /com/tavrin/sync/Config/<module>, and registers each with the sync service every time
// com.tavrin.sync.Daemon gets an owner (so a restarted sync service learns them again).
//
// A module's settings are the file DIR/<module>.json, read at each Get and replaced whole
// at each Set, so a person (or a test) can change a setting by editing it. Faults, also
// switchable while running, are files beside it:
//   DIR/<module>.fail-get   Get answers an error
//   DIR/<module>.fail-set   Set answers an error
//   DIR/<module>.hang       Get does not answer while the file exists (at most 10 minutes)
// Garbage answers need no switch: put anything in the .json file.
//
// Prints "READY" once every object is exported, "REGISTERED <module>" after each accepted
// registration, and "GET <module>" / "SET <module> <json>" for each call.
//
// usage: sim-settings_daemon DIR MODULE...
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

#include "common/bus/connection.h"
#include "common/bus/object.h"
#include "common/file_io.h"
#include "lib/stop_signals.h"

using namespace tavrin;

namespace {

std::mutex out_mu;
void Say(const std::string& line) {
    std::lock_guard lk(out_mu);
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

struct Module {
    std::string name, dir;
    std::string Path() const { return "/com/tavrin/sync/Config/" + name; }
    std::string File(const char* ext) const { return dir + "/" + name + ext; }
};

std::vector<Module> g_modules;

void RegisterAll(GDBusConnection* conn) {
    for (const Module& m : g_modules) {
        auto* name = new std::string(m.name);
        g_dbus_connection_call(
            conn, "com.tavrin.sync.Daemon", "/com/tavrin/sync/Daemon", "com.tavrin.sync.Daemon", "Register",
            g_variant_new("(ss)", m.name.c_str(), m.Path().c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, -1,
            nullptr,
            [](GObject* src, GAsyncResult* res, gpointer data) {
                std::unique_ptr<std::string> n(static_cast<std::string*>(data));
                GError* err = nullptr;
                GVariant* r = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
                if (r) {
                    g_variant_unref(r);
                    Say("REGISTERED " + *n);
                } else {
                    Say("REGISTER-FAILED " + *n + " " + (err ? err->message : ""));
                    if (err) g_error_free(err);
                }
            },
            name);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: sim-settings_daemon DIR MODULE...\n");
        return 2;
    }
    const tavrin::sim::StopSignals stop;
    bus::StartMainLoop();
    auto conn = bus::SessionBus();
    if (!conn) return 1;

    for (int i = 2; i < argc; ++i) g_modules.push_back(Module {argv[i], argv[1]});
    std::vector<std::unique_ptr<bus::Object>> objects;
    for (const Module& m : g_modules) {
        auto get = [m]() -> Result<std::vector<uint8_t>> {
            Say("GET " + m.name);
            for (int i = 0; i < 6000 && IsFileExist(m.File(".hang")); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (IsFileExist(m.File(".fail-get"))) return Fail("settings daemon stand-in: get refused");
            auto text = ReadWholeFile(m.File(".json"));
            if (!text) return Fail(text.error());
            return std::vector<uint8_t>(text->begin(), text->end());
        };
        auto put = [m](std::vector<uint8_t> data) -> Result<> {
            const std::string text(data.begin(), data.end());
            Say("SET " + m.name + " " + text);
            if (IsFileExist(m.File(".fail-set"))) return Fail("settings daemon stand-in: set refused");
            return WriteFileAtomic(m.File(".json"), text, 0644);
        };
        bus::ObjectSpec desc {.path = m.Path(), .node_name = m.Path()};
        desc.interfaces.push_back(
            {.name = "com.tavrin.sync.Config", .methods = {bus::Method("Get", get), bus::Method("Set", put)}});
        auto obj = std::make_unique<bus::Object>();
        if (auto r = obj->Export(*conn, std::move(desc)); !r) {
            std::fprintf(stderr, "export %s: %s\n", m.name.c_str(), r.error().Text().c_str());
            return 1;
        }
        objects.push_back(std::move(obj));
    }

    // Registers on every appearance of an owner, the first one included.
    g_bus_watch_name_on_connection(
        *conn, "com.tavrin.sync.Daemon", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection* c, const gchar*, const gchar*, gpointer) { RegisterAll(c); }, nullptr, nullptr, nullptr);
    Say("READY");
    stop.Wait();
    return 0;
}
