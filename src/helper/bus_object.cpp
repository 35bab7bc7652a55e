/*
 * Turns a table of methods into an object on the bus. ExportMethods builds introspection XML from
 * the table, has GDBus parse it and registers the result together with an Exported record. An
 * incoming call reaches OnMethodCall, which finds the table entry and queues a job on the worker
 * pool. The job runs the handler and passes its result to SendReply, which answers with values or
 * goes through SendError. Each invocation must be answered once, because answering also gives up
 * its reference.
 */
#include "helper/bus_object.h"

#include <memory>

#include "common/log.h"
#include "common/bus/worker_pool.h"

namespace tavrin::helper {
namespace {

// Owned by the registration once export succeeds. Queued jobs keep plain pointers into the method
// table, so it must not change after that.
struct Exported {
    std::string iface;
    std::vector<Method> methods;
    GDBusNodeInfo* node = nullptr;  // owns the interface description

    ~Exported() {
        if (node) g_dbus_node_info_unref(node);
    }
};

// Splits a signature into complete types, one argument each: "sa{sv}" gives "s" and then "a{sv}".
// The scan sets the end of the current type, where the next one starts.
void AppendArgs(std::string& xml, const std::string& signature, const char* direction) {
    for (const gchar* p = signature.c_str(); *p;) {
        const gchar* end = nullptr;
        if (!g_variant_type_string_scan(p, nullptr, &end)) break;
        xml += "<arg type=\"" + std::string(p, end) + "\" direction=\"" + direction + "\"/>";
        p = end;
    }
}

// Calls are answered here, never on the dispatch thread; a slow call takes its own thread.
bus::WorkerPool& Workers() {
    static bus::WorkerPool* pool = new bus::WorkerPool();  // lives as long as the process
    return *pool;
}

void SendError(GDBusMethodInvocation* inv, const bus::BusError& e) {
    if (e.text) {
        g_dbus_method_invocation_return_dbus_error(inv, e.name.c_str(), e.text->c_str());
        return;
    }
    // Errors that carry no argument need a hand-made message: GDBus always adds the text.
    GDBusConnection* conn = g_dbus_method_invocation_get_connection(inv);
    GObjectPtr<GDBusMessage> reply(
        g_dbus_message_new_method_error_literal(g_dbus_method_invocation_get_message(inv), e.name.c_str(), ""));
    g_dbus_message_set_body(reply.get(), nullptr);
    GErrorOut err;
    if (!g_dbus_connection_send_message(conn, reply.get(), G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, err.out()))
        LOG_ERROR("send error reply fail err={}", err.message());
    // The GDBus return functions consume the invocation, but sending a message by hand doesn't, so
    // it is released here whether or not the send worked.
    g_object_unref(inv);
}

void OnMethodCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method_name,
                  GVariant* parameters, GDBusMethodInvocation* inv, gpointer user_data) {
    auto* exported = static_cast<Exported*>(user_data);
    const Method* method = nullptr;
    for (const Method& m : exported->methods)
        if (m.name == method_name) method = &m;
    if (!method) {
        g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.UnknownMethod", method_name);
        return;
    }
    // The job runs after this callback has returned, so it needs its own copy of the sender and
    // its own reference to the arguments.
    auto call = std::make_shared<MethodCall>(
        MethodCall {.sender = sender ? sender : "", .args = GVariantPtr(g_variant_ref(parameters))});
    Workers().Submit([method, inv, call] {
        BusReply reply = ReplyNothing();
        // An exception becomes an error reply, so the caller still gets an answer. Sending stays
        // outside the try block, which keeps it to one reply for each call.
        try {
            reply = method->handler(*call);
        } catch (const std::exception& e) {
            LOG_ERROR("method {} fail err={}", method->name, e.what());
            reply = ReplyError(kErrFailed, e.what());
        }
        SendReply(inv, reply);
    });
}

const GDBusInterfaceVTable kVTable = {OnMethodCall, nullptr, nullptr, {}};

}  // namespace

std::string MethodsXml(const std::vector<Method>& methods) {
    std::string xml;
    for (const Method& m : methods) {
        xml += "<method name=\"" + m.name + "\">";
        AppendArgs(xml, m.in, "in");
        AppendArgs(xml, m.out, "out");
        xml += "</method>";
    }
    return xml;
}

Result<> ExportMethods(GDBusConnection* conn, const std::string& path, const std::string& iface,
                           std::vector<Method> methods) {
    auto exported = std::make_unique<Exported>();
    exported->iface = iface;
    std::string xml = "<node><interface name=\"" + iface + "\">" + MethodsXml(methods) + "</interface></node>";
    exported->methods = std::move(methods);
    GErrorOut err;
    exported->node = g_dbus_node_info_new_for_xml(xml.c_str(), err.out());
    if (!exported->node) return Fail(err.message());
    const guint id = g_dbus_connection_register_object(
        conn, path.c_str(), exported->node->interfaces[0], &kVTable, exported.get(),
        [](gpointer p) { delete static_cast<Exported*>(p); }, err.out());
    if (id == 0) return Fail(err.message());
    // Ownership passes to the free callback only now; on the earlier returns the unique_ptr still
    // deletes the record.
    exported.release();
    return {};
}

void SendReply(GDBusMethodInvocation* inv, const BusReply& reply) {
    if (!reply) {
        SendError(inv, reply.error());
        return;
    }
    // A null pointer from ReplyNothing is accepted here and sends an empty reply.
    g_dbus_method_invocation_return_value(inv, reply->get());
}

}  // namespace tavrin::helper
