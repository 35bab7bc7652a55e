/*
 * Resolves a bus name to an executable path in two steps: the bus daemon gives the owner's process
 * id, then the kernel's exe link for that id gives the path. A failure in either step comes back
 * as an Error, which GetDbusSender logs and passes on.
 */
#include "common/caller.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "common/bus/error.h"
#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/bus/names.h"

namespace tavrin {

Result<uint32_t> GetConnPID(GDBusConnection* conn, const std::string& name) {
    if (!conn) return Fail("input param error");
    GErrorOut err;
    // Blocks until the daemon answers; -1 selects GDBus's default timeout. The "(u)" reply type
    // turns a reply of another shape into an error, so the unpacking below can rely on it.
    GVariantPtr reply(g_dbus_connection_call_sync(conn, bus::names::kBusName, bus::names::kBusPath,
                                                  bus::names::kBusIface, "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reply) return Fail(bus::FromGError(err.get()));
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
        // readlink cuts a long target silently and adds no terminator, so only a result shorter
        // than the buffer is known to be whole: 4096 bytes returned means another try with 8192.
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

}  // namespace tavrin
