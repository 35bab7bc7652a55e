/*
 * Finds an application's translated name in its desktop entry. Lang looks in a process-wide cache
 * first, and on a miss has DecodeDeskTop read the file and DecodeDeskTopText pick out the
 * bracketed name lines. The cache is shared between threads and is touched under g_cache_mu.
 */
#include "cloud/desktop_entry.h"

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/log.h"

namespace tavrin::cloud {
namespace {

// The result is a view into `s`, so it lives no longer than that text; blank input gives an empty
// view.
std::string_view TrimSpace(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Names found are kept for the life of the process; entries are never removed.
std::mutex g_cache_mu;
// The map is allocated and not freed, so no destructor at exit can pull it away from a thread
// still using it. Callers hold g_cache_mu.
std::map<std::string, std::string>& Cache() {
    static auto* c = new std::map<std::string, std::string>();
    return *c;
}

}  // namespace

std::map<std::string, std::string> DecodeDeskTopText(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        // Without a final newline `nl` is npos and substr takes the rest, so the last line counts
        // too. Trimming also drops the "\r" of CRLF files.
        std::string_view line = TrimSpace(text.substr(0, nl));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (!line.starts_with("GenericName[") && !line.starts_with("Name[")) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos || line.find('=', eq + 1) != std::string_view::npos) continue;
        // "Name[de]=Rechner" is stored as "Name[de]" to "Rechner"; a repeated key keeps its last
        // value.
        out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
    }
    return out;
}

std::pair<std::map<std::string, std::string>, std::optional<Error>> DecodeDeskTop(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        Error e("open " + path + ": no such file or not readable");
        LOG_ERROR("os.Open fail err={}", e.Text());
        return {{}, e};
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
        Error e("read " + path + " failed");
        LOG_ERROR("buf.ReadString fail err={},fileName={}", e.Text(), path);
        return {DecodeDeskTopText(buf.str()), e};
    }
    return {DecodeDeskTopText(buf.str()), std::nullopt};
}

std::string Lang(const std::string& language_file, const std::string& language) {
    const std::string key = language_file + "-" + language;
    {
        // The lock is not held while the file is read, so slow storage does not block other
        // lookups; two threads may then read the same file and store the same key.
        std::lock_guard lk(g_cache_mu);
        if (auto it = Cache().find(key); it != Cache().end()) return it->second;
    }
    auto [entries, err] = DecodeDeskTop(language_file);
    std::string name;
    if (auto it = entries.find("GenericName[" + language + "]"); it != entries.end()) name = it->second;
    // An empty GenericName counts as none and falls through to Name.
    if (name.empty())
        if (auto it = entries.find("Name[" + language + "]"); it != entries.end()) name = it->second;
    // An empty result is not cached, so a name added to the file later is found by the next call.
    if (!name.empty()) {
        std::lock_guard lk(g_cache_mu);
        Cache()[key] = name;
    }
    return name;
}

}  // namespace tavrin::cloud
