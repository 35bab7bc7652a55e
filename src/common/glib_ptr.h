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

template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using GVariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GCharPtr = std::unique_ptr<gchar, GFree>;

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
