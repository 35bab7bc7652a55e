// How the helper client reports what the helper answers, against a small stand-in that
// owns the helper's name on a private system bus and answers each method in a fixed,
// sometimes unusual way (an error with a name and no text, a reply of the wrong type).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/bus/error.h"
#include "common/glib_ptr.h"
#include "common/web/numbered_error.h"
#include "daemon/helper_client.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::daemon;
using namespace tavrin::test;

namespace {

constexpr const char* kReadOnly = "org.freedesktop.DBus.Properties.Error.ReadOnly";

// Owns "com.tavrin.sync.Helper" and answers from its filter, on GDBus's own thread.
class StandIn {
public:
    explicit StandIn(const std::string& address) : conn_(ConnectBus(address)) {
        // Installed before the name is requested, so no call can reach the name while nothing
        // answers it. The filter receives a plain pointer to this object, which must therefore
        // stay in place while the connection delivers messages.
        g_dbus_connection_add_filter(conn_.get(), &StandIn::Filter, this, nullptr);
        GErrorOut err;
        GVariantPtr got(g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", "RequestName",
                                                    g_variant_new("(su)", "com.tavrin.sync.Helper", 0u),
                                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                    err.out()));
        if (!got) throw std::runtime_error(err.message());
    }
    int calls() const { return calls_.load(); }

private:
    // GDBus hands the filter ownership of msg. Returning it passes it on; returning null means it
    // was consumed, and the filter must then have released it.
    static GDBusMessage* Filter(GDBusConnection* conn, GDBusMessage* msg, gboolean incoming, gpointer self) {
        // Everything else has to pass through, including the reply to the constructor's own
        // RequestName call, which arrives on this same connection.
        if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
            g_strcmp0(g_dbus_message_get_interface(msg), "com.tavrin.sync.Helper") != 0)
            return msg;
        // Counted before the answer is chosen, so every method call on the helper's interface
        // counts, whatever its result.
        static_cast<StandIn*>(self)->calls_.fetch_add(1);
        const std::string member = g_dbus_message_get_member(msg);
        GObjectPtr<GDBusMessage> reply;
        auto error = [&](const char* name, GVariant* body) {
            reply.reset(g_dbus_message_new_method_error_literal(msg, name, ""));
            g_dbus_message_set_body(reply.get(), body);  // replaces GDBus's "(s)"; null leaves none
        };
        if (member == "EnableDeveloperMode") {
            error(kReadOnly, nullptr);
        } else if (member == "ConfirmPrivacy") {
            error("com.tavrin.sync.Helper.ConfirmPrivacy", g_variant_new("(s)", "1005: failed to write privacy log"));
        } else if (member == "IsDeveloperMode") {
            // The body is a number where an error text would normally be; the client must treat
            // this as an error without text.
            error("com.tavrin.sync.Helper.IsDeveloperMode", g_variant_new("(i)", 7));
        } else if (member == "GetHardware") {
            // Two strings, of which the client is to keep only the first.
            error("com.tavrin.sync.Helper.GetHardware", g_variant_new("(ss)", "first", "second"));
        } else {  // HasConfirmPrivacy: a reply of the wrong type
            // The call succeeds at bus level but carries a string where the client expects a
            // boolean.
            reply.reset(g_dbus_message_new_method_reply(msg));
            g_dbus_message_set_body(reply.get(), g_variant_new("(s)", "yes"));
        }
        g_dbus_connection_send_message(conn, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        // The message was answered here and goes no further, so the reference the filter owns is
        // dropped before null is returned.
        g_object_unref(msg);
        return nullptr;
    }

    GObjectPtr<GDBusConnection> conn_;
    // Atomic because the filter increments it on GDBus's thread while the test thread reads it.
    std::atomic<int> calls_ {0};
};

