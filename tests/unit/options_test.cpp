// Command line of the session daemon and its single-instance lock.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "app/instance_lock.h"
#include "app/options.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::app;
using namespace tavrin::test;

// Checks how the daemon reads its command line and how the lock file keeps a second instance out.
// The option cases run ParseDaemonOptions on argument lists that include the program name, and
// look at the result together with what went to standard error. The lock tests check the path
// first, then take the lock in a forked child, see the parent refused, kill the child and take the
// lock over.
TEST(DaemonOptions, ParsesTheSyncIntervalAndRejectsTheRest) {
    struct Case {
        // The longest accepted interval is 31536000 = 365 x 24 x 3600, so the option counts in
        // seconds.
        std::vector<std::string> args;
        std::optional<int64_t> interval;  // nullopt: no options, see status
        int status;
    } cases[] = {
        {{"prog"}, 0, 0},
        {{"prog", "-d", "60"}, 60, 0},
        {{"prog", "-d=60"}, 60, 0},
        {{"prog", "--d", "15"}, 15, 0},
        {{"prog", "-d", "0"}, 0, 0},
        {{"prog", "-h"}, std::nullopt, 0},
        {{"prog", "-help"}, std::nullopt, 0},
        {{"prog", "-x"}, std::nullopt, 2},
        {{"prog", "-d", "abc"}, std::nullopt, 2},
        {{"prog", "-d", "-1"}, std::nullopt, 2},
        {{"prog", "-d=-900"}, std::nullopt, 2},
        {{"prog", "-d", "31536000"}, 31536000, 0},  // a year, the longest period
        {{"prog", "-d", "31536001"}, std::nullopt, 2},
        {{"prog", "-d", "9223372036854775807"}, std::nullopt, 2},
        {{"prog", "-d"}, std::nullopt, 2},
        {{"prog", "-d", "5", "rest", "-x"}, 5, 0},  // parsing stops at the first non-option
    };
    for (auto& c : cases) {
        testing::internal::CaptureStderr();
        auto r = ParseDaemonOptions(c.args);
        // Ends the capture begun for this case, and does so before any ASSERT can leave the test.
        std::string err = testing::internal::GetCapturedStderr();
        std::string what = c.args.size() > 1 ? c.args[1] : "(none)";
        if (c.interval) {
            ASSERT_TRUE(r.options) << what;
            EXPECT_EQ(r.options->sync_interval, *c.interval) << what;
        } else {
            EXPECT_FALSE(r.options) << what;
            EXPECT_EQ(r.exit_status, c.status) << what;
            EXPECT_NE(err.find("the timer interval"), std::string::npos) << "usage is printed for " << what;
        }
    }
}

TEST(InstanceLock, NameDependsOnTheUserAndTempDir) {
    setenv("TMPDIR", "/var/tmp/x", 1);
    EXPECT_EQ(InstanceLock::PathFor(1000), "/var/tmp/x/tavrin-tavrinid-daemon-1000.lock");
    EXPECT_NE(InstanceLock::PathFor(1000), InstanceLock::PathFor(1001));
    // An empty TMPDIR is treated like one that is not set, giving /tmp.
    setenv("TMPDIR", "", 1);
    EXPECT_EQ(InstanceLock::PathFor(7), "/tmp/tavrin-tavrinid-daemon-7.lock");
}

TEST(InstanceLock, HeldByAnotherProcessThenReleasedAndRemoved) {
    TempDir dir;
    std::string path = dir / "x.lock";
    // Record locks are per process: hold it in a child.
    int ready[2];
    // The child writes one byte once its lock attempt is over, so the parent's read waits for that
    // and the two cannot race.
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
        InstanceLock held(path);
        bool ok = held.TryLock().has_value();
        char c = ok ? '1' : '0';
        if (write(ready[1], &c, 1) != 1) _exit(2);
        // Keeps the child alive, and with it the lock, until the parent kills it.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, '1');
    InstanceLock second(path);
    auto r = second.TryLock();
    ASSERT_FALSE(r);
    // The tag tells a lock held elsewhere apart from other failures.
    EXPECT_TRUE(r.error().Is(InstanceLock::kHeldTag));
    // SIGKILL leaves the child no chance to clean up, so its lock file stays behind. waitpid then
    // makes sure the process is gone, and its record lock with it, before the third attempt.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // The dead holder's file is stale: it blocks nothing.
    ASSERT_TRUE(std::filesystem::exists(path));
    InstanceLock third(path);
    ASSERT_TRUE(third.TryLock());
    ASSERT_TRUE(third.Release());
    EXPECT_FALSE(std::filesystem::exists(path));
}
