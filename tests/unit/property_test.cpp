// The helper's property framework: declarations, and the properties interface it serves
// on a private bus.
#include <gtest/gtest.h>

#include "common/bus/connection.h"
#include "helper/property.h"
#include "support/helper_env.h"

using namespace tavrin;
using namespace tavrin::helper;
using namespace tavrin::test;

namespace {

// A record whose fields cover the different tag forms. Four of the seven are exported: Flag,
// Count, Label and Tags, the last under the name Mode. "-" and an empty tag leave a field out, and
// so does the lower-case name of hidden, despite its "writeable".
struct Sample {
    bool Flag = false;
    int32_t Count = 0;
    std::string Label = "fixed";
    std::vector<std::string> Tags;
    std::string Dashed;
    int32_t Untagged = 0;
    int32_t hidden = 0;

    // Each call ties a name and a tag to the member itself, so a Set on the bus lands in this
    // object and the tests can look at it directly. The record therefore has to outlive the table
    // built from it.
    void DescribeProperties(PropertyDecls& d) {
        d.Field("Flag", Flag, "writeable");
        d.Field("Count", Count, "emit,writeable");
        d.Field("Label", Label, "writeable,const");
        d.Field("Tags", Tags, "invalidates,emit,name:Mode");
        d.Field("Dashed", Dashed, "-");
        d.Field("Untagged", Untagged, "");
        d.Field("hidden", hidden, "writeable");
    }
};

// Both fields drop out, one for its "-" tag and one for its lower-case name, which leaves a table
// with no properties.
struct NothingDeclared {
    int32_t A = 0;
    int32_t lower = 0;
    void DescribeProperties(PropertyDecls& d) {
        d.Field("A", A, "-");
        d.Field("lower", lower, "emit");
    }
};

// Writes go through Change: it keeps what it was handed and answers with `answer`.
struct WithChanger {
    int32_t Value = 1;
    std::vector<std::string> seen_names;
    std::string seen_values;
    // Empty means the write is accepted; a filled error is what the caller on the bus receives.
    std::optional<bus::BusError> answer;
    void DescribeProperties(PropertyDecls& d) { d.Field("Value", Value, "writeable"); }
    // Records the request before answering, so a refused write can be inspected too. It never
    // assigns Value, which lets a test see that the table does not store the value on its own.
    std::optional<bus::BusError> Change(const std::vector<std::string>& names, GVariant* values) {
        seen_names = names;
        // g_variant_print returns a newly allocated string, which the GCharPtr owns.
        GCharPtr text(g_variant_print(values, FALSE));
        seen_values = text.get();
        return answer;
    }
};

TEST(PropertyTag, ItemsAreReadLeftToRight) {
    // For the emit kind and the name, the first item that sets it wins: "invalidates,emit" stays
    // Invalidates, "emit,const" stays True, and "name:A,name:B" keeps A. Unknown items are passed
    // over but still make the field declared, so the misspelled "writable" gives a declared,
    // read-only property.
    struct Case {
        const char* tag;
        bool declared, writable;
        EmitKind emit;
        const char* name;
    } cases[] = {
        {"", false, false, EmitKind::False, ""},
        {"-", false, false, EmitKind::False, ""},
        {"const", true, false, EmitKind::Const, ""},
        {"writeable", true, true, EmitKind::False, ""},
        {"emit", true, false, EmitKind::True, ""},
        {"emittrue", true, false, EmitKind::True, ""},
        {"emitconst", true, false, EmitKind::Const, ""},
        {"emitinvalidates", true, false, EmitKind::Invalidates, ""},
        {"invalidates,emit", true, false, EmitKind::Invalidates, ""},
        {"emit,const", true, false, EmitKind::True, ""},
        {"name:Mode", true, false, EmitKind::False, "Mode"},
        {"name:A,name:B,writeable", true, true, EmitKind::False, "A"},
        {"unknown,writeable", true, true, EmitKind::False, ""},
        {"writable", true, false, EmitKind::False, ""},
    };
    for (const auto& c : cases) {
        PropertyTag t = ParseTag(c.tag);
        EXPECT_EQ(t.declared, c.declared) << c.tag;
        EXPECT_EQ(t.writable, c.writable) << c.tag;
        EXPECT_EQ(t.emit, c.emit) << c.tag;
        EXPECT_EQ(t.name, c.name) << c.tag;
    }
    // These are the texts that Introspection reports in the emits field.
    EXPECT_EQ(AnnotationValue(EmitKind::False), "false");
    EXPECT_EQ(AnnotationValue(EmitKind::True), "true");
    EXPECT_EQ(AnnotationValue(EmitKind::Invalidates), "invalidates");
    EXPECT_EQ(AnnotationValue(EmitKind::Const), "const");
}

TEST(PropertyTable, BuildingFromRecords) {
    Sample s;
    Sample* ptr = &s;
    Sample* null = nullptr;
    Sample** ptr_ptr = &ptr;
    int32_t number = 0;
    NothingDeclared nothing;
    // A record can be given directly or through one pointer. A null pointer, a pointer to a
    // pointer and a plain number are all refused with the same text, while a record that exports
    // nothing gets an error of its own.
    EXPECT_TRUE(Property::New(s));
    EXPECT_TRUE(Property::New(ptr));
    EXPECT_EQ(Property::New(null).error().Text(), "interface is not struct");
    EXPECT_EQ(Property::New(ptr_ptr).error().Text(), "interface is not struct");
    EXPECT_EQ(Property::New(number).error().Text(), "interface is not struct");
    EXPECT_EQ(Property::New(nothing).error().Text(), "result is empty");

    auto table = Property::New(s);
    // Keyed by name, so the comparison does not depend on the order of declaration. The tuple
    // holds type, access and emits. Label comes out as "read" because const overrides its
    // "writeable".
    std::map<std::string, std::tuple<std::string, std::string, std::string>> got;
    for (const auto& d : (*table)->Introspection()) got[d.name] = {d.type, d.access, d.emits};
    std::map<std::string, std::tuple<std::string, std::string, std::string>> want = {
        {"Flag", {"b", "readwrite", "false"}},
        {"Count", {"i", "readwrite", "true"}},
        {"Label", {"s", "read", "const"}},
        {"Mode", {"as", "read", "invalidates"}},
    };
    EXPECT_EQ(got, want);
}

// Two records under two interfaces at one path, served on a private bus.
class PropertiesOnTheBus : public testing::Test {
protected:
    // Server and client are separate connections, so the calls travel over the bus. t.A and t.B
    // use the same record type with separate objects, which shows up a write that reaches the
    // wrong interface. The interfaces are all added before the path is exported.
    void SetUp() override {
        bus::StartMainLoop();
        server_ = ConnectTo(bus_.address());
        client_ = ConnectTo(bus_.address());
        a_table_ = *multi_.Add("t.A", a_);
        ASSERT_TRUE(multi_.Add("t.B", b_));
        changer_table_ = *multi_.Add("t.C", changer_);
        ASSERT_TRUE(multi_.Export(server_, "/t"));
    }
    // The server connection is closed explicitly, because dropping a reference does not close it
    // while another holder remains. This runs before the members are destroyed, so the records
    // still exist while the connection shuts down.
    void TearDown() override {
        g_object_unref(client_);
        g_dbus_connection_close_sync(server_, nullptr, nullptr);
        g_object_unref(server_);
    }
    // Uses the server's unique name, so the fixture does not have to own a well-known name on the
    // bus.
    BusAnswer Call(const char* method, GVariant* args) {
        return CallOn(client_, g_dbus_connection_get_unique_name(server_), "/t", "org.freedesktop.DBus.Properties",
                      method, args);
    }
    template <typename F>
    auto Locked(const std::shared_ptr<Property>& t, F f) {
        // The tables may be serving a call while a test looks at a record, so the access happens
        // under the table's lock. The plain auto return type yields a copy made before the lock is
        // released, not a reference into the record.
        std::lock_guard lk(t->Lock());
        return f();
    }

