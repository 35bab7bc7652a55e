#include "support/test_env.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/bus_client.h"
#include "support/cleanup.h"

extern char** environ;
namespace fs = std::filesystem;

namespace tavrin::test {

std::string SourceDir() { return TAVRIN_SOURCE_DIR; }
std::string BinaryDir() { return TAVRIN_BINARY_DIR; }

TempDir::TempDir(const std::string& prefix) {
    // mkdtemp overwrites the six X in place, so it needs a writable string, and the real path is
    // known only after the call.
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    cleanup::TrackDir(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing on a failed removal. The
    // directory stays registered until the removal has been tried.
    fs::remove_all(path_, ec);
    cleanup::ForgetDir(path_);
}

void WriteFile(const std::string& path, const std::string& content, int mode) {
    fs::create_directories(fs::path(path).parent_path());
    {
        // The inner scope closes the stream, so the content is flushed before the mode changes and
        // before the caller starts a program that reads the file.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << content;
    }
    ::chmod(path.c_str(), mode);
}

std::string ReadFile(const std::string& path) {
    // A file that does not exist reads as an empty string. Process relies on this: its output
    // files are created by the child, possibly after the first poll.
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the deadline, so it runs at least once even with a zero
    // limit. With a limit of 25 ms and a quick condition, the tests fall at about 0, 10, 20 and 30
    // ms, and the last one decides. The time the condition itself takes is not cut short.
    for (;;) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Starts the program and returns without waiting for it to be ready. The argument and environment
// arrays are built before the fork because the test may have other threads, and a child forked
// from such a program should not allocate memory before exec.
Process::Process(Options opts) : group_(opts.new_session), dir_(std::make_unique<TempDir>("tavrin-proc")) {
    out_path_ = *dir_ / "stdout";
    err_path_ = *dir_ / "stderr";
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        // Splits at the first `=`, so `A=b=c` gives the name `A` and the value `b=c`.
        auto eq = kv.find('=');
        if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& k : opts.unset_env) env.erase(k);
    // Applied after `unset_env`, so a name given in both ends up set.
    for (auto& [k, v] : opts.env) env[k] = v;
    std::vector<std::string> envs;
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    // These arrays only point into `opts.argv` and `envs`, so neither may change before the exec.
    // The closing null pointers mark the ends of the lists.
    std::vector<char*> argv, envp;
    for (auto& a : opts.argv) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in_pipe[2];
    // Close-on-exec keeps both ends out of the started programs. A stray copy of the write end
    // would keep the reader from seeing end of file; the copy that dup2 puts on descriptor 0 does
    // not carry the flag and stays open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // The kernel's parent-death signal follows the thread that forks, so only children of
    // the main thread, which lives as long as the program, can use it.
    const bool main_thread = ::gettid() == ::getpid();
    // Taken before the fork so the child can tell whether its parent died before prctl took
    // effect, in which case no death signal would come.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Makes the child the leader of a new group whose number is its own pid, which is what the
        // kills of `-pid_` aim at.
        if (opts.new_session) ::setsid();
        if (main_thread) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);  // the test program is already gone
        }
        ::dup2(in_pipe[0], 0);
        // Files instead of pipes mean that the child never stalls on a full pipe and that Stdout
        // can be read again from the start at any time.
        int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        // Signals blocked by the test (or ignored) must not be inherited by the program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s : {SIGINT, SIGQUIT, SIGUSR1, SIGTERM, SIGPIPE}) ::signal(s, SIG_DFL);
        // A failed start does not throw in the parent. It shows as exit status 126 for the
        // directory and 127 for a program that could not be executed.
        if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
        ::execvpe(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    cleanup::TrackProcess(pid_, group_);
    ::close(in_pipe[0]);
    // The write end is closed afterwards either way, so the program sees end of file after the
    // text, or at once when there is none.
    if (!opts.stdin_text.empty()) {
        ssize_t n = ::write(in_pipe[1], opts.stdin_text.data(), opts.stdin_text.size());
        (void)n;
    }
    ::close(in_pipe[1]);
}

Process::~Process() {
    // Running reaps a program that has already ended. Otherwise it is killed and the wait reaps
    // it, before `dir_` and the output files are removed.
    if (Running()) {
        Kill();
        Wait(std::chrono::seconds(5));
    }
}

bool Process::Running() {
    if (status_ || pid_ <= 0) return false;
    // Must start zeroed: with WNOHANG a child that is still running leaves si_pid at 0, which is
    // the test below. WNOWAIT only looks and leaves the ended child unreaped, so its number stays
    // taken while its group is cleared.
    siginfo_t info {};
    int r;
    while ((r = ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        status_ = -1;  // reaped elsewhere (the exit handler): ended, status unknown
        cleanup::ForgetProcess(pid_);
        return false;
    }
    if (info.si_pid == 0) return true;
    // Follows the shell's convention: a normal exit keeps its code, and a death by SIGKILL (9)
    // becomes 128 + 9 = 137.
    status_ = info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
    // Until it is reaped the ended leader keeps its group's number from being reused, so
    // this reaches only what it left behind in its group.
    if (group_) ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Once reaped, the number may be given to an unrelated process, so it must no longer be
    // tracked for killing.
    cleanup::ForgetProcess(pid_);
    return false;
}

std::optional<int> Process::Wait(std::chrono::milliseconds limit) {
    // Reaping happens inside Running. On a timeout the program is left alive and the result is
    // nullopt; -1 means it ended with an unknown status.
    WaitFor([&] { return !Running(); }, limit);
    return status_;
}

void Process::Signal(int sig) {
    // Reaches the program itself, not its group. As Running has just found it unreaped, the number
    // still belongs to it.
    if (Running()) ::kill(pid_, sig);
}

// The first kill reaches the whole group when the program leads one. Without a new session, or
// before the child has got as far as setsid, there is no such group, and the second kill does the
// work.
void Process::Kill() {
    if (!Running()) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

std::string Process::Stdout() const { return ReadFile(out_path_); }
std::string Process::Stderr() const { return ReadFile(err_path_); }

bool Process::WaitOutput(const std::string& text, std::chrono::milliseconds limit, bool stderr_too) {
    // Searches all output since the start, so text printed before the call matches at once and a
    // repeat of it is not waited for. If the program dies without printing it, the full limit
    // passes.
    return WaitFor(
        [&] {
            return Stdout().find(text) != std::string::npos ||
                   (stderr_too && Stderr().find(text) != std::string::npos);
        },
        limit);
}

namespace {

// Questions the toolkit itself asks a bus while things start.
constexpr std::chrono::milliseconds kBusLimit {10000};

GDBusConnection* Connect(const std::string& address, std::string& why) {
    GErrorOut err;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, err.out());
    why = err.message();
    return c;
}

}  // namespace

GObjectPtr<GDBusConnection> ConnectBus(const std::string& address) {
    std::string why;
    GObjectPtr<GDBusConnection> c(Connect(address, why));
    if (!c) throw std::runtime_error("cannot connect to " + address + ": " + why);
    // With this flag set GDBus ends the whole process when the connection closes, and here buses
    // come and go within one test program.
    g_dbus_connection_set_exit_on_close(c.get(), FALSE);
    return c;
}

// Shared between the object and the filter, which GDBus runs on its own worker thread; the filter
// holds its own shared_ptr so the state lives until GDBus drops the filter. `unique` and `name`
// are set before the filter is added and then only read.
struct SilentService::State {
    std::string unique, name;
    std::atomic<int> calls {0};
    std::mutex mu;
    std::vector<GObjectPtr<GDBusMessage>> held;  // kept so the callers keep waiting
};

SilentService::SilentService(const std::string& address, const std::string& name)
    : st_(std::make_shared<State>()), conn_(ConnectBus(address)) {
    st_->unique = g_dbus_connection_get_unique_name(conn_.get());
    st_->name = name;
    // Installed before the name is requested, so no call to the name can reach GDBus, which would
    // answer it with an error.
    g_dbus_connection_add_filter(
        conn_.get(),
        [](GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) -> GDBusMessage* {
            auto& st = **static_cast<std::shared_ptr<State>*>(data);
            const char* dest = g_dbus_message_get_destination(msg);
            // Other traffic is passed on, including the reply to RequestName that the constructor
            // waits for. Calls are matched by the unique name too, since a client may address
            // either.
            if (!incoming || g_dbus_message_get_message_type(msg) != G_DBUS_MESSAGE_TYPE_METHOD_CALL || !dest ||
                (st.unique != dest && st.name != dest))
                return msg;
            st.calls.fetch_add(1);
            std::lock_guard lk(st.mu);
            st.held.emplace_back(msg);
            return nullptr;
        },
        new std::shared_ptr<State>(st_), [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "RequestName",
                                              g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"),
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
    if (!r) {
        std::string what = err ? err->message : "";
        if (err) g_error_free(err);
        throw std::runtime_error("RequestName " + name + ": " + what);
    }
    g_variant_unref(r);
}

// Closing gives up the name, and the bus then fails the calls still waiting for an answer.
SilentService::~SilentService() { g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr); }

int SilentService::Calls() const { return st_->calls.load(); }

struct BusRecorder::State {
    std::string unique;
    mutable std::mutex mu;
    std::vector<GObjectPtr<GDBusMessage>> messages;
};

BusRecorder::BusRecorder(const std::string& address, const std::vector<std::string>& rules)
    : st_(std::make_shared<State>()), conn_(ConnectBus(address)) {
    st_->unique = g_dbus_connection_get_unique_name(conn_.get());
    g_dbus_connection_add_filter(
        conn_.get(),
        [](GDBusConnection*, GDBusMessage* msg, gboolean incoming, gpointer data) -> GDBusMessage* {
            auto& st = **static_cast<std::shared_ptr<State>*>(data);
            const char* dest = g_dbus_message_get_destination(msg);
            // Messages addressed to this connection are passed on; otherwise the reply to
            // BecomeMonitor would be swallowed and the constructor would time out. Signals without
            // a destination are recorded.
            if (!incoming || (dest && st.unique == dest)) return msg;
            // A monitor must never answer: everything observed is taken out of GDBus's hands.
            std::lock_guard lk(st.mu);
            st.messages.emplace_back(msg);
            return nullptr;
        },
        new std::shared_ptr<State>(st_), [](gpointer p) { delete static_cast<std::shared_ptr<State>*>(p); });
    GVariantBuilder b;
    // An empty list of rules is valid and makes the bus pass on all its traffic.
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& r : rules) g_variant_builder_add(&b, "s", r.c_str());
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                                              g_variant_new("(asu)", &b, 0u), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                              nullptr, &err);
    if (!r) {
        std::string what = err ? err->message : "";
        if (err) g_error_free(err);
        throw std::runtime_error("BecomeMonitor: " + what);
    }
    g_variant_unref(r);
}

BusRecorder::~BusRecorder() { g_dbus_connection_close_sync(conn_.get(), nullptr, nullptr); }

std::vector<GObjectPtr<GDBusMessage>> BusRecorder::Messages() const {
    std::lock_guard lk(st_->mu);
    std::vector<GObjectPtr<GDBusMessage>> out;
    // Each copy takes a reference of its own, so the returned list stays valid while the filter
    // adds messages and after the recorder is gone.
    for (const auto& m : st_->messages) out.emplace_back(G_DBUS_MESSAGE(g_object_ref(m.get())));
    return out;
}

bool BusRecorder::WaitForCount(std::size_t n, std::chrono::milliseconds limit) const {
    return WaitFor(
        [&] {
            std::lock_guard lk(st_->mu);
            return st_->messages.size() >= n;
        },
        limit);
}

bool NameHasOwner(const std::string& address, const std::string& name) {
    BusAnswer a = CallAt(address, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()), kBusLimit);
    // No usable answer counts as no owner, so WaitForName just keeps polling. The question goes to
    // the bus itself and does not start the service.
    return ReplyValue<bool>(a).value_or(false);
}

