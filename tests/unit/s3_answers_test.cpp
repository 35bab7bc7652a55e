// The S3 driver's readers of listing and error bodies: what the store answers is outside
// input, and a key read wrongly here becomes a wrong version or a missed one.
#include <gtest/gtest.h>

#include <string>

#include "sync/store/s3/s3_bucket.h"

namespace tavrin::sync::store::s3 {
namespace {

// Contents go before the tail. A case that passes its own tail replaces the default IsTruncated
// element, so a listing never holds two of them.
std::string Listing(const std::string& contents, const std::string& tail = "<IsTruncated>false</IsTruncated>") {
    return R"(<?xml version="1.0" encoding="UTF-8"?>)"
           R"(<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Name>b</Name>)" +
           contents + tail + "</ListBucketResult>";
}

TEST(S3XmlText, DecodesEntitiesAndRefusesMalformedOnes) {
    struct Case {
        std::string raw;
        std::optional<std::string> want;  // nullopt: refused
    } cases[] = {
        {"plain", "plain"},
        {"a&amp;b&lt;c&gt;d&quot;e&apos;f", "a&b<c>d\"e'f"},
        {"&#65;&#x42;&#x6a;&#X;", std::nullopt},  // "&#X;" is no reference: the x is lower case
        {"&#65;&#x42;&#x6a;", "ABj"},
        {"&#233;&#x5c0f;&#x1F600;", "\xC3\xA9\xE5\xB0\x8F\xF0\x9F\x98\x80"},
        {"&#x10FFFF;", "\xF4\x8F\xBF\xBF"},
        {"&#0000000065;", "A"},
        {"&amp;amp;", "&amp;"},  // decoded once only
        // Malformed or out-of-range references.
        {"&#;", std::nullopt},
        {"&#x;", std::nullopt},
        {"&#0;", std::nullopt},
        {"&#x0;", std::nullopt},
        {"&#+65;", std::nullopt},
        {"&#-65;", std::nullopt},
        {"&# 65;", std::nullopt},
        {"&#x 41;", std::nullopt},
        {"&#x-41;", std::nullopt},
        {"&#0x41;", std::nullopt},
        {"&#65a;", std::nullopt},
        {"&#xD800;", std::nullopt},
        {"&#xDFFF;", std::nullopt},
        {"&#55357;", std::nullopt},
        {"&#x110000;", std::nullopt},
        {"&#1114112;", std::nullopt},
        {"&#99999999999;", std::nullopt},
        {"&#xFFFFFFFF1;", std::nullopt},
        // Named entities other than the five, unterminated ones, markup.
        {"&nbsp;", std::nullopt},
        {"&AMP;", std::nullopt},
        {"a&b", std::nullopt},
        {"&amp", std::nullopt},
        {"&#x0000000000041;", std::nullopt},  // longer than any reference S3 writes
        {"a<b", std::nullopt},
    };
    // The numeric limits are those of Unicode. 55357 is 0xD83D, a surrogate, and 1114112 is
    // 0x110000, one past the last code point 0x10FFFF. The eleven-digit number does not fit in 32
    // bits, so it must not be allowed to wrap round into the valid range. Leading zeros are
    // accepted up to a length limit. Signs, spaces and a second "0x" are refused, which rules out
    // a lenient number parser.
    for (const auto& c : cases) {
        auto r = XmlText(c.raw);
        // A refused text must give an error, not a partly decoded string, because a shortened or
        // altered key would name a different object.
        if (!c.want) {
            EXPECT_FALSE(r) << c.raw << " read as " << (r ? *r : "");
            continue;
        }
        ASSERT_TRUE(r) << c.raw << ": " << r.error().Text();
        EXPECT_EQ(*r, *c.want) << c.raw;
    }
}

TEST(S3Listing, ReadsKeysWithEntitiesSizesTimesAndTheToken) {
    // The first key hides a digit in a reference: "&#x32;" is "2", so the decoded version suffix
    // is 20240101000000. The second entry puts Size before Key and has no LastModified, so child
    // order must not matter and the time is optional.
    auto r = ParseListV2(Listing(
        "<Contents><Key>users/1/a&amp;b &lt;c&gt;.&#x32;0240101000000</Key><LastModified>2024-01-02T03:04:05.678Z"
        "</LastModified><ETag>&quot;x&quot;</ETag><Size>12</Size></Contents>"
        "<Contents><Size>0</Size><Key>users/1/&#233;</Key></Contents>",
        "<IsTruncated>true</IsTruncated><NextContinuationToken>t&amp;1==</NextContinuationToken>"));
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(r->Objects.size(), 2u);
    EXPECT_EQ(r->Objects[0].Key, "users/1/a&b <c>.20240101000000");
    EXPECT_EQ(r->Objects[0].Size, 12);
    // 2024-01-02T03:04:05Z is 1704164645 seconds after the epoch, and the .678 fraction must
    // survive as the last three digits.
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(r->Objects[0].ModTime.time_since_epoch()).count(),
              1704164645678);
    EXPECT_EQ(r->Objects[1].Key, "users/1/\xC3\xA9");
    EXPECT_EQ(r->Objects[1].Size, 0);
    EXPECT_TRUE(r->IsTruncated);
    // The token is decoded like a key. Sent back still escaped, it would not be the token the
    // store issued.
    EXPECT_EQ(r->NextContinuationToken, "t&1==");
}

TEST(S3Listing, LastPageAndEmptyListing) {
    auto last = ParseListV2(Listing("<Contents><Key>k</Key><Size>1</Size></Contents>"));
    ASSERT_TRUE(last) << last.error().Text();
    EXPECT_FALSE(last->IsTruncated);
    EXPECT_EQ(last->NextContinuationToken, "");
    // A listing without any Contents is a valid answer and gives an empty list, not an error. The
    // KeyCount element does not disturb the reader.
    auto empty = ParseListV2(Listing("", "<KeyCount>0</KeyCount><IsTruncated>false</IsTruncated>"));
    ASSERT_TRUE(empty) << empty.error().Text();
    EXPECT_TRUE(empty->Objects.empty());
}

TEST(S3Listing, MalformedBodiesFail) {
    // Each body must be refused as a whole. A truncated listing without a usable token would leave
    // the caller unable to fetch the next page, so it may not pass for a complete one. Sizes must
    // be plain digits within int64: 9223372036854775808 is 2^63, one above the maximum. A missing
    // or malformed size is an error and is not read as 0.
    struct Case {
        const char* name;
        std::string body;
    } cases[] = {
        {"not a listing", "<Error><Code>AccessDenied</Code></Error>"},
        {"empty body", ""},
        {"truncated without a token", Listing("<Contents><Key>k</Key><Size>1</Size></Contents>",
                                              "<IsTruncated>true</IsTruncated>")},
        {"truncated with an empty token",
         Listing("", "<IsTruncated>true</IsTruncated><NextContinuationToken></NextContinuationToken>")},
        {"contents without key", Listing("<Contents><Size>1</Size></Contents>")},
        {"contents without size", Listing("<Contents><Key>k</Key></Contents>")},
        {"negative size", Listing("<Contents><Key>k</Key><Size>-1</Size></Contents>")},
        {"size with sign", Listing("<Contents><Key>k</Key><Size>+1</Size></Contents>")},
        {"size beyond int64", Listing("<Contents><Key>k</Key><Size>9223372036854775808</Size></Contents>")},
        {"size not a number", Listing("<Contents><Key>k</Key><Size>1e3</Size></Contents>")},
        {"bad time", Listing("<Contents><Key>k</Key><Size>1</Size><LastModified>soon</LastModified></Contents>")},
        {"key with a bad entity", Listing("<Contents><Key>a&#xD800;</Key><Size>1</Size></Contents>")},
        {"key with a NUL reference", Listing("<Contents><Key>a&#0;b</Key><Size>1</Size></Contents>")},
        {"key with markup", Listing("<Contents><Key>a<b/></Key><Size>1</Size></Contents>")},
        {"token with a bad entity", Listing("", "<IsTruncated>true</IsTruncated><NextContinuationToken>&x;"
                                                "</NextContinuationToken>")},
    };
    for (const auto& c : cases) {
        auto r = ParseListV2(c.body);
        EXPECT_FALSE(r) << c.name;
    }
}

// ParseS3Error has no failure result of its own. It returns two texts, and whatever is missing or
// cannot be decoded comes back empty, so a gateway's HTML page gives two empty strings.
TEST(S3Errors, CodeAndMessageOfAnErrorBody) {
    struct Case {
        std::string body, code, message;
    } cases[] = {
        {R"(<?xml version="1.0" encoding="UTF-8"?><Error><Code>ExpiredToken</Code>)"
         R"(<Message>The provided token has expired.</Message><RequestId>1</RequestId></Error>)",
         "ExpiredToken", "The provided token has expired."},
        {"<Error><Message>a &lt;b&gt; &amp; &#x63;</Message><Code>NoSuchKey</Code></Error>", "NoSuchKey", "a <b> & c"},
        {"<Error><Code>SlowDown</Code></Error>", "SlowDown", ""},
        {"", "", ""},
        {"<html>Bad Gateway</html>", "", ""},
        {"<Error><Code>Bad&#xD800;</Code><Message>m&bogus;</Message></Error>", "", ""},  // unreadable: left out
        {"<Error><Code>Unclosed</Error>", "", ""},
    };
    // The cases also fix that Message may stand before Code, and that a code whose closing tag is
    // missing is dropped instead of running on to the end of the body.
    for (const auto& c : cases) {
        auto [code, message] = ParseS3Error(c.body);
        EXPECT_EQ(code, c.code) << c.body;
        EXPECT_EQ(message, c.message) << c.body;
    }
}

}  // namespace
}  // namespace tavrin::sync::store::s3
