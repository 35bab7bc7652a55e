// The helper's property framework: a record declares which of its fields are bus
// properties, one line per field with a tag ("writeable", "emit", "const", "invalidates",
// "name:..."), and a table serves them under "org.freedesktop.DBus.Properties" with the
// extra batch write "SetBatch". One multi-interface table can serve several interfaces at
// one path.
//
//     struct Record {
//         bool DeveloperMode = false;
//         void DescribeProperties(PropertyDecls& d) { d.Field("DeveloperMode", DeveloperMode, "const"); }
//     };
//
// A record may also offer `std::optional<BusError> Change(const std::vector<std::string>&
// names, GVariant* values)`; writes are then handed to it instead of stored by the table.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/bus/value.h"
#include "common/glib_ptr.h"
#include "helper/bus_object.h"

namespace tavrin::helper {

inline constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
inline constexpr const char* kErrPropertyNotFound = "org.freedesktop.DBus.Properties.Error.PropertyNotFound";
inline constexpr const char* kErrReadOnly = "org.freedesktop.DBus.Properties.Error.ReadOnly";
inline constexpr const char* kErrInvalidArg = "org.freedesktop.DBus.Properties.Error.InvalidArg";

// How a property announces changes; the numbers are the kinds' stable values.
enum class EmitKind : int { False = 0, True = 1, Invalidates = 2, Const = 3 };
// The value of the "org.freedesktop.DBus.Property.EmitsChangedSignal" annotation.
std::string_view AnnotationValue(EmitKind kind);

struct PropertyTag {
    bool declared = false;  // the tag makes the field a property at all
    bool writable = false;
    EmitKind emit = EmitKind::False;
    std::string name;  // empty: the field's own name
};
// Items are read left to right; the first emission item and the first "name:" item win,
// unknown items are ignored. An empty tag or "-" declares nothing.
PropertyTag ParseTag(std::string_view tag);

// One declared field, type-erased.
struct PropertyEntry {
    std::string type;                        // bus type of the value
    std::function<GVariant*()> read;         // a new floating variant of the current value
    // Converts a value into a fresh value of the field's type and returns the store of
    // it, or nothing when the value does not fit.
    std::function<std::function<void()>(GVariant*)> prepare;
    bool writable = false;
    EmitKind emit = EmitKind::False;
};

// What a record's DescribeProperties fills in.
class PropertyDecls {
public:
    template <bus::DBusValue T>
    void Field(std::string_view field_name, T& field, std::string_view tag) {
        using Type = bus::DBusType<T>;
        fields_.push_back({std::string(field_name), std::string(tag),
                           PropertyEntry {
                               .type = std::string(Type::Signature()),
                               .read = [&field] { return Type::ToGVariant(field); },
                               .prepare = [&field](GVariant* v) -> std::function<void()> {
                                   std::optional<T> value = v ? Type::FromGVariant(v) : std::nullopt;
                                   if (!value) return {};
                                   return [&field, value = std::move(*value)] { field = value; };
                               },
                           }});
    }

private:
    friend class Property;
    struct Declared {
        std::string field_name;
        std::string tag;
        PropertyEntry entry;
    };
    std::vector<Declared> fields_;
};

using Changer = std::function<std::optional<bus::BusError>(const std::vector<std::string>&, GVariant*)>;

struct PropertyDescription {
    std::string name;
    std::string type;
    std::string access;  // "read" or "readwrite"
    std::string emits;   // annotation value
};

template <typename R>
concept DescribesProperties = requires(R& r, PropertyDecls& d) { r.DescribeProperties(d); };
template <typename R>
concept HasChanger = requires(R& r, const std::vector<std::string>& names, GVariant* values) {
    { r.Change(names, values) } -> std::same_as<std::optional<bus::BusError>>;
};

// The property table of one record and interface.
class Property {
public:
    // NewProperty: `object` is a record or a pointer to one (followed once).
    template <typename T>
    static Result<std::shared_ptr<Property>> New(T& object) {
        if constexpr (std::is_pointer_v<T>) {
            if (!object) return Fail("interface is not struct");
            return FromRecord(*object);
        } else {
            return FromRecord(object);
        }
    }

    void SetGetTrigger(std::function<Result<>(const std::string&)> trigger);
    std::vector<PropertyDescription> Introspection() const;
    // The description of the properties interface (methods and the change signal).
    static std::string Interface();
    std::mutex& Lock() { return mut_; }

    std::expected<GVariantPtr, bus::BusError> Get(const std::string& name);  // the value (not boxed)
    std::expected<GVariantPtr, bus::BusError> GetAll();                       // a{sv}
    std::optional<bus::BusError> Set(const std::string& name, GVariant* value);
    std::optional<bus::BusError> SetBatch(std::vector<std::string> names, GVariant* values);
    // Sends PropertiesChanged: `values` (a{sv}, may be null) as the changed map, `names` as
    // the invalidated list.
    std::optional<bus::BusError> Emit(const std::string& iface, const std::vector<std::string>& names, GVariant* values);

    // Connection and path once exported (for signals).
    GDBusConnection* conn() const { return conn_; }
    const std::string& path() const { return path_; }

private:
    friend class MultiProperty;
    template <typename R>
    static Result<std::shared_ptr<Property>> FromRecord(R& record) {
        if constexpr (!DescribesProperties<R>) {
            return Fail("interface is not struct");
        } else {
            PropertyDecls decls;
            record.DescribeProperties(decls);
            auto table = Build(decls);
            if (!table) return table;
            if constexpr (HasChanger<R>) {
                (*table)->changer_ = [&record](const std::vector<std::string>& names, GVariant* values) {
                    return record.Change(names, values);
                };
            }
            return table;
        }
    }
    static Result<std::shared_ptr<Property>> Build(PropertyDecls& decls);
    std::optional<bus::BusError> CheckWritable(const std::string& name) const;

    std::mutex mut_;
    std::map<std::string, PropertyEntry> props_;
    Changer changer_;
    std::function<Result<>(const std::string&)> trigger_;
    GDBusConnection* conn_ = nullptr;
    std::string path_;
};

// Several property tables at one path, one per interface; this is what is exported.
class MultiProperty {
public:
    template <typename T>
    Result<std::shared_ptr<Property>> Add(const std::string& iface, T& object) {
        auto table = Property::New(object);
        if (!table) return table;
        std::lock_guard lk(lock_);
        iface_[iface] = *table;
        return table;
    }
    std::shared_ptr<Property> Find(const std::string& iface);
    // Stores the connection and path into every table and serves them all at `path`.
    Result<> Export(GDBusConnection* conn, const std::string& path);

    // The bus methods, as the export serves them.
    BusReply Get(const MethodCall& call);
    BusReply GetAll(const MethodCall& call);
    BusReply Set(const MethodCall& call);
    BusReply SetBatch(const MethodCall& call);

private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Property>> iface_;
};

// The methods of the properties interface bound to a handler object.
std::vector<Method> PropertiesMethods(MultiProperty& table);

// Introspection XML of property descriptions.
std::string PropertiesXml(const std::vector<PropertyDescription>& props);

}  // namespace tavrin::helper
