#include "cloud/check_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "common/log.h"

extern char** environ;

namespace tavrin::cloud {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

bool DoCheck(const std::string& command, std::chrono::milliseconds limit) {
    if (command.empty()) return true;

    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return false;
    Fd rd {p[0]}, wr {p[1]};

    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&fa);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, wr.fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    // Own process group, so a command that started children is killed whole; a clean
    // signal state, whatever this process blocks for its own signal watcher.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

    char* argv[] = {const_cast<char*>("/bin/bash"), const_cast<char*>("-c"), const_cast<char*>(command.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, "/bin/bash", &fa, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        LOG_ERROR("check command not started: {}", std::strerror(rc));
        return false;
    }
    ::close(wr.fd);
    wr.fd = -1;

    // One limit covers the whole run: the output, and the exit after it, since a command
    // may close its output and go on running.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left_ms = [&] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(left.count(), 0));
    };
    std::string out;
    bool stop = false;  // killed: over time or over the output cap
    for (;;) {
        const int wait_ms = left_ms();
        if (wait_ms == 0) {
            LOG_WARN("check command exceeded {} ms and was stopped", limit.count());
            stop = true;
            break;
        }
        pollfd pfd {rd.fd, POLLIN, 0};
        const int n = ::poll(&pfd, 1, wait_ms);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            stop = true;
            break;
        }
        if (n == 0) continue;  // the deadline is checked at the top
        char buf[4096];
        const ssize_t got = ::read(rd.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of output
        out.append(buf, static_cast<std::size_t>(got));
        if (out.size() > kCheckOutputCap) {
            // Far more than "true": the answer is known, and the rest would only fill memory.
            LOG_WARN("check command printed more than {} bytes and was stopped", kCheckOutputCap);
            stop = true;
            break;
        }
    }

    int status = 0;
    bool exited = false;
    if (!stop) {
        // The output is closed; the shell still has what is left of the limit to exit.
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
        Fd pf {pidfd};
        for (;;) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) {
                exited = true;
                break;
            }
            if (w < 0 && errno != EINTR) break;
            const int wait_ms = left_ms();
            if (wait_ms == 0) {
                LOG_WARN("check command did not exit within {} ms and was stopped", limit.count());
                break;
            }
            if (pf.fd >= 0) {
                pollfd pfd {pf.fd, POLLIN, 0};
                (void)::poll(&pfd, 1, wait_ms);
            } else {
                ::usleep(static_cast<useconds_t>(std::min(wait_ms, 20)) * 1000);
            }
        }
    }
    if (!exited) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    if (out.ends_with('\n')) out.pop_back();
    return out == "true";
}

}  // namespace tavrin::cloud
