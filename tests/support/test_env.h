// The real components every test talks to, each started by the test that needs it and
// stopped when the object goes away: private bus daemons, a Secret Service keyring, the
// PolicyKit stand-in, the S3-compatible store, a test root, and child processes. Children
// and temporary directories never outlive the test program, even when an object is never
// destroyed or the program crashes (support/cleanup.h). Calls, signals and reply decoders
// are in support/bus_client.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/glib_ptr.h"

namespace tavrin::test {

// Built with AddressSanitizer (unoptimised, every allocation carrying shadow memory and a
// quarantine) or ThreadSanitizer (every access checked, memory shadowed several times
// over), so bounds on time or resident memory mean something else there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitizerBuild = true;
#else
inline constexpr bool kSanitizerBuild = false;
#endif

std::string SourceDir();  // the project's source tree
std::string BinaryDir();  // the build tree (programs: BinaryDir()/tavrin-tavrinid-daemon, stand-ins: sim/sim-*)

// A directory removed with everything in it when the object goes away.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavrin-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void WriteFile(const std::string& path, const std::string& content, int mode = 0644);  // creates parents
std::string ReadFile(const std::string& path);                                       // "" when missing
bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit);

// A child process with its own environment; standard output and error go to files.
class Process {
public:
    struct Options {
        std::vector<std::string> argv;
        std::map<std::string, std::string> env;  // added to (or replacing) the test's environment
        std::vector<std::string> unset_env;
        std::string cwd;
        std::string stdin_text;  // written to standard input, which is then closed
        bool new_session = true; // own process group, so Kill reaches its children
    };
    explicit Process(Options opts);
    ~Process();  // kills (SIGKILL to the group) if still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // False once it has ended; what it left running in its process group ends then too.
    bool Running();
    // Exit status (or 128+signal); nullopt when it did not end within the limit.
    std::optional<int> Wait(std::chrono::milliseconds limit);
    void Signal(int sig);
    void Kill();
    std::string Stdout() const;
    std::string Stderr() const;
    // Waits until standard output (or error) contains the text.
    bool WaitOutput(const std::string& text, std::chrono::milliseconds limit, bool stderr_too = true);

private:
    pid_t pid_ = -1;
    bool group_ = true;
    std::optional<int> status_;
    std::string out_path_, err_path_;
    std::unique_ptr<TempDir> dir_;
};

// A private dbus-daemon. By default anyone may own any name and send anything, and its
// own servicedir lets it start services on demand.
class DBusDaemon {
public:
    struct Options {
        std::string kind = "session";  // "system": services it starts find it as their system bus
        std::map<std::string, std::string> env;  // for the daemon and every service it starts
        std::string extra_config;                // added to the configuration (limits, policies)
        std::string policy;                      // replaces the open default policy
        std::vector<std::string> service_dirs;   // replace its own servicedir
        std::vector<std::string> include_dirs;   // configuration directories to read
        bool open_to_all_users = false;          // other users may reach its socket
    };
    explicit DBusDaemon(Options opts);
    explicit DBusDaemon(const std::string& name = "session", const std::map<std::string, std::string>& env = {},
                        const std::string& extra_config = "");
    ~DBusDaemon();
    const std::string& address() const { return address_; }
    const std::string& service_dir() const { return service_dir_; }
    pid_t pid() const { return proc_->pid(); }
    // What the daemon wrote to its standard error (refusals, activation failures).
    std::string Log() const { return proc_->Stderr(); }

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> proc_;
    std::string address_, service_dir_;
};

// gnome-keyring-daemon with an unlocked "login" collection, on the given session bus.
class Keyring {
public:
    explicit Keyring(const std::string& session_address);
    ~Keyring();
    // Environment a client needs to reach it (bus address, XDG dirs).
    std::map<std::string, std::string> Env() const;

private:
    std::string bus_;
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> proc_;
};

// A new private connection to the bus at `address` (throws when it cannot connect).
GObjectPtr<GDBusConnection> ConnectBus(const std::string& address);

// Owns `name` on the bus at `address` and never answers a call: a stalled service.
class SilentService {
public:
    SilentService(const std::string& address, const std::string& name);
    ~SilentService();
    // Method calls received (and left unanswered) so far.
    int Calls() const;

private:
    struct State;
    std::shared_ptr<State> st_;
    GObjectPtr<GDBusConnection> conn_;
};

// A monitor connection (BecomeMonitor) that records every message matching `rules`, as
// an independent observer of what really went over the bus.
class BusRecorder {
public:
    BusRecorder(const std::string& address, const std::vector<std::string>& rules);
    ~BusRecorder();
    std::vector<GObjectPtr<GDBusMessage>> Messages() const;
    // Waits until at least `n` messages were recorded.
    bool WaitForCount(std::size_t n, std::chrono::milliseconds limit) const;

    struct State;

private:
    std::shared_ptr<State> st_;
    GObjectPtr<GDBusConnection> conn_;
};

// Whether `name` has an owner on the bus at `address`.
bool NameHasOwner(const std::string& address, const std::string& name);
bool WaitForName(const std::string& address, const std::string& name, std::chrono::milliseconds limit);

// The PolicyKit authority stand-in on the given (system) bus.
class PolkitMock {
public:
    explicit PolkitMock(const std::string& system_address);
    ~PolkitMock();
    void SetAllowed(const std::vector<std::string>& actions);
    // Makes CheckAuthorization answer as a dismissed dialog.
    void Dismiss();

private:
    std::string bus_;
    std::unique_ptr<Process> proc_;
};

// The S3-compatible store with one bucket.
class S3Store {
public:
    explicit S3Store(const std::string& bucket);
    ~S3Store();
    int port() const { return port_; }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    std::unique_ptr<TempDir> dir_;
    std::unique_ptr<Process> proc_;
    int port_ = 0;
};

// A test root: the settings file (from data/settings.ini unless given) and whatever files
// a test adds. Programs started with Env() resolve their system paths below it.
class SysRootDir {
public:
    explicit SysRootDir(const std::string& settings_ini = "");
    const std::string& path() const { return dir_.path(); }
    std::string operator/(const std::string& abs) const { return dir_.path() + abs; }
    void Write(const std::string& abs, const std::string& content, int mode = 0644) const;
    std::map<std::string, std::string> Env() const { return {{"TAVRIN_SYSROOT", dir_.path()}}; }

private:
    TempDir dir_;
};

// One test root for a whole test program that calls the code directly: named in
// TAVRIN_SYSROOT from the first call on and removed at exit.
SysRootDir& ProcessSysRoot();

// A listener on 127.0.0.1 that never accepts and whose backlog is full, so that a new
// connection to it neither completes nor is refused: the way to show a connect limit
// without sending traffic anywhere but the loopback.
class StalledListener {
public:
    StalledListener();
    ~StalledListener();
    StalledListener(const StalledListener&) = delete;
    StalledListener& operator=(const StalledListener&) = delete;
    int port() const { return port_; }
    std::string url(const std::string& scheme = "http") const {
        return scheme + "://127.0.0.1:" + std::to_string(port_);
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

// Runs a command line and returns its standard output (trailing newline removed), or
// nullopt on a non-zero exit.
std::optional<std::string> RunCommand(const std::vector<std::string>& argv,
                               const std::map<std::string, std::string>& env = {});

}  // namespace tavrin::test
