// The helper's property framework, a thin face of the bus layer's tagged property tables
// (common/bus/object.h): a record declares which of its fields are bus properties, one
// line per field with a tag ("writeable", "emit", "const", "invalidates", "name:..."), and
// the table serves them under "org.freedesktop.DBus.Properties" with the extra batch write
// "SetBatch". One multi-interface table can serve several interfaces at one path.
//
//     struct Record {
//         bool DeveloperMode = false;
//         void DescribeProperties(PropertyDecls& d) { d.Field("DeveloperMode", DeveloperMode, "const"); }
//     };
//
// A record may also offer `std::optional<bus::BusError> Change(const std::vector<std::string>&
// names, GVariant* values)`; writes are then handed to it instead of stored by the table.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/bus/object.h"
#include "common/bus/value.h"
#include "common/error.h"

namespace tavrin::helper {

using bus::AnnotationValue;
using bus::kErrInvalidArg;
using bus::kErrPropertyNotFound;
using bus::kErrReadOnly;
using bus::kPropertiesInterface;
using bus::EmitKind;
using bus::PropertyDescription;

struct PropertyTag {
    bool declared = false;  // the tag makes the field a property at all
    bool writable = false;
    EmitKind emit = EmitKind::False;
    std::string name;  // empty: the field's own name
};
// Items are read left to right; the first emission item and the first "name:" item win,
// unknown items are ignored. An empty tag or "-" declares nothing.
PropertyTag ParseTag(std::string_view tag);

// What a record's DescribeProperties fills in.
class PropertyDecls {
public:
    template <bus::DBusValue T>
    void Field(std::string_view field_name, T& field, std::string_view tag) {
        using Type = bus::DBusType<T>;
        fields_.push_back({std::string(field_name), std::string(tag),
                           bus::PropEntry {
                               .signature = std::string(Type::Signature()),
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
        bus::PropEntry entry;
    };
    std::vector<Declared> fields_;
};

template <typename R>
concept DescribesProperties = requires(R& r, PropertyDecls& d) { r.DescribeProperties(d); };
template <typename R>
concept HasChanger = requires(R& r, const std::vector<std::string>& names, GVariant* values) {
    { r.Change(names, values) } -> std::same_as<std::optional<bus::BusError>>;
};

// The property table of one record and interface.
class Property : public bus::PropertyTable {
public:
    Property() : bus::PropertyTable(bus::PropertyStyle::Tagged) {}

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

    // The description of the properties interface (methods and the change signal).
    static std::string Interface();

private:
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
                (*table)->SetChanger([&record](const std::vector<std::string>& names, GVariant* values) {
                    return record.Change(names, values);
                });
            }
            return table;
        }
    }
    static Result<std::shared_ptr<Property>> Build(PropertyDecls& decls);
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
    // Serves every table at `path`, each under its interface.
    Result<> Export(GDBusConnection* conn, const std::string& path);
    // The interfaces to describe in an object of the bus layer.
    std::vector<bus::InterfaceSpec> Interfaces();

private:
    std::mutex lock_;
    std::map<std::string, std::shared_ptr<Property>> iface_;
    bus::Object object_;
};

}  // namespace tavrin::helper
