// C++ values on the bus: signatures, round trips, deep equality of variants and maps.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "common/bus/value.h"

using namespace tavrin;

// Checks how C++ values are carried as GVariants. SignatureOf gives the type string, DBusType
// converts in both directions, and Variant and VarMap add comparison and printing for values whose
// type is known only at run time. The round-trip helper ties the first two together by comparing
// the type of the converted value with the signature. The remaining tests cover refused types,
// equality, text output and invalid UTF-8.
TEST(DBusValue, SignaturesFollowTheTypes) {
    EXPECT_EQ(bus::SignatureOf<bool>(), "b");
    EXPECT_EQ(bus::SignatureOf<int32_t>(), "i");
    EXPECT_EQ(bus::SignatureOf<uint32_t>(), "u");
    EXPECT_EQ(bus::SignatureOf<int64_t>(), "x");
    EXPECT_EQ(bus::SignatureOf<std::string>(), "s");
    EXPECT_EQ(bus::SignatureOf<std::vector<uint8_t>>(), "ay");
    EXPECT_EQ(bus::SignatureOf<bus::VarMap>(), "a{sv}");
    EXPECT_EQ(bus::SignatureOf<std::vector<std::string>>(), "as");
    // The extra parentheses keep the commas between template arguments from splitting the macro's
    // own arguments.
    EXPECT_EQ((bus::SignatureOf<std::map<std::string, int32_t>>()), "a{si}");
    EXPECT_EQ((bus::SignatureOf<std::tuple<std::string, bool, std::vector<int64_t>>>()), "(sbax)");
    EXPECT_EQ((bus::SignatureOf<std::vector<std::tuple<std::string, bus::VarMap>>>()), "a(sa{sv})");
}

// Converts the value, compares the type string, then converts back and compares the values.
// g_variant_ref_sink takes over the floating reference of a new GVariant, so the smart pointer
// owns a counted one. A failing ASSERT returns from this helper only, and the caller goes on with
// its next value.
template <typename T>
void ExpectRoundTrip(const T& value) {
    GVariantPtr g(g_variant_ref_sink(bus::DBusType<T>::ToGVariant(value)));
    EXPECT_EQ(g_variant_get_type_string(g.get()), bus::SignatureOf<T>());
    auto back = bus::DBusType<T>::FromGVariant(g.get());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, value);
}

TEST(DBusValue, ValuesSurviveTheRoundTrip) {
    ExpectRoundTrip(true);
    ExpectRoundTrip(int32_t {-7});
    ExpectRoundTrip(uint32_t {4000000000u});
    // Does not fit in 32 bits, so a shortened conversion would come back as another number.
    ExpectRoundTrip(int64_t {-9000000000000});
    ExpectRoundTrip(std::string("文本 with spaces"));
    ExpectRoundTrip(std::string());
    ExpectRoundTrip(std::vector<uint8_t> {0, 1, 2, 255});
    // An empty array has no element to take its type from, yet the signature must still be "ay".
    ExpectRoundTrip(std::vector<uint8_t> {});
    ExpectRoundTrip(std::vector<std::string> {"a", "", "c"});
    ExpectRoundTrip(std::map<std::string, int32_t> {{"x", 1}, {"y", 2}});
    ExpectRoundTrip(std::tuple<std::string, int64_t, bool> {"s", 5, false});
    ExpectRoundTrip(bus::VarMap {{"name", std::string("n")}, {"id", int64_t {3}}, {"nested", bus::VarMap {{"k", true}}}});
}

TEST(DBusValue, WrongTypeGivesNothing) {
    GVariantPtr s(g_variant_ref_sink(g_variant_new_string("x")));
    EXPECT_FALSE(bus::DBusType<int32_t>::FromGVariant(s.get()));
    EXPECT_FALSE(bus::DBusType<bus::VarMap>::FromGVariant(s.get()));
    GVariantPtr i(g_variant_ref_sink(g_variant_new_int32(1)));
    // Reading needs the exact type: an int32 is not widened to int64, although the number would
    // fit.
    EXPECT_FALSE(bus::DBusType<int64_t>::FromGVariant(i.get()));
    EXPECT_FALSE(bus::DBusType<std::string>::FromGVariant(i.get()));
}

TEST(DBusValue, VariantEqualityIsDeep) {
    bus::VarMap a {{"name", std::string("n")}, {"tags", std::vector<std::string> {"x", "y"}}};
    bus::VarMap b {{"name", std::string("n")}, {"tags", std::vector<std::string> {"x", "y"}}};
    EXPECT_EQ(a, b) << "separately built maps with equal contents are equal";

    struct Case {
        const char* what;
        bus::VarMap other;
    };
    // Each row departs from a in one entry of the map. The last one differs only in the second
    // string of the list, so comparing keys, types or list lengths is not enough.
    const Case differ[] = {
        {"another value", {{"name", std::string("m")}, {"tags", std::vector<std::string> {"x", "y"}}}},
        {"another key", {{"nom", std::string("n")}, {"tags", std::vector<std::string> {"x", "y"}}}},
        {"a key less", {{"name", std::string("n")}}},
        {"same number, other type", {{"name", std::string("n")}, {"tags", int32_t {1}}}},
        {"nested difference", {{"name", std::string("n")}, {"tags", std::vector<std::string> {"x", "z"}}}},
    };
    for (const auto& c : differ) EXPECT_NE(a, c.other) << c.what;

    // The type is part of the comparison, so the number 1 in two widths makes two different
    // values.
    EXPECT_NE(bus::Variant(int32_t {1}), bus::Variant(int64_t {1}));
    EXPECT_EQ(bus::Variant(), bus::Variant());
    // An empty variant is not the same as one that holds an empty string.
    EXPECT_NE(bus::Variant(), bus::Variant(std::string()));
}

TEST(DBusValue, PrintShowsThePlainForm) {
    // A string prints without the quotes that GLib's own text form puts around it.
    EXPECT_EQ(bus::Variant(std::string("plain text")).Print(), "plain text");
    EXPECT_EQ(bus::Variant(int32_t {3}).Print(), "3");
    EXPECT_EQ(bus::Variant(true).Print(), "true");
    EXPECT_EQ(bus::PrintValues({int32_t {1}, std::string("two")}), "[1 two]");
    EXPECT_EQ(bus::PrintValues({}), "[]");
}

TEST(DBusValue, InvalidUtf8IsRepairedNotSent) {
    // The bus rejects a message carrying invalid UTF-8; the text is repaired instead.
    GVariantPtr g(g_variant_ref_sink(bus::DBusType<std::string>::ToGVariant(std::string("ok\xff"))));
    // The byte 0xff never occurs in valid UTF-8, so this input cannot pass unchanged.
    ASSERT_TRUE(g);
    EXPECT_TRUE(g_variant_is_normal_form(g.get()));
    auto back = bus::DBusType<std::string>::FromGVariant(g.get());
    ASSERT_TRUE(back);
    // Only the valid start is pinned down. What replaces the bad byte is left open, as long as the
    // whole text is valid.
    EXPECT_EQ(back->substr(0, 2), "ok");
    EXPECT_TRUE(g_utf8_validate(back->c_str(), -1, nullptr));
}
