// The process-wide levelled logger. Lines are tab-separated: local time with milliseconds
// and zone offset, level word, "dir/file:line" of the caller, message. Messages use fmt's
// "{}" placeholders.
#pragma once

#include <spdlog/spdlog.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

namespace tavrin::log {

// Log directory for this process: the system directory for root, the user's cache
// directory (home from the user database, not HOME) otherwise.
std::string LogDir();
// The same for a given real user id.
std::string LogDirFor(unsigned uid);
// Full log file path for the program started as argv0 with the given prefix.
std::string LogFilePath(std::string_view prefix, std::string_view argv0);
// The threshold that a configured level text gives (case ignored; unknown gives info).
spdlog::level::level_enum ParseLevel(std::string_view text);

// Called once, first thing in each program's entry: computes the log path, installs the
// logger with its file and console outputs and starts the signal watcher. Reads the
// settings file for the threshold (which ends the process when it cannot be read).
void Init(std::string_view prefix, std::string_view argv0);

// Builds a logger writing to `file` (rotating) and standard output; used by Init and tests.
std::shared_ptr<spdlog::logger> MakeLogger(const std::string& file, spdlog::level::level_enum level);

// The one way the programs end themselves: flushes the logger's outputs and standard I/O,
// then leaves with `status` without running destructors or exit handlers (worker threads
// may still be inside a call, and must not meet destroyed statics).
[[noreturn]] void FlushAndExit(int status);

// Writes, flushes and ends the process with status 1.
[[noreturn]] void FatalExit();

// Installs the logger that the LOG_ macros write to (and spdlog's default). Other threads
// may be logging meanwhile: they see the old logger or the new one, never a torn pointer,
// and every logger ever installed is kept for the life of the process, since a thread may
// still be writing to the one it loaded.
void SetLogger(std::shared_ptr<spdlog::logger> logger);

namespace detail {
extern std::atomic<spdlog::logger*> current_logger;
}

// The installed logger; spdlog's default until the first SetLogger.
inline spdlog::logger* Logger() {
    spdlog::logger* l = detail::current_logger.load(std::memory_order_acquire);
    return l ? l : ::spdlog::default_logger_raw();
}

// Whether debug lines are written: work done only to fill them can be skipped otherwise.
inline bool DebugEnabled() { return Logger()->should_log(::spdlog::level::debug); }

}  // namespace tavrin::log

#define TAVRIN_LOG_AT(lvl, ...) \
    ::tavrin::log::Logger()->log(::spdlog::source_loc{__FILE__, __LINE__, SPDLOG_FUNCTION}, lvl, __VA_ARGS__)
#define LOG_DEBUG(...) TAVRIN_LOG_AT(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) TAVRIN_LOG_AT(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARN(...) TAVRIN_LOG_AT(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) TAVRIN_LOG_AT(::spdlog::level::err, __VA_ARGS__)
// A fatal entry is written and then the process exits with status 1.
#define LOG_FATAL(...)                                       \
    do {                                                     \
        TAVRIN_LOG_AT(::spdlog::level::critical, __VA_ARGS__); \
        ::tavrin::log::FatalExit();                          \
    } while (0)
