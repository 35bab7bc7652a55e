#include "helper/caller_check.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/glib_ptr.h"
#include "common/log.h"
#include "common/sysroot.h"

namespace tavrin::helper {

Result<std::string> CallerExecutable(GDBusConnection* conn, const std::string& sender) {
    if (!conn) {
        LOG_ERROR("CheckSender input param error.");
        return Fail("input param error");
    }
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID",
                                                  g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reply) {
        LOG_ERROR("CheckSender get pid error:[{}]", err.message());
        return Fail(err.message());
    }
    guint32 pid = 0;
    g_variant_get(reply.get(), "(u)", &pid);
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buf[4096];
    ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
    if (n < 0) {
        std::string e = "readlink " + link + ": " + std::strerror(errno);
        LOG_ERROR("CheckSender get exe path error:[{}]", e);
        return Fail(e);
    }
    return std::string(buf, static_cast<std::size_t>(n));
}

bool CallerAllowed(const std::string& exe, const std::vector<std::string_view>& allowed) {
    if (exe.empty()) return false;
    for (std::string_view entry : allowed)
        if (exe == SysPath(entry)) return true;
    return false;
}

}  // namespace tavrin::helper
