// The readers behind the hardware record: parsers of lsblk output, cpuinfo, meminfo,
// uevent files, lspci/lsusb output and the version file, and the collectors over a
// fixture test root with the stand-in programs on PATH.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "helper/command.h"
#include "helper/hardware/battery.h"
#include "helper/hardware/cpu.h"
#include "helper/hardware/disk.h"
#include "helper/hardware/dmi.h"
#include "helper/hardware/memory.h"
#include "helper/hardware/network.h"
#include "helper/hardware/os_version.h"
#include "helper/hardware/sys_files.h"
#include "support/helper_env.h"

using namespace tavrin;
using namespace tavrin::helper::hardware;

namespace {

// Points this process at a test root (and optionally a PATH) for one test.
class ScopedRoot {
public:
    explicit ScopedRoot(const std::string& fixture = "", std::string path = test::HardwareFixtures() + "/bin:/usr/bin:/bin")
        : old_path_(std::getenv("PATH")) {
        if (!fixture.empty())
            std::filesystem::copy(test::HardwareFixtures() + "/roots/" + fixture, root_.path(),
                                  std::filesystem::copy_options::recursive);
        ::setenv("TAVRIN_SYSROOT", root_.path().c_str(), 1);
        ::setenv("PATH", path.c_str(), 1);
    }
    // PATH returns to its saved value, but the root variable is cleared, not restored. Objects of
    // this class must therefore not be nested: the end of an inner one would leave the outer one
    // without its root.
    ~ScopedRoot() {
        ::unsetenv("TAVRIN_SYSROOT");
        ::setenv("PATH", old_path_.c_str(), 1);
    }
    // The path is appended to the root as plain text, so it needs its leading slash, just as the
    // collectors would name the file on a real system.
    void Write(const std::string& abs, const std::string& content) const { test::WriteFile(root_.path() + abs, content); }
    // Plain joining on purpose: with the operator of std::filesystem::path an absolute right side
    // would replace the root instead of extending it.
    std::string operator/(const std::string& abs) const { return root_.path() + abs; }

private:
    test::TempDir root_;
    std::string old_path_;
};

// ---- lsblk ----

TEST(Lsblk, FieldsSizesAndNulls) {
    auto disks = ParseLsblk(R"({"blockdevices":[
        {"name":"a","serial":"S1","type":"disk","size":1024,"vendor":"V","model":"M","mountpoint":null,"uuid":null},
        {"name":"b","serial":null,"type":null,"size":"2048","vendor":null,"model":null},
        {"name":"c","serial":"S3","size":"12x"},
        {"name":"d","serial":"S4","size":true},
        {"name":"e","serial":"S5","size":1.5},
        {"name":"f","serial":"S6","size":-7},
        {"name":"g","serial":"S7","size":18446744073709551615},
        {"name":"h","serial":"S8"}
    ]})");
    ASSERT_TRUE(disks) << disks.error().Text();
    // All eight devices come back: a null text or an unusable size neither drops the disk nor
    // fails the parse.
    ASSERT_EQ(disks->size(), 8u);
    EXPECT_EQ((*disks)[0].Name, "a");
    EXPECT_EQ((*disks)[0].Serial, "S1");
    EXPECT_EQ((*disks)[0].Vendor, "V");
    EXPECT_EQ((*disks)[0].Model, "M");
    EXPECT_EQ((*disks)[1].Serial, "");  // no serial, no children: stays empty
    // In input order: the number 1024 and the text "2048" are both read. "12x", true and 1.5 are
    // no whole numbers and give 0. -7 is kept as it is. 18446744073709551615 is 2^64-1, too large
    // for int64_t, and gives 0, as does the missing size of the last disk.
    const int64_t sizes[] = {1024, 2048, 0, 0, 0, -7, 0, 0};
    for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ((*disks)[i].Size, sizes[i]) << (*disks)[i].Name;
}

