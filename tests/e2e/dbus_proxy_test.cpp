// The export base on a private bus: what callers and listeners see of an exported object.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/bus/worker_pool.h"
#include "common/glib_ptr.h"
#include "common/web/numbered_error.h"
#include "support/log_capture.h"
#include "support/test_env.h"
#include "support/test_object.h"

using namespace tavrin;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

// Exports objects on one connection and calls them from another, so each check sees what crosses a
// private bus: replies, errors, signals, introspection data and name ownership. Tests add methods
// and signals to a TestObject, export it through its proxy, and then call it with CallRaw or
// record its signals with BusRecorder. Methods and signals are added before the export, which
// publishes the description. The later tests hold handlers open to check nested calls, the share
// of workers per caller, and the wait in Unexport.
constexpr const char* kIface = "com.tavrin.test.Proxy";

// What a caller got back: the reply body, or the error's name and body.
struct Reply {
    // Set only on success, and then never null, even for a method without results; this is what
    // the bool conversion relies on.
    GVariantPtr body;
    // Holds the D-Bus error name, or "transport: " and a message when no reply came at all.
    std::string error_name;
    GVariantPtr error_body;
    explicit operator bool() const { return body != nullptr; }
};

// Sends a plain message and waits for the answer, so a remote error keeps its exact name and body
// instead of being folded into a GError. A floating args value is taken over by the message, so
// the caller must not release it. Null args send a call without a body.
Reply CallRaw(GDBusConnection* c, const std::string& dest, const std::string& path, const std::string& iface,
              const std::string& method, GVariant* args, int timeout_ms = 30000) {
    GObjectPtr<GDBusMessage> msg(
        g_dbus_message_new_method_call(dest.c_str(), path.c_str(), iface.c_str(), method.c_str()));
    if (args) g_dbus_message_set_body(msg.get(), args);
    GErrorOut err;
    GObjectPtr<GDBusMessage> reply(g_dbus_connection_send_message_with_reply_sync(
        c, msg.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, timeout_ms, nullptr, nullptr, err.out()));
    Reply r;
    if (!reply) {
        r.error_name = "transport: " + err.message();
        return r;
    }
    // The body belongs to the reply message, which is freed on return, so each path that keeps it
    // takes a reference of its own.
    GVariant* body = g_dbus_message_get_body(reply.get());
    if (g_dbus_message_get_message_type(reply.get()) == G_DBUS_MESSAGE_TYPE_ERROR) {
        r.error_name = g_dbus_message_get_error_name(reply.get());
        r.error_body.reset(body ? g_variant_ref(body) : nullptr);
        return r;
    }
    // A success without a body becomes an empty tuple; otherwise the caller would take it for a
    // failure.
    r.body.reset(body ? g_variant_ref(body) : g_variant_ref_sink(g_variant_new_tuple(nullptr, 0)));
    return r;
}

std::string Print(GVariant* v) {
    if (!v) return "(null)";
    // Without type annotation a plain int64 prints as (5,), but values inside a variant keep their
    // type, as in <int64 0>. Expected strings in the tests depend on this difference.
    GCharPtr p(g_variant_print(v, FALSE));
    return p.get();
}

// Holds one bus with a serving and a calling connection, plus an object that each test fills
// before exporting it.
class DBusProxyTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        server_ = ConnectBus(bus_.address());
        client_ = ConnectBus(bus_.address());
        obj_ = std::make_unique<TestObject>(kIface);
    }

    // A failed assertion here ends only this helper; the test is marked as failed but continues
    // after the call.
    void Export(TestObject& obj) {
        auto r = obj.proxy.SetupDBus(server_.get(), obj);
        ASSERT_TRUE(r) << r.error().Text();
    }

    // Calls obj_ on its own interface by its well-known name. Passing via makes the call come from
    // another connection than client_.
    Reply Call(const std::string& method, GVariant* args = nullptr, GDBusConnection* via = nullptr) {
        return CallRaw(via ? via : client_.get(), kIface, obj_->GetDBusPath(), kIface, method, args);
    }
    Reply Properties(const std::string& method, GVariant* args) {
        return CallRaw(client_.get(), kIface, obj_->GetDBusPath(), "org.freedesktop.DBus.Properties", method, args);
    }

    // Reverse destruction takes the object away first, then the connections, then the bus.
    DBusDaemon bus_;
    GObjectPtr<GDBusConnection> server_, client_;
    std::unique_ptr<TestObject> obj_;
};

}  // namespace

// ---- properties ------------------------------------------------------------------------

