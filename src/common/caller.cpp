#include "common/caller.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "common/bus_error.h"
#include "common/glib_ptr.h"
#include "common/log.h"

namespace tavrin {

Result<uint32_t> GetConnPID(GDBusConnection* conn, const std::string& name) {
    if (!conn) return Fail("input param error");
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reply) return Fail(FromGError(err.get()));
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    return pid;
}

Result<std::string> ProcessExePath(uint32_t pid) {
    // Deliberately not below the test root: the link describes a live process.
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
        if (n < 0) return Fail("readlink " + link + ": " + std::strerror(errno));
        if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
        buf.resize(buf.size() * 2);
    }
}

Result<std::string> GetDbusSender(const std::string& name, GDBusConnection* conn) {
    if (!conn) {
        LOG_ERROR("CheckSender input param error.");
        return Fail("input param error");
    }
    auto pid = GetConnPID(conn, name);
    if (!pid) {
        LOG_ERROR("CheckSender get pid error:[{}]", pid.error().Text());
        return Fail(pid.error());
    }
    auto exe = ProcessExePath(*pid);
    if (!exe) {
        LOG_ERROR("CheckSender get exe path error:[{}]", exe.error().Text());
        return Fail(exe.error());
    }
    return *exe;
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