bool WaitForName(const std::string& address, const std::string& name, std::chrono::milliseconds limit) {
    return WaitFor([&] { return NameHasOwner(address, name); }, limit);
}

DBusDaemon::DBusDaemon(const std::string& name, const std::map<std::string, std::string>& env,
                       const std::string& extra_config)
    : DBusDaemon(Options {.kind = name, .env = env, .extra_config = extra_config}) {}

DBusDaemon::DBusDaemon(Options opts) : dir_(std::make_unique<TempDir>("tavrin-bus-" + opts.kind)) {
    const std::string socket = *dir_ / "socket";
    // mkdtemp creates the directory with mode 0700, which would keep other users from reaching the
    // socket.
    if (opts.open_to_all_users) ::chmod(dir_->path().c_str(), 0755);
    service_dir_ = *dir_ / "services";
    fs::create_directories(service_dir_);
    // The bus's own `services` directory is used only when the caller names none; a given list
    // replaces it.
    if (opts.service_dirs.empty()) opts.service_dirs = {service_dir_};
    if (opts.policy.empty())
        opts.policy =
            "  <policy context=\"default\">\n"
            "    <allow user=\"*\"/><allow own=\"*\"/>\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>\n"
            "  </policy>\n";
    std::string conf_text =
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:path=" + socket + "</listen>\n"
        "  <auth>EXTERNAL</auth>\n";
    for (const auto& d : opts.service_dirs) conf_text += "  <servicedir>" + d + "</servicedir>\n";
    // Extra configuration and included files come after the policy because later D-Bus policy
    // rules override earlier ones.
    conf_text += opts.policy + opts.extra_config;
    for (const auto& d : opts.include_dirs) conf_text += "  <includedir>" + d + "</includedir>\n";
    conf_text += "</busconfig>\n";
    const std::string conf = *dir_ / "bus.conf";
    WriteFile(conf, conf_text);
    // Services started on demand by the bus acting as the system bus must find it as theirs.
    auto daemon_env = opts.env;
    if (opts.kind == "system" && !daemon_env.contains("DBUS_SYSTEM_BUS_ADDRESS"))
        daemon_env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + socket;
    proc_ = std::make_unique<Process>(Process::Options {
        .argv = {"dbus-daemon", "--config-file=" + conf, "--nofork", "--print-address"}, .env = daemon_env});
    // The address line is also the sign that the bus is listening. Waiting for its newline avoids
    // taking a half-written address.
    if (!WaitFor([&] { return proc_->Stdout().find('\n') != std::string::npos; }, std::chrono::seconds(10)))
        throw std::runtime_error("dbus-daemon did not start: " + proc_->Stderr());
    address_ = proc_->Stdout();
    address_.erase(address_.find('\n'));
}