TEST_F(DBusProxyTest, SettersEmitExactlyOneChangePerRealChange) {
    LogCapture log;
    obj_->proxy.SetStrProp(obj_->Name, "before-export");  // stored, nobody to tell yet
    Export(*obj_);
    // The match rule names the object's path, so property changes of other objects would not be
    // counted.
    BusRecorder rec(bus_.address(),
                    {"type='signal',interface='org.freedesktop.DBus.Properties',path='" + obj_->GetDBusPath() + "'"});

    auto& p = obj_->proxy;
    p.SetBoolProp(obj_->Enabled, false);            // equal
    p.SetInt64Prop(obj_->Count, 0);                   // equal
    p.SetStrProp(obj_->Name, "before-export");         // equal
    p.SetMapProp(obj_->Info, {});                      // equal (both empty)
    p.SetStrProp(obj_->Name, "alice");                 // change
    p.SetStrProp(obj_->Name, "alice");                 // equal
    p.SetMapProp(obj_->Info, {{"k", "v"}, {"n", int64_t {1}}});  // change
    p.SetMapProp(obj_->Info, {{"n", int64_t {1}}, {"k", "v"}});  // equal, built anew
    p.SetBoolProp(obj_->Enabled, true);             // change
    p.SetInt64Prop(obj_->Count, 42);                  // change, sent last

    // Signals arrive in the order sent, so anything sent for an equal value would show
    // up before the last change.
    ASSERT_TRUE(rec.WaitForCount(4, 10s));
    // Waiting for four signals cannot reveal a fifth. The pause gives an extra one sent after the
    // last change time to arrive before the size is compared.
    std::this_thread::sleep_for(100ms);
    auto msgs = rec.Messages();
    const std::string want[] = {
        "('com.tavrin.test.Proxy', {'Name': <'alice'>}, @as [])",
        "('com.tavrin.test.Proxy', {'Info': <{'k': <'v'>, 'n': <int64 1>}>}, @as [])",
        "('com.tavrin.test.Proxy', {'Enabled': <true>}, @as [])",
        "('com.tavrin.test.Proxy', {'Count': <int64 42>}, @as [])",
    };
    ASSERT_EQ(msgs.size(), std::size(want));
    for (std::size_t i = 0; i < msgs.size(); ++i) {
        EXPECT_STREQ(g_dbus_message_get_member(msgs[i].get()), "PropertiesChanged");
        // Type annotation is on here, which is why the empty list of invalidated names prints as
        // @as [].
        GCharPtr body(g_variant_print(g_dbus_message_get_body(msgs[i].get()), TRUE));
        EXPECT_EQ(body.get(), want[i]);
    }
    // Equal values are logged as skipped, which shows that the setters compared them.
    EXPECT_TRUE(log.Contains("skip send change message!!!"));
}

TEST_F(DBusProxyTest, ReadsReturnTheFieldsCurrentValues) {
    Export(*obj_);
    obj_->proxy.SetStrProp(obj_->Name, "bob");
    obj_->proxy.SetMapProp(obj_->Info, {{"id", int64_t {7}}});

    Reply one = Properties("Get", g_variant_new("(ss)", kIface, "Name"));
    ASSERT_TRUE(one) << one.error_name;
    EXPECT_EQ(Print(one.body.get()), "(<'bob'>,)");

    Reply all = Properties("GetAll", g_variant_new("(s)", kIface));
    ASSERT_TRUE(all) << all.error_name;
    // The comparison is on printed text, so it fixes the order of the entries as well as their
    // values. Count and Enabled were never set and show their defaults.
    EXPECT_EQ(Print(all.body.get()),
              "({'Count': <int64 0>, 'Enabled': <false>, 'Info': <{'id': <int64 7>}>, 'Name': <'bob'>},)");

    EXPECT_EQ(Properties("Get", g_variant_new("(ss)", kIface, "Missing")).error_name,
              "org.freedesktop.DBus.Error.UnknownProperty");
    EXPECT_EQ(Properties("GetAll", g_variant_new("(s)", "com.tavrin.Other")).error_name,
              "org.freedesktop.DBus.Error.UnknownInterface");
    // Reading over the bus, including the failed reads, leaves the field as it was.
    EXPECT_EQ(obj_->Name.Get(), "bob");
}

TEST_F(DBusProxyTest, PropertyWritesAreRefused) {
    Export(*obj_);
    obj_->proxy.SetStrProp(obj_->Name, "kept");
    struct Case {
        const char* prop;
        GVariant* value;
    };
    // These values are floating and are consumed when the Set arguments are built, so each case
    // can be sent once only.
    Case cases[] = {
        {"Name", g_variant_new_string("changed")},
        {"Enabled", g_variant_new_boolean(TRUE)},
        {"Info", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)},
    };
    for (auto& c : cases) {
        Reply r = Properties("Set", g_variant_new("(ssv)", kIface, c.prop, c.value));
        EXPECT_FALSE(r) << c.prop;
        EXPECT_EQ(r.error_name, "org.freedesktop.DBus.Error.PropertyReadOnly") << c.prop;
    }
    // The error name alone would not prove that the write had no effect, so the fields are read
    // directly too.
    EXPECT_EQ(obj_->Name.Get(), "kept");
    EXPECT_FALSE(obj_->Enabled.Get());
}

