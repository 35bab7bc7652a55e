// Programs started by the daemon (DoShell) and by the helper (RunProgram) begin with an
// empty signal mask and every signal at its default action, although the programs block
// SIGINT, SIGQUIT and SIGUSR1 in every thread for their signal watcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/child_process.h"
#include "common/shell.h"
#include "helper/command.h"

using namespace tavrin;

namespace {

// What the programs do at start (their log's signal watcher), plus ignored signals, which
// would survive exec too.
class WatcherSignals : public ::testing::Test {
protected:
    void SetUp() override {
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGQUIT, SIGUSR1}) sigaddset(&set, sig);
        ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &set, &old_mask_), 0);
        old_pipe_ = ::signal(SIGPIPE, SIG_IGN);
        old_usr2_ = ::signal(SIGUSR2, SIG_IGN);
    }
    void TearDown() override {
        ::signal(SIGPIPE, old_pipe_);
        ::signal(SIGUSR2, old_usr2_);
        pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    }
    sigset_t old_mask_;
    sighandler_t old_pipe_ = SIG_DFL, old_usr2_ = SIG_DFL;
};

constexpr const char* kStatusLines = "grep -E '^Sig(Blk|Ign):' /proc/self/status";
constexpr const char* kClean = "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000";

}  // namespace

TEST_F(WatcherSignals, TheTestProcessReallyBlocksAndIgnores) {
    // Without this, the checks below could pass for the wrong reason.
    std::string self;
    std::FILE* f = std::fopen("/proc/self/status", "r");
    ASSERT_TRUE(f);
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::string_view(line).starts_with("SigBlk:") || std::string_view(line).starts_with("SigIgn:"))
            self += line;
    std::fclose(f);
    EXPECT_NE(self.find("SigBlk:\t0000000000000206"), std::string::npos) << self;  // INT, QUIT, USR1
    EXPECT_EQ(self.find("SigIgn:\t0000000000000000"), std::string::npos) << self;
}

TEST_F(WatcherSignals, DoShellChildStartsClean) {
    auto r = DoShell(kStatusLines);
    ASSERT_FALSE(r.error) << r.error->Text() << " " << r.output.err;
    EXPECT_EQ(r.output.out, kClean);
}

TEST_F(WatcherSignals, HelperProgramStartsClean) {
    for (bool with_stderr : {false, true}) {
        auto r = helper::RunProgram({"sh", "-c", kStatusLines}, with_stderr);
        ASSERT_FALSE(r.error) << r.error->Text();
        EXPECT_EQ(r.output, std::string(kClean) + "\n");
    }
}

TEST_F(WatcherSignals, ChildReactsToTheWatchedSignals) {
    // A shell signals itself: with an inherited mask it would run on and exit 0. (dash,
    // because bash ignores SIGQUIT for itself.)
    for (const char* sig : {"INT", "QUIT", "USR1"}) {
        SCOPED_TRACE(sig);
        auto r = DoShell(std::string("exec /bin/dash -c 'kill -") + sig + " $$; sleep 2; exit 0'");
        ASSERT_TRUE(r.error);
        EXPECT_EQ(r.error->Text().rfind("signal: ", 0), 0u) << r.error->Text();
    }
}

TEST(RunChild, KeepsStreamsApartOrTogetherAndReportsStartFailures) {
    // Enough output on both streams to fill a pipe: reading only one would deadlock.
    const std::string both = "head -c 200000 /dev/zero | tr '\\0' o; head -c 200000 /dev/zero | tr '\\0' e >&2";
    auto apart = RunChild({"/bin/sh", "-c", both}, ChildStderr::Separate);
    ASSERT_TRUE(apart) << apart.error().Text();
    EXPECT_EQ(apart->out, std::string(200000, 'o'));
    EXPECT_EQ(apart->err, std::string(200000, 'e'));

    auto merged = RunChild({"/bin/sh", "-c", "echo out; echo err >&2; exit 4"}, ChildStderr::Merged);
    ASSERT_TRUE(merged);
    EXPECT_EQ(merged->out, "out\nerr\n");
    EXPECT_TRUE(WIFEXITED(merged->status) && WEXITSTATUS(merged->status) == 4);

    auto binary = RunChild({"/bin/sh", "-c", "printf 'a\\0b'"}, ChildStderr::Separate);
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->out, std::string("a\0b", 3)) << "output is bytes, not a C string";

    auto stdin_empty = RunChild({"cat"}, ChildStderr::Separate);
    ASSERT_TRUE(stdin_empty);
    EXPECT_EQ(stdin_empty->out, "") << "standard input is /dev/null";

    auto missing = RunChild({"/nonexistent/program"}, ChildStderr::Separate);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().Text().find("/nonexistent/program"), std::string::npos) << missing.error().Text();
}

TEST(RunChild, NoDescriptorOfOursReachesTheChild) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);  // deliberately without close-on-exec
    auto r = RunChild({"/bin/sh", "-c", "ls /proc/self/fd"}, ChildStderr::Separate);
    ::close(fds[0]);
    ::close(fds[1]);
    ASSERT_TRUE(r);
    // 0, 1, 2 and the directory ls reads.
    EXPECT_EQ(r->out, "0\n1\n2\n3\n") << r->out;
}
