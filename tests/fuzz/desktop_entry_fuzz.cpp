// Desktop entries as the switches read their display names: any bytes, read from a file
// and from memory alike, give only translated-name keys with exactly one "=" per line.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cloud/desktop_entry.h"

namespace {

// One in-memory file for the whole run, rewritten for each input.
int EntryFile() {
    static const int fd = ::memfd_create("desktop-entry", 0);
    return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto names = tavrin::cloud::DecodeDeskTopText(text);
    for (const auto& [key, value] : names) {
        if (!key.starts_with("GenericName[") && !key.starts_with("Name[")) std::abort();
        if (key.find('=') != std::string::npos || value.find('=') != std::string::npos) std::abort();
        if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos) std::abort();
    }

    const int fd = EntryFile();
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    auto [from_file, err] = tavrin::cloud::DecodeDeskTop("/proc/self/fd/" + std::to_string(fd));
    if (err || from_file != names) std::abort();
    return 0;
}