TEST_F(DBusProxyTest, ReadsNeverSeeAHalfWrittenValue) {
    // Both maps have the same 50 keys, with values made of a single letter. A read that mixed two
    // writes would therefore match neither printed form.
    bus::VarMap a, b;
    for (int i = 0; i < 50; ++i) {
        a["key" + std::to_string(i)] = std::string(100, 'a');
        b["key" + std::to_string(i)] = std::string(100, 'b');
    }
    obj_->Info.Set(a);
    Export(*obj_);
    // The expected texts go through the same conversion to GVariant as the property, so entry
    // order cannot cause a false mismatch.
    const std::string pa = Print(GVariantPtr(g_variant_ref_sink(bus::DBusType<bus::VarMap>::ToGVariant(a))).get());
    const std::string pb = Print(GVariantPtr(g_variant_ref_sink(bus::DBusType<bus::VarMap>::ToGVariant(b))).get());

    std::atomic<bool> done {false};
    // Each change sends a signal; a short pause keeps the flood from starving the bus
    // (which a slow sanitizer build otherwise shows as timed-out reads).
    std::thread writer([&] {
        for (int i = 0; !done.load(); ++i) {
            // The field starts as a, so i = 0 writes b, i = 1 writes a, and so on. Every write is
            // a real change; an equal value would be skipped and test nothing.
            obj_->proxy.SetMapProp(obj_->Info, i % 2 ? a : b);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    int torn = 0;
    for (int i = 0; i < 200; ++i) {
        Reply r = Properties("Get", g_variant_new("(ss)", kIface, "Info"));
        EXPECT_TRUE(r) << r.error_name;
        // Leaves the loop instead of the test, because the writer thread must still be joined;
        // destroying a joinable std::thread ends the process.
        if (!r) break;
        // Get answers a tuple holding a variant, so two layers are removed before the map can be
        // compared with the expected text.
        GVariantPtr inner(g_variant_get_child_value(r.body.get(), 0));
        GVariantPtr map(g_variant_get_variant(inner.get()));
        const std::string got = Print(map.get());
        if (got != pa && got != pb) ++torn;
    }
    done = true;
    writer.join();
    EXPECT_EQ(torn, 0);
}

// ---- methods ---------------------------------------------------------------------------

TEST_F(DBusProxyTest, TypedArgumentsArriveAndResultsReturn) {
    // One parameter of each supported kind used here, and three results: the scalars joined as
    // text, the 64-bit number plus one, and the map with an added key. Together they show that
    // nothing is cut short or reordered on the way.
    obj_->methods.push_back(Method(
        "Typed",
        [](std::string s, bool b, int32_t i, int64_t x, uint32_t u, std::vector<uint8_t> ay,
           bus::VarMap m) -> Result<Outs<std::string, int64_t, bus::VarMap>> {
            std::string joined = s + "|" + (b ? "T" : "F") + "|" + std::to_string(i) + "|" + std::to_string(x) + "|" +
                                 std::to_string(u) + "|" + std::to_string(ay.size());
            m["seen"] = true;
            return Outs<std::string, int64_t, bus::VarMap>(joined, x + 1, m);
        }));
    obj_->methods.push_back(
        Method("Caller", [](const Sender& who) -> Result<std::string> { return who.name; }));
    Export(*obj_);

    GVariantBuilder ay;
    g_variant_builder_init(&ay, G_VARIANT_TYPE("ay"));
    for (guchar c : {1, 2, 3}) g_variant_builder_add(&ay, "y", c);
    GVariantBuilder m;
    g_variant_builder_init(&m, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&m, "{sv}", "k", g_variant_new_string("v"));
    // Shifting 1 left by 40 gives 1099511627776, which does not fit in 32 bits, so a narrowed
    // argument would be noticed. The result is one more, 1099511627777. The builders are consumed
    // by this call.
    Reply r = Call("Typed", g_variant_new("(sbixuaya{sv})", "text", TRUE, -5, G_GINT64_CONSTANT(1) << 40, 7u, &ay, &m));
    ASSERT_TRUE(r) << r.error_name << " " << Print(r.error_body.get());
    EXPECT_EQ(Print(r.body.get()), "('text|T|-5|1099511627776|7|3', 1099511627777, {'k': <'v'>, 'seen': <true>})");

    Reply who = Call("Caller");
    ASSERT_TRUE(who);
    EXPECT_EQ(Print(who.body.get()), "('" + std::string(g_dbus_connection_get_unique_name(client_.get())) + "',)")
        << "the caller's name is supplied, not part of the signature";

    // One string where seven arguments are declared is refused before the handler could run with
    // missing values.
    Reply wrong = Call("Typed", g_variant_new("(s)", "too few"));
    EXPECT_EQ(wrong.error_name, "org.freedesktop.DBus.Error.InvalidArgs");
}

TEST_F(DBusProxyTest, FailingMethodAnswersWithTheMethodNamedError) {
    // Wrapped errors are joined from the outside in, so the caller reads "logout failed: network
    // down".
    obj_->methods.push_back(Method("Logout", []() -> Result<> {
        return Fail(Error::Wrap("logout failed", Error("network down")));
    }));
    // With NumberedErrors the reply carries the JSON of the numbered error found under the
    // wrapping; the outer word "login" does not appear in it.
    obj_->methods.push_back(
        Method("Numbered", []() -> Result<std::string> { return Fail(Error::Wrap("login", web::ErrLoginExpired)); })
            .NumberedErrors());
    obj_->methods.push_back(Method("Mapped", []() -> Result<> { return Fail("mapped"); })
                                .ErrorsAs([](const Error& e, const std::string& iface, const std::string& method) {
                                    return bus::BusError {"com.tavrin.Custom.Error", iface + "/" + method + ": " + e.Text()};
                                }));
    // An exception that leaves a handler becomes an ordinary error reply named after the method,
    // with the text of what().
    obj_->methods.push_back(Method("Throws", []() -> Result<> { throw std::runtime_error("unexpected"); }));
    Export(*obj_);

    struct Case {
        const char* method;
        const char* name;
        const char* body;
    };
    // By default the error name is the interface, a dot and the method, as in
    // com.tavrin.test.Proxy.Logout. NumberedErrors and ErrorsAs each replace that rule for their
    // own method.
    const Case cases[] = {
        {"Logout", "com.tavrin.test.Proxy.Logout", "('logout failed: network down',)"},
        {"Numbered", "org.freedesktop.DBus.Error.Failed",
         "('{\"code\":7502,\"msg\":\"not login or login expired\",\"data\":null}',)"},
        {"Mapped", "com.tavrin.Custom.Error", "('com.tavrin.test.Proxy/Mapped: mapped',)"},
        {"Throws", "com.tavrin.test.Proxy.Throws", "('unexpected',)"},
    };
    for (const auto& c : cases) {
        Reply r = Call(c.method);
        ASSERT_FALSE(r) << c.method;
        EXPECT_EQ(r.error_name, c.name);
        EXPECT_EQ(Print(r.error_body.get()), c.body) << "the error text is the only body element";
    }
    // NewError builds the same default name and text without a call. It is used here on an object
    // that has been exported.
    bus::BusError e = obj_->proxy.NewError(Error("bad"), "Login");
    EXPECT_EQ(e.name, "com.tavrin.test.Proxy.Login");
    EXPECT_EQ(e.text, "bad");
}

namespace {

// An object written the way the daemon's objects are: members as methods, fields as
// properties, all in one description.
class Counter final : public DBusCore {
public:
    std::string GetDBusInterface() const override { return "com.tavrin.test.Counter"; }
    std::string GetDBusName() const override { return "com.tavrin.test.Counter"; }
    std::string GetDBusPath() const override { return "/com/tavrin/test/Counter"; }
    std::vector<MethodSpec> MakeMethods() override {
        // The specs hold this, so the object must outlive its export.
        return {Method("Add", this, &Counter::Add), Method("Describe", this, &Counter::Describe)};
    }
    PropSpec MakePropSpec() override { return {{GetDBusInterface(), {total_}}}; }
    std::vector<SignalSpec> MakeSignals() override { return {Signal<int64_t>("Added", {"total"})}; }

    // The sender is filled in by the export and is not a D-Bus argument: callers pass a single
    // int64. A negative amount is refused before the total is touched.
    Result<int64_t> Add(const Sender& caller, int64_t n) {
        if (n < 0) return Fail("negative amount from " + caller.name);
        const int64_t total = total_.Get() + n;
        // Going through the proxy rather than setting the field directly is what tells listeners
        // about the change.
        proxy.SetInt64Prop(total_, total);
        return total;
    }
    Result<std::string> Describe() const { return "total " + std::to_string(total_.Get()); }

    DBusProxy proxy;

private:
    bus::Prop<int64_t> total_ {"Total"};
};

}  // namespace

TEST_F(DBusProxyTest, MemberFunctionsServeAsMethods) {
    Counter counter;
    auto r = counter.proxy.SetupDBus(server_.get(), counter);
    ASSERT_TRUE(r) << r.error().Text();
    auto call = [&](const char* method, GVariant* args) {
        return CallRaw(client_.get(), counter.GetDBusName(), counter.GetDBusPath(), counter.GetDBusInterface(), method,
                       args);
    };
    // The total starts at 0, so adding 5 answers 5, and Describe later reads the same field as
    // "total 5".
    Reply added = call("Add", g_variant_new("(x)", G_GINT64_CONSTANT(5)));
    ASSERT_TRUE(added) << added.error_name;
    EXPECT_STREQ(g_variant_get_type_string(added.body.get()), "(x)");
    EXPECT_EQ(Print(added.body.get()), "(5,)");
    Reply described = call("Describe", nullptr);
    ASSERT_TRUE(described);
    EXPECT_EQ(Print(described.body.get()), "('total 5',)");
    Reply refused = call("Add", g_variant_new("(x)", G_GINT64_CONSTANT(-1)));
    EXPECT_EQ(refused.error_name, "com.tavrin.test.Counter.Add");
    // The text contains the client's unique name, which shows that a member function receives the
    // real sender.
    EXPECT_EQ(Print(refused.error_body.get()),
              "('negative amount from " + std::string(g_dbus_connection_get_unique_name(client_.get())) + "',)");
}

// ---- signals ---------------------------------------------------------------------------

TEST_F(DBusProxyTest, SignalEmitSendsOneArrayOfVariants) {
    // The false result is the only sign of a signal emitted too early; it is neither queued nor
    // sent later.
    EXPECT_FALSE(obj_->proxy.SignalEmit("LoginStatus", {int32_t {3}})) << "nothing is sent before the export";
    Export(*obj_);
    BusRecorder rec(bus_.address(), {"type='signal',interface='" + std::string(kIface) + "'"});
    LogCapture log;

    ASSERT_TRUE(obj_->proxy.SignalEmit("LoginStatus", {int32_t {3}}));
    ASSERT_TRUE(obj_->proxy.SignalEmit("Mixed", {std::string("x"), true, int64_t {9}}));
    // SignalEmitArgs sends its values as separate arguments, giving (iss), whereas SignalEmit
    // packs them into one array of variants, giving (av).
    ASSERT_TRUE(obj_->proxy.SignalEmitArgs("LoginState", int32_t {1}, std::string("union"), std::string("uid")));
    ASSERT_TRUE(rec.WaitForCount(3, 10s));

    auto msgs = rec.Messages();
    struct Want {
        const char* member;
        const char* type;
        const char* body;  // int32 is printed without its type name
    };
    const Want want[] = {
        {"LoginStatus", "(av)", "([<3>],)"},
        {"Mixed", "(av)", "([<'x'>, <true>, <int64 9>],)"},
        {"LoginState", "(iss)", "(1, 'union', 'uid')"},
    };
    // The wait above guarantees at least three messages, so the index stays in range. The rows
    // follow the order of sending.
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_STREQ(g_dbus_message_get_interface(msgs[i].get()), kIface);
        EXPECT_STREQ(g_dbus_message_get_member(msgs[i].get()), want[i].member);
        EXPECT_STREQ(g_dbus_message_get_path(msgs[i].get()), obj_->GetDBusPath().c_str());
        GVariant* body = g_dbus_message_get_body(msgs[i].get());
        EXPECT_STREQ(g_variant_get_type_string(body), want[i].type);
        GCharPtr printed(g_variant_print(body, TRUE));
        EXPECT_STREQ(printed.get(), want[i].body);
    }
    // The single value of LoginStatus is a 32-bit integer inside the array.
    GVariantPtr list(g_variant_get_child_value(g_dbus_message_get_body(msgs[0].get()), 0));
    // Printed text does not name int32, so the array, the variant and the value are unpacked one
    // by one to check the type itself.
    ASSERT_EQ(g_variant_n_children(list.get()), 1u);
    GVariantPtr boxed(g_variant_get_child_value(list.get(), 0));
    GVariantPtr value(g_variant_get_variant(boxed.get()));
    EXPECT_STREQ(g_variant_get_type_string(value.get()), "i");
    EXPECT_TRUE(log.Contains("SignalEmit name=com.tavrin.test.Proxy.LoginStatus"));
}

// ---- introspection ---------------------------------------------------------------------

TEST_F(DBusProxyTest, IntrospectionNamesTheNodeAndListsTheObject) {
    // The D-Bus signature comes from the C++ types: string and int64 in, then string and bool out.
    // The handler body is never run in this test.
    obj_->methods.push_back(Method("Login", [](std::string, int64_t) -> Result<Outs<std::string, bool>> {
        return Outs<std::string, bool>("", true);
    }));
    obj_->signals.push_back(Signal<int32_t, std::string>("Error", {"errType", "errMsg"}));
    // Written out by hand, with the argument name and D-Bus type given directly; the line above
    // derives the types from template arguments instead. Both forms must reach the introspection
    // data.
    obj_->signals.push_back(SignalSpec {"LoginStatus", {{"status", "i"}}});
    Export(*obj_);

    Reply r = CallRaw(client_.get(), kIface, obj_->GetDBusPath(), "org.freedesktop.DBus.Introspectable", "Introspect",
                      nullptr);
    ASSERT_TRUE(r) << r.error_name;
    const gchar* xml = nullptr;
    // The pointer is lent by the reply body, so r has to stay alive while xml is used below.
    g_variant_get(r.body.get(), "(&s)", &xml);
    const std::string text = xml;

    EXPECT_NE(text.find("<node name=\"com.tavrin.test.Proxy\">"), std::string::npos) << text;
    auto introspectable = text.find("<interface name=\"org.freedesktop.DBus.Introspectable\">");
    auto properties = text.find("<interface name=\"org.freedesktop.DBus.Properties\">");
    auto own = text.find("<interface name=\"com.tavrin.test.Proxy\">");
    // Only this position needs its own check. npos is the largest value, so if either of the other
    // interfaces were missing, one of the two comparisons below would fail.
    ASSERT_NE(own, std::string::npos);
    EXPECT_LT(introspectable, properties);
    EXPECT_LT(properties, own);
    // The object's method arguments are unnamed, in before out, in declaration order.
    EXPECT_NE(text.find("<method name=\"Login\">\n"
                        "      <arg type=\"s\" direction=\"in\"/>\n"
                        "      <arg type=\"x\" direction=\"in\"/>\n"
                        "      <arg type=\"s\" direction=\"out\"/>\n"
                        "      <arg type=\"b\" direction=\"out\"/>\n"
                        "    </method>"),
              std::string::npos)
        << text;

    GErrorOut err;
    // Parsing the text with GLib checks that it is well-formed for a real consumer, not just that
    // it contains the expected pieces.
    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node(
        g_dbus_node_info_new_for_xml(xml, err.out()), g_dbus_node_info_unref);
    ASSERT_TRUE(node) << err.message();
    // The two standard interfaces and the object's own, with nothing listed twice.
    ASSERT_EQ(g_strv_length(reinterpret_cast<gchar**>(node->interfaces)), 3u);
    // The info structures looked up from here on belong to node and must not be released
    // separately.
    GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node.get(), kIface);
    GDBusMethodInfo* login = g_dbus_interface_info_lookup_method(info, "Login");
    ASSERT_TRUE(login);
    std::string in, out;
    // The argument lists end with a null pointer, and the list itself may be null when there are
    // no arguments.
    for (auto** a = login->in_args; a && *a; ++a) in += (*a)->signature;
    for (auto** a = login->out_args; a && *a; ++a) out += (*a)->signature;
    EXPECT_EQ(in, "sx");
    EXPECT_EQ(out, "sb");
    for (const char* prop : {"Name", "Count", "Enabled", "Info"}) {
        GDBusPropertyInfo* p = g_dbus_interface_info_lookup_property(info, prop);
        ASSERT_TRUE(p) << prop;
        // Equality, not a bit test: a property that was also marked writable would fail here, in
        // line with the refused writes.
        EXPECT_EQ(p->flags, G_DBUS_PROPERTY_INFO_FLAGS_READABLE) << prop;
    }
    EXPECT_STREQ(g_dbus_interface_info_lookup_property(info, "Info")->signature, "a{sv}");
    GDBusSignalInfo* error = g_dbus_interface_info_lookup_signal(info, "Error");
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->args[0]->name, "errType");
    EXPECT_STREQ(error->args[0]->signature, "i");
    EXPECT_STREQ(error->args[1]->name, "errMsg");
    EXPECT_STREQ(error->args[1]->signature, "s");
    EXPECT_TRUE(g_dbus_interface_info_lookup_signal(info, "LoginStatus"));
}

