// The settings record is read once per process, whoever asks first and however many ask
// at once, and stays valid for the life of the process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "common/settings.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;

TEST(SettingsOnceDeathTest, UnreadableFileEndsTheProcessWithItsMessage) {
    TempDir empty;
    ::setenv("TAVRIN_SYSROOT", empty.path().c_str(), 1);
    // Runs in a child: the record of this process is not touched.
    EXPECT_EXIT(GetOVCloudConf(), testing::ExitedWithCode(1), "os info fetch error:\\[Config File \"settings\"");
}

TEST(SettingsOnce, ConcurrentFirstReadersShareOneRecordThatOutlivesTheFile) {
    SysRootDir root("[ovcloud]\nServer = https://one.example\nLogLevel = debug\n");
    ::setenv("TAVRIN_SYSROOT", root.path().c_str(), 1);

    constexpr int kReaders = 16;
    std::vector<const OVCloudConf*> seen(kReaders);
    std::vector<std::thread> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&seen, i] { seen[i] = i % 2 ? &GetOVCloudConf() : &InitOVCloudConf(); });
    for (auto& t : readers) t.join();
    EXPECT_EQ(std::set<const OVCloudConf*>(seen.begin(), seen.end()).size(), 1u) << "one record for everyone";
    const OVCloudConf& held = *seen[0];
    EXPECT_EQ(held.OVCloudServerAddr, "https://one.example");

    // A later file change or another init neither re-reads nor frees what callers hold.
    root.Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini", "[ovcloud]\nServer = https://two.example\n");
    EXPECT_EQ(&InitOVCloudConf(), &held);
    EXPECT_EQ(held.OVCloudServerAddr, "https://one.example");
    EXPECT_EQ(OVCloudServerAPI(), "https://one.example/api/v0");
    std::filesystem::remove_all(root.path() + "/usr");
    EXPECT_EQ(GetOVCloudConf().LogLevel, "debug");
}