class HelperClientErrors : public testing::Test {
protected:
    // The order is fixed: the bus must run before its address is known, and the variable must be
    // set before Init, since GDBus takes the system bus address from it when connecting.
    static void SetUpTestSuite() {
        bus_ = new DBusDaemon("system");
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_->address().c_str(), 1);
        stand_in_ = new StandIn(bus_->address());
        ASSERT_TRUE(helper_client::Init());
    }
    static void TearDownTestSuite() {
        delete stand_in_;
        delete bus_;
    }
    static DBusDaemon* bus_;
    static StandIn* stand_in_;
};
DBusDaemon* HelperClientErrors::bus_ = nullptr;
StandIn* HelperClientErrors::stand_in_ = nullptr;

TEST_F(HelperClientErrors, ErrorKeepsItsNameAndExactlyItsText) {
    struct Case {
        std::string name;
        std::function<Error()> call;
        // The expected name, the expected text and what TextOrBusName returns: the text if there
        // is one, otherwise the bus name. An empty text with the ReadOnly name is thus shown as
        // that name.
        std::string bus_name, text, shown;
    };
    const std::vector<Case> cases = {
        {"a name and no text", [] { return helper_client::EnableDeveloperMode({1, 2, 3}).error(); }, kReadOnly, "",
         kReadOnly},
        {"a name and a text", [] { return helper_client::ConfirmPrivacy("id").error(); },
         "com.tavrin.sync.Helper.ConfirmPrivacy", "1005: failed to write privacy log",
         "1005: failed to write privacy log"},
        {"a first argument that is not text", [] { return helper_client::IsDeveloperMode().error(); },
         "com.tavrin.sync.Helper.IsDeveloperMode", "", "com.tavrin.sync.Helper.IsDeveloperMode"},
        {"text followed by more arguments", [] { return helper_client::GetHardware().error(); },
         "com.tavrin.sync.Helper.GetHardware", "first", "first"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Error e = c.call();
        EXPECT_EQ(bus::BusErrorName(e), c.bus_name);
        EXPECT_TRUE(e.Is(c.bus_name));
        EXPECT_EQ(e.Text(), c.text);
        EXPECT_EQ(bus::TextOrBusName(e), c.shown);
        // The name stays reachable when a caller wraps the error.
        EXPECT_EQ(bus::BusErrorName(Error::Wrap("enable developer mode", e)), c.bus_name);
    }
}

// The failure arises in the client, not on the bus: the text names the type received, and there is
// no bus error name to report.
TEST_F(HelperClientErrors, ReplyOfTheWrongTypeIsAnError) {
    auto answer = helper_client::HasConfirmPrivacy("id");
    ASSERT_FALSE(answer);
    EXPECT_NE(answer.error().Text().find("'(s)'"), std::string::npos) << answer.error().Text();
    EXPECT_EQ(bus::BusErrorName(answer.error()), "");
}

TEST_F(HelperClientErrors, IdThatIsNotTextIsRefusedWithoutACall) {
    const int before = stand_in_->calls();
    // D-Bus strings must be valid UTF-8 without a null byte. The first id breaks the encoding; the
    // second needs its explicit length of 3, or the string would end after "a".
    for (const std::string& id : {std::string("\xff\xfe"), std::string("a\0b", 3)}) {
        EXPECT_FALSE(helper_client::HasConfirmPrivacy(id));
        EXPECT_FALSE(helper_client::ConfirmPrivacy(id));
    }
    // An unchanged count shows that both functions refused the ids before sending anything.
    EXPECT_EQ(stand_in_->calls(), before);
}

TEST(BusErrorName, OnlyBusErrorsHaveOne) {
    EXPECT_EQ(bus::BusErrorName(Error("plain")), "");
    EXPECT_EQ(bus::BusErrorName(web::ErrParamInvalid), "");
    EXPECT_EQ(bus::TextOrBusName(Error("")), "");
    // The inner error has an empty text and a bus name as its second argument; the name must
    // survive wrapping even then.
    EXPECT_EQ(bus::BusErrorName(Error::Wrap("outer", Error("", "org.example.Error.Inner"))),
              "org.example.Error.Inner");
}

}  // namespace