// Stops the program before the members go, so its directory is not deleted under it, whatever
// their order.
DBusDaemon::~DBusDaemon() { proc_.reset(); }

Keyring::Keyring(const std::string& session_address)
    : bus_(session_address), dir_(std::make_unique<TempDir>("tavrin-keyring")) {
    fs::create_directories(*dir_ / "data");
    fs::create_directories(*dir_ / "run");
    ::chmod((*dir_ / "run").c_str(), 0700);
    auto env = Env();
    // Only the keyring daemon gets this HOME; Env leaves the variable out, so callers choose their
    // own.
    env["HOME"] = dir_->path();
    proc_ = std::make_unique<Process>(Process::Options {
        .argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
        .env = env,
        .stdin_text = "pw"});
    // Owning the bus name is not enough. The alias reads as `/` until a default collection exists,
    // and secrets stored before that would have nowhere to go.
    bool ready = WaitFor(
        [&] {
            BusAnswer a = CallAt(bus_, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"),
                                 kBusLimit);
            GVariantPtr path = detail::OnlyValue(a, "o", false);
            return path && std::strcmp(g_variant_get_string(path.get(), nullptr), "/") != 0;
        },
        std::chrono::seconds(10));
    if (!ready) throw std::runtime_error("gnome-keyring-daemon not ready: " + proc_->Stderr());
}

