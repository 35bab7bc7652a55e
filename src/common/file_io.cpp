/*
 * Reads, replaces, syncs and hashes whole files, and creates and checks directories, handing
 * system failures back as Result errors. WriteFileAtomic fills a temporary file beside the target,
 * syncs it if asked, closes it and only then renames it; the guarantee to readers rests on that
 * order. A writer that passes FileSync::kLater has to call SyncFile itself to know the content is
 * on disk. EnsurePrivateDir lets MakeDirs create the path, then checks what is really there. The
 * one state kept between calls is a per-thread generator for temporary names.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>
#include <random>

#include <fmt/format.h>

namespace tavrin {
namespace {

// Takes the error number as an argument so that callers can save errno before a cleanup call such
// as close overwrites it.
Error SysError(std::string_view op, const std::string& path, int err) {
    return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", path, errno));
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return Fail(SysError("read", path, err));
        }
        // Zero means end of file. A short read is just appended, so the size need not be known
        // beforehand.
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<> MakeDirs(const std::string& path, mode_t mode) {
    if (path.empty()) return Fail("mkdir: empty path");
    // Each round takes a longer prefix: "/a/b" gives "/a", then "/a/b". Searching from pos + 1
    // steps over a leading slash, and npos selects the whole path and ends the loop.
    for (size_t pos = 0; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        // A doubled or trailing slash gives a prefix such as "a/", whose directory the round
        // before has handled.
        if (part.back() == '/') continue;
        if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return Fail(SysError("mkdir", part, errno));
    }
    // EEXIST is also what mkdir reports for a plain file, so the final element still has to prove
    // to be a directory.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Fail(SysError("mkdir", path, errno));
    if (!S_ISDIR(st.st_mode)) return Fail(SysError("mkdir", path, ENOTDIR));
    return {};
}

bool IsPlainPathElement(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as control
    // characters.
    for (unsigned char c : name)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

Result<> EnsurePrivateDir(const std::string& path) {
    if (auto r = MakeDirs(path, 0700); !r) return r;
    struct stat st {};
    // MakeDirs uses stat and accepts a link to a directory; lstat looks at the link itself.
    if (::lstat(path.c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
    if (S_ISLNK(st.st_mode)) return Fail(fmt::format("{} is a symbolic link", path));
    if (!S_ISDIR(st.st_mode)) return Fail(fmt::format("{} is not a directory", path));
    if (st.st_uid != ::geteuid()) return Fail(fmt::format("{} is owned by uid {}, not {}", path, st.st_uid, ::geteuid()));
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return Fail(fmt::format("{} is writable by others (mode {:04o})", path, st.st_mode & 07777));
    return {};
}

std::string DirOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

FdCloser::~FdCloser() {
    if (fd >= 0) ::close(fd);
}

Result<> WriteFileAtomic(const std::string& path, const std::string& content, mode_t mode, FileSync sync) {
    auto slash = path.rfind('/');
    // The temporary file shares the target's directory because rename cannot cross file systems.
    std::string dir = DirOf(path);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);

    // O_EXCL with a fresh random name instead of mkstemp, so that the new file gets
    // `mode` under the process's mask like any other created file.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string tmp;
    int fd = -1;
    // Only a name clash is tried again, with a new random name; any other error ends the call.
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = fmt::format("{}/.{}.{:016x}.tmp", dir, base, rng());
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST) return Fail(SysError("open", tmp, errno));
    }
    if (fd < 0) return Fail(SysError("open", tmp, EEXIST));

    auto fail = [&](std::string_view op, int err) {
        ::close(fd);
        ::unlink(tmp.c_str());
        return Fail(SysError(op, path, err));
    };
    // write may take fewer bytes than offered, so `done` tracks the progress. Empty content skips
    // the loop and yields an empty file.
    for (size_t done = 0; done < content.size();) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write", errno);
        }
        done += static_cast<size_t>(n);
    }
    if (sync == FileSync::kBeforeRename && ::fsync(fd) != 0) return fail("sync", errno);
    // close can report a delayed write error. The `fail` helper is not used from here on because
    // it would close the descriptor a second time.
    if (::close(fd) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Fail(SysError("close", path, err));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return Fail(SysError("rename", path, err));
    }
    return {};
}

Result<> SyncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(SysError("open", path, errno));
    const int rc = ::fsync(fd);
    const int err = errno;
    ::close(fd);
    if (rc != 0) return Fail(SysError("sync", path, err));
    return {};
}

bool IsFileExist(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

Result<std::string> SumFileMd5(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return Fail("open " + path + ": " + std::strerror(errno));
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return Fail("md5 init failed");
    std::vector<char> buf(64 * 1024);
    // The last, short read sets the stream's fail state but still delivers gcount bytes: 70000
    // bytes arrive as 65536 and then 4464.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) return Fail("read " + path + ": " + std::strerror(errno));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace tavrin
