/*
 * Opens GSettings schemas, reads their keys as C++ values and writes sets of keys after checking
 * them all. Reads go through long-lived objects that Open keeps per schema in open_, while Apply
 * builds short-lived delayed objects, so pending writes do not show in the reads. A schema must be
 * known to exist before a read reaches it, which Installed can tell without opening anything.
 */
#include "bridge/settings_keys.h"

#include <fmt/format.h>

namespace tavrin::bridge {

namespace {

struct SchemaUnref {
    void operator()(GSettingsSchema* s) const { g_settings_schema_unref(s); }
};
using SchemaPtr = std::unique_ptr<GSettingsSchema, SchemaUnref>;
struct SchemaKeyUnref {
    void operator()(GSettingsSchemaKey* k) const { g_settings_schema_key_unref(k); }
};
using SchemaKeyPtr = std::unique_ptr<GSettingsSchemaKey, SchemaKeyUnref>;

// The TRUE makes the lookup go on into the parent sources, so system schemas are found as well as
// the user's own. A null result means not installed, or no schema source at all.
SchemaPtr Lookup(const std::string& schema) {
    GSettingsSchemaSource* src = g_settings_schema_source_get_default();
    if (!src) return nullptr;
    return SchemaPtr(g_settings_schema_source_lookup(src, schema.c_str(), TRUE));
}

// The TRUE asks for type annotations, so an unsigned 5 prints as "uint32 5" and a message about a
// wrong type shows the type that was given.
std::string Printed(GVariant* v) {
    GCharPtr text(g_variant_print(v, TRUE));
    return text.get();
}

}  // namespace

bool SettingsKeys::Installed(const std::string& schema, const std::vector<std::string>& keys, std::string* missing) {
    SchemaPtr s = Lookup(schema);
    if (!s) {
        *missing = fmt::format("schema {} is not installed", schema);
        return false;
    }
    // The first key not found ends the search, so `missing` names one problem at a time and stays
    // untouched on success.
    for (const auto& k : keys) {
        if (!g_settings_schema_has_key(s.get(), k.c_str())) {
            *missing = fmt::format("schema {} has no key {}", schema, k);
            return false;
        }
    }
    return true;
}

GSettings* SettingsKeys::Open(const std::string& schema) {
    auto& slot = open_[schema];
    // g_settings_new aborts the process on an unknown schema, hence the need to look it up
    // beforehand.
    if (!slot) slot.reset(g_settings_new(schema.c_str()));
    return slot.get();
}

GVariantPtr SettingsKeys::Read(const KeyRef& ref) {
    return GVariantPtr(g_settings_get_value(Open(ref.schema), ref.key.c_str()));
}

std::string SettingsKeys::ReadString(const KeyRef& ref) {
    GCharPtr s(g_settings_get_string(Open(ref.schema), ref.key.c_str()));
    return s ? s.get() : "";
}

bool SettingsKeys::ReadBool(const KeyRef& ref) { return g_settings_get_boolean(Open(ref.schema), ref.key.c_str()); }

uint32_t SettingsKeys::ReadUint(const KeyRef& ref) { return g_settings_get_uint(Open(ref.schema), ref.key.c_str()); }

std::vector<std::string> SettingsKeys::ReadStrings(const KeyRef& ref) {
    GStrvPtr list(g_settings_get_strv(Open(ref.schema), ref.key.c_str()));
    std::vector<std::string> out;
    for (gchar** p = list.get(); p && *p; ++p) out.emplace_back(*p);
    return out;
}

Result<> SettingsKeys::Check(const std::vector<KeyWrite>& writes) {
    for (const auto& w : writes) {
        // The order of the tests matters: GLib treats asking for an unknown key, or range-checking
        // a value of another type, as a programming error, so each test clears the way for the
        // next. Open comes last for the same reason.
        SchemaPtr s = Lookup(w.ref.schema);
        if (!s || !g_settings_schema_has_key(s.get(), w.ref.key.c_str()))
            return Fail(fmt::format("{} {}: no such key", w.ref.schema, w.ref.key));
        SchemaKeyPtr key(g_settings_schema_get_key(s.get(), w.ref.key.c_str()));
        if (!g_variant_is_of_type(w.value.get(), g_settings_schema_key_get_value_type(key.get())))
            return Fail(fmt::format("{} {}: value {} has the wrong type", w.ref.schema, w.ref.key, Printed(w.value.get())));
        if (!g_settings_schema_key_range_check(key.get(), w.value.get()))
            return Fail(fmt::format("{} {}: value {} is out of range", w.ref.schema, w.ref.key, Printed(w.value.get())));
        if (!g_settings_is_writable(Open(w.ref.schema), w.ref.key.c_str()))
            return Fail(fmt::format("{} {}: the key is locked", w.ref.schema, w.ref.key));
    }
    return {};
}

Result<> SettingsKeys::Apply(const std::vector<KeyWrite>& writes) {
    if (auto ok = Check(writes); !ok) return ok;
    // A fresh object per schema for the transaction: delay mode is for good once set, and
    // the long-lived objects must keep reading what others write.
    std::map<std::string, GObjectPtr<GSettings>> tx;
    for (const auto& w : writes) {
        auto& s = tx[w.ref.schema];
        if (!s) {
            s.reset(g_settings_new(w.ref.schema.c_str()));
            g_settings_delay(s.get());
        }
        // In delay mode the value is held in the object until the apply, so a refusal at the third
        // write can still drop the first two by reverting.
        if (!g_settings_set_value(s.get(), w.ref.key.c_str(), w.value.get())) {
            for (auto& [name, obj] : tx) g_settings_revert(obj.get());
            return Fail(fmt::format("{} {}: the value was refused", w.ref.schema, w.ref.key));
        }
    }
    // Applying starts once every value has been accepted, one schema after another.
    for (auto& [name, obj] : tx) g_settings_apply(obj.get());
    // The writes reach the settings store before the caller hears of success.
    g_settings_sync();
    return {};
}

}  // namespace tavrin::bridge