TEST(Lsblk, MalformedOutputFailsTheRead) {
    // Each text breaks the expected shape at another depth, from no JSON at all to a uuid that is
    // a list two levels below the disk. Unlike a bad size, a wrong type in these places fails the
    // whole read. The last one shows that text ahead of the JSON is not skipped.
    const char* bad[] = {
        "",
        "not json",
        "[]",
        R"({"blockdevices":{}})",
        R"({"blockdevices":[5]})",
        R"({"blockdevices":[{"name":5}]})",
        R"({"blockdevices":[{"name":"a","children":"x"}]})",
        R"({"blockdevices":[{"name":"a","children":[{"name":"b","children":[{"uuid":[]}]}]}]})",
        "lsblk: warning\n{\"blockdevices\":[]}",
    };
    for (const char* text : bad) EXPECT_FALSE(ParseLsblk(text)) << text;
    // An empty or absent list is no disk at all, not an error.
    for (const char* text : {R"({})", R"({"blockdevices":null})", R"({"blockdevices":[]})"}) {
        auto d = ParseLsblk(text);
        ASSERT_TRUE(d) << text;
        EXPECT_TRUE(d->empty());
    }
}

// The disk's own mount point counts first, then its children in order. The first child that has
// children of its own settles the answer, from its own mount point and what lies below it;
// siblings after it are not looked at. An empty children list does not settle anything, so the
// search goes on. The mount point must be exactly "/".
TEST(Lsblk, RootSearchAnswersAtTheFirstChildWithChildren) {
    struct Case {
        const char* what;
        const char* device;
        bool root;
    } cases[] = {
        {"own mount point", R"({"name":"a","mountpoint":"/"})", true},
        {"a partition", R"({"name":"a","children":[{"mountpoint":"/boot"},{"mountpoint":"/"}]})", true},
        {"below the first nested partition",
         R"({"name":"a","children":[{"mountpoint":null,"children":[{"mountpoint":"/"}]},{"mountpoint":"/x"}]})", true},
        {"a later sibling of a nested partition is not examined",
         R"({"name":"a","children":[{"children":[{"mountpoint":"/home"}]},{"mountpoint":"/"}]})", false},
        {"a nested partition mounted at / itself",
         R"({"name":"a","children":[{"mountpoint":"/","children":[{"mountpoint":"/x"}]}]})", true},
        {"empty children lists do not count as children",
         R"({"name":"a","children":[{"children":[]},{"mountpoint":"/"}]})", true},
        {"only a prefix", R"({"name":"a","children":[{"mountpoint":"/ "},{"mountpoint":"//"}]})", false},
        {"nothing mounted", R"({"name":"a","children":[{"mountpoint":null}]})", false},
    };
    for (const auto& c : cases) {
        auto d = ParseLsblk(std::string(R"({"blockdevices":[)") + c.device + "]}");
        ASSERT_TRUE(d) << c.what;
        // Traced for the later sibling: the first child has children, whose only mount point is
        // /home, so the answer is false although the next child is mounted at /.
        EXPECT_EQ((*d)[0].RootMounted, c.root) << c.what;
    }
}

// A disk without a serial gets one made from the uuids of its direct children. They are joined
// with "+" and hashed, so the order of the partitions matters.
TEST(Lsblk, SerialFromTheDirectPartitionsUuids) {
    auto d = ParseLsblk(R"({"blockdevices":[
        {"name":"a","serial":null,"children":[{"uuid":"U1"},{"uuid":""},{"uuid":null},{"uuid":"U2","children":[{"uuid":"deep"}]}]},
        {"name":"b","serial":"","children":[{"uuid":null}]},
        {"name":"c","serial":"own","children":[{"uuid":"U1"}]}
    ]})");
    ASSERT_TRUE(d);
    // The empty and the null uuid are left out without leaving a "+" behind, and "deep" is not
    // used because it sits one level further down.
    EXPECT_EQ((*d)[0].Serial, Sha256Hex("U1+U2"));
    // With no uuid to use, the serial stays empty instead of becoming the hash of an empty text.
    EXPECT_EQ((*d)[1].Serial, "");
    EXPECT_EQ((*d)[2].Serial, "own");
}

