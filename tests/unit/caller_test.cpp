// The file utilities and the executable lookup behind caller identification.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "common/caller.h"
#include "common/file_io.h"
#include "support/test_env.h"

using namespace tavrin;
namespace fs = std::filesystem;

// Runs SumFileMd5, IsFileExist and ProcessExePath against real files, links and processes. The
// files live in a temporary directory that each test makes for itself, and the expected values
// come from outside the tested functions: known digests, the md5sum program and the /proc link of
// the test process.
TEST(SumFileMd5, DigestsFileContents) {
    test::TempDir dir;
    struct Case {
        const char* content;
        const char* md5;
    };
    const Case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
    };
    for (const auto& c : cases) {
        test::WriteFile(dir / "f", c.content);
        auto sum = SumFileMd5(dir / "f");
        ASSERT_TRUE(sum) << sum.error().Text();
        EXPECT_EQ(*sum, c.md5) << "content: " << c.content;
    }
}

TEST(SumFileMd5, LargeFileIsReadWhole) {
    test::TempDir dir;
    // Larger than the read buffer, so a digest of only the first block would differ.
    std::string big(200 * 1024, 'a');
    // Only the last byte differs from the rest, so a digest that stops anywhere short of the end
    // cannot match.
    big.back() = 'b';
    test::WriteFile(dir / "big", big);
    auto sum = SumFileMd5(dir / "big");
    ASSERT_TRUE(sum);
    auto ref = test::RunCommand({"md5sum", dir / "big"});
    ASSERT_TRUE(ref);
    // md5sum prints the 32 hex digits first and the file name after them, so the rest is cut off.
    EXPECT_EQ(*sum, ref->substr(0, 32));
}

TEST(SumFileMd5, UnreadableInputIsAnError) {
    test::TempDir dir;
    EXPECT_FALSE(SumFileMd5(dir / "missing"));
    EXPECT_FALSE(SumFileMd5(dir.path())) << "a directory has no digest";
}

TEST(IsFileExist, FollowsSymbolicLinks) {
    test::TempDir dir;
    test::WriteFile(dir / "file", "x");
    fs::create_symlink(dir / "file", dir / "good-link");
    fs::create_symlink(dir / "nowhere", dir / "dangling-link");
    EXPECT_TRUE(IsFileExist(dir / "file"));
    EXPECT_TRUE(IsFileExist(dir.path()));
    EXPECT_TRUE(IsFileExist(dir / "good-link"));
    EXPECT_FALSE(IsFileExist(dir / "dangling-link"));
    EXPECT_FALSE(IsFileExist(dir / "missing"));
}

TEST(ProcessExePath, ReadsTheLiveProcessExecutable) {
    auto self = ProcessExePath(static_cast<uint32_t>(::getpid()));
    ASSERT_TRUE(self) << self.error().Text();
    // canonical resolves the /proc link, so the expected value is the full path of the test
    // binary.
    EXPECT_EQ(*self, fs::canonical("/proc/self/exe").string());

    // A process that has ended has no executable left to read.
    test::Process p({.argv = {"true"}});
    // The wait has to come first: while the child still runs, its executable can be read and the
    // next check would fail.
    ASSERT_TRUE(p.Wait(std::chrono::seconds(10)));
    EXPECT_FALSE(ProcessExePath(static_cast<uint32_t>(p.pid())));
}
