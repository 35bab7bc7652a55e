/*
 * Turns the fields a record declares into a bus property table. Each field's tag is parsed first;
 * a field that qualifies then gets its access and emission settings from the tag and is added
 * under its final name. For several interfaces at one path, the tables are kept in a map behind a
 * lock and exported together as one object.
 */
#include "helper/property.h"

namespace tavrin::helper {
namespace {

// The empty test comes first because front() on an empty view is undefined.
bool Exported(std::string_view field_name) {
    return !field_name.empty() && field_name.front() >= 'A' && field_name.front() <= 'Z';
}

// Splits "a,b,c" into its items.
std::vector<std::string_view> Items(std::string_view tag) {
    std::vector<std::string_view> items;
    for (;;) {
        auto comma = tag.find(',');
        // Without a comma this takes the rest. Empty items are kept: "a,,b" gives "a", "" and "b".
        items.push_back(tag.substr(0, comma));
        if (comma == std::string_view::npos) return items;
        tag.remove_prefix(comma + 1);
    }
}

std::optional<EmitKind> EmitItem(std::string_view item) {
    if (item == "emit" || item == "emittrue") return EmitKind::True;
    if (item == "const" || item == "emitconst") return EmitKind::Const;
    if (item == "invalidates" || item == "emitinvalidates") return EmitKind::Invalidates;
    return std::nullopt;
}

}  // namespace

PropertyTag ParseTag(std::string_view tag) {
    PropertyTag t;
    if (tag.empty() || tag == "-") return t;
    // Any other text declares the field, even an unknown word, which leaves it read-only with
    // EmitKind::False.
    t.declared = true;
    bool emit_set = false, name_set = false;
    for (std::string_view item : Items(tag)) {
        if (item == "writeable") t.writable = true;
        // "const,emit" yields Const, as the flag blocks the later item.
        if (auto kind = EmitItem(item); kind && !emit_set) {
            t.emit = *kind;
            emit_set = true;
        }
        if (item.starts_with("name:") && !name_set) {
            // Skips the five characters of "name:". A bare "name:" still counts as the first name
            // item, and the empty result makes Build use the field's name.
            t.name = std::string(item.substr(5));
            name_set = true;
        }
    }
    return t;
}

Result<std::shared_ptr<Property>> Property::Build(PropertyDecls& decls) {
    auto table = std::make_shared<Property>();
    for (auto& d : decls.fields_) {
        PropertyTag tag = ParseTag(d.tag);
        if (!Exported(d.field_name) || !tag.declared) continue;
        // The entry's closures refer to the record's field itself, so the record must outlive the
        // table.
        bus::PropEntry entry = std::move(d.entry);
        entry.writable = tag.writable;
        entry.emit = tag.emit;
        table->Add(tag.name.empty() ? d.field_name : tag.name, std::move(entry));
    }
    if (table->empty()) return Fail("result is empty");
    return table;
}

std::string Property::Interface() { return bus::PropertiesInterfaceXml(bus::PropertyStyle::Tagged); }

std::shared_ptr<Property> MultiProperty::Find(const std::string& iface) {
    std::lock_guard lk(lock_);
    auto it = iface_.find(iface);
    // The returned shared pointer keeps the table alive even if its map entry is replaced
    // afterwards.
    return it == iface_.end() ? nullptr : it->second;
}

std::vector<bus::InterfaceSpec> MultiProperty::Interfaces() {
    std::lock_guard lk(lock_);
    std::vector<bus::InterfaceSpec> out;
    for (auto& [iface, table] : iface_) out.push_back({.name = iface, .props = table});
    return out;
}

// Interfaces() takes and releases the lock itself and returns the tables present now; one added
// later is not in this export.
Result<> MultiProperty::Export(GDBusConnection* conn, const std::string& path) {
    return object_.Export(conn, bus::ObjectSpec {.path = path,
                                                 .interfaces = Interfaces(),
                                                 .style = bus::PropertyStyle::Tagged,
                                                 .standard_first = false});
}

}  // namespace tavrin::helper