// A parser or search that called itself once per level would need 20000 nested calls here. Code
// that walks the tree has to manage without using up the stack.
TEST(Lsblk, DeepNestingIsNoProblem) {
    std::string text = R"({"blockdevices":[{"name":"a")";
    const int depth = 20000;
    for (int i = 0; i < depth; ++i) text += R"(,"children":[{"name":"x")";
    // Added while all levels are still open, so it lands in the innermost child. The search must
    // go down the full depth to find it.
    text += R"(,"mountpoint":"/")";
    // Each round closes one child object and the list around it; the text after the loop closes
    // the disk, the device list and the outer object.
    for (int i = 0; i < depth; ++i) text += "}]";
    text += "}]}";
    auto d = ParseLsblk(text);
    ASSERT_TRUE(d);
    EXPECT_TRUE((*d)[0].RootMounted);
}

// An empty list is written as null, not as []. Readers of the record have to accept null for "no
// disks".
TEST(Lsblk, ListTextIsNullWhenEmpty) {
    EXPECT_EQ(DiskListJSON({}), "null");
    // The comparison is on the exact text, so the order of the fields, the empty strings for unset
    // ones and the escape for "<" are all fixed by it.
    EXPECT_EQ(DiskListJSON({Disk {.Name = "a<", .Size = 5, .RootMounted = true}}),
              R"([{"Name":"a\u003c","Model":"","Serial":"","Vendor":"","Size":5,"RootMounted":true}])");
}

TEST(Lsblk, MissingOrFailingProgramFailsTheRead) {
    {
        // PATH consists of this empty directory alone, so lsblk cannot be found. The error has to
        // name the program, which tells this failure apart from bad output.
        test::TempDir empty_bin;
        ScopedRoot root("", empty_bin.path());
        auto d = ReadDisks();
        ASSERT_FALSE(d);
        EXPECT_NE(d.error().Text().find("lsblk"), std::string::npos);
    }
    {
        ScopedRoot root;  // the stand-in answers with an error when the root has no answer
        EXPECT_FALSE(ReadDisks());
    }
}

// ---- cpuinfo and meminfo ----

TEST(CpuInfo, FirstAttemptThatFindsBothKeys) {
    // The rows use four pairs of keys: model name with cpu cores, cpu model with cpus detected,
    // cpu model with the processor numbers, and Processor with the processor numbers. In the first
    // row the later name "Other" does not replace the first one, and the count comes from cpu
    // cores, not from the two processor lines.
    struct Case {
        const char* what;
        const char* text;
        const char* name;
        // When counted from processor numbers, which start at 0, this is the number plus one: 0,
        // 1, 2 give 3. 9223372036854775806 gives INT64_MAX exactly; adding one to INT64_MAX would
        // overflow, so it stays there.
        int64_t count;
    } cases[] = {
        {"x86", "processor\t: 0\nmodel name\t: Example CPU @ 2GHz\ncpu cores\t: 4\nprocessor : 1\nmodel name: Other\n",
         "Example CPU @ 2GHz", 4},
        {"cpu model and cpus detected", "system type : x\ncpu model : Loongson-3A R4\ncpus detected : 4\n",
         "Loongson-3A R4", 4},
        {"cpu model and processor numbers", "processor : 0\ncpu model : MIPS 24Kc\nprocessor : 1\nprocessor : 2\n",
         "MIPS 24Kc", 3},
        {"older ARM", "Processor : ARMv7 rev 4 (v7l)\nprocessor : 0\nprocessor : 1\n", "ARMv7 rev 4 (v7l)", 2},
        {"values are trimmed, separators inside values kept", "  model name  :  A: B  \n cpu cores :  2 \n", "A: B", 2},
        {"lines without a separator are skipped", "garbage\nmodel name: X\n\ncpu cores: 1\n", "X", 1},
        {"the largest processor number saturates", "cpu model : M\nprocessor : 9223372036854775807\n", "M",
         INT64_MAX},
        {"one below it still counts up", "cpu model : M\nprocessor : 9223372036854775806\n", "M", INT64_MAX},
    };
    for (const auto& c : cases) {
        auto cpu = ParseCPUInfo(c.text);
        ASSERT_TRUE(cpu) << c.what << ": " << cpu.error().Text();
        EXPECT_EQ(cpu->Name, c.name) << c.what;
        EXPECT_EQ(cpu->Count, c.count) << c.what;
    }
}

