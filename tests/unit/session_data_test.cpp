// The session record's stored form, its views and its expiry. The expected JSON texts in
// tests/fixtures/session_json were written by an independent JSON implementation
// (generate.go there) for the same values as the records built below.
#include "daemon/session_data.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>
#include <vector>

#include "common/web/numbered_error.h"
#include "support/test_env.h"

namespace tavrin {
namespace {

using namespace ::tavrin::daemon;

std::string Fixture(const std::string& name) {
    return test::ReadFile(test::SourceDir() + "/tests/fixtures/session_json/" + name);
}

// The map as it goes out on the bus (a{sv}, keys in order), with value types shown.
std::string Print(const bus::VarMap& m) {
    // ref_sink takes ownership of a floating reference, so the unref done by GVariantPtr is
    // balanced. TRUE asks for type annotations, which is why an integer prints as "int64 0" and
    // not as a bare 0.
    GVariantPtr v(g_variant_ref_sink(bus::DBusType<bus::VarMap>::ToGVariant(m)));
    GCharPtr s(g_variant_print(v.get(), TRUE));
    // The return type is std::string, so the text is copied before GCharPtr frees the GLib buffer.
    return s.get();
}

// The values are picked for what a JSON writer must escape or repair: quotes and backslashes,
// "<&>", control characters, U+2028 and U+2029, and DEL. MachineID holds a lone 0xff byte and a
// three-byte sequence cut after two bytes, so it is not valid UTF-8. filled.json holds the same
// values, so a change here needs the fixture changed with it.
SessionRecord FilledRecord() {
    return {
        .UnionID = "u-1",
        .OpenID = "o-1",
        .UID = "1234567",
        .OVCloudToken = "tok<&>",
        .Username = R"(Ann "A" \ B)",
        .Nickname = "小明 é 😀",
        .Region = "CN",
        .ProfileImage = "https://img.example/a.png?a=1&b=<2>",
        .MachineID = "bad\xffutf8\xe2\x82",
        .Email = "a@b.c",
        .Phone = "+86 138",
        .WechatNickname = "line\nbreak\ttab\r\x01\x1f\u2028\u2029\x7f/",
        .Expiry = *Timestamp::ParseRFC3339("2024-03-01T09:15:02.5+08:00"),
        .FileSzMax = int64_t {1} << 40,
        .RefreshCycle = 86400,
        .SessionID = "sess-1",
        .HardwareID = "hw-1",
        .RefreshSessionTime = *Timestamp::ParseRFC3339("2023-12-31T23:59:59.123456789Z"),
        .OVCloudLogin = true,
        .SID = "old-sess",
    };
}

// Holds the extremes: the smallest int64, a negative refresh cycle and offsets that are not whole
// hours. The refresh time is 5:45 ahead of UTC, so its instant is 18:15 UTC on the day before
// 0001-01-01, earlier than the zero time, and still has to be written in its own offset. Fields
// not named here keep their defaults, and offsets.json must match them all.
SessionRecord OffsetsRecord() {
    return {
        .UID = "42",
        .Expiry = *Timestamp::ParseRFC3339("2024-02-29T00:00:00.12-03:30"),
        .FileSzMax = INT64_MIN,
        .RefreshCycle = -1,
        .RefreshSessionTime = *Timestamp::ParseRFC3339("0001-01-01T00:00:00.000000001+05:45"),
    };
}

TEST(SessionJSON, WritesWhatTheStoredRecordsHold) {
    const struct {
        const char* fixture;
        SessionRecord rec;
    } cases[] = {{"empty.json", {}}, {"filled.json", FilledRecord()}, {"offsets.json", OffsetsRecord()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fixture);
        const std::string want = Fixture(c.fixture);
        // An empty expectation would match an encoder that wrote nothing, so the fixture is
        // checked first.
        ASSERT_FALSE(want.empty());
        auto got = EncodeSessionJSON(c.rec);
        ASSERT_TRUE(got) << got.error().Text();
        // Compared as text, not as parsed JSON, so key order, spacing and the choice of escapes
        // are all part of the stored form.
        EXPECT_EQ(*got, want);
    }
}

TEST(SessionJSON, EmptyRecordLeavesOutOptionalKeysAndWritesZeroTimes) {
    auto text = EncodeSessionJSON(SessionRecord {});
    ASSERT_TRUE(text);
    const auto doc = nlohmann::json::parse(*text);
    // Only these keys depend on having a value. The two times are written even when unset, as the
    // zero time, so a reader finds them in each record.
    for (const char* key : {"refresh_cycle", "session_id", "hardware_id", "SessionID"}) EXPECT_FALSE(doc.contains(key)) << key;
    EXPECT_EQ(doc["expiry"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(doc["refresh_session_time"], "0001-01-01T00:00:00Z");
}

TEST(SessionJSON, ReadsBackWhatItWrites) {
    for (const SessionRecord& rec : {SessionRecord {}, OffsetsRecord(), [] {
             SessionRecord r = FilledRecord();
             r.MachineID = "valid";  // invalid UTF-8 comes back as U+FFFD
             return r;
         }()}) {
        auto text = EncodeSessionJSON(rec);
        ASSERT_TRUE(text);
        // Decoding starts from a default record, so keys the encoder left out have to mean the
        // default value for the comparison to hold.
        SessionRecord back;
        ASSERT_TRUE(DecodeSessionJSON(*text, back));
        EXPECT_EQ(back, rec) << *text;
    }
}

TEST(SessionJSON, DecodesOverTheRecordLikeTheStoredRecordsOtherReaders) {
    const auto cases = nlohmann::json::parse(Fixture("decode_cases.json"));
    // With an empty or cut-down case file the loop below would pass without checking much, so the
    // number of cases is checked first.
    ASSERT_GT(cases.size(), 20u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        // Each case decodes twice into one record: "start" fills it, then "input" is laid over it.
        // What the input does not mention must therefore behave as the case's "output" says.
        SessionRecord rec;
        ASSERT_TRUE(DecodeSessionJSON(c["start"].get<std::string>(), rec));
        auto r = DecodeSessionJSON(c["input"].get<std::string>(), rec);
        EXPECT_EQ(!r, c["error"].get<bool>()) << (r ? "no error" : r.error().Text());
        // The record is compared after a failed decode as well, so the cases also fix which fields
        // a rejected input has already changed.
        auto out = EncodeSessionJSON(rec);
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, c["output"].get<std::string>());
    }
}

TEST(SessionJSON, DecodingErrorsNeverQuoteTheText) {
    // One text for each kind of failure: a string cut short, text after the end of the object, a
    // time that does not parse, and an array where a string belongs. The token stands near or at
    // the point of failure, where a parser's own message would be likely to quote it.
    for (const char* text : {R"({"token":"secret-tok)", R"({"token":"secret-tok"} secret-tok)",
                             R"({"token":"secret-tok","expiry":"secret-tok"})", R"({"uid":["secret-tok"]})"}) {
        SessionRecord rec;
        auto r = DecodeSessionJSON(text, rec);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().Text().find("secret-tok"), std::string::npos) << r.error().Text();
    }
}

TEST(SessionJSON, TextTheParserRefusesChangesNothing) {
    SessionRecord start;
    start.UnionID = "keep";
    // These fail before any field is assigned: a number beyond the range of double, a byte that is
    // not UTF-8, nesting 100000 deep, and a NUL before the closing brace. The last needs an
    // explicit length, since a string built from the bare literal would end at the NUL.
    for (const std::string& text : {std::string(R"({"unionid":"x","file_size_max":1e999})"), std::string("{\"unionid\":\"\xff\"}"),
                                   std::string(100000, '[') + std::string(100000, ']'), std::string("{\"unionid\":\"x\"\0}", 17)}) {
        SessionRecord rec = start;
        EXPECT_FALSE(DecodeSessionJSON(text, rec)) << text.substr(0, 40);
        // The first text sets "unionid" ahead of the bad number, so a decoder that assigned fields
        // while still parsing would leave "x" here in place of "keep".
        EXPECT_EQ(rec, start);
    }
}

// A parsed time keeps the offset it came with and is not turned into UTC. Trailing zeros of the
// fraction are dropped, so ".010" comes back as ".01", and a whole second has no fraction at all.
// The 1969 case checks that a time before the epoch keeps its nanoseconds.
TEST(Timestamp, FormatsInItsOwnOffset) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {"1969-12-31T23:59:59.999999999Z", "1969-12-31T23:59:59.999999999Z"},
        {"2024-03-01T00:30:00+01:00", "2024-03-01T00:30:00+01:00"},
        {"2024-03-01T00:30:00.010-11:59", "2024-03-01T00:30:00.01-11:59"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        auto t = Timestamp::ParseRFC3339(c.in);
        ASSERT_TRUE(t) << c.in;
        EXPECT_EQ(t->FormatRFC3339().value_or("?"), c.out);
    }
    EXPECT_TRUE(Timestamp {}.IsZero());
    // unix_sec counts from the epoch in UTC, so 01:00 at offset +01:00 is second 0.
    EXPECT_EQ(Timestamp::ParseRFC3339("1970-01-01T01:00:00+01:00")->unix_sec, 0);
    // The year 10000 cannot be written.
    EXPECT_FALSE(Timestamp::ParseRFC3339("9999-12-31T23:59:59Z")->AddNanos(1000000000).FormatRFC3339());
}

