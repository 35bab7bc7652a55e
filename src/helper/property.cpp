#include "helper/property.h"

#include <set>

#include "common/log.h"

namespace tavrin::helper {
namespace {

bus::BusError NoArg(const char* name) { return bus::BusError {name, std::nullopt}; }
bus::BusError UnknownInterface() { return bus::BusError {kErrUnknownInterface, "Object does not implement the interface"}; }

bool Exported(std::string_view field_name) {
    return !field_name.empty() && field_name.front() >= 'A' && field_name.front() <= 'Z';
}

// Splits "a,b,c" into its items.
std::vector<std::string_view> Items(std::string_view tag) {
    std::vector<std::string_view> items;
    for (;;) {
        auto comma = tag.find(',');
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

std::vector<std::string> StringsOf(GVariant* as) {
    return bus::DBusType<std::vector<std::string>>::FromGVariant(as).value_or(std::vector<std::string> {});
}

}  // namespace

std::string_view AnnotationValue(EmitKind kind) {
    switch (kind) {
        case EmitKind::True: return "true";
        case EmitKind::Invalidates: return "invalidates";
        case EmitKind::Const: return "const";
        case EmitKind::False: break;
    }
    return "false";
}

PropertyTag ParseTag(std::string_view tag) {
    PropertyTag t;
    if (tag.empty() || tag == "-") return t;
    t.declared = true;
    bool emit_set = false, name_set = false;
    for (std::string_view item : Items(tag)) {
        if (item == "writeable") t.writable = true;
        if (auto kind = EmitItem(item); kind && !emit_set) {
            t.emit = *kind;
            emit_set = true;
        }
        if (item.starts_with("name:") && !name_set) {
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
        PropertyEntry entry = std::move(d.entry);
        entry.writable = tag.writable;
        entry.emit = tag.emit;
        table->props_[tag.name.empty() ? d.field_name : tag.name] = std::move(entry);
    }
    if (table->props_.empty()) return Fail("result is empty");
    return table;
}

void Property::SetGetTrigger(std::function<Result<>(const std::string&)> trigger) {
    std::lock_guard lk(mut_);
    trigger_ = std::move(trigger);
}

std::vector<PropertyDescription> Property::Introspection() const {
    std::vector<PropertyDescription> out;
    for (const auto& [name, e] : props_) {
        const bool writable = e.writable && e.emit != EmitKind::Const;
        out.push_back({name, e.type, writable ? "readwrite" : "read", std::string(AnnotationValue(e.emit))});
    }
    return out;
}

std::string Property::Interface() {
    return "<interface name=\"org.freedesktop.DBus.Properties\">"
           "<method name=\"Get\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
           "<arg name=\"property\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"out\"/>"
           "</method>"
           "<method name=\"GetAll\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
           "<arg name=\"props\" type=\"a{sv}\" direction=\"out\"/></method>"
           "<method name=\"Set\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
           "<arg name=\"property\" type=\"s\" direction=\"in\"/><arg name=\"value\" type=\"v\" direction=\"in\"/>"
           "</method>"
           "<method name=\"SetBatch\"><arg name=\"interface\" type=\"s\" direction=\"in\"/>"
           "<arg name=\"names\" type=\"as\" direction=\"in\"/><arg name=\"values\" type=\"a{sv}\" direction=\"in\"/>"
           "</method>"
           "<signal name=\"PropertiesChanged\"><arg name=\"interface\" type=\"s\"/>"
           "<arg name=\"changed_properties\" type=\"a{sv}\"/><arg name=\"invalidates_properties\" type=\"as\"/>"
           "</signal>"
           "</interface>";
}

std::expected<GVariantPtr, bus::BusError> Property::Get(const std::string& name) {
    std::lock_guard lk(mut_);
    auto it = props_.find(name);
    if (it == props_.end()) return std::unexpected(NoArg(kErrPropertyNotFound));
    if (trigger_) {
        if (auto r = trigger_(name); !r) LOG_ERROR("get property trigger error {}", r.error().Text());
    }
    return TakeVariant(it->second.read());
}

std::expected<GVariantPtr, bus::BusError> Property::GetAll() {
    std::lock_guard lk(mut_);
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    for (const auto& [name, e] : props_) g_variant_builder_add(&b, "{sv}", name.c_str(), e.read());
    return TakeVariant(g_variant_builder_end(&b));
}

std::optional<bus::BusError> Property::CheckWritable(const std::string& name) const {
    auto it = props_.find(name);
    if (it == props_.end()) return NoArg(kErrPropertyNotFound);
    if (!it->second.writable || it->second.emit == EmitKind::Const) return NoArg(kErrReadOnly);
    return std::nullopt;
}

std::optional<bus::BusError> Property::Set(const std::string& name, GVariant* value) {
    std::lock_guard lk(mut_);
    if (auto e = CheckWritable(name)) return e;
    if (changer_) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&b, "{sv}", name.c_str(), value);
        GVariantPtr values = TakeVariant(g_variant_builder_end(&b));
        return changer_({name}, values.get());
    }
    auto store = props_.at(name).prepare(value);
    if (!store) return NoArg(kErrInvalidArg);
    store();
    return std::nullopt;
}

std::optional<bus::BusError> Property::SetBatch(std::vector<std::string> names, GVariant* values) {
    std::lock_guard lk(mut_);
    if (names.empty()) {
        GVariantIter it;
        g_variant_iter_init(&it, values);
        const gchar* key = nullptr;
        GVariant* v = nullptr;
        while (g_variant_iter_next(&it, "{&sv}", &key, &v)) {
            names.emplace_back(key);
            g_variant_unref(v);
        }
    }
    for (const auto& name : names)
        if (auto e = CheckWritable(name)) return e;
    if (changer_) return changer_(names, values);

    // Every value is converted before any is stored: one that does not fit changes nothing.
    std::vector<std::function<void()>> stores;
    for (const auto& name : names) {
        GVariantPtr v(g_variant_lookup_value(values, name.c_str(), nullptr));
        auto store = props_.at(name).prepare(v.get());
        if (!store) return NoArg(kErrInvalidArg);
        stores.push_back(std::move(store));
    }
    for (auto& store : stores) store();
    return std::nullopt;
}

std::optional<bus::BusError> Property::Emit(const std::string& iface, const std::vector<std::string>& names,
                                       GVariant* values) {
    std::lock_guard lk(mut_);
    const std::size_t nvalues = values ? g_variant_n_children(values) : 0;
    if (names.empty() && nvalues == 0) return NoArg(kErrInvalidArg);
    if (!names.empty() && nvalues != 0) {
        if (names.size() != nvalues) return NoArg(kErrInvalidArg);
        for (const auto& name : names) {
            GVariantPtr v(g_variant_lookup_value(values, name.c_str(), nullptr));
            if (!props_.contains(name) || !v) return NoArg(kErrPropertyNotFound);
        }
    }
    GVariantBuilder changed;
    g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
    if (values) {
        GVariantIter it;
        g_variant_iter_init(&it, values);
        const gchar* key = nullptr;
        GVariant* v = nullptr;
        while (g_variant_iter_next(&it, "{&sv}", &key, &v)) {
            g_variant_builder_add(&changed, "{sv}", key, v);
            g_variant_unref(v);
        }
    }
    GErrorOut err;
    if (!g_dbus_connection_emit_signal(conn_, nullptr, path_.c_str(), kPropertiesInterface, "PropertiesChanged",
                                       g_variant_new("(sa{sv}@as)", iface.c_str(), &changed,
                                                     bus::DBusType<std::vector<std::string>>::ToGVariant(names)),
                                       err.out())) {
        LOG_ERROR("conn.Emit fail err={}", err.message());
        return bus::BusError {kErrFailed, err.message()};
    }
    return std::nullopt;
}

std::shared_ptr<Property> MultiProperty::Find(const std::string& iface) {
    std::lock_guard lk(lock_);
    auto it = iface_.find(iface);
    return it == iface_.end() ? nullptr : it->second;
}

Result<> MultiProperty::Export(GDBusConnection* conn, const std::string& path) {
    {
        std::lock_guard lk(lock_);
        for (auto& [iface, table] : iface_) {
            std::lock_guard tlk(table->mut_);
            table->conn_ = conn;
            table->path_ = path;
        }
    }
    return ExportMethods(conn, path, kPropertiesInterface, PropertiesMethods(*this));
}

BusReply MultiProperty::Get(const MethodCall& call) {
    const gchar *iface = nullptr, *name = nullptr;
    g_variant_get(call.args.get(), "(&s&s)", &iface, &name);
    auto table = Find(iface);
    if (!table) return std::unexpected(UnknownInterface());
    auto value = table->Get(name);
    if (!value) return std::unexpected(value.error());
    return ReplyValues(g_variant_new("(v)", value->get()));
}

BusReply MultiProperty::GetAll(const MethodCall& call) {
    const gchar* iface = nullptr;
    g_variant_get(call.args.get(), "(&s)", &iface);
    auto table = Find(iface);
    if (!table) return std::unexpected(UnknownInterface());
    auto all = table->GetAll();
    if (!all) return std::unexpected(all.error());
    return ReplyValues(g_variant_new("(@a{sv})", all->get()));
}

BusReply MultiProperty::Set(const MethodCall& call) {
    const gchar *iface = nullptr, *name = nullptr;
    GVariant* value = nullptr;
    g_variant_get(call.args.get(), "(&s&sv)", &iface, &name, &value);
    GVariantPtr owned(value);
    auto table = Find(iface);
    if (!table) return std::unexpected(UnknownInterface());
    if (auto e = table->Set(name, value)) return std::unexpected(*e);
    return ReplyNothing();
}

BusReply MultiProperty::SetBatch(const MethodCall& call) {
    const gchar* iface = nullptr;
    GVariant *names = nullptr, *values = nullptr;
    g_variant_get(call.args.get(), "(&s@as@a{sv})", &iface, &names, &values);
    GVariantPtr owned_names(names), owned_values(values);
    auto table = Find(iface);
    if (!table) return std::unexpected(UnknownInterface());
    if (auto e = table->SetBatch(StringsOf(names), values)) return std::unexpected(*e);
    return ReplyNothing();
}

std::vector<Method> PropertiesMethods(MultiProperty& t) {
    return {
        {"Get", "ss", "v", [&t](const MethodCall& c) { return t.Get(c); }},
        {"GetAll", "s", "a{sv}", [&t](const MethodCall& c) { return t.GetAll(c); }},
        {"Set", "ssv", "", [&t](const MethodCall& c) { return t.Set(c); }},
        {"SetBatch", "sasa{sv}", "", [&t](const MethodCall& c) { return t.SetBatch(c); }},
    };
}

std::string PropertiesXml(const std::vector<PropertyDescription>& props) {
    std::string xml;
    for (const auto& p : props) {
        xml += "<property name=\"" + p.name + "\" type=\"" + p.type + "\" access=\"" + p.access +
               "\"><annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" value=\"" + p.emits +
               "\"/></property>";
    }
    return xml;
}

}  // namespace tavrin::helper