TEST(CpuInfo, FailsWithoutBothKeysOrWithABadCount) {
    auto none = ParseCPUInfo("vendor_id : x\nflags : y\n");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "not found all keys");
    // A count that is no number fails the read, although the name was found; it does not turn into
    // 0.
    EXPECT_FALSE(ParseCPUInfo("model name : X\ncpu cores : four\n"));
    EXPECT_FALSE(ParseCPUInfo(""));
}

TEST(MemInfo, TotalInKibibytes) {
    // The number is passed on as written, without conversion to bytes. A failed parse shows up as
    // -1, which no row expects.
    EXPECT_EQ(ParseMemTotal("MemFree: 1 kB\nMemTotal:       16314460 kB\n").value_or(-1), 16314460);
    // Spaces around the key and a missing unit are both accepted.
    EXPECT_EQ(ParseMemTotal(" MemTotal : 42\n").value_or(-1), 42);
    auto missing = ParseMemTotal("MemFree: 1 kB\n");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().Text(), "not found all keys");
    EXPECT_FALSE(ParseMemTotal("MemTotal: lots kB\n"));
    EXPECT_FALSE(ParseMemTotal("MemTotal:\n"));
}

// ---- uevent files, lspci and lsusb ----

TEST(Uevent, BatteryLinesNeedExactlyOneSeparator) {
    // Bad lines are passed over without an error. "a=b" gives its line two separators, so the
    // model stays empty; the manufacturer line has none; and the text "x" leaves the design charge
    // at 0.
    Battery b = ParseBatteryUevent(
        "POWER_SUPPLY_NAME=BAT0\nPOWER_SUPPLY_MODEL_NAME=a=b\nPOWER_SUPPLY_MANUFACTURER\n"
        "POWER_SUPPLY_CHARGE_NOW=12\nPOWER_SUPPLY_CHARGE_FULL_DESIGN=x\n\n=\n");
    EXPECT_EQ(b.Name, "BAT0");
    EXPECT_EQ(b.Model, "");
    EXPECT_EQ(b.Manufacturer, "");
    EXPECT_EQ(b.ChargeNow, 12);
    EXPECT_EQ(b.ChargeFullDesign, 0);
}

TEST(Uevent, CardLinesSplitAtTheFirstSeparator) {
    // The counterpart to the battery rule: here a second "=" belongs to the value, so B becomes
    // "x=y", and "=v" is filed under the empty key.
    auto kv = ParseCardUevent("A=1\nB=x=y\nNOSEP\n\nPCI_SLOT_NAME=0000:00:1f.6\n=v\n");
    EXPECT_EQ(kv["A"], "1");
    EXPECT_EQ(kv["B"], "x=y");
    EXPECT_EQ(kv["PCI_SLOT_NAME"], "0000:00:1f.6");
    EXPECT_EQ(kv[""], "v");
    // Asked with contains, because operator[] would insert the missing key.
    EXPECT_FALSE(kv.contains("NOSEP"));
}

