// sim-login_client: the desktop's login client as a stand-in. Owns
// com.tavrin.tavrinid.Client on the session bus, serves Register(ssss) and
// Authorize(sasss), prints each call as one line of JSON, and after Authorize calls back
// the registered service: OnAuthorized(code, state) with the state it was given, or
// OnCancel. Prints "READY" once it owns its name and "CALLBACK <method> ok" or
// "CALLBACK <method> error <name>: <text>" after each call back.
//
// usage: sim-login_client [--code C] [--state S] [--cancel] [--twice] [--no-callback]
//                         [--fail register|authorize]
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/bus/connection.h"
#include "common/bus/error.h"
#include "common/bus/object.h"
#include "lib/stop_signals.h"

using namespace tavrin;

namespace {

struct Options {
    std::string code = "auth-code-1";
    std::string state;  // empty: the one Authorize was given
    bool cancel = false, twice = false, callback = true;
    std::string fail;
};

std::mutex g_out;
void Line(const std::string& s) {
    std::lock_guard lk(g_out);
    std::printf("%s\n", s.c_str());
    std::fflush(stdout);
}

struct Client {
    Options opt;
    std::mutex mu;
    std::string name, path, iface;

    Result<> Register(std::string client_id, std::string n, std::string p, std::string i) {
        Line("REGISTER " + nlohmann::json({client_id, n, p, i}).dump());
        if (opt.fail == "register") return Fail("register refused by the stand-in");
        std::lock_guard lk(mu);
        name = n, path = p, iface = i;
        return {};
    }

    Result<> Authorize(std::string client_id, std::vector<std::string> scope, std::string callback, std::string state) {
        Line("AUTHORIZE " + nlohmann::json({client_id, scope, callback, state}).dump());
        if (opt.fail == "authorize") return Fail("authorize refused by the stand-in");
        if (!opt.callback) return {};
        std::string n, p, i;
        {
            std::lock_guard lk(mu);
            n = name, p = path, i = iface;
        }
        const std::string st = opt.state.empty() ? state : opt.state;
        // The user takes a moment; the answer to Authorize goes out first.
        std::thread([this, n, p, i, st] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            for (int k = 0; k < (opt.twice ? 2 : 1); ++k) CallBack(n, p, i, st);
        }).detach();
        return {};
    }

    void CallBack(const std::string& n, const std::string& p, const std::string& i, const std::string& st) {
        auto conn = bus::SessionBus();
        if (!conn) return Line("CALLBACK none error no bus");
        const char* method = opt.cancel ? "OnCancel" : "OnAuthorized";
        GVariant* args = opt.cancel ? g_variant_new("()") : g_variant_new("(ss)", opt.code.c_str(), st.c_str());
        GError* err = nullptr;
        GVariant* r = g_dbus_connection_call_sync(*conn, n.c_str(), p.c_str(), i.c_str(), method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 30000, nullptr, &err);
        if (r) {
            g_variant_unref(r);
            return Line(std::string("CALLBACK ") + method + " ok");
        }
        Error e = bus::FromGError(err);
        g_error_free(err);
        Line(std::string("CALLBACK ") + method + " error " + bus::BusErrorName(e) + ": " + e.Text());
    }
};

}  // namespace

int main(int argc, char** argv) {
    Client c;
    for (int k = 1; k < argc; ++k) {
        std::string a = argv[k];
        auto next = [&]() -> std::string { return k + 1 < argc ? argv[++k] : ""; };
        if (a == "--code") c.opt.code = next();
        else if (a == "--state") c.opt.state = next();
        else if (a == "--cancel") c.opt.cancel = true;
        else if (a == "--twice") c.opt.twice = true;
        else if (a == "--no-callback") c.opt.callback = false;
        else if (a == "--fail") c.opt.fail = next();
        else {
            std::fprintf(stderr, "usage: %s [--code C] [--state S] [--cancel] [--twice] [--no-callback] [--fail register|authorize]\n", argv[0]);
            return 2;
        }
    }
    const tavrin::sim::StopSignals stop;

    bus::StartMainLoop();
    auto conn = bus::SessionBus();
    if (!conn) {
        std::fprintf(stderr, "sim-login_client: %s\n", conn.error().Text().c_str());
        return 1;
    }
    const std::string name = "com.tavrin.tavrinid.Client";
    bus::Object obj;
    bus::ObjectSpec desc {.path = "/com/tavrin/tavrinid/Client", .node_name = name};
    desc.interfaces.push_back({.name = name,
                               .methods = {bus::Method("Register", &c, &Client::Register),
                                           bus::Method("Authorize", &c, &Client::Authorize)}});
    if (auto r = obj.Export(*conn, std::move(desc)); !r) {
        std::fprintf(stderr, "sim-login_client: %s\n", r.error().Text().c_str());
        return 1;
    }
    auto owned = bus::RequestName(*conn, name);
    if (!owned || !*owned) {
        std::fprintf(stderr, "sim-login_client: cannot own %s\n", name.c_str());
        return 1;
    }
    Line("READY");
    stop.Wait();
    return 0;
}
