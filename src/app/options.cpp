/*
 * Turns the daemon's arguments into options, or into an exit status when the process should end
 * instead. ParseDaemonOptions strips the dashes, splits off an inline value and passes the number
 * to ParseInt. A refused argument has its reason printed, then the usage text.
 */
#include "app/options.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace tavrin::app {
namespace {

void Usage(const std::string& prog) {
    std::fprintf(stderr, "Usage of %s:\n  -d int\n    \tthe timer interval\n", prog.c_str());
}

bool ParseInt(const std::string& s, int64_t& out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtoll sets errno only on failure, so a stale value would look like an overflow.
    errno = 0;
    // Base 0 also takes 0x10 as 16 and 010 as 8.
    long long v = std::strtoll(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

// The longest timer period taken: a year. Zero asks for the default period.
constexpr int64_t kMaxPeriodSec = 365LL * 24 * 3600;

}  // namespace

OptionParse ParseDaemonOptions(const std::vector<std::string>& args) {
    std::string prog = args.empty() ? "tavrin-tavrinid-daemon" : args[0];
    DaemonOptions opts;
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string a = args[i];
        if (a.size() < 2 || a[0] != '-') break;
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        // Comes before the empty-name test, which would report "--" as bad syntax.
        if (a == "--") break;
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            std::fprintf(stderr, "bad flag syntax: %s\n", a.c_str());
            Usage(prog);
            return {std::nullopt, 2};
        }
        std::optional<std::string> value;
        // "-d=60" gives the name d and the value 60; "-d=" gives an empty value, which ParseInt
        // refuses.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
        }
        if (name == "h" || name == "help") {
            Usage(prog);
            return {std::nullopt, 0};
        }
        if (name != "d") {
            std::fprintf(stderr, "flag provided but not defined: -%s\n", name.c_str());
            Usage(prog);
            return {std::nullopt, 2};
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "flag needs an argument: -%s\n", name.c_str());
                Usage(prog);
                return {std::nullopt, 2};
            }
            // Taken whatever it looks like: "-d -5" reads -5 and then fails the range check.
            value = args[++i];
        }
        if (!ParseInt(*value, opts.sync_interval)) {
            std::fprintf(stderr, "invalid value \"%s\" for flag -%s: parse error\n", value->c_str(), name.c_str());
            Usage(prog);
            return {std::nullopt, 2};
        }
        // A negative period would make the timer fire without pause, and a huge one
        // overflows the clock arithmetic.
        if (opts.sync_interval < 0 || opts.sync_interval > kMaxPeriodSec) {
            std::fprintf(stderr, "invalid value \"%s\" for flag -%s: out of range\n", value->c_str(), name.c_str());
            Usage(prog);
            return {std::nullopt, 2};
        }
    }
    // The last of several -d wins.
    return {opts, 0};
}

}  // namespace tavrin::app