// ---- the name --------------------------------------------------------------------------

TEST_F(DBusProxyTest, TakenNameFailsAndTheObjectStillAnswersByUniqueName) {
    const std::string name = "com.tavrin.test.Taken";
    // Another connection holds the name before the export is tried, so the request for it must
    // fail.
    SilentService owner(bus_.address(), name);
    TestObject obj(kIface, "/com/tavrin/test/Taken", name);
    obj.methods.push_back(Method("Echo", [](std::string s) -> Result<std::string> { return s; }));

    auto r = obj.proxy.SetupDBus(server_.get(), obj);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "name 'com.tavrin.test.Taken' has exists");
    // A failed export leaves the proxy without a core, although the object itself stays registered
    // on the connection.
    EXPECT_EQ(obj.proxy.core(), nullptr);

    // Addressing the server by its unique name goes round the taken name and shows that the object
    // is still served.
    Reply echo = CallRaw(client_.get(), g_dbus_connection_get_unique_name(server_.get()), "/com/tavrin/test/Taken",
                         kIface, "Echo", g_variant_new("(s)", "still here"));
    ASSERT_TRUE(echo) << echo.error_name;
    EXPECT_EQ(Print(echo.body.get()), "('still here',)");
}

TEST_F(DBusProxyTest, SuccessfulExportOwnsTheName) {
    obj_->methods.push_back(Method("Echo", [](std::string s) -> Result<std::string> { return s; }));
    Export(*obj_);
    EXPECT_TRUE(NameHasOwner(bus_.address(), kIface));
    // After success the proxy points to exactly the object and connection it was given.
    EXPECT_EQ(obj_->proxy.core(), obj_.get());
    EXPECT_EQ(obj_->proxy.conn(), server_.get());
    Reply echo = Call("Echo", g_variant_new("(s)", "hi"));
    ASSERT_TRUE(echo);
    EXPECT_EQ(Print(echo.body.get()), "('hi',)");

    // A second instance in another process would find the name taken at once.
    TestObject again(kIface, "/com/tavrin/test/Again");
    // Names belong to connections, not processes, so a second connection is enough to stand for
    // another program.
    auto other = ConnectBus(bus_.address());
    auto r = again.proxy.SetupDBus(other.get(), again);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "name 'com.tavrin.test.Proxy' has exists");
}

