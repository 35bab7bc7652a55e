// sim-files_app: a whitelisted application using the app file store of
// com.tavrin.ovcloud.Daemon on the session bus. The daemon knows an application by its
// executable, so this program is the application the whitelist names. One call per run:
//
//   sim-files_app upload PATH            Upload, prints the answer's JSON
//   sim-files_app metadata KEY           Metadata, prints the answer's JSON
//   sim-files_app download KEY TARGET    Download, prints where the file went
//   sim-files_app delete KEY             Delete, prints the key the service removed
//   sim-files_app empty                  Empty
//
// Prints "OK <answer>" and exits 0, or "ERROR <error name>: <text>" and exits 1.
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kName = "com.tavrin.ovcloud.Daemon";
constexpr const char* kPath = "/com/tavrin/ovcloud/Daemon";

int Usage(const char* self) {
    std::fprintf(stderr,
                 "usage: %s upload PATH | metadata KEY | download KEY TARGET | delete KEY | empty\n", self);
    return 2;
}

// The answer as one line: a byte array as its text, a string as itself.
std::string Text(GVariant* reply) {
    if (g_variant_n_children(reply) == 0) return "";
    GVariant* v = g_variant_get_child_value(reply, 0);
    std::string out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTESTRING)) {
        gsize n = 0;
        const auto* p = static_cast<const char*>(g_variant_get_fixed_array(v, &n, 1));
        out.assign(p, n);
    } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        out = g_variant_get_string(v, nullptr);
    } else {
        gchar* s = g_variant_print(v, FALSE);
        out = s;
        g_free(s);
    }
    g_variant_unref(v);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return Usage(argv[0]);
    const std::string_view cmd = argv[1];
    const char* method = nullptr;
    GVariant* args = nullptr;
    if (cmd == "upload" && argc == 3) {
        method = "Upload";
        args = g_variant_new("(s)", argv[2]);
    } else if (cmd == "metadata" && argc == 3) {
        method = "Metadata";
        args = g_variant_new("(s)", argv[2]);
    } else if (cmd == "download" && argc == 4) {
        method = "Download";
        args = g_variant_new("(ss)", argv[2], argv[3]);
    } else if (cmd == "delete" && argc == 3) {
        method = "Delete";
        args = g_variant_new("(s)", argv[2]);
    } else if (cmd == "empty" && argc == 2) {
        method = "Empty";
    } else {
        return Usage(argv[0]);
    }

    GError* err = nullptr;
    GDBusConnection* conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!conn) {
        std::printf("ERROR session bus: %s\n", err->message);
        g_error_free(err);
        return 1;
    }
    GVariant* reply = g_dbus_connection_call_sync(conn, kName, kPath, kName, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 120000, nullptr, &err);
    if (!reply) {
        gchar* name = g_dbus_error_get_remote_error(err);
        g_dbus_error_strip_remote_error(err);
        std::printf("ERROR %s: %s\n", name ? name : "(local)", err->message);
        g_free(name);
        g_error_free(err);
        g_object_unref(conn);
        return 1;
    }
    std::printf("OK %s\n", Text(reply).c_str());
    g_variant_unref(reply);
    g_object_unref(conn);
    return 0;
}