    // Members are destroyed in reverse order: the tables and multi_ go before the records they
    // describe, and the bus goes last.
    DBusDaemon bus_;
    GDBusConnection* server_ = nullptr;
    GDBusConnection* client_ = nullptr;
    Sample a_, b_;
    WithChanger changer_;
    MultiProperty multi_;
    std::shared_ptr<Property> a_table_, changer_table_;
};

TEST_F(PropertiesOnTheBus, SetStoresWithoutAnnouncing) {
    // The recorder is set up before the Set, so a signal sent by that call would not be missed.
    SignalRecorder changes(bus_.address(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
    BusAnswer set = Call("Set", g_variant_new("(ssv)", "t.A", "Flag", g_variant_new_boolean(TRUE)));
    ASSERT_TRUE(set.ok()) << set.error_name;
    EXPECT_TRUE(Locked(a_table_, [&] { return a_.Flag; }));
    EXPECT_FALSE(b_.Flag);  // the other interface's record is untouched
    BusAnswer get = Call("Get", g_variant_new("(ss)", "t.A", "Flag"));
    ASSERT_TRUE(get.ok());
    GCharPtr text(g_variant_print(get.reply.get(), FALSE));
    EXPECT_STREQ(text.get(), "(<true>,)");
    // This wait is expected to run out. The absence of a signal can be observed only for a limited
    // time, here 300 ms.
    EXPECT_FALSE(changes.WaitCount(1, std::chrono::milliseconds(300)));
}

TEST_F(PropertiesOnTheBus, RefusedWrites) {
    // Label is refused although its tag says writeable, and Tags is unknown because the field is
    // reachable only as Mode. The unknown interface gets the bus's general error name, not one of
    // the Properties errors.
    struct Case {
        const char* what;
        GVariant* args;
        const char* error;
    } cases[] = {
        {"const wins over writeable", g_variant_new("(ssv)", "t.A", "Label", g_variant_new_string("x")),
         "org.freedesktop.DBus.Properties.Error.ReadOnly"},
        {"not writeable", g_variant_new("(ssv)", "t.A", "Mode", g_variant_new_strv(nullptr, 0)),
         "org.freedesktop.DBus.Properties.Error.ReadOnly"},
        {"renamed field under its own name", g_variant_new("(ssv)", "t.A", "Tags", g_variant_new_strv(nullptr, 0)),
         "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
        {"unexported field", g_variant_new("(ssv)", "t.A", "hidden", g_variant_new_int32(1)),
         "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
        {"wrong type", g_variant_new("(ssv)", "t.A", "Count", g_variant_new_string("1")),
         "org.freedesktop.DBus.Properties.Error.InvalidArg"},
        {"unknown interface", g_variant_new("(ssv)", "t.X", "Count", g_variant_new_int32(1)),
         "org.freedesktop.DBus.Error.UnknownInterface"},
    };
    for (const auto& c : cases) EXPECT_EQ(Call("Set", c.args).error_name, c.error) << c.what;
    // The refused writes to Label and Count must leave the initial values in place.
    EXPECT_EQ(Locked(a_table_, [&] { return a_.Label; }), "fixed");
    EXPECT_EQ(Locked(a_table_, [&] { return a_.Count; }), 0);
}

TEST_F(PropertiesOnTheBus, SetBatchIsAllOrNothing) {
    // No names: every key of the map.
    ASSERT_TRUE(Call("SetBatch", g_variant_new_parsed("('t.A', @as [], {'Flag': <true>, 'Count': <int32 5>})")).ok());
    EXPECT_TRUE(Locked(a_table_, [&] { return a_.Flag; }));
    EXPECT_EQ(Locked(a_table_, [&] { return a_.Count; }), 5);

    // Every row carries a valid 'Flag': <false> next to its bad part. Flag is true at this point,
    // so applying the good half before finding the bad one would show up in the checks below. "@as
    // []" spells out the type of the empty list, which the parser cannot infer.
    struct Case {
        const char* what;
        const char* args;
        const char* error;
    } cases[] = {
        {"one unknown name", "('t.A', ['Flag', 'Nope'], {'Flag': <false>, 'Nope': <1>})",
         "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
        {"one read-only name", "('t.A', ['Flag', 'Label'], {'Flag': <false>, 'Label': <'x'>})",
         "org.freedesktop.DBus.Properties.Error.ReadOnly"},
        {"one value of the wrong type", "('t.A', ['Flag', 'Count'], {'Flag': <false>, 'Count': <'9'>})",
         "org.freedesktop.DBus.Properties.Error.InvalidArg"},
        {"a name without a value", "('t.A', ['Flag', 'Count'], {'Flag': <false>})",
         "org.freedesktop.DBus.Properties.Error.InvalidArg"},
        {"unknown key in the map", "('t.A', @as [], {'Flag': <false>, 'Nope': <1>})",
         "org.freedesktop.DBus.Properties.Error.PropertyNotFound"},
    };
    for (const auto& c : cases) EXPECT_EQ(Call("SetBatch", g_variant_new_parsed(c.args)).error_name, c.error) << c.what;
    EXPECT_TRUE(Locked(a_table_, [&] { return a_.Flag; }));
    EXPECT_EQ(Locked(a_table_, [&] { return a_.Count; }), 5);
}

TEST_F(PropertiesOnTheBus, TriggerRunsBeforeGetButNotGetAll) {
    std::vector<std::string> triggered;
    // The trigger writes the record without Locked, since its caller already holds the lock. It
    // keeps a reference to the local triggered, so no Get on t.A may run after the test body ends.
    a_table_->SetGetTrigger([&](const std::string& name) -> Result<> {
        triggered.push_back(name);
        a_.Count = 42;  // runs under the table's lock, before the value is read
        return Fail("trigger says no");
    });
    BusAnswer get = Call("Get", g_variant_new("(ss)", "t.A", "Count"));
    ASSERT_TRUE(get.ok());  // a failing trigger does not fail the read
    GCharPtr text(g_variant_print(get.reply.get(), FALSE));
    EXPECT_STREQ(text.get(), "(<42>,)");
    ASSERT_TRUE(Call("GetAll", g_variant_new("(s)", "t.A")).ok());
    EXPECT_FALSE(Call("Get", g_variant_new("(ss)", "t.A", "Nope")).ok());
    // Only the first Get is recorded. GetAll skips the trigger, and the unknown name is refused
    // without running it.
    EXPECT_EQ(Locked(a_table_, [&] { return triggered; }), std::vector<std::string> {"Count"});
}

TEST_F(PropertiesOnTheBus, GetAllListsEveryProperty) {
    BusAnswer all = Call("GetAll", g_variant_new("(s)", "t.B"));
    ASSERT_TRUE(all.ok());
    GCharPtr text(g_variant_print(all.reply.get(), FALSE));
    // Properties come out in order of name, read-only ones included, and the fields left out of
    // the table do not appear. Inside a variant an int32 prints bare because it is the default
    // integer type, while the empty list needs its "@as".
    EXPECT_STREQ(text.get(), "({'Count': <0>, 'Flag': <false>, 'Label': <'fixed'>, 'Mode': <@as []>},)");
}

TEST_F(PropertiesOnTheBus, WritesGoThroughTheChanger) {
    BusAnswer set = Call("Set", g_variant_new("(ssv)", "t.C", "Value", g_variant_new_int32(7)));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(Locked(changer_table_, [&] { return changer_.Value; }), 1);  // the changer decides, not the table
    // A single Set reaches the changer in the same form as a batch: a dictionary with one entry.
    EXPECT_EQ(Locked(changer_table_, [&] { return changer_.seen_values; }), "{'Value': <7>}");

    // Set under the lock because the changer reads it while serving a call. The error name and
    // text must reach the client unchanged.
    Locked(changer_table_, [&] { return changer_.answer = bus::BusError {"t.Refused", "no"}; });
    BusAnswer batch = Call("SetBatch", g_variant_new_parsed("('t.C', ['Value'], {'Value': <int32 8>})"));
    EXPECT_EQ(batch.error_name, "t.Refused");
    EXPECT_EQ(batch.error_text, "no");
    EXPECT_EQ(Locked(changer_table_, [&] { return changer_.seen_names; }), std::vector<std::string> {"Value"});
}

TEST_F(PropertiesOnTheBus, EmitChecksItsArguments) {
    SignalRecorder changes(bus_.address(), "org.freedesktop.DBus.Properties", "PropertiesChanged");
    auto values = [](const char* text) { return TakeVariant(g_variant_new_parsed(text)); };
    // Held in owners because the same values serve several Emit calls, such as two, which is
    // passed twice.
    auto two = values("{'Flag': <true>, 'Count': <int32 3>}");
    auto one = values("{'Flag': <true>}");
    auto unknown = values("{'Flag': <true>, 'Nope': <1>}");

    // Emit returns an error when it refuses and nothing when it has sent the signal. With both
    // names and values given, each name needs a value: one has none for Count. Giving neither
    // names nor values is refused as well.
    EXPECT_EQ(a_table_->Emit("t.A", {"Flag", "Count"}, one.get())->name, kErrInvalidArg);
    EXPECT_EQ(a_table_->Emit("t.A", {}, nullptr)->name, kErrInvalidArg);
    EXPECT_EQ(a_table_->Emit("t.A", {"Flag", "Nope"}, unknown.get())->name, kErrPropertyNotFound);
    // Nope is both unknown and without a value here; the unknown name decides the error.
    EXPECT_EQ(a_table_->Emit("t.A", {"Flag", "Nope"}, two.get())->name, kErrPropertyNotFound);
    EXPECT_FALSE(a_table_->Emit("t.A", {"Flag", "Count"}, two.get()));
    EXPECT_FALSE(a_table_->Emit("t.A", {"Flag", "Count"}, nullptr));  // names only: invalidated
    EXPECT_FALSE(a_table_->Emit("t.A", {}, unknown.get()));           // values only: not checked

    // Three signals match the three accepted calls. A signal from a refused call would shift the
    // texts compared below, and the assertion also guards the indexing.
    ASSERT_TRUE(changes.WaitCount(3, std::chrono::seconds(5)));
    auto bodies = changes.Bodies();
    std::vector<std::string> texts;
    for (auto& b : bodies) texts.push_back(GCharPtr(g_variant_print(b.get(), FALSE)).get());
    // The names go into the signal's last list even when their values are sent along; with values
    // alone that list stays empty.
    EXPECT_EQ(texts[0], "('t.A', {'Flag': <true>, 'Count': <3>}, ['Flag', 'Count'])");
    EXPECT_EQ(texts[1], "('t.A', {}, ['Flag', 'Count'])");
    EXPECT_EQ(texts[2], "('t.A', {'Flag': <true>, 'Nope': <1>}, [])");
}

}  // namespace
