/*
 * Sets up process-wide logging and the common way for a process to end. Init blocks the watched
 * signals, reads the settings, makes the log directory, installs a logger and then starts a thread
 * that waits for those signals. An entry that passes the logger's threshold is laid out by
 * LineFormatter and goes to a RotatingFileSink and to standard output. The current logger is
 * shared as a bare atomic pointer, which readers load without a lock, while Keep holds the owning
 * references. The signal watcher and FatalExit both leave through FlushAndExit.
 */
#include "common/log.h"

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "common/rotating_file_sink.h"
#include "common/settings.h"
#include "common/sysroot.h"

namespace tavrin::log {
namespace {

constexpr std::size_t kMaxFileBytes = 50u * 1024 * 1024;
constexpr std::size_t kKeepFiles = 5;
constexpr int kMaxAgeDays = 30;

// Trace shares the word for debug, and critical, the level LOG_FATAL uses, reaches the default
// branch.
std::string_view LevelWord(spdlog::level::level_enum l) {
    switch (l) {
        case spdlog::level::trace:
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return "INFO";
        case spdlog::level::warn: return "WARN";
        case spdlog::level::err: return "ERROR";
        default: return "FATAL";
    }
}

// time \t LEVEL \t dir/file:line \t message
class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto t = std::chrono::system_clock::to_time_t(msg.time);
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(msg.time.time_since_epoch()).count() % 1000;
        std::tm tm {};
        localtime_r(&t, &tm);
        char date[40], zone[8];
        std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
        std::strftime(zone, sizeof zone, "%z", &tm);
        fmt::format_to(std::back_inserter(dest), "{}.{:03d}{}\t{}\t", date, static_cast<int>(ms), zone,
                       LevelWord(msg.level));
        // An entry logged without a source location has a null filename; its field stays empty,
        // but both tabs are still written, so the message stays in the fourth column.
        if (msg.source.filename) {
            std::string_view f(msg.source.filename);
            auto last = f.rfind('/');
            // Keeps the last directory and the file name: in "/src/common/log.cpp" the slashes
            // found are at 11 and 4, which leaves "common/log.cpp". A slash at position 0 has no
            // directory before it, and last - 1 would wrap around.
            if (last != std::string_view::npos && last > 0) {
                auto prev = f.rfind('/', last - 1);
                f = f.substr(prev == std::string_view::npos ? 0 : prev + 1);
            }
            fmt::format_to(std::back_inserter(dest), "{}:{}", f, msg.source.line);
        }
        dest.push_back('\t');
        dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Waits for the watched signals, which every thread keeps blocked, so the handling runs
// in ordinary thread context rather than in a signal handler.
void WatchSignals(sigset_t set) {
    int sig = 0;
    // A non-zero return means that no signal was taken, so the wait starts again.
    while (sigwait(&set, &sig) != 0) {
    }
    LOG_DEBUG("end=================");
    Logger()->flush();
    if (::fsync(STDOUT_FILENO) != 0) {
        LOG_ERROR("log Sync fail err={}", std::strerror(errno));
        Logger()->flush();
    }
    FlushAndExit(0);
}

}  // namespace

// No trimming is done here, so "WARN" gives warn while "warn " with a trailing space gives info.
// The unsigned char parameter matters because tolower is undefined for negative values.
spdlog::level::level_enum ParseLevel(std::string_view text) {
    std::string s(text);
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    if (s == "debug") return spdlog::level::debug;
    if (s == "warn") return spdlog::level::warn;
    if (s == "error") return spdlog::level::err;
    return spdlog::level::info;
}

std::string LogDir() { return LogDirFor(::getuid()); }

std::string LogDirFor(unsigned uid) {
    if (uid == 0) return SysPath("/var/log/tavrin-tavrinid-daemon/");
    std::string home;
    struct passwd pw {};
    struct passwd* res = nullptr;
    char buf[4096];
    // getpwuid_r also returns 0 when the user has no entry, with res left null, so both are
    // checked. pw_dir points into buf and must be copied before this function returns.
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_dir) home = res->pw_dir;
    return home + "/" + ".cache/tavrin/tavrin-tavrinid-daemon/";
}