TEST(Uevent, UsbProductIds) {
    // With exactly four parts the ids are the second and third, so x/a/b/c gives a and b; with
    // three or five parts they are the first and second. Short ids are filled with zeros on the
    // left to four digits, empty ones included, while a longer one such as 12345 is not cut.
    struct Case {
        const char* product;
        const char* vendor;
        const char* id;
    } cases[] = {
        {"bda/8179/0", "0bda", "8179"},
        {"1d6b/2/510", "1d6b", "0002"},
        {"x/a/b/c", "000a", "000b"},
        {"1/2/3/4/5", "0001", "0002"},
        {"12345/1/0", "12345", "0001"},
        {"//", "0000", "0000"},
    };
    for (const auto& c : cases) {
        auto ids = ParseUsbProduct(c.product);
        ASSERT_TRUE(ids) << c.product;
        EXPECT_EQ(ids->vendor, c.vendor) << c.product;
        EXPECT_EQ(ids->product, c.id) << c.product;
    }
    for (const char* bad : {"", "bda/8179", "abc"}) {
        auto ids = ParseUsbProduct(bad);
        ASSERT_FALSE(ids) << bad;
        EXPECT_EQ(ids.error().Text(), "invalid uevent format, items < 3");
    }
}

TEST(Uevent, ProgramOutputs) {
    // The name is what follows the id, without the trailing line breaks. If there is no id, or
    // nothing after it, the result is empty text, not an error.
    EXPECT_EQ(LsusbName("Bus 001 Device 004: ID 0bda:8179 Some Corp. Adapter\n\n"), "Some Corp. Adapter");
    EXPECT_EQ(LsusbName("no id here\n"), "");
    EXPECT_EQ(LsusbName("Bus 001: ID 0bda:8179"), "");
    // Lines split at the first colon, so the value of Vendor may contain one itself. Spaces and
    // tabs around the value are removed.
    auto info = ParseLspci("Slot:\t00:1f.6\nVendor:\t Vendor: Inc \nDevice:\tNIC\nbroken line\n");
    EXPECT_EQ(info["Vendor"], "Vendor: Inc");
    EXPECT_EQ(info["Device"], "NIC");
    EXPECT_FALSE(info.contains("broken line"));
}

// ---- the version file ----

TEST(VersionFile, IniReading) {
    // Each text passes through ParseIni and then OSName. Only Type=Server adds a word to the name,
    // and a missing Version leaves the name ending in a space. Keys are not trimmed around "=", so
    // "Version = 20" does not set Version.
    struct Case {
        const char* what;
        std::string text;
        const char* os;
    } cases[] = {
        {"desktop", "[Release]\nVersion=20\nType=Desktop\n", "Tavrin 20"},
        {"server", "[Release]\nType=Server\nVersion=20\n", "Tavrin Server 20"},
        {"no type", "[Release]\nVersion=23\n", "Tavrin 23"},
        {"no release section", "[Other]\nVersion=1\n", "Tavrin "},
        {"empty file", "", "Tavrin "},
        {"comments, blank lines and trimming", "# x\n\n  [Release]  \n  Version=20  \n#Type=Server\n", "Tavrin 20"},
        {"keys and values are kept as written", "[Release]\nVersion = 20\nType=Server\n", "Tavrin Server "},
        {"the first = splits", "[Release]\nVersion=20=1\n", "Tavrin 20=1"},
        {"lines before the first section are ignored", "Version=9\n[Release]\nType=Server\n", "Tavrin Server "},
        {"lines without = are ignored", "[Release]\nVersion\nVersion=5\n", "Tavrin 5"},
        {"a later section replaces an earlier one", "[Release]\nVersion=1\n[Release]\nVersion=2\n", "Tavrin 2"},
        {"an empty section followed by another still replaces",
         "[Release]\nVersion=1\n[Release]\n[Other]\nx=1\n", "Tavrin "},
        {"an empty last section is not filed", "[Release]\nVersion=1\n[Release]\n", "Tavrin 1"},
        {"bracket runs are stripped", "[[Release]]\nVersion=7\n", "Tavrin 7"},
        {"carriage returns", "[Release]\r\nVersion=20\r\nType=Desktop\r\n", "Tavrin 20"},
        {"a line past 64 KiB ends the reading",
         "[Release]\nVersion=1\n" + std::string(70000, 'x') + "\nType=Server\n", "Tavrin 1"},
    };
    // A section is filed when the next header arrives, even if empty, and then replaces an earlier
    // one of the same name. At the end of the text it is filed only if it has entries, so an empty
    // last [Release] leaves Version=1 in place. The overlong line stops the reading, but what was
    // gathered before it still counts.
    for (const auto& c : cases) EXPECT_EQ(OSName(ParseIni(c.text)), c.os) << c.what;
}