Keyring::~Keyring() { proc_.reset(); }

std::map<std::string, std::string> Keyring::Env() const {
    return {{"DBUS_SESSION_BUS_ADDRESS", bus_},
            {"XDG_DATA_HOME", *dir_ / "data"},
            {"XDG_RUNTIME_DIR", *dir_ / "run"}};
}

PolkitMock::PolkitMock(const std::string& system_address) : bus_(system_address) {
    proc_ = std::make_unique<Process>(Process::Options {
        .argv = {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "polkitd"},
        .env = {{"DBUS_SYSTEM_BUS_ADDRESS", system_address}}});
    if (!WaitForName(bus_, "org.freedesktop.PolicyKit1", std::chrono::seconds(20)))
        throw std::runtime_error("polkit stand-in did not start: " + proc_->Stderr());
}

PolkitMock::~PolkitMock() { proc_.reset(); }

void PolkitMock::SetAllowed(const std::vector<std::string>& actions) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (auto& a : actions) g_variant_builder_add(&b, "s", a.c_str());
    BusAnswer a = CallAt(bus_, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                         "org.freedesktop.DBus.Mock", "SetAllowed", g_variant_new("(as)", &b), kBusLimit);
    if (!a.ok()) throw std::runtime_error("SetAllowed failed: " + a.Describe());
}

