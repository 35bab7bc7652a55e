/*
 * Turns the service's error codes into short texts for error messages. The table is built on first
 * use, by expanding runs of numeric codes and then laying the fixed rows over them. Later lookups
 * just read it.
 */
#include "sync/store/upyun/upyun_errors.h"

#include <fmt/format.h>

namespace tavrin::sync::store::upyun {
namespace {

// Runs of consecutive codes and what a code of the run is about.
struct Run {
    // Both ends belong to the run; a run of one code has first equal to last.
    long first, last;
    const char* what;
};

constexpr Run kRuns[] = {
    {40000001, 40000038, "bad request"},
    {40010001, 40010003, "bad request parameter"},
    {40010029, 40010029, "bad request parameter"},
    {40010033, 40010033, "bad request parameter"},
    {40011001, 40011034, "bad image processing parameter"},
    {40011051, 40011062, "bad media processing parameter"},
    {40011091, 40011092, "bad upload policy parameter"},
    {40100001, 40100021, "authorization failed"},
    {40300001, 40300030, "forbidden"},
    {40400001, 40400002, "not found"},
    {40600001, 40600002, "not acceptable"},
    {40800001, 40800001, "request timeout"},
    {41500001, 41500001, "unsupported media type"},
    {42900001, 42900004, "too many requests"},
    {50300000, 50300003, "service unavailable"},
    {50300006, 50300018, "service unavailable"},
    {50300020, 50300036, "service unavailable"},
    {50300038, 50300043, "service unavailable"},
};

// Rows whose meaning callers and logs depend on.
const std::pair<const char*, const char*> kTelling[] = {
    {"", "unknown"},
    {"40400001", "file or directory not found"},
    {"40100005", "signature error"},
    {"40300006", "authorization has expired"},
    {"40100012", "bucket not exist"},
    {"42900001", "too many requests"},
    {"40400002", "bucket not found"},
    {"40800001", "request timeout"},
    {"41500001", "unsupported media type"},
};

}  // namespace

const std::map<std::string, std::string>& ErrorTable() {
    // A function-local static is initialised once even when threads race for it, and the reference
    // handed out stays valid until the process exits.
    static const std::map<std::string, std::string> table = [] {
        std::map<std::string, std::string> t;
        // The last three digits tell the codes of a run apart: 40300012 becomes "forbidden (12)".
        for (const auto& r : kRuns)
            for (long c = r.first; c <= r.last; ++c) t[std::to_string(c)] = fmt::format("{} ({})", r.what, c % 1000);
        // This has to follow the runs, as it overwrites their rows: 40100005 is first
        // "authorization failed (5)" and ends as "signature error".
        for (const auto& [code, desc] : kTelling) t[code] = desc;
        return t;
    }();
    return table;
}

std::string ErrorDescription(const std::string& code) {
    const auto& t = ErrorTable();
    auto it = t.find(code);
    return it == t.end() ? std::string() : it->second;
}

}  // namespace tavrin::sync::store::upyun
