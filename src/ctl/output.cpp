/*
 * Writes results to standard output, and progress and errors to standard error. The constructor
 * fixes what the terminals allow, and the other methods follow those flags. The only state that
 * changes later is whether a progress line is showing, which Error clears before it writes.
 */
#include "ctl/output.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

namespace tavrin::ctl {

namespace {

// Width of the label with its colon. Line and More both pad to it, so continuation values line up
// under the first.
constexpr int kLabel = 16;

// An empty NO_COLOR counts as unset.
bool NoColor() {
    const char* v = std::getenv("NO_COLOR");
    return v && *v;
}

}  // namespace

// Progress needs both streams to be terminals, so piping the results silences it as well. NO_COLOR
// affects colour only.
Output::Output(bool json)
    : json_(json),
      colour_out_(!json && isatty(STDOUT_FILENO) && !NoColor()),
      progress_(!json && isatty(STDERR_FILENO) && isatty(STDOUT_FILENO)) {}

std::string Output::OnOff(bool on) const {
    if (!colour_out_) return on ? "on" : "off";
    return on ? "\033[32mon\033[0m" : "\033[2moff\033[0m";
}

std::string Output::Bold(const std::string& s) const { return colour_out_ ? "\033[1m" + s + "\033[0m" : s; }

void Output::Line(const std::string& label, const std::string& value) const {
    fmt::print("{:<{}} {}\n", label + ":", kLabel, value);
}

void Output::More(const std::string& value) const { fmt::print("{:<{}} {}\n", "", kLabel, value); }

void Output::Document(const Json& doc) const { fmt::print("{}\n", doc.dump(2)); }

void Output::Progress(const std::string& text) const {
    if (!progress_) return;
    // Goes back to the line's start and erases it, so a shorter text leaves no remains of a longer
    // one.
    fmt::print(stderr, "\r\033[K{}", text);
    std::fflush(stderr);
    progress_shown_ = true;
}

void Output::EndProgress() const {
    if (!progress_shown_) return;
    fmt::print(stderr, "\r\033[K");
    std::fflush(stderr);
    progress_shown_ = false;
}

void Output::Error(const std::string& text) const {
    EndProgress();
    // Tested afresh because colour_out_ describes standard output, which may be redirected
    // separately.
    const bool colour = isatty(STDERR_FILENO) && !NoColor();
    fmt::print(stderr, "{}tavrinctl: {}{}\n", colour ? "\033[31m" : "", text, colour ? "\033[0m" : "");
}

// Amounts are rounded down: 5400 seconds in the past gives "1 hour ago", 7200 in the future "in 2
// hours".
std::string Relative(int64_t then, int64_t now) {
    const int64_t d = now - then;
    const int64_t a = d < 0 ? -d : d;
    if (a < 60) return d < 0 ? "in a moment" : "just now";
    struct Unit {
        int64_t size;
        const char* name;
    };
    static constexpr Unit kUnits[] = {{86400, "day"}, {3600, "hour"}, {60, "minute"}};
    for (const Unit& u : kUnits) {
        if (a < u.size) continue;
        const int64_t n = a / u.size;
        const std::string amount = fmt::format("{} {}{}", n, u.name, n == 1 ? "" : "s");
        return d < 0 ? "in " + amount : amount + " ago";
    }
    return "just now";
}

std::string LocalTime(int64_t t) {
    const std::time_t tt = static_cast<std::time_t>(t);
    std::tm tm {};
    localtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

std::string Readable(const std::string& s) {
    std::string out;
    // Unsigned, so bytes from 0x80 up are not taken for control characters and UTF-8 text passes
    // unchanged; a newline becomes \x0a.
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out += static_cast<char>(c);
    }
    return out;
}

}  // namespace tavrin::ctl