// ---- threads ---------------------------------------------------------------------------

TEST_F(DBusProxyTest, MethodMayCallAnotherObjectOfTheSameProcess) {
    TestObject target("com.tavrin.test.Target");
    target.Name.Set("target-name");
    // A plain pointer is copied into the handlers; the fixture keeps the connection alive while
    // they can run.
    GDBusConnection* server = server_.get();
    // The target, while serving, reads the caller's property over the bus too.
    target.methods.push_back(Method("Echo", [server](std::string s) -> Result<std::string> {
        // The chain is Relay, then Echo, then a property read, all served on the same connection
        // while the outer handlers block. If a waiting handler kept other calls from being served,
        // the innermost read would time out.
        Reply name = CallRaw(server, kIface, "/com/tavrin/test/Proxy", "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", kIface, "Name"));
        if (!name) return Fail("nested read failed: " + name.error_name);
        return s + " via " + Print(name.body.get());
    }));
    obj_->Name.Set("relay-name");
    obj_->methods.push_back(Method("Relay", [server](std::string s) -> Result<std::string> {
        Reply r = CallRaw(server, "com.tavrin.test.Target", "/com/tavrin/test/Target", "com.tavrin.test.Target", "Echo",
                          g_variant_new("(s)", s.c_str()));
        if (!r) return Fail("relay failed: " + r.error_name);
        const gchar* text = nullptr;
        g_variant_get(r.body.get(), "(&s)", &text);
        // Copies the lent text into a string before the reply it belongs to is freed.
        return std::string("relayed ") + text;
    }));
    Export(*obj_);
    Export(target);

    Reply r = Call("Relay", g_variant_new("(s)", "ping"));
    ASSERT_TRUE(r) << r.error_name << " " << Print(r.error_body.get());
    // Echo answers "ping via (<'relay-name'>,)" and Relay puts "relayed " in front. GLib prints
    // the string in double quotes because it contains single ones.
    EXPECT_EQ(Print(r.body.get()), "(\"relayed ping via (<'relay-name'>,)\",)");
}

