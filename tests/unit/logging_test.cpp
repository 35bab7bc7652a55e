// Log line format, threshold, file location and rotation.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "common/log.h"
#include "common/rotating_file_sink.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::test;
namespace fs = std::filesystem;

// Checks the logging helpers from the level text down to the files on disk. Several tests build a
// logger with MakeLogger over a temporary file, install it with SetLogger so that the LOG_ macros
// write through it, flush it and read the file back as text. The flush has to come before the
// read, or entries may still sit in a buffer. Rotation is driven on a RotatingFileSink directly,
// and the exit test runs in a child process. The installed logger and the environment variables
// belong to the whole process, so they carry over from one test to the next.
TEST(Logging, LevelTextGivesThreshold) {
    struct Case {
        const char* text;
        spdlog::level::level_enum want;
    } cases[] = {{"DEBUG", spdlog::level::debug}, {"debug", spdlog::level::debug}, {"Info", spdlog::level::info},
                 {"warn", spdlog::level::warn},   {"ERROR", spdlog::level::err},   {"verbose", spdlog::level::info},
                 {"", spdlog::level::info},       {"warning", spdlog::level::info}};
    // Letter case does not matter, and a text that names no known level falls back to info:
    // "warning" gives info because the accepted name is "warn".
    for (auto& c : cases) EXPECT_EQ(log::ParseLevel(c.text), c.want) << '"' << c.text << '"';
}

TEST(Logging, LineHasTimeLevelCallerAndMessageSeparatedByTabs) {
    TempDir dir;
    std::string file = dir / "out.log";
    log::SetLogger(log::MakeLogger(file, spdlog::level::debug));
    LOG_INFO("hello {}", 42);
    LOG_DEBUG("dbg");
    LOG_WARN("w");
    LOG_ERROR("e");
    spdlog::default_logger()->flush();
    std::string text = ReadFile(file);
    // regex_match has to cover the whole line, so anything extra before the time fails too. The
    // caller's path starts below tests/, not at the file system root.
    std::regex line(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}[+-]\d{4}\t(DEBUG|INFO|WARN|ERROR)\tunit/logging_test\.cpp:\d+\t.*)");
    std::vector<std::string> levels;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        EXPECT_TRUE(std::regex_match(l, line)) << l;
        // Takes the text between the first two tabs. With a 28-character time the tabs around INFO
        // are at 28 and 33, so the length is 33 - 28 - 1 = 4.
        levels.push_back(l.substr(l.find('\t') + 1, l.find('\t', l.find('\t') + 1) - l.find('\t') - 1));
    }
    EXPECT_EQ(levels, (std::vector<std::string> {"INFO", "DEBUG", "WARN", "ERROR"}));
    EXPECT_NE(text.find("\thello 42\n"), std::string::npos);
}

TEST(Logging, ThresholdDropsLowerLevels) {
    TempDir dir;
    std::string file = dir / "out.log";
    // "verbose" is no known level, so this also shows the info fallback at work in a real logger.
    log::SetLogger(log::MakeLogger(file, log::ParseLevel("verbose")));
    LOG_DEBUG("hidden");
    LOG_INFO("shown");
    spdlog::default_logger()->flush();
    std::string text = ReadFile(file);
    EXPECT_EQ(text.find("hidden"), std::string::npos);
    EXPECT_NE(text.find("shown"), std::string::npos);
}

TEST(Logging, FileNameFollowsPrefixAndProgramBaseName) {
    EXPECT_EQ(log::LogFilePath("helper-", "/usr/bin/tavrin-sync-helper"),
              log::LogDir() + "helper-tavrin-sync-helper_6.0.log");
    unsetenv("TAVRIN_SYSROOT");
    EXPECT_EQ(log::LogDirFor(0), "/var/log/tavrin-tavrinid-daemon/");
    setenv("TAVRIN_SYSROOT", "/tmp/root", 1);
    EXPECT_EQ(log::LogDirFor(0), "/tmp/root/var/log/tavrin-tavrinid-daemon/");
    // Other users log below the home directory of the user database, whatever HOME says.
    struct passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    setenv("HOME", "/somewhere/else", 1);
    // TAVRIN_SYSROOT is still set here, yet the expected path has no such prefix, unlike the one
    // for user 0.
    EXPECT_EQ(log::LogDirFor(nobody->pw_uid), std::string(nobody->pw_dir) + "/.cache/tavrin/tavrin-tavrinid-daemon/");
}

TEST(Logging, RotationKeepsFiveTimeNamedFilesAndDropsOldOnes) {
    TempDir dir;
    std::string file = dir / "daemon-x_6.0.log";
    // A rotated file from long ago goes at the next rotation even though fewer than five exist.
    std::string ancient = dir / "daemon-x_6.0-2000-01-01T00-00-00.000.log";
    WriteFile(ancient, "old\n");
    // Both the date in the name and the modification time are old, so the file counts as old by
    // either measure.
    fs::last_write_time(ancient, fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));

    auto sink = std::make_shared<log::RotatingFileSink>(file, 200, 5, 30);
    spdlog::logger logger("rot", sink);
    // The message texts alone come to about 2900 bytes, enough to fill far more than six files of
    // 200 bytes, so surplus rotated files must have been deleted.
    for (int i = 0; i < 60; ++i) {
        logger.info("line number {} with some padding to fill the file", i);
        // Rotated names carry milliseconds; keep them distinct.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    logger.flush();
    std::vector<std::string> rotated;
    for (auto& e : fs::directory_iterator(dir.path()))
        if (e.path().string() != file) rotated.push_back(e.path().filename().string());
    EXPECT_EQ(rotated.size(), 5u);
    EXPECT_FALSE(fs::exists(ancient));
    std::regex name(R"(daemon-x_6\.0-\d{4}-\d{2}-\d{2}T\d{2}-\d{2}-\d{2}\.\d{3}\.log)");
    for (auto& r : rotated) EXPECT_TRUE(std::regex_match(r, name)) << r;
    EXPECT_LE(fs::file_size(file), 200u);
}

TEST(Logging, UnwritableDirectoryStillReachesStandardOutput) {
    // The file output loses the entry; the console output does not fail with it.
    auto logger = log::MakeLogger("/proc/no-such-dir/x.log", spdlog::level::info);
    testing::internal::CaptureStdout();
    logger->info("still here");
    logger->flush();
    EXPECT_NE(testing::internal::GetCapturedStdout().find("still here"), std::string::npos);
}

TEST(Logging, FlushAndExitWritesWhatIsPendingAndLeavesWithTheStatus) {
    // Buffered output that only a flush writes out: standard error made fully buffered,
    // and a logger whose file output flushes only when asked.
    TempDir dir;
    const std::string file = dir.path() + "/exit.log";
    // The block runs in a child process, so its logger and its stderr buffering do not reach the
    // other tests; the file it wrote is read by the parent afterwards.
    EXPECT_EXIT(
        {
            std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
            std::fprintf(stderr, "pending words");
            auto logger = log::MakeLogger(file, spdlog::level::info);
            logger->flush_on(spdlog::level::off);
            log::SetLogger(logger);
            LOG_INFO("last entry");
            log::FlushAndExit(7);
        },
        testing::ExitedWithCode(7), "pending words");
    EXPECT_NE(ReadFile(file).find("last entry"), std::string::npos) << ReadFile(file);
}
