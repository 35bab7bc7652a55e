#include "sync/modules/background_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/ascii_fold.h"
#include "common/fault_point.h"
#include "common/file_io.h"

namespace tavrin::sync::modules {
namespace {

constexpr std::string_view kFallbackSubdir = ".config/tavrin/wnx-daemon/appearance/custom-wallpapers";

constexpr std::string_view kFileExists = "fs.exists";

Error FsError(std::string_view op, std::string_view path, int err) {
    return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)),
                 err == EACCES ? std::string(kPermissionDenied)
                 : err == EEXIST ? std::string(kFileExists)
                                 : std::string());
}

bool HasDotDotElement(std::string_view path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t end = path.find('/', pos);
        if (end == std::string_view::npos) end = path.size();
        if (path.substr(pos, end - pos) == "..") return true;
        pos = end + 1;
    }
    return false;
}

// A byte below 0x20 or DEL. A NUL in particular ends a path for the system while the
// checks here would read past it, so a text with one is never taken as a name or a path.
bool HasControlChar(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A name of one element that stays inside the directory it is joined to.
bool IsPlainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           !HasControlChar(name);
}

bool IsRegularFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Dir(std::string_view path) {
    const auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

// Like `mkdir -p`; the error keeps the system's reason so that a refusal is recognisable.
Result<> MakeDirAll(const std::string& dir, mode_t mode) {
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/') continue;
        const std::string part = dir.substr(0, pos);
        if (::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
        return Fail(FsError("mkdir", part, errno));
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return Fail(FsError("mkdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(FsError("mkdir", dir, ENOTDIR));
    return {};
}

// Writes the whole content to a temporary file beside `path`, flushes it to the disk, then
// gives it its name: a kill or a power cut leaves either no file or the whole image, never
// a truncated one that would later count as the local copy. With `replace` false an
// existing file (or a link in its place) is left alone and the write refused.
Result<> WriteWholeFile(const std::string& path, const std::vector<uint8_t>& content, mode_t mode, bool replace) {
    std::string tmp = Dir(path) + "/.tavrin-download-XXXXXX";
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return Fail(FsError("create", Dir(path), errno));
    auto fail = [&](std::string_view op, int err) -> Result<> {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(FsError(op, path, err));
    };
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
    auto write_range = [&](std::size_t from, std::size_t to) -> int {
        while (from < to) {
            const ssize_t n = ::write(fd, content.data() + from, to - from);
            if (n < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            from += static_cast<std::size_t>(n);
        }
        return 0;
    };
    const std::size_t half = content.size() / 2;
    if (const int err = write_range(0, half)) return fail("write", err);
    FaultPoint("wallpaper-write");
    if (const int err = write_range(half, content.size())) return fail("write", err);
    if (::fsync(fd) != 0) return fail("fsync", errno);
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        return Fail(FsError("close", path, err));
    }
    // link() never replaces: it fails when anything stands at the name.
    const int named = replace ? ::rename(tmp.c_str(), path.c_str()) : ::link(tmp.c_str(), path.c_str());
    const int err = errno;
    if (!replace || named != 0) ::unlink(tmp.c_str());
    if (named != 0) return Fail(FsError(replace ? "rename" : "link", path, err));
    // The new name itself survives a power cut only once the directory is on the disk.
    if (const int dfd = ::open(Dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

Result<std::string> WriteToFallback(const std::vector<uint8_t>& content, std::string_view uri) {
    const std::string name = LastElement(uri);
    if (!IsPlainName(name)) return Fail(fmt::format("no file name in uri: {}", uri));
    auto dir = FallbackImageDir();
    if (!dir) return Fail(dir.error());
    if (auto r = MakeDirAll(*dir, 0755); !r) return Fail(r.error());
    const std::string path = *dir + "/" + name;
    // The directory is this program's own: a file found there whose content is not the
    // record's image (the caller looked first) is a stale download and is replaced.
    if (auto r = WriteWholeFile(path, content, 0600, true); !r) return Fail(r.error());
    return "file://" + path;
}

// Reads at most `limit` + 1 bytes, so a file that grows after its size was looked up is
// still caught.
Result<std::string> ReadLimited(const std::string& path, uint64_t limit) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return Fail(FsError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return Fail(FsError("read", path, err));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
        if (out.size() > limit) break;
    }
    ::close(fd);
    return out;
}

}  // namespace

Result<std::string> PathOfURI(std::string_view uri) {
    if (HasControlChar(uri)) return Fail("invalid character in uri");
    if (uri.starts_with('/')) return std::string(uri);
    constexpr std::string_view kScheme = "file://";
    if (uri.size() > kScheme.size() && EqualFoldAscii(uri.substr(0, kScheme.size()), kScheme) &&
        uri[kScheme.size()] == '/')
        return std::string(uri.substr(kScheme.size()));
    return Fail(fmt::format("not a local file uri: {}", uri));
}

std::string LastElement(std::string_view path) {
    if (path.empty()) return ".";
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return "/";
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

Result<std::string> FallbackImageDir() {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return Fail("HOME is not set: no directory for downloaded wallpapers");
    std::string dir = home;
    if (!dir.ends_with('/')) dir += '/';
    return dir + std::string(kFallbackSubdir);
}

bool IsImagePath(std::string_view path) {
    if (!path.starts_with('/') || HasControlChar(path) || HasDotDotElement(path)) return false;
    const std::string name = LastElement(path);
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    static constexpr std::array<std::string_view, 9> kExtensions = {"png", "jpg",  "jpeg", "bmp", "gif",
                                                                    "webp", "svg", "tif",  "tiff"};
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    for (auto known : kExtensions)
        if (EqualFoldAscii(ext, known)) return true;
    return false;
}

Result<std::string> CloudKey(std::string_view cloud_name) {
    // The store cleans keys as paths, so "." or ".." elements would name another key
    // (another module's record, the index) instead of an image.
    if (cloud_name.empty() || HasControlChar(cloud_name) || HasDotDotElement(cloud_name) || LastElement(cloud_name) == "." ||
        cloud_name.find("/./") != std::string_view::npos || cloud_name.starts_with("./"))
        return Fail(fmt::format("invalid cloud name: {}", cloud_name));
    return fmt::format("{}/files/{}", Background::kName, cloud_name);
}

std::string Md5OrName(std::string_view uri) {
    if (auto path = PathOfURI(uri); path && IsRegularFile(*path))
        if (auto sum = SumFileMd5(*path)) return *sum;
    return LastElement(uri);
}

Result<std::string> writeBackground(const std::vector<uint8_t>& content, std::string_view uri) {
    auto path = PathOfURI(uri);
    if (!path || !IsImagePath(*path)) return WriteToFallback(content, uri);

    auto written = MakeDirAll(Dir(*path), 0755);
    if (written) written = WriteWholeFile(*path, content, 0644, false);
    if (written) return "file://" + *path;
    // A file of the user's already there (not the record's image) stays as it is.
    if (!written.error().Is(kPermissionDenied) && !written.error().Is(kFileExists)) return Fail(written.error());
    return WriteToFallback(content, uri);
}

Result<> UploadFile(store::VersionedStore& store, const File& entry) {
    auto key = CloudKey(entry.cloud_name);
    if (!key) return Fail(key.error());
    auto path = PathOfURI(entry.uri);
    if (!path) return Fail(path.error());

    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return Fail(FsError("stat", *path, errno));
    // Only regular files: a device or a pipe would never end or never answer.
    if (!S_ISREG(st.st_mode)) return Fail(fmt::format("not a regular file: {}", *path));
    if (static_cast<uint64_t>(st.st_size) > kMaxUploadSize) return Fail(fmt::format("file is too large: {}", *path));
    auto content = ReadLimited(*path, kMaxUploadSize);
    if (!content) return Fail(content.error());
    if (content->size() > kMaxUploadSize) return Fail(fmt::format("file is too large: {}", *path));

    auto version = store.Set(*key, std::vector<uint8_t>(content->begin(), content->end()), {.NewVersion = true});
    if (!version) return Fail(version.error());
    return {};
}

Result<> FetchFile(store::VersionedStore& store, File& entry) {
    auto key = CloudKey(entry.cloud_name);
    if (!key) return Fail(key.error());

    if (HasControlChar(entry.uri)) return Fail(fmt::format("invalid character in uri of {}", entry.cloud_name));

    // A file counts as the local copy only when its content is the image the record
    // describes: a truncated or older image, or any other file the record names, does not.
    // First at the entry's own path, then in the fallback directory.
    if (auto path = PathOfURI(entry.uri); path && !HasDotDotElement(*path) && IsRegularFile(*path)) {
        if (Md5OrName(*path) == entry.md5) {
            entry.uri = "file://" + *path;
            return {};
        }
    }
    if (const std::string name = LastElement(entry.uri); IsPlainName(name)) {
        if (auto dir = FallbackImageDir(); dir && IsRegularFile(*dir + "/" + name)) {
            const std::string path = *dir + "/" + name;
            if (Md5OrName(path) == entry.md5) {
                entry.uri = "file://" + path;
                return {};
            }
        }
    }

    auto got = store.Get(*key, {.Version = "latest"});
    if (!got) return Fail(got.error());
    auto uri = writeBackground(got->Content, entry.uri);
    if (!uri) return Fail(uri.error());
    entry.uri = std::move(*uri);
    return {};
}

Result<> Background::Upload(store::VersionedStore& store) const {
    for (const auto& [key, entry] : wallpaper)
        if (auto r = UploadFile(store, entry); !r) return r;
    for (const auto& entry : workspace)
        if (auto r = UploadFile(store, entry); !r) return r;
    // An entry without a URI stands for "no login-screen image": nothing to send.
    if (greeter && !greeter->uri.empty())
        if (auto r = UploadFile(store, *greeter); !r) return r;
    return {};
}

Result<> Background::Download(store::VersionedStore& store) {
    for (auto& [key, entry] : wallpaper) {
        if (auto r = FetchFile(store, entry); !r) return r;
        wallpaper_uris[key] = entry.uri;
    }
    for (auto& entry : workspace)
        if (auto r = FetchFile(store, entry); !r) return r;
    // Only from entries: a record without workspace entries keeps its URIs.
    if (!workspace.empty()) background_uris = workspace.Files();
    if (greeter && !greeter->uri.empty()) {
        if (auto r = FetchFile(store, *greeter); !r) return r;
        greeter_background = greeter->uri;
    }
    return {};
}

}  // namespace tavrin::sync::modules