TEST_F(DBusProxyTest, AFloodOfSlowCallsQueuesPerCallerAndStallsNobodyElse) {
    // Spread over four connections this makes 50 calls each. The test needs a share per caller
    // below 50, or there would be no queue to observe.
    constexpr int kSlow = 200;
    std::mutex mu;
    std::condition_variable cv;
    int running = 0, most = 0;
    bool released = false;
    obj_->methods.push_back(Method("Slow", [&](int32_t n) -> Result<int32_t> {
        std::unique_lock lk(mu);
        // Counted under the mutex, so most is the true peak. The wait below releases the mutex,
        // which lets other handlers enter and be counted.
        most = std::max(most, ++running);
        cv.notify_all();
        // Held until the test lets go: like a dialog or a network call that takes long.
        const bool ok = cv.wait_for(lk, 60s, [&] { return released; });
        --running;
        if (!ok) return Fail("never released");
        return n;
    }));
    obj_->methods.push_back(Method("Echo", [](std::string s) -> Result<std::string> { return s; }));
    Export(*obj_);

    // Callers spread over a few connections, as many programs would be.
    std::vector<GObjectPtr<GDBusConnection>> callers;
    for (int i = 0; i < 4; ++i) callers.push_back(ConnectBus(bus_.address()));
    std::atomic<int> ok {0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSlow; ++i)
        threads.emplace_back([&, i] {
            // The 90 second timeout is longer than the handler's 60 second wait, so a handler that
            // is never released reports its own error before the client gives up on it.
            Reply r = CallRaw(callers[i % callers.size()].get(), kIface, obj_->GetDBusPath(), kIface, "Slow",
                              g_variant_new("(i)", i), 90000);
            // Each reply must carry the number its own call sent, so call 7 accepts only (7,). An
            // answer delivered to the wrong caller would not be counted.
            if (r && Print(r.body.get()) == "(" + std::to_string(i) + ",)") ++ok;
        });

    // Each caller has its share of the workers and no more; the rest of its calls queue
    // instead of each taking a thread of its own.
    const int share = static_cast<int>(bus::PoolLimits {}.per_lane);
    // Taken from the pool's default limits rather than written as a number, so the test follows a
    // change of the share.
    const int callers_running = static_cast<int>(callers.size()) * share;
    {
        std::unique_lock lk(mu);
        ASSERT_TRUE(cv.wait_for(lk, 60s, [&] { return running == callers_running; })) << running << " running";
    }
    // Reaching the expected number is not enough: the pause gives a call beyond the share time to
    // start and be seen.
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard lk(mu);
        EXPECT_EQ(running, callers_running) << "a queued call started while its caller's share was busy";
    }
    // Meanwhile another caller's calls and property reads are answered.
    Reply echo = Call("Echo", g_variant_new("(s)", "not stalled"));
    // This call comes from client_, a fifth connection with no slow calls of its own, so its share
    // is free.
    EXPECT_TRUE(echo) << echo.error_name;
    Reply prop = Properties("Get", g_variant_new("(ss)", kIface, "Count"));
    EXPECT_TRUE(prop) << prop.error_name;
    {
        std::lock_guard lk(mu);
        // Confirms that both answers came while the slow calls were still held.
        EXPECT_FALSE(released);
        // Set under the mutex so that no waiting handler misses it. Queued calls that start later
        // find it already true and return at once.
        released = true;
    }
    cv.notify_all();
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok.load(), kSlow);
    // The peak is checked after the queue has drained too, so the limit also held while finished
    // calls were being replaced.
    EXPECT_EQ(most, callers_running);
}