TEST(Timestamp, RejectsWhatIsNotRFC3339) {
    // Most of these are one step from valid: lower-case "t" or "z", a dot without digits, a leap
    // second, the 31st of April, an offset without its colon or of 24 hours, a trailing space, a
    // leading sign. The parser has to use up the whole text and check the calendar.
    for (const char* bad : {"", "2024-03-01", "2024-03-01 10:00:00Z", "2024-03-01t10:00:00Z", "2024-03-01T10:00:00z",
                            "2024-03-01T10:00:00", "2024-03-01T10:00:00.Z", "2024-03-01T10:00:60Z",
                            "2024-13-01T10:00:00Z", "2024-04-31T10:00:00Z", "2024-03-01T10:00:00+0100",
                            "2024-03-01T10:00:00+24:00", "2024-03-01T10:00:00Z ", "+2024-03-01T10:00:00Z"})
        EXPECT_FALSE(Timestamp::ParseRFC3339(bad)) << bad;
}

TEST(Timestamp, ComparesInstantsAcrossOffsets) {
    // a is 08:00:00 UTC, one nanosecond before b, although its clock reading of 10:00 is later.
    // Comparing the written fields would give the opposite order.
    auto a = *Timestamp::ParseRFC3339("2024-03-01T10:00:00+02:00");
    auto b = *Timestamp::ParseRFC3339("2024-03-01T08:00:00.000000001Z");
    EXPECT_TRUE(a.Before(b));
    EXPECT_FALSE(b.Before(a));
    EXPECT_FALSE(a.Before(a));
    // 999999999 + 2 nanoseconds carries into the seconds and leaves nsec at 1, the same as adding
    // 1000000001 at once.
    EXPECT_EQ(a.AddNanos(999999999).AddNanos(2), a.AddNanos(1000000001));
    // Going back one nanosecond from second 10 borrows a second: 9 s and 999999999 ns. nsec stays
    // non-negative, and the offset is not touched.
    const Timestamp t = Timestamp::FromUnix(10, 0, 3600).AddNanos(-1);
    EXPECT_EQ(t.unix_sec, 9);
    EXPECT_EQ(t.nsec, 999999999);
    EXPECT_EQ(t.offset, 3600);
}