// ---- collectors over a test root ----

TEST(Collectors, DmiFilesAndValidity) {
    ScopedRoot root;
    // With no DMI file under the root, the read fails as a whole.
    EXPECT_EQ(ReadDMI().error().Text(), "get dmi failure");
    root.Write("/sys/class/dmi/id/product_name", "Name\n\n");
    root.Write("/sys/class/dmi/id/board_version", "a\nb\n");
    // Two files are enough for success; the absent ones do not fail the read. Line breaks are
    // removed at the end only, so the one inside "a\nb" stays.
    auto d = ReadDMI();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->ProductName, "Name");
    EXPECT_EQ(d->BoardVersion, "a\nb");

    struct Case {
        const char* serial;
        bool valid;
    } cases[] = {{"To Be Filled By O.E.M.", true}, {"None", false}, {"NONE", false}, {"unknown", false},
                 {"Null", false},                  {"", false},     {"none ", true}};
    // The serial is compared as it stands, apart from case in "None" and "NONE". The trailing
    // space in "none " makes it count as a real serial, and so does the filler text in the first
    // row.
    for (const auto& c : cases) {
        DMI dmi {.ProductName = "n", .ProductFamily = "f", .ProductSerial = c.serial, .ProductUUID = "u"};
        EXPECT_EQ(IsValid(dmi), c.valid) << "'" << c.serial << "'";
    }
    // One empty field is enough to make the record invalid, here the family, with all the others
    // set.
    EXPECT_FALSE(IsValid(DMI {.ProductName = "n", .ProductFamily = "", .ProductSerial = "s", .ProductUUID = "u"}));
}

TEST(Collectors, BatteriesMakeALaptopOnlyWhenReadable) {
    ScopedRoot root;
    EXPECT_FALSE(ReadBatteries());  // no power_supply directory
    root.Write("/sys/class/power_supply/AC/type", "Mains\n");
    root.Write("/sys/class/power_supply/BAT0/type", "Battery\n\n");
    root.Write("/sys/class/power_supply/BAT0/uevent", "POWER_SUPPLY_NAME=BAT0\n");
    root.Write("/sys/class/power_supply/ups/type", "Battery \n");  // not exactly "Battery"
    // Only BAT0 is left: its extra line break is removed before the comparison, while the trailing
    // space in the ups type is not.
    auto b = ReadBatteries();
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 1u);
    EXPECT_EQ((*b)[0].Name, "BAT0");
    // One battery that cannot be read fails the whole list, although BAT0 is still complete.
    root.Write("/sys/class/power_supply/BAT1/type", "Battery\n");  // without uevent
    EXPECT_FALSE(ReadBatteries());
}

