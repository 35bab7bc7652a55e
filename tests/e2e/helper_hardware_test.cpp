// The helper's hardware record and machine ID over the bus, for fixture machines whose
// expected records and IDs were computed by an independent encoder
// (tests/fixtures/hardware/gen_fixtures.go).
#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/hardware.h"
#include "support/helper_env.h"

using namespace tavrin;
using namespace tavrin::test;

namespace {

// Parsed on the first call and shared by the tests after that. If the file is missing or is not
// JSON, parse throws and the calling test fails; the static then stays uninitialised and the next
// call tries again.
const nlohmann::json& Expected() {
    static const nlohmann::json j = nlohmann::json::parse(ReadFile(HardwareFixtures() + "/expected.json"));
    return j;
}

// Failures here are recorded but do not end the test. A failed call gives back a default Hardware,
// so the caller's own comparisons run against empty fields and usually fail as well; the first
// message, with the helper's log, is the one to read.
Hardware FetchHardware(HelperEnv& env) {
    BusAnswer a = env.Call("GetHardware", nullptr);
    EXPECT_TRUE(a.ok()) << a.error_name << ": " << a.error_text << "\n" << env.HelperLog();
    if (!a.ok()) return {};
    // The outer parentheses are the reply's argument tuple and the inner ones the single record in
    // it, which is why child 0 is taken below. A field added to the record changes this string.
    EXPECT_STREQ(g_variant_get_type_string(a.reply.get()), "((sssssbxxss(ssssssssssss)))");
    GVariantPtr record(g_variant_get_child_value(a.reply.get(), 0));
    auto hw = HardwareFromVariant(record.get());
    EXPECT_TRUE(hw.has_value());
    return hw.value_or(Hardware {});
}

// The parameter is both the name of the fixture machine and the key of its case in expected.json,
// so a new machine needs both under the same name.
class MachineIdSource : public testing::TestWithParam<std::string> {};

TEST_P(MachineIdSource, MatchesTheIndependentDigest) {
    HelperEnv env({.fixture = GetParam()});
    Hardware hw = FetchHardware(env);
    EXPECT_EQ(hw.ID, Expected()["cases"][GetParam()]["id"].get<std::string>()) << env.HelperLog();
    EXPECT_EQ(hw.Username, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, MachineIdSource,
                         testing::Values("dmi", "dmi-bios-changed", "dmi-utf8", "disk", "disk-uuid", "network",
                                         "network-empty", "file"),
                         [](const auto& info) {
                             // gtest accepts only letters, digits and underscores in these names,
                             // so "dmi-bios-changed" becomes "dmi_bios_changed".
                             std::string n = info.param;
                             for (char& c : n) if (c == '-') c = '_';
                             return n;
                         });

TEST(HelperHardware, BiosChangesKeepTheMachineId) {
    const auto& cases = Expected()["cases"];
    // Compares the two expected values with each other first; the helper, run on the changed
    // machine, is then held to the ID of the unchanged one.
    EXPECT_EQ(cases["dmi"]["id"], cases["dmi-bios-changed"]["id"]);
    HelperEnv env({.fixture = "dmi-bios-changed"});
    EXPECT_EQ(FetchHardware(env).ID, cases["dmi"]["id"].get<std::string>());
}

TEST(HelperHardware, WholeRecordMatchesByteForByte) {
    HelperEnv env({.fixture = "dmi"});
    Hardware hw = FetchHardware(env);
    EXPECT_EQ(hw.Bytes(), Expected()["cases"]["dmi"]["hardware"].get<std::string>());
    // Kibibytes, not bytes.
    EXPECT_EQ(hw.Memory, 16314460);
    // The disks' byte sizes are summed before dividing: 1512315076608 / 1024 = 1476870192 exactly.
    // The LL suffixes keep the sum in 64 bits.
    EXPECT_EQ(hw.DiskTotal, (512110190592LL + 1000204886016LL) / 1024);
    EXPECT_TRUE(hw.Laptop);
}

TEST(HelperHardware, OutsideProgramsGetArgumentLists) {
    HelperEnv env({.fixture = "dmi"});
    FetchHardware(env);
    auto lines = [&](const std::string& name) { return ReadFile(env.root() / ("/cmd/" + name + ".args")); };
    // The closing newline pins the end of the argument list, so an extra argument after UUID would
    // fail the search. The start is not pinned.
    EXPECT_NE(lines("lsblk").find("-J -bno NAME,SERIAL,TYPE,SIZE,VENDOR,MODEL,MOUNTPOINT,UUID\n"), std::string::npos);
    EXPECT_NE(lines("lspci").find("-vmm -s 0000:00:1f.6\n"), std::string::npos);
    EXPECT_NE(lines("lspci").find("-vmm -s 0000:03:00.0\n"), std::string::npos);
    EXPECT_NE(lines("lsusb").find("-d 0bda:8179\n"), std::string::npos);
}

TEST(HelperHardware, BytesThatAreNotUtf8TravelAsReplacementCharacters) {
    HelperEnv env({.fixture = "dmi-utf8"});
    Hardware hw = FetchHardware(env);
    // EF BF BD is U+FFFD in UTF-8. The last escape ends at X because X is not a hex digit; a
    // following digit or a letter from A to F would be read as part of the escape.
    EXPECT_EQ(hw.DMI.BoardVendor, "Vendor\xEF\xBF\xBDX");
    EXPECT_EQ(hw.DMI.BoardName, "trunc\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(hw.DMI.ProductVersion, "\xEF\xBF\xBD kept");
}

TEST(HelperHardware, NamesAreReadAgainOnEveryCall) {
    HelperEnv env({.fixture = "dmi"});
    Hardware first = FetchHardware(env);
    EXPECT_EQ(first.OS, "Tavrin Server 20");
    EXPECT_EQ(first.Hostname, "tavrin-pc");

    // Written while the helper is running, so values it had kept from the first call would show up
    // as stale here.
    env.root().Write("/etc/hostname", "renamed\n\n");
    env.root().Write("/etc/tavrin-version", "[Other]\nVersion=1\n");
    Hardware second = FetchHardware(env);
    EXPECT_EQ(second.Hostname, "renamed\n");  // only one trailing newline goes
    EXPECT_EQ(second.OS, "Tavrin ");           // no Release section: the space stays
    // Neither the host name nor the version file takes part in the ID.
    EXPECT_EQ(second.ID, first.ID);

    // A missing version file empties the whole OS string, while the file without a Release section
    // above still left "Tavrin " in place.
    std::filesystem::remove(env.root() / "/etc/hostname");
    std::filesystem::remove(env.root() / "/etc/tavrin-version");
    Hardware third = FetchHardware(env);
    EXPECT_EQ(third.Hostname, "");
    EXPECT_EQ(third.OS, "");
    EXPECT_NE(env.HelperLog().find("failed to get os version:"), std::string::npos);
    // Matched letter for letter against the helper's log, spelling included; the two have to
    // change together.
    EXPECT_NE(env.HelperLog().find("faled to get hostname:"), std::string::npos);
}

TEST(HelperHardware, FailingCollectorsOnlyEmptyTheirFields) {
    // Broken inputs everywhere but /etc/machine-id: the helper still starts, with an ID from
    // the file and empty fields elsewhere.
    HelperEnv env;
    env.root().Write("/etc/machine-id", "abc\n");
    // Valid JSON, but with a number where the name should be a string, so parsing succeeds and
    // reading the field is what goes wrong.
    env.root().Write("/cmd/lsblk", "{\"blockdevices\": [ {\"name\": 5} ]}");
    env.root().Write("/proc/cpuinfo", "nothing useful\n");
    env.root().Write("/proc/meminfo", "MemTotal: lots kB\n");
    env.root().Write("/sys/class/power_supply/BAT0/type", "Battery\n");  // no uevent
    env.root().Write("/sys/class/net/eth9/device/uevent", "PRODUCT=1/2\n");
    Hardware hw = FetchHardware(env);
    // SHA-256 of {"ID":"abc\n"}
    EXPECT_EQ(hw.ID, "e00ec79f1c448daf93ddf2dce716b9e10e1e4a1c0e6f217b57e8f74804d4084e");
    EXPECT_EQ(hw.CPU, "");
    EXPECT_EQ(hw.Memory, 0);
    EXPECT_EQ(hw.DiskTotal, 0);
    // The lists travel as JSON text inside strings, so a missing list is the word null and not an
    // empty string as for the CPU.
    EXPECT_EQ(hw.DiskList, "null");
    EXPECT_EQ(hw.NetworkCardList, "null");
    EXPECT_FALSE(hw.Laptop);
}

TEST(HelperHardware, ACallRightAfterTheNameWaitsForTheWholeRecord) {
    // The card and disk programs answer only after a second: the name is taken before they
    // end, and a GetHardware sent the moment it is must still get the complete record.
    TempDir slow_bin("tavrin-slow-bin");
    // Each wrapper sleeps, then hands over to the fixture program by its absolute path, so it does
    // not find itself again through PATH. "$@" passes the arguments on unchanged.
    for (const char* program : {"lsblk", "lspci", "lsusb"})
        WriteFile(slow_bin / program,
                  std::string("#!/bin/sh\n/bin/sleep 1\nexec ") + HardwareFixtures() + "/bin/" + program + " \"$@\"\n",
                  0755);
    const char* path = std::getenv("PATH");
    HelperEnv env({.fixture = "dmi",
                   .env = {{"PATH", slow_bin.path() + ":" + (path ? path : "/usr/bin:/bin")}},
                   .activatable = false});
    // Started by hand, so the wait below sees the name appear before any method call has been
    // sent.
    auto helper = env.StartHelper();
    ASSERT_TRUE(WaitForName(env.address(), "com.tavrin.sync.Helper", std::chrono::seconds(20))) << helper->Stdout();
    Hardware hw = FetchHardware(env);
    EXPECT_EQ(hw.Bytes(), Expected()["cases"]["dmi"]["hardware"].get<std::string>());
}

TEST(HelperHardware, WithoutAnyIdentityTheHelperDoesNotStart) {
    // No fixture and no /etc/machine-id: there is nothing to derive an ID from, and the process
    // must exit with status 1 without holding its bus name.
    HelperEnv env({.activatable = false});
    auto helper = env.StartHelper();
    EXPECT_EQ(helper->Wait(std::chrono::seconds(20)), 1);
    EXPECT_NE(helper->Stdout().find("Failed to new helper:"), std::string::npos) << helper->Stdout();
    EXPECT_FALSE(NameHasOwner(env.address(), "com.tavrin.sync.Helper"));
}

}  // namespace