TEST(SessionRecord, ExpiresAtItsExpiryOrWithoutOpenID) {
    const Timestamp now = *Timestamp::ParseRFC3339("2024-03-01T12:00:00Z");
    // A record counts as valid only with an OpenID and at least 60 ns left: an expiry of now + 59
    // ns is expired, now + 60 ns is not. The last case is 12:00:00.000001 UTC, 1000 ns after now,
    // so it passes only if the offset is taken into account.
    const struct {
        const char* name;
        std::string openid;
        Timestamp expiry;
        bool expired;
    } cases[] = {
        {"an hour left", "o", now.AddNanos(3600'000000000), false},
        {"no OpenID, future expiry", "", now.AddNanos(3600'000000000), true},
        {"expiry passed", "o", now.AddNanos(-1), true},
        {"expiry now", "o", now, true},
        {"inside the 60 ns margin", "o", now.AddNanos(59), true},
        {"just outside the margin", "o", now.AddNanos(60), false},
        {"zero expiry", "o", Timestamp {}, true},
        {"far future", "o", *Timestamp::ParseRFC3339("9999-12-31T23:59:59Z"), false},
        {"same instant in another offset", "o", *Timestamp::ParseRFC3339("2024-03-01T13:00:00.000001+01:00"), false},
    };
    for (const auto& c : cases) {
        SessionRecord rec {.OpenID = c.openid, .Expiry = c.expiry};
        EXPECT_EQ(RecordExpired(rec, now), c.expired) << c.name;
    }
    // A new record has no OpenID and a zero expiry, so it is expired even though a hardware ID was
    // given.
    SessionData sd("hw");
    EXPECT_TRUE(sd.IsExpired());
    // IsExpired takes no time argument, so the expiry is set from the current time. An hour leaves
    // ample room for a slow test run.
    sd.Update([](SessionRecord& r) {
        r.OpenID = "o";
        r.Expiry = Timestamp::Now().AddNanos(3600'000000000);
    });
    EXPECT_FALSE(sd.IsExpired());
}

TEST(UserInfo, ReadsTheUserIDAsDecimal) {
    // The whole text must be a decimal int64 with at most one sign. Anything else gives 0, with no
    // use of leading digits and no clamping: "5x" is 0, and so is 9223372036854775808, one above
    // INT64_MAX. A result of 0 therefore cannot be told from the text "0".
    const struct {
        const char* uid;
        int64_t want;
    } cases[] = {{"", 0},   {"abc", 0},  {"123", 123},  {"+5", 5},  {"-7", -7},  {"007", 7},
                 {" 5", 0}, {"5 ", 0},   {"5x", 0},     {"+-5", 0}, {"--5", 0},  {"0x10", 0},
                 {"9223372036854775807", INT64_MAX},  {"9223372036854775808", 0}, {"1_000", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(ParseUserID(c.uid), c.want) << c.uid;
        SessionData sd;
        // The parser, the UserID accessor and the UserInfo view must agree, so each case goes
        // through all three.
        sd.Update([&](SessionRecord& r) { r.UID = c.uid; });
        EXPECT_EQ(sd.UserID(), c.want) << c.uid;
        EXPECT_EQ(sd.UserInfo().UserID, c.want) << c.uid;
    }
}

TEST(UserInfo, ShowsTheProfileAndLoginState) {
    SessionData sd;
    sd.Update([](SessionRecord& r) { r = FilledRecord(); });
    // Mobile is empty although Phone is set: the number is shown under Phone only.
    const UserInfo want {.UserID = 1234567,
                         .Username = R"(Ann "A" \ B)",
                         .Nickname = "小明 é 😀",
                         .ProfileImage = "https://img.example/a.png?a=1&b=<2>",
                         .Region = "CN",
                         .HardwareID = "hw-1",
                         .Phone = "+86 138",
                         .Mobile = "",
                         .Email = "a@b.c",
                         .WechatNickname = FilledRecord().WechatNickname,
                         .IsLoggedIn = true};
    EXPECT_EQ(sd.UserInfo(), want);

    // Update edits the record in place, so fields not assigned here keep their values. OpenID is
    // still set and Region is still "CN", which shows that clearing UnionID alone turns IsLoggedIn
    // to false. The other values become plain text so that the printed map needs no escapes.
    sd.Update([](SessionRecord& r) {
        r.UnionID.clear();
        r.Username = "u";
        r.Nickname = "n";
        r.Phone = "p";
        r.Email = "e";
        r.WechatNickname = "w";
        r.ProfileImage = "i";
        r.HardwareID = "h";
        r.UID = "abc";
    });
    EXPECT_EQ(Print(sd.TavrinIDData()),
              "{'Email': <'e'>, 'HardwareID': <'h'>, 'IsLoggedIn': <false>, 'Mobile': <''>, 'Nickname': <'n'>, "
              "'Phone': <'p'>, 'ProfileImage': <'i'>, 'Region': <'CN'>, 'UserID': <int64 0>, 'Username': <'u'>, "
              "'WechatNickname': <'w'>}");
    // Clients on the bus see these types: "x" is a 64-bit integer and "b" a boolean in D-Bus
    // signatures. The rest of the map holds strings.
    EXPECT_EQ(sd.TavrinIDData().at("UserID").Signature(), "x");
    EXPECT_EQ(sd.TavrinIDData().at("IsLoggedIn").Signature(), "b");
}

TEST(SessionRecord, IsTheAccountsTokenSource) {
    SessionData sd;
    // Used through the base interface, the way code that knows only a TokenSource would use it.
    web::TokenSource& source = sd;
    auto none = source.Token();
    ASSERT_FALSE(none);
    // The error is matched by its tag and not by its text, so the wording can change without
    // breaking callers.
    EXPECT_TRUE(none.error().Is(web::ErrParamInvalid.Tag())) << none.error().Text();

    // With an OpenID and an hour left the record is not expired, and the stored token is handed
    // out as it stands.
    sd.Update([](SessionRecord& r) {
        r.OpenID = "o-1";
        r.OVCloudToken = "tok-1";
        r.Expiry = Timestamp::Now().AddNanos(3600'000000000);
    });
    EXPECT_EQ(source.Token().value_or("error"), "tok-1");
}

TEST(SessionRecord, PropertyMapHoldsOnlyThePublicTexts) {
    SessionData sd;
    // The whole map is compared, so a newly added key fails the test. The token, the session,
    // machine and hardware IDs and the times have no place in it.
    EXPECT_EQ(Print(sd.PropertyMap()),
              "{'email': <''>, 'nickname': <''>, 'openid': <''>, 'phone': <''>, 'profile_image': <''>, 'region': <''>, "
              "'uid': <''>, 'unionid': <''>, 'username': <''>, 'wechat_nickname': <''>}");
    // Names with quotes, control characters and non-ASCII text are replaced, so the expected
    // string does not hang on how g_variant_print escapes them.
    sd.Update([](SessionRecord& r) {
        r = FilledRecord();
        r.WechatNickname = "w";
        r.Username = "ann";
        r.Nickname = "nick";
        r.ProfileImage = "img";
    });
    EXPECT_EQ(Print(sd.PropertyMap()),
              "{'email': <'a@b.c'>, 'nickname': <'nick'>, 'openid': <'o-1'>, 'phone': <'+86 138'>, "
              "'profile_image': <'img'>, 'region': <'CN'>, 'uid': <'1234567'>, 'unionid': <'u-1'>, "
              "'username': <'ann'>, 'wechat_nickname': <'w'>}");
}

TEST(SessionRecord, LogFormsLeaveOutTokenAndSessionIDs) {
    SessionRecord rec = FilledRecord();
    // Distinctive values make the search below reliable, as none of them can turn up inside
    // another field.
    rec.OVCloudToken = "TOKEN-VALUE";
    rec.SessionID = "SESSION-VALUE";
    rec.SID = "FORMER-VALUE";
    for (const std::string& text : {LogForm(rec), TypedLogForm(rec), LogJSON(rec)}) {
        SCOPED_TRACE(text);
        for (const char* secret : {"TOKEN-VALUE", "SESSION-VALUE", "FORMER-VALUE"})
            EXPECT_EQ(text.find(secret), std::string::npos);
        // Leaving secrets out must not empty the log line: the account's IDs and the expiry, in
        // its own offset, still have to be there.
        EXPECT_NE(text.find("u-1"), std::string::npos);
        EXPECT_NE(text.find("1234567"), std::string::npos);
        EXPECT_NE(text.find("2024-03-01T09:15:02.5+08:00"), std::string::npos);
    }
    EXPECT_NE(LogForm(rec).find("UnionID:u-1 OpenID:o-1"), std::string::npos);
    EXPECT_NE(TypedLogForm(rec).find(R"(SessionData{UnionID:"u-1", OpenID:"o-1")"), std::string::npos);
    const auto doc = nlohmann::json::parse(LogJSON(rec));
    // In the JSON form the token key stays with an empty value, while both session ID keys are
    // gone altogether.
    EXPECT_EQ(doc["token"], "");
    EXPECT_FALSE(doc.contains("session_id"));
    EXPECT_FALSE(doc.contains("SessionID"));
}

TEST(RefreshSessData, DecodesTheRenewalAnswer) {
    RefreshSessData d;
    ASSERT_TRUE(DecodeRefreshSessData(
        R"({"expiry":"2024-03-02T00:00:00Z","file_size_max":10,"info":{"Email":"e","NickName":"n","Phone":"p",)"
        R"("ProfileImage":"i","Region":"CN","TimeOut":5,"UID":77,"UserName":"u","WechatName":"w"},)"
        R"("refresh_cycle":3600,"token":"t"})",
        d));
    EXPECT_EQ(d.Token, "t");
    EXPECT_EQ(d.Expiry.FormatRFC3339().value_or(""), "2024-03-02T00:00:00Z");
    EXPECT_EQ(d.FileSzMax, 10);
    EXPECT_EQ(d.RefreshCycle, 3600);
    EXPECT_EQ(d.Info.UID, 77);
    EXPECT_EQ(d.Info.UserName, "u");
    EXPECT_EQ(d.Info.NickName, "n");
    EXPECT_EQ(d.Info.ProfileImage, "i");
    EXPECT_EQ(d.Info.Region, "CN");
    EXPECT_EQ(d.Info.Email, "e");
    EXPECT_EQ(d.Info.Phone, "p");
    EXPECT_EQ(d.Info.WechatName, "w");
    EXPECT_EQ(d.Info.TimeOut, 5);

    RefreshSessData partial;
    // The lower-case "username" still fills UserName, so keys are matched without regard to case.
    // Keys that are absent leave their fields at the default and are no error.
    EXPECT_TRUE(DecodeRefreshSessData(R"({"info":{"username":"folded"},"file_size_max":3})", partial));
    EXPECT_EQ(partial.Token, "");
    EXPECT_EQ(partial.Info.UserName, "folded");

    RefreshSessData wrong;
    EXPECT_FALSE(DecodeRefreshSessData(R"({"info":"x","token":"t"})", wrong));
    // A field of the wrong type makes the call fail, yet the token that follows it is still
    // stored. Callers must therefore look at the result before they use the data.
    EXPECT_EQ(wrong.Token, "t");
    // A user ID in quotes is refused. This answer wants a JSON number, unlike the session record,
    // which keeps the UID as text.
    EXPECT_FALSE(DecodeRefreshSessData(R"({"info":{"UID":"77"}})", wrong));
    EXPECT_FALSE(DecodeRefreshSessData("", wrong));
}

TEST(SessionData, ReadersNeverSeeHalfAChange) {
    SessionData sd;
    std::atomic<bool> stop {false};
    // Counted in the threads and checked after the join, so the assertion runs on the main thread
    // alone.
    std::atomic<int> torn {0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            while (!stop) {
                const SessionRecord r = sd.Snapshot();
                // The writer gives both pairs equal values within one Update, so a snapshot with a
                // mismatch was taken halfway through a change. The empty record at the start has
                // equal pairs too.
                if (r.UnionID != r.OpenID || r.UID != r.Username) ++torn;
            }
        });
    for (int n = 0; n < 20000; ++n)
        sd.Update([n](SessionRecord& r) {
            // The 64 extra characters take the string past any usual small-string buffer, so its
            // storage changes as well. The first field of each pair is written before either
            // second one, which widens the window in which an unlocked reader would see a
            // mismatch.
            r.UnionID = "union-" + std::to_string(n) + std::string(64, 'x');
            r.UID = std::to_string(n);
            r.OpenID = r.UnionID;
            r.Username = r.UID;
        });
    // The readers loop until this is set, so it has to come before the join or the join would
    // never return.
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(torn, 0);
}

TEST(SessionData, EmptyResetsEveryField) {
    SessionData sd("hw");
    sd.Update([](SessionRecord& r) { r = FilledRecord(); });
    sd.Empty();
    // The result equals a default record, so the hardware ID is cleared as well and the "hw" given
    // to the constructor does not come back.
    EXPECT_EQ(sd.Snapshot(), SessionRecord {});
}

}  // namespace
}  // namespace tavrin