std::string LogFilePath(std::string_view prefix, std::string_view argv0) {
    std::string base = std::filesystem::path(std::string(argv0)).filename().string();
    // LogDir ends in a slash, so the name can be appended directly: prefix "daemon-" and argv0
    // "/usr/bin/x" give "daemon-x_6.0.log" in that directory.
    return LogDir() + std::string(prefix) + base + "_6.0.log";
}

std::shared_ptr<spdlog::logger> MakeLogger(const std::string& file, spdlog::level::level_enum level) {
    auto file_sink = std::make_shared<RotatingFileSink>(file, kMaxFileBytes, kKeepFiles, kMaxAgeDays);
    auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    auto logger = std::make_shared<spdlog::logger>("tavrin", spdlog::sinks_init_list {file_sink, console});
    // Each sink needs a formatter of its own, which spdlog obtains through LineFormatter::clone.
    logger->set_formatter(std::make_unique<LineFormatter>());
    logger->set_level(level);
    // Trace is the lowest level, so each entry written is flushed at once and does not wait in a
    // stdio buffer if the process dies.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

void Init(std::string_view prefix, std::string_view argv0) {
    // Block the watched signals before any other thread exists, so that every thread
    // inherits the mask and only the watcher receives them.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGQUIT);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    const OVCloudConf& conf = GetOVCloudConf();
    std::string path = LogFilePath(prefix, argv0);
    std::string dir = LogDir();
    std::error_code ec;
    // This comes before the first log line because the file sink would otherwise create the
    // directory itself, with mode 0755 whatever the umask.
    if (!std::filesystem::exists(dir, ec)) {
        mode_t old = ::umask(0);
        ::umask(old);
        std::filesystem::create_directories(dir, ec);
        // A umask of 022 gives 0755 here, and 077 gives 0700.
        if (!ec) ::chmod(dir.c_str(), 0777 & ~old);
    }
    std::printf("=================logFileName=%s,cfg level=%s\n\n", path.c_str(), conf.LogLevel.c_str());
    std::fflush(stdout);
    SetLogger(MakeLogger(path, ParseLevel(conf.LogLevel)));
    // Started after SetLogger so that the watcher's entries reach the installed logger. A watched
    // signal that arrives earlier stays pending, since it is blocked, until sigwait takes it. The
    // thread gets its own copy of set, so it may outlive this call.
    std::thread(WatchSignals, set).detach();
}

namespace {

// Every logger ever installed, so that a thread still writing to the one it loaded never
// meets a destroyed logger. Never destroyed itself.
void Keep(std::shared_ptr<spdlog::logger> logger) {
    // Function-local statics are built on first use, which matters because current_logger's
    // initialiser calls this during static initialisation.
    static std::mutex mu;
    static auto& kept = *new std::vector<std::shared_ptr<spdlog::logger>>();
    std::lock_guard lk(mu);
    kept.push_back(std::move(logger));
}

// spdlog's own default, taken while the process starts (before any thread of ours), so
// that no thread makes it lazily while another one logs.
spdlog::logger* InitialLogger() {
    auto logger = spdlog::default_logger();
    spdlog::logger* raw = logger.get();
    Keep(std::move(logger));
    return raw;
}

}  // namespace

namespace detail {
// Does not own the logger. Code that logs before this initialiser has run reads null, and Logger()
// then falls back to spdlog's default.
std::atomic<spdlog::logger*> current_logger {InitialLogger()};
}

void SetLogger(std::shared_ptr<spdlog::logger> logger) {
    static std::mutex mu;  // one installation at a time, so the last one set stays set
    std::lock_guard lk(mu);
    // The owning reference is stored before the pointer is published, so a reader cannot load a
    // logger that nothing keeps alive. The release store pairs with the acquire load in Logger().
    Keep(logger);
    detail::current_logger.store(logger.get(), std::memory_order_release);
    spdlog::set_default_logger(std::move(logger));
}

void FlushAndExit(int status) {
    if (auto* logger = Logger()) logger->flush();
    // _exit does not write out stdio buffers, so text still held in any open output stream would
    // be lost without this.
    std::fflush(nullptr);
    ::_exit(status);
}

void FatalExit() { FlushAndExit(1); }

}  // namespace tavrin::log
