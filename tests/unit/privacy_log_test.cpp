// The privacy-consent log under a test root.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/devmode/privacy_log.h"
#include "support/test_env.h"

namespace tavrin::helper::devmode {
namespace {

namespace fs = std::filesystem;

// The optional fraction must end in a nonzero digit, so ".5" and ".05" match while ".50" and a
// lone "." do not. The pattern checks shape alone: a month of 13 would pass it.
const std::regex kRFC3339Local(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d*[1-9])?(Z|[+-]\d\d:\d\d))");

class PrivacyLogTest : public ::testing::Test {
protected:
    // The tests share one root, so a log left by one would be seen by the next. remove_all does
    // not treat an absent tree as an error.
    void SetUp() override {
        std::error_code ec;
        fs::remove_all(test::ProcessSysRoot() / "/var", ec);
    }
    static std::string Path() { return test::ProcessSysRoot() / std::string(kPrivacyLogFile); }
    // Reads the file directly instead of through GetConfirmLogs, so the tests can compare what is
    // on disk with what the reader returns. Text that is not JSON makes parse throw, which fails
    // the test.
    static nlohmann::json Stored() { return nlohmann::json::parse(test::ReadFile(Path())); }
};

TEST_F(PrivacyLogTest, MissingLogIsAnErrorNotAnEmptyAnswer) {
    EXPECT_FALSE(GetConfirmLogs());
}

TEST_F(PrivacyLogTest, ConfirmCreatesOneDocumentWithSaneModes) {
    // The mask belongs to the whole process and shapes the modes checked below: under 022, 0666
    // becomes 0644 and 0777 becomes 0755. It is put back before the assertion, because a failing
    // ASSERT returns from the test at once.
    mode_t old_mask = ::umask(022);
    auto r = ConfirmPrivacy("user-1");
    ::umask(old_mask);
    ASSERT_TRUE(r) << r.error().Text();

    struct stat st {};
    ASSERT_EQ(::stat(Path().c_str(), &st), 0);
    // 07777 drops the file type bits but keeps set-user-ID, set-group-ID and sticky, so a stray
    // one of those fails the comparison too.
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // a data file, not an executable
    ASSERT_EQ(::stat(fs::path(Path()).parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // a directory that can be entered

    nlohmann::json doc = Stored();
    // The size is checked before doc["Logs"] is used, since operator[] on a non-const document
    // inserts a missing key.
    ASSERT_EQ(doc.size(), 1u);
    ASSERT_TRUE(doc["Logs"].contains("user-1"));
    std::string t = doc["Logs"]["user-1"]["Time"];
    EXPECT_TRUE(std::regex_match(t, kRFC3339Local)) << t;

    auto logs = GetConfirmLogs();
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->Logs.size(), 1u);
    EXPECT_EQ(logs->Logs.at("user-1").Time, t);
}

TEST_F(PrivacyLogTest, ConfirmingAgainRenewsTheOneEntry) {
    ASSERT_TRUE(ConfirmPrivacy("a"));
    ASSERT_TRUE(ConfirmPrivacy("b"));
    std::string first = Stored()["Logs"]["a"]["Time"];
    // Spaces the two confirmations of "a" at least 5 ms apart. The times differ within one second
    // only because the log keeps fractions of a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(ConfirmPrivacy("a"));
    auto logs = GetConfirmLogs();
    ASSERT_TRUE(logs);
    ASSERT_EQ(logs->Logs.size(), 2u);
    EXPECT_NE(logs->Logs.at("a").Time, first);
    EXPECT_TRUE(logs->Logs.contains("b"));
}

TEST_F(PrivacyLogTest, UndecodableLogIsReportedThenStartedAfresh) {
    // A long unreadable log is replaced by a shorter one: nothing of the old text remains.
    for (const std::string& bad : {std::string(10000, 'x'), std::string(), std::string("{\"Logs\":[1,2]}")}) {
        // The previous pass left a valid log behind, so the tree is cleared again before the next
        // bad text is written.
        SetUp();
        test::ProcessSysRoot().Write(std::string(kPrivacyLogFile), bad);
        EXPECT_FALSE(GetConfirmLogs()) << bad.substr(0, 20);
        // Reading refuses the bad text, but confirming must still succeed and start from an empty
        // log. Stored then parses the whole file, so leftover x's after the shorter document would
        // make it throw.
        ASSERT_TRUE(ConfirmPrivacy("new"));
        nlohmann::json doc = Stored();
        EXPECT_EQ(doc["Logs"].size(), 1u);
        EXPECT_TRUE(doc["Logs"].contains("new"));
    }
}

TEST_F(PrivacyLogTest, ConcurrentConfirmationsAllLand) {
    std::vector<std::thread> threads;
    // Eight distinct identifiers go into one file. If two threads read the same old log and each
    // wrote its own result, the later write would drop the other entry and the count would fall
    // below 8.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([i] { EXPECT_TRUE(ConfirmPrivacy("id-" + std::to_string(i))); });
    for (auto& t : threads) t.join();
    auto logs = GetConfirmLogs();
    ASSERT_TRUE(logs);
    EXPECT_EQ(logs->Logs.size(), 8u);
}

TEST_F(PrivacyLogTest, IdentifiersThatWouldBloatTheLogAreRefusedAndNothingIsWritten) {
    // The limit counts bytes of the identifier, not of its JSON form: 256 quotes take 512 bytes
    // once escaped and still pass. The NUL row gives its length explicitly, as a plain literal
    // would end at "a" and be accepted.
    struct Case {
        const char* what;
        std::string id;
        bool accepted;
    } cases[] = {
        {"empty", "", true},
        {"256 ASCII bytes", std::string(256, 'a'), true},
        {"quotes are stored escaped but allowed", std::string(256, '"'), true},
        {"257 bytes", std::string(257, 'a'), false},
        {"not UTF-8", "user\xff\xfe", false},
        {"truncated UTF-8 sequence", "caf\xc3", false},
        {"NUL inside", std::string("a\0b", 3), false},
        {"newline", "a\nb", false},
        {"DEL", "a\x7f", false},
    };
    for (const auto& c : cases) {
        // Clearing the tree on each pass ties the existence check below to this identifier alone.
        // An accepted row creates the file and a refused one must leave none.
        fs::remove_all(test::ProcessSysRoot() / "/var");
        EXPECT_EQ(static_cast<bool>(ValidPrivacyId(c.id)), c.accepted) << c.what;
        auto r = ConfirmPrivacy(c.id);
        EXPECT_EQ(static_cast<bool>(r), c.accepted) << c.what;
        EXPECT_EQ(fs::exists(test::ProcessSysRoot() / std::string(kPrivacyLogFile)), c.accepted) << c.what;
    }
}

TEST(PrivacyLogDecode, Documents) {
    // The entry count is compared only for text that decodes, so the 0 in the refused rows is
    // never looked at.
    struct Case {
        const char* text;
        bool ok;
        size_t entries;
    };
    // A null document and an absent or null "Logs" all mean an empty log. A null entry still
    // counts, which is why the row with "a" and "b" expects 2, and unknown members are skipped. A
    // time must be a real one: month 13 is refused although its shape is right.
    const std::vector<Case> cases = {
        {"null", true, 0},
        {"{}", true, 0},
        {R"({"Logs":null})", true, 0},
        {R"({"Logs":{"a":{"Time":"2024-02-03T04:05:06.5+08:00"}},"Other":1})", true, 1},
        {R"({"Logs":{"a":{"Time":"2024-02-03T04:05:06Z","Extra":true},"b":null}})", true, 2},
        {R"({"Logs":{"a":{"Time":"yesterday"}}})", false, 0},
        {R"({"Logs":{"a":{"Time":"2024-13-03T04:05:06Z"}}})", false, 0},
        {R"({"Logs":{"a":{"Time":5}}})", false, 0},
        {R"({"Logs":{"a":"2024-02-03T04:05:06Z"}})", false, 0},
        {R"({"Logs":[]})", false, 0},
        {"[]", false, 0},
        {R"({"Logs":{"a":)", false, 0},
        {"", false, 0},
    };
    for (const auto& c : cases) {
        auto logs = DecodeConfirmLogs(c.text);
        EXPECT_EQ(logs.has_value(), c.ok) << c.text;
        if (logs) {
            EXPECT_EQ(logs->Logs.size(), c.entries) << c.text;
        }
    }
    // Decoding and encoding must give back the same text, with the .5 and the +08:00 offset kept
    // rather than converted to UTC.
    auto kept = DecodeConfirmLogs(R"({"Logs":{"a":{"Time":"2024-02-03T04:05:06.5+08:00"}}})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(EncodeConfirmLogs(*kept), R"({"Logs":{"a":{"Time":"2024-02-03T04:05:06.5+08:00"}}})");
}

TEST(PrivacyLogTime, LocalOffsetOrZ) {
    const char* old = std::getenv("TZ");
    // The value is copied because the setenv calls below may invalidate the pointer from getenv.
    // Afterwards that pointer serves only to tell whether TZ was set.
    std::string saved = old ? old : "";
    // These zones currently keep one offset all year, so the expected suffix does not depend on
    // the day the test runs. tzset follows setenv so that the C library picks up the new zone. UTC
    // must give "Z", not "+00:00".
    for (auto [tz, suffix] : {std::pair{"Asia/Shanghai", "+08:00"}, {"America/Sao_Paulo", "-03:00"}, {"UTC", "Z"}}) {
        ::setenv("TZ", tz, 1);
        ::tzset();
        std::string now = NowRFC3339();
        EXPECT_TRUE(now.ends_with(suffix)) << tz << " " << now;
        EXPECT_TRUE(std::regex_match(now, kRFC3339Local)) << now;
    }
    // An unset TZ is removed again rather than set to an empty string, which the C library treats
    // differently.
    if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
    ::tzset();
}

}  // namespace
}  // namespace tavrin::helper::devmode