TEST(Collectors, NetworkCardsFromSysfsAndTheListingPrograms) {
    ScopedRoot root("network");
    auto cards = ReadNetworks();
    ASSERT_TRUE(cards) << cards.error().Text();
    ASSERT_EQ(cards->size(), 3u);  // lo is virtual
    // The characters <, > and & stay as they are in the field itself.
    EXPECT_EQ((*cards)[0].Name, "Example Networks Inc. Gigabit Connection <GC-7> & more");
    EXPECT_EQ((*cards)[0].Vendor, "8086");
    EXPECT_EQ((*cards)[0].Product, "15BC");
    EXPECT_EQ((*cards)[0].Slot, "pci");
    EXPECT_EQ((*cards)[0].Address, "a4:bb:6d:01:02:03");
    EXPECT_EQ((*cards)[0].IP, "0.0.0.0");
    EXPECT_EQ((*cards)[1].Slot, "usb");
    // The USB vendor has its four-digit form, the same form under which the fixture keeps the
    // lsusb answer, 0bda:8179.
    EXPECT_EQ((*cards)[1].Vendor, "0bda");
}

TEST(Collectors, OneUndescribableCardFailsTheList) {
    struct Case {
        const char* what;
        // Damages one thing on disk. The root can be passed as const because Write and operator/
        // do not change the object.
        std::function<void(const ScopedRoot&)> spoil;
    } cases[] = {
        {"lspci has no answer", [](const ScopedRoot& r) { std::filesystem::remove(r / "/cmd/lspci/0000:03:00.0"); }},
        {"lsusb has no answer", [](const ScopedRoot& r) { std::filesystem::remove(r / "/cmd/lsusb/0bda:8179"); }},
        {"uevent without PCI_ID", [](const ScopedRoot& r) { r.Write("/sys/class/net/tvfix2/device/uevent", "PCI_SLOT_NAME=0000:03:00.0\n"); }},
        {"USB product with two parts", [](const ScopedRoot& r) { r.Write("/sys/class/net/tvfix1/device/uevent", "PRODUCT=bda/8179\n"); }},
        {"no uevent", [](const ScopedRoot& r) { std::filesystem::remove(r / "/sys/class/net/tvfix0/device/uevent"); }},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so the damage done by one does not carry over to the next.
        ScopedRoot root("network");
        c.spoil(root);
        EXPECT_FALSE(ReadNetworks()) << c.what;
    }
    test::TempDir empty_bin;
    // The roots of the loop have ended by now, so this one is not nested. The fixture is complete
    // here and only the programs are missing.
    ScopedRoot no_programs("network", empty_bin.path());
    EXPECT_FALSE(ReadNetworks());
}

TEST(Collectors, NoPhysicalInterfaceIsAnEmptyList) {
    ScopedRoot root("network-empty");
    // No card is a successful read with an empty list, unlike a card that cannot be described. In
    // the record it is written as null, like an empty disk list.
    auto cards = ReadNetworks();
    ASSERT_TRUE(cards);
    EXPECT_TRUE(cards->empty());
    EXPECT_EQ(NetworkListJSON(*cards), "null");
}

TEST(Programs, ArgumentsReachTheProgramUnchanged) {
    // The arguments reach the program as separate strings with no shell in between, so the
    // semicolon, the $(...) and the quotes come out again as plain text.
    auto run = helper::RunProgram({"printf", "%s|%s", "a;b $(touch x)", "'q' \"r\""}, false);
    ASSERT_FALSE(run.error);
    EXPECT_EQ(run.output, "a;b $(touch x)|'q' \"r\"");

    // With true as second argument, the error stream is gathered into the output as well. A
    // non-zero exit sets the error but keeps the output.
    auto failed = helper::RunProgram({"sh", "-c", "echo out; echo err >&2; exit 3"}, true);
    ASSERT_TRUE(failed.error);
    EXPECT_EQ(failed.error->Text(), "exit status 3");
    EXPECT_EQ(failed.output, "out\nerr\n");
    // With false, what the program writes to its error stream stays out of the output.
    EXPECT_EQ(helper::RunProgram({"sh", "-c", "echo err >&2"}, false).output, "");
    EXPECT_TRUE(helper::RunProgram({"/nonexistent/program"}, false).error);
}

}  // namespace
