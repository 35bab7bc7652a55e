// Ownership of GLib objects and handles through unique_ptr with the right release.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

namespace tavrin {

struct GObjectUnref {
    void operator()(gpointer p) const { if (p) g_object_unref(p); }
};
struct GVariantUnref {
    void operator()(GVariant* p) const { if (p) g_variant_unref(p); }
};
struct GErrorFree {
    void operator()(GError* p) const { if (p) g_error_free(p); }
};
struct GFree {
    void operator()(gpointer p) const { g_free(p); }
};
struct GVariantTypeFree {
    void operator()(GVariantType* p) const { if (p) g_variant_type_free(p); }
};
struct GVariantIterFree {
    void operator()(GVariantIter* p) const { if (p) g_variant_iter_free(p); }
};
struct GDBusNodeInfoUnref {
    void operator()(GDBusNodeInfo* p) const { if (p) g_dbus_node_info_unref(p); }
};
struct GDBusInterfaceInfoUnref {
    void operator()(GDBusInterfaceInfo* p) const { if (p) g_dbus_interface_info_unref(p); }
};
struct GMainContextUnref {
    void operator()(GMainContext* p) const { if (p) g_main_context_unref(p); }
};
struct GMainLoopUnref {
    void operator()(GMainLoop* p) const { if (p) g_main_loop_unref(p); }
};
struct GSourceUnref {
    void operator()(GSource* p) const { if (p) g_source_unref(p); }
};
struct GBytesUnref {
    void operator()(GBytes* p) const { if (p) g_bytes_unref(p); }
};
struct GStrvFree {
    void operator()(gchar** p) const { g_strfreev(p); }
};

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GCharPtr = std::unique_ptr<gchar, GFree>;
using GVariantTypePtr = std::unique_ptr<GVariantType, GVariantTypeFree>;
// From g_variant_iter_new or the "a..." forms of g_variant_get (not for stack iterators).
using GVariantIterPtr = std::unique_ptr<GVariantIter, GVariantIterFree>;
using GDBusNodeInfoPtr = std::unique_ptr<GDBusNodeInfo, GDBusNodeInfoUnref>;
using GDBusInterfaceInfoPtr = std::unique_ptr<GDBusInterfaceInfo, GDBusInterfaceInfoUnref>;
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, GMainLoopUnref>;
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using GStrvPtr = std::unique_ptr<gchar*, GStrvFree>;

// A new reference of the caller's own to a GObject (nullptr stays nullptr).
template <typename T>
GObjectPtr<T> RefObject(T* p) {
    return GObjectPtr<T>(p ? static_cast<T*>(g_object_ref(p)) : nullptr);
}

// Takes a new reference on a floating or owned variant (sinks floating ones).
inline GVariantPtr TakeVariant(GVariant* v) { return GVariantPtr(v ? g_variant_ref_sink(v) : nullptr); }

// Collects a GError out-parameter: `GErrorOut e; call(..., e.out()); if (e) ...`.
class GErrorOut {
public:
    GError** out() { return &err_; }
    explicit operator bool() const { return err_ != nullptr; }
    std::string message() const { return err_ ? err_->message : ""; }
    GError* get() const { return err_; }
    ~GErrorOut() { if (err_) g_error_free(err_); }

private:
    GError* err_ = nullptr;
};

}  // namespace tavrin
