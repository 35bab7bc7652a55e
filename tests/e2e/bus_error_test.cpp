// A method that fails with GenErrorByErr answers, on a real bus, with the error
// "org.freedesktop.DBus.Error.Failed" and exactly one string argument: the JSON text.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/bus/error.h"
#include "common/web/numbered_error.h"
#include "common/glib_ptr.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Runs a server object and a client on one private bus and checks the error message the client
// receives. Server registers the object described by this XML and runs its calls on a thread of
// its own; OnCall picks an error by the string argument and passes it through GenErrorByErr; the
// test then reads the reply as a raw message, where the error name and the body arguments can
// still be checked separately.
constexpr const char* kXml = R"(<node><interface name="com.example.Fails">
  <method name="Fail"><arg type="s" name="which" direction="in"/></method>
</interface></node>)";

void OnCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
            GDBusMethodInvocation* inv, gpointer) {
    // The "&s" format lends a pointer into params instead of copying, so the string is read only
    // while the call is being handled.
    const gchar* which = nullptr;
    g_variant_get(params, "(&s)", &which);
    Error err = std::string(which) == "switch" ? web::ErrSwitchOff : Error("plain \"failure\"");
    bus::BusError reply = bus::GenErrorByErr(err);
    // This answers the invocation and takes it over, so it must be the last use of inv. An error
    // without text would be sent as an empty string.
    g_dbus_method_invocation_return_dbus_error(inv, reply.name.c_str(), reply.text.value_or("").c_str());
}

// One connection serving the object from its own main context and thread.
class Server {
public:
    explicit Server(const std::string& address) : ctx_(g_main_context_new()) {
        g_main_context_push_thread_default(ctx_);
        GErrorOut e;
        conn_.reset(g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, e.out()));
        // The parsed description is kept in a member because the registration below uses its first
        // interface; the destructor releases it.
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {OnCall, nullptr, nullptr, {}};
        // Calls are dispatched in the context that is the thread default at registration.
        if (conn_)
            g_dbus_connection_register_object(conn_.get(), "/obj", info_->interfaces[0], &vtable, nullptr, nullptr,
                                              nullptr);
        // The pop has to match the push on this same thread, and it comes before the throw so that
        // a failed connection does not leave the test thread with this context as its default.
        g_main_context_pop_thread_default(ctx_);
        if (!conn_) throw std::runtime_error(e.message());
        // Started last, when the connection and the registration are in place. Each iteration
        // blocks until there is something to dispatch.
        thread_ = std::thread([this] {
            while (!stop_) g_main_context_iteration(ctx_, TRUE);
        });
    }
    ~Server() {
        // The flag is set before the wakeup: the other way round, the loop could wake, still read
        // false and block again, and join would hang. The connection and context are released only
        // after the thread that uses them has ended.
        stop_ = true;
        g_main_context_wakeup(ctx_);
        thread_.join();
        conn_.reset();
        g_dbus_node_info_unref(info_);
        g_main_context_unref(ctx_);
    }
    std::string name() const { return g_dbus_connection_get_unique_name(conn_.get()); }

private:
    GMainContext* ctx_;
    GObjectPtr<GDBusConnection> conn_;
    GDBusNodeInfo* info_ = nullptr;
    // Written by the destroying thread and read by the loop, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

TEST(BusError, ReplyIsFailedWithOneStringArgumentHoldingTheJson) {
    DBusDaemon bus;
    Server server(bus.address());
    GErrorOut e;
    GObjectPtr<GDBusConnection> client(g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, e.out()));
    ASSERT_TRUE(client) << e.message();

    struct Case {
        const char* which;
        const char* json;
    };
    // The second case holds quotation marks, so it also shows that the message is escaped inside
    // the JSON. An error made from text alone carries code 7500, while ErrSwitchOff brings its own
    // 7516.
    for (const Case& c : {Case{"switch", R"({"code":7516,"msg":"the config switch is off","data":null})"},
                          Case{"plain", R"({"code":7500,"msg":"plain \"failure\"","data":null})"}}) {
        SCOPED_TRACE(c.which);
        GObjectPtr<GDBusMessage> call(
            g_dbus_message_new_method_call(server.name().c_str(), "/obj", "com.example.Fails", "Fail"));
        g_dbus_message_set_body(call.get(), g_variant_new("(s)", c.which));
        GErrorOut err;
        // An error reply still counts as a reply here: err is set only when none arrives, for
        // example after the 5000 ms timeout.
        GObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
            client.get(), call.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, 5000, nullptr, nullptr, err.out()));
        ASSERT_TRUE(reply) << err.message();
        EXPECT_EQ(g_dbus_message_get_message_type(reply.get()), G_DBUS_MESSAGE_TYPE_ERROR);
        EXPECT_STREQ(g_dbus_message_get_error_name(reply.get()), "org.freedesktop.DBus.Error.Failed");
        GVariant* body = g_dbus_message_get_body(reply.get());
        ASSERT_NE(body, nullptr);
        // The tuple type proves that there is one string and nothing beside it.
        EXPECT_STREQ(g_variant_get_type_string(body), "(s)");
        const gchar* text = nullptr;
        g_variant_get(body, "(&s)", &text);
        EXPECT_STREQ(text, c.json);
    }
}