TEST_F(DBusProxyTest, UnexportWaitsForRunningCallsAndReleasesTheName) {
    // Shared between the handler's thread and the test thread without a lock, hence atomic.
    std::atomic<bool> inside {false}, finished {false};
    obj_->methods.push_back(Method("Busy", [&]() -> Result<> {
        inside = true;
        std::this_thread::sleep_for(500ms);
        finished = true;
        return {};
    }));
    Export(*obj_);
    // Runs on its own thread because Call blocks until the handler answers, while the test has to
    // unexport in the meantime.
    std::thread caller([&] { Call("Busy"); });
    // Without this wait Unexport could run before the call arrived, and there would be no running
    // call to wait for.
    ASSERT_TRUE(WaitFor([&] { return inside.load(); }, 10s));
    obj_->proxy.Unexport();
    // Checked directly after Unexport returns, before joining the caller, since the join would
    // itself wait for the handler and hide an early return.
    EXPECT_TRUE(finished.load()) << "the object may go away only after its running calls";
    caller.join();
    EXPECT_TRUE(WaitFor([&] { return !NameHasOwner(bus_.address(), kIface); }, 10s));
    // By name the call does not reach the process: the bus itself answers that nobody owns the
    // name.
    EXPECT_EQ(Call("Busy").error_name, "org.freedesktop.DBus.Error.ServiceUnknown");
    // By unique name the call still reaches the connection, which stays open, so this answer shows
    // that the object's registration was removed and not just its name.
    Reply direct = CallRaw(client_.get(), g_dbus_connection_get_unique_name(server_.get()), obj_->GetDBusPath(),
                           kIface, "Busy", nullptr);
    EXPECT_EQ(direct.error_name, "org.freedesktop.DBus.Error.UnknownMethod") << "the object is gone";
}
