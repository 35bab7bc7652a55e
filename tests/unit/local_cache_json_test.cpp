// The module cache's stored JSON form and the base64 it carries.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "sync/local_cache.h"

using namespace tavrin;
using namespace tavrin::sync;

// Checks the JSON text a module cache is stored as, then the base64 coding on its own. Encoding
// must give exactly a version and a base64 data member, and decoding must restore an equal cache.
// The decoder accepts absent, null and extra members but refuses wrong types and malformed base64.
TEST(LocalCacheJson, DataIsWrittenAsBase64) {
    auto j = nlohmann::json::parse(EncodeLocalCache({"v1", {1, 2, 3}}));
    EXPECT_EQ(j["version"], "v1");
    EXPECT_EQ(j["data"], "AQID");
    EXPECT_EQ(j.size(), 2u);
}

TEST(LocalCacheJson, RoundTrips) {
    // 1000 bytes leave one over after 333 groups of three, so the padding is exercised too, and a
    // single zero byte must not come back as empty data.
    const LocalCache cases[] = {
        {"v1", {1, 2, 3}},
        {"", {}},
        {"2024-01-01T00:00:00Z", std::vector<uint8_t>(1000, 0xfe)},
        {"版本", {0}},
    };
    for (const auto& c : cases) {
        auto back = DecodeLocalCache(EncodeLocalCache(c));
        ASSERT_TRUE(back) << back.error().Text();
        EXPECT_EQ(*back, c) << EncodeLocalCache(c);
    }
}

TEST(LocalCacheJson, ReadsWhatEarlierWritersLeft) {
    struct Case {
        const char* json;
        LocalCache want;
    };
    // A missing or null member leaves its field empty, and a bare null document gives an empty
    // cache.
    const Case cases[] = {
        {R"({"version":"v","data":null})", {"v", {}}},
        {R"({"version":"v"})", {"v", {}}},
        {R"({"data":"AQID"})", {"", {1, 2, 3}}},
        {R"({"version":"v","data":"","extra":1})", {"v", {}}},
        {"null", {"", {}}},
    };
    for (const auto& c : cases) {
        auto got = DecodeLocalCache(c.json);
        ASSERT_TRUE(got) << c.json << ": " << got.error().Text();
        EXPECT_EQ(*got, c.want) << c.json;
    }
}

TEST(LocalCacheJson, BrokenSecretsAreErrors) {
    // Empty text is an error, unlike the document null, which decodes to an empty cache.
    const char* cases[] = {
        "",
        "not json",
        R"(["version"])",
        R"({"version":5})",
        R"({"data":5})",
        R"({"data":"AQI"})",      // incomplete
        R"({"data":"A*ID"})",     // outside the alphabet
        R"({"data":"AQ==AQID"})", // padding in the middle
    };
    for (const char* c : cases) EXPECT_FALSE(DecodeLocalCache(c)) << c;
}

TEST(Base64, EncodesAndDecodesTheStandardAlphabet) {
    struct Case {
        std::vector<uint8_t> raw;
        const char* text;
    };
    // Lengths zero to three cover every padding case. The bytes fb ff split into the six-bit
    // values 62, 63 and 60, which gives "+/8" and so reaches both non-alphanumeric characters.
    const Case cases[] = {
        {{}, ""},
        {{'f'}, "Zg=="},
        {{'f', 'o'}, "Zm8="},
        {{'f', 'o', 'o'}, "Zm9v"},
        {{0xfb, 0xff}, "+/8="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Base64Encode(c.raw), c.text);
        auto back = Base64Decode(c.text);
        ASSERT_TRUE(back) << c.text;
        EXPECT_EQ(*back, c.raw) << c.text;
    }
    // Line breaks are skipped, so two groups of four characters give 3 + 3 = 6 bytes.
    auto wrapped = Base64Decode("Zm9v\r\nZm9v");
    ASSERT_TRUE(wrapped);
    EXPECT_EQ(wrapped->size(), 6u);
}
