#include "support/cleanup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace tavrin::test::cleanup {
namespace {

// Set only in the environment of a guardian: the descriptor of its end of the socket.
constexpr const char* kGuardianVar = "TAVRIN_TEST_GUARDIAN_FD";
constexpr int kGuardianFd = 3;

struct Registry {
    std::mutex mu;
    std::map<pid_t, std::pair<pid_t, bool>> procs;  // child -> (the process that started it, leads a group)
    std::map<std::string, pid_t> dirs;              // directory -> the process that made it
    int guardian = -1;                              // our end of the guardian's socket
    pid_t guardian_owner = 0;                       // copies made by fork (death tests) start their own
    bool exit_handler = false;
};

// Never destroyed: the exit handler and destructors of static objects run after the
// destructors of statics constructed before them.
Registry& Reg() {
    static Registry* r = new Registry;
    return *r;
}

// Messages to the guardian, one per packet: an operation letter and its argument.
void Tell(Registry& r, char op, const std::string& what) {
    if (r.guardian < 0 || r.guardian_owner != ::getpid()) return;
    std::string msg(1, op);
    msg += what;
    if (::send(r.guardian, msg.data(), msg.size(), MSG_NOSIGNAL) < 0) {
        ::close(r.guardian);
        r.guardian = -1;
    }
}

void TellProcess(Registry& r, pid_t pid, bool group) { Tell(r, group ? 'G' : 'P', std::to_string(pid)); }

// A copy of this program that lives in a session of its own (so that Ctrl-C and killers
// of the test's process tree do not reach it), is nobody's child here, and cleans up when
// the socket tells it that every copy of this process has gone.
void StartGuardian(Registry& r) {
    if (r.guardian >= 0) ::close(r.guardian);  // a forked child's copy of its parent's
    r.guardian = -1;
    r.guardian_owner = ::getpid();  // one attempt per process
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return;
    // Everything the child needs is made before the fork: after it, only calls that are
    // safe in a copy of a threaded program.
    const std::string var = kGuardianVar;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, (var + "=").c_str(), var.size() + 1) != 0) env.emplace_back(*e);
    env.push_back(var + "=" + std::to_string(kGuardianFd));
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = "tavrin-test-guardian";
    char* argv[] = {arg0.data(), nullptr};

    pid_t mid = ::fork();
    if (mid < 0) {
        ::close(sv[0]);
        ::close(sv[1]);
        return;
    }
    if (mid == 0) {
        if (::fork() != 0) ::_exit(0);
        ::setsid();
        int keep = ::fcntl(sv[1], F_DUPFD, 10);
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::dup2(keep, kGuardianFd);
        ::close_range(kGuardianFd + 1, ~0U, 0);
        ::execve("/proc/self/exe", argv, envp.data());
        ::_exit(127);
    }
    ::close(sv[1]);
    int st = 0;
    while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
    }
    r.guardian = sv[0];
    for (const auto& [pid, info] : r.procs)
        if (info.first == r.guardian_owner) TellProcess(r, pid, info.second);
    for (const auto& [dir, owner] : r.dirs)
        if (owner == r.guardian_owner) Tell(r, 'D', dir);
}

void EndProcess(pid_t pid, bool group) {
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
}

void AtExit() {
    auto& r = Reg();
    // Another thread may be stuck holding the lock while the program exits: then the
    // guardian does the work a moment later.
    std::unique_lock lk(r.mu, std::try_to_lock);
    if (!lk.owns_lock()) return;
    const pid_t me = ::getpid();
    std::vector<std::pair<pid_t, bool>> mine;
    for (const auto& [pid, info] : r.procs)
        if (info.first == me) mine.emplace_back(pid, info.second);
    if (!mine.empty()) {
        // A bus connection of this program that sees its bus go away here may ask for the
        // program to be terminated; it is ending anyway, with its own status.
        ::signal(SIGTERM, SIG_IGN);
    }
    for (auto [pid, group] : mine) EndProcess(pid, group);
    for (const auto& entry : mine) {
        const pid_t pid = entry.first;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        pid_t got = 0;
        while ((got = ::waitpid(pid, nullptr, WNOHANG)) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (got == pid || (got < 0 && errno == ECHILD)) {
            r.procs.erase(pid);
            Tell(r, 'p', std::to_string(pid));
        }
    }
    for (auto it = r.dirs.begin(); it != r.dirs.end();) {
        if (it->second != me) {
            ++it;
            continue;
        }
        std::error_code ec;
        std::filesystem::remove_all(it->first, ec);
        Tell(r, 'd', it->first);
        it = r.dirs.erase(it);
    }
}

void EnsureExitHandler(Registry& r) {
    if (r.exit_handler) return;
    r.exit_handler = true;
    std::atexit(AtExit);
}

[[noreturn]] void GuardianMain(int fd) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_IGN);
    std::map<pid_t, bool> procs;
    std::set<std::string> dirs;
    char buf[8192];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // every copy of the test program has gone
        const std::string arg(buf + 1, static_cast<std::size_t>(n) - 1);
        switch (buf[0]) {
        case 'G': procs[std::atoi(arg.c_str())] = true; break;
        case 'P': procs[std::atoi(arg.c_str())] = false; break;
        case 'p': procs.erase(std::atoi(arg.c_str())); break;
        case 'D': dirs.insert(arg); break;
        case 'd': dirs.erase(arg); break;
        default: break;
        }
    }
    for (auto [pid, group] : procs)
        if (pid > 0) EndProcess(pid, group);
    // Killed processes let go of their files before the directories go.
    if (!procs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (const auto& d : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(d, ec);
    }
    ::_exit(0);
}

// A guardian is this program started again with kGuardianVar set: it does its work before
// anything of the test program is initialised and never reaches main.
__attribute__((constructor(101))) void RunAsGuardianWhenAsked() {
    if (const char* fd = std::getenv(kGuardianVar)) GuardianMain(std::atoi(fd));
}

}  // namespace

void TrackProcess(pid_t pid, bool group) {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    r.procs[pid] = {::getpid(), group};
    EnsureExitHandler(r);
    if (r.guardian_owner != ::getpid()) StartGuardian(r);
    else TellProcess(r, pid, group);
}

void ForgetProcess(pid_t pid) {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    if (r.procs.erase(pid) == 0) return;
    Tell(r, 'p', std::to_string(pid));
}

void TrackDir(const std::string& path) {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    r.dirs[path] = ::getpid();
    EnsureExitHandler(r);
    Tell(r, 'D', path);
}

void ForgetDir(const std::string& path) {
    auto& r = Reg();
    std::lock_guard lk(r.mu);
    if (r.dirs.erase(path) == 0) return;
    Tell(r, 'd', path);
}

}  // namespace tavrin::test::cleanup