void PolkitMock::Dismiss() {
    // From here on authorization checks get one fixed reply, whatever the action: not authorized,
    // no challenge, and the detail polkit reports when the user closes the dialog.
    BusAnswer a = CallAt(bus_, "org.freedesktop.PolicyKit1", "/org/freedesktop/PolicyKit1/Authority",
                         "org.freedesktop.DBus.Mock", "AddMethod",
                         g_variant_new("(sssss)", "org.freedesktop.PolicyKit1.Authority", "CheckAuthorization",
                                       "(sa{sv})sa{ss}us", "(bba{ss})",
                                       "ret = (False, False, {'polkit.dismissed': 'true'})"),
                         kBusLimit);
    if (!a.ok()) throw std::runtime_error("AddMethod failed: " + a.Describe());
}

S3Store::S3Store(const std::string& bucket) : dir_(std::make_unique<TempDir>("tavrin-s3")) {
    proc_ = std::make_unique<Process>(Process::Options {
        .argv = {"node", "--openssl-legacy-provider", SourceDir() + "/node_modules/s3rver/bin/s3rver.js", "-d",
                 dir_->path(), "-a", "127.0.0.1", "-p", "0", "--silent", "--configure-bucket", bucket}});
    bool up = WaitFor(
        [&] {
            std::string out = proc_->Stdout();
            auto at = out.find("127.0.0.1:");
            if (at == std::string::npos) return false;
            port_ = std::atoi(out.c_str() + at + 10);
            return port_ > 0;
        },
        std::chrono::seconds(20));
    if (!up) throw std::runtime_error("s3rver did not start: " + proc_->Stdout() + proc_->Stderr());
}

S3Store::~S3Store() { proc_.reset(); }

SysRootDir::SysRootDir(const std::string& settings_ini) : dir_("tavrin-root") {
    std::string ini = settings_ini.empty() ? ReadFile(SourceDir() + "/data/settings.ini") : settings_ini;
    Write("/usr/share/tavrin-tavrinid-daemon/settings/settings.ini", ini);
}

void SysRootDir::Write(const std::string& abs, const std::string& content, int mode) const {
    // `abs` must begin with a slash: the two are joined as plain strings, so `/etc/machine-id`
    // lands below the root directory.
    WriteFile(dir_.path() + abs, content, mode);
}

SysRootDir& ProcessSysRoot() {
    static SysRootDir root;
    // Runs once, on the first call. Process copies the environment when it starts a program, so
    // only programs started afterwards inherit the variable.
    static const bool named = [] { return ::setenv("TAVRIN_SYSROOT", root.path().c_str(), 1) == 0; }();
    (void)named;
    return root;
}

StalledListener::StalledListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address asks for port 0; getsockname writes the port the kernel chose back into `addr`,
    // which the fillers then connect to. The backlog of 0 keeps the queue as short as possible.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 0) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("stalled listener: cannot listen");
    port_ = ntohs(addr.sin_port);
    // Fill the accept queue until a connection attempt no longer completes: from then on
    // the kernel drops new handshakes and connecting clients wait.
    for (int i = 0; i < 32; ++i) {
        int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (c < 0) break;
        fillers_.push_back(c);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) continue;
        if (errno != EINPROGRESS) throw std::runtime_error("stalled listener: filler refused");
        pollfd p{c, POLLOUT, 0};
        // A filler that becomes writable was taken into the queue, so the next one is tried. One
        // still pending after 300 ms shows the queue is full: if it holds one connection, the
        // second filler ends the loop.
        if (::poll(&p, 1, 300) == 0) return;
    }
    throw std::runtime_error("stalled listener: the backlog never filled");
}

StalledListener::~StalledListener() {
    for (int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> RunCommand(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env) {
    Process p(Process::Options {.argv = argv, .env = env});
    auto st = p.Wait(std::chrono::seconds(60));
    // A timeout, a nonzero exit and an unknown status all give nullopt, while success without
    // output gives an empty string. A command still running is killed when `p` goes out of scope.
    if (!st || *st != 0) return std::nullopt;
    std::string out = p.Stdout();
    if (out.ends_with('\n')) out.pop_back();
    return out;
}

}  // namespace tavrin::test
