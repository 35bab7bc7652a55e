#include "common/child_process.h"

#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/glib_ptr.h"

namespace tavrin {
namespace {

struct ChildSetup {
    bool merge_stderr = false;
};

// Runs in the child between fork and exec, so only async-signal-safe calls. Signals the
// parent ignores would stay ignored across exec and blocked ones stay blocked; handled
// ones fall back to their default at exec by themselves. (posix_spawn cannot do all of
// this: glibc leaves its two internal real-time signals ignored in the child.)
void ResetSignals(gpointer data) {
    const auto* setup = static_cast<const ChildSetup*>(data);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);  // refused ones: SIGKILL, SIGSTOP, glibc's own
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (setup->merge_stderr) dup2(STDOUT_FILENO, STDERR_FILENO);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Reads both pipes until both are closed, so a child that fills one of them while we wait
// on the other never blocks.
void Collect(Fd& out_fd, std::string& out, Fd& err_fd, std::string& err) {
    char buf[4096];
    for (;;) {
        pollfd p[2];
        std::string* sinks[2];
        Fd* fds[2];
        nfds_t n = 0;
        for (auto [fd, sink] : {std::pair {&out_fd, &out}, std::pair {&err_fd, &err}}) {
            if (fd->get() < 0) continue;
            p[n] = {fd->get(), POLLIN, 0};
            sinks[n] = sink;
            fds[n] = fd;
            ++n;
        }
        if (n == 0) return;
        if (::poll(p, n, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(p[i].fd, buf, sizeof buf);
            if (got > 0) sinks[i]->append(buf, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR) fds[i]->reset();
        }
    }
}

}  // namespace

Result<ChildRun> RunChild(const std::vector<std::string>& argv, ChildStderr stderr_mode) {
    if (argv.empty()) return Fail("no program to run");
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    ChildSetup setup {.merge_stderr = stderr_mode == ChildStderr::Merged};
    GPid pid = 0;
    int out_fd = -1, err_fd = -1;
    GErrorOut gerr;
    // Standard input is /dev/null and descriptors above 2 are closed: GLib's defaults.
    if (!g_spawn_async_with_pipes(nullptr, args.data(), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                  ResetSignals, &setup, &pid, nullptr, &out_fd,
                                  stderr_mode == ChildStderr::Separate ? &err_fd : nullptr, gerr.out()))
        return Fail(gerr.message());

    ChildRun run;
    Fd out(out_fd), err(err_fd);
    Collect(out, run.out, err, run.err);
    while (::waitpid(pid, &run.status, 0) < 0 && errno == EINTR) {
    }
    g_spawn_close_pid(pid);
    return run;
}

}  // namespace tavrin
