// Listed object paths come from the object store. Reading one back into key and version
// must not crash, and must agree with the naming rule: a version is 14 characters after
// the last dot of the last element, and key and version name the path they came from.
// The input is "prefix\npath" (no newline: an empty prefix).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sync/store/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tavrin::sync::store;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    auto nl = in.find('\n');
    std::string prefix = nl == std::string_view::npos ? std::string() : std::string(in.substr(0, nl));
    std::string path(nl == std::string_view::npos ? in : in.substr(nl + 1));

    auto [key, version] = ParseObjectPath(prefix, path);
    if (!version.empty()) {
        if (version.size() != 14) std::abort();
        if (version.find('/') != std::string::npos) std::abort();
    }
    // What was read back names the same object below the prefix. A path is below the
    // (cleaned) prefix only when a separator follows it: "users/pq" is not below "users/p".
    const std::string clean = CleanPrefix(prefix);
    std::string rest = path;
    if (clean == "/") {
        if (path.starts_with('/')) rest = path.substr(1);
    } else if (!clean.empty()) {
        if (path == clean) rest.clear();
        else if (path.starts_with(clean + "/")) rest = path.substr(clean.size() + 1);
    }
    std::string rebuilt = version.empty() ? key : key + "." + version;
    if (rebuilt != rest) std::abort();

    // Joining and cleaning leaves no empty or "." element, and ".." only at the front of a
    // relative path (never of a rooted one).
    std::string joined = CleanJoin(prefix, key);
    if (joined != ".") {
        bool rooted = joined.starts_with('/');
        std::string_view j(joined);
        if (rooted) j.remove_prefix(1);
        bool named = false;
        std::size_t start = 0;
        while (!j.empty()) {
            auto slash = j.find('/', start);
            auto el = j.substr(start, slash == std::string_view::npos ? slash : slash - start);
            if (el.empty() || el == ".") std::abort();
            if (el == ".." && (rooted || named)) std::abort();
            if (el != "..") named = true;
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    return 0;
}
