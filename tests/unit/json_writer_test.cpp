// The JSON writer whose bytes are hashed for the machine ID, against the output of an
// independent encoder for the same texts (tests/fixtures/hardware/expected.json).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json/json_writer.h"
#include "support/helper_env.h"

using namespace tavrin;

namespace {

// Compares the writer's escaping, record layout and UTF-8 repair with exact expected bytes. The
// escape cases come from a fixture keyed by the input in hex, which FromHex turns back into bytes
// two digits at a time, so "0a" becomes one newline and an odd last digit is dropped.
std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(JsonWriter, StringsAreEscapedExactlyAsTheIndependentEncoderDoes) {
    auto expected = nlohmann::json::parse(test::ReadFile(test::HardwareFixtures() + "/expected.json"));
    // A missing or shortened fixture would let the loop pass with little or nothing compared.
    ASSERT_GT(expected["escapes"].size(), 30u);
    for (auto& [hex, want] : expected["escapes"].items()) {
        std::string got;
        tavrin::json::AppendJsonString(got, FromHex(hex));
        EXPECT_EQ(got, want.get<std::string>()) << "input bytes " << hex;
    }
}

TEST(JsonWriter, RecordsAreCompactWithNullForEmptyLists) {
    tavrin::json::JsonWriter j;
    j.BeginObject();
    j.Key("a").String("x");
    // An empty list is written as null, not [], while a filled one keeps the caller's order: "b"
    // stays before "a".
    j.Key("empty").StringList({});
    j.Key("list").StringList({"b", "a"});
    j.Key("n").Int(-12);
    j.Key("t").Bool(true);
    j.Key("o").BeginObject().Key("k").Null().EndObject();
    j.Key("arr").BeginArray().BeginObject().EndObject().BeginObject().Key("z").Bool(false).EndObject().EndArray();
    j.EndObject();
    EXPECT_EQ(j.str(),
              R"({"a":"x","empty":null,"list":["b","a"],"n":-12,"t":true,"o":{"k":null},"arr":[{},{"z":false}]})");
}

TEST(JsonWriter, InvalidBytesBecomeReplacementCharactersOneByOne) {
    // The literals are split after \xff and \xBD because a hex escape would take the following b
    // as another digit. A cut-off three-byte sequence, \xe2\x82, gives two replacements, and the
    // encoded surrogate \xed\xa0\x80 gives three, one per byte.
    struct Case {
        std::string in, out;
    } cases[] = {
        {"plain", "plain"},
        {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
        {"\xe2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xe2\x82\xac", "\xe2\x82\xac"},
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    };
    for (const auto& c : cases) EXPECT_EQ(tavrin::json::ToValidUtf8(c.in), c.out);
}

}  // namespace
