#include "daemon/keyring.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/bus/error.h"
#include "common/glib_ptr.h"

namespace tavrin::daemon::keyring {

namespace detail {
std::atomic<int>& CallsInFlight() {
    static std::atomic<int> n {0};
    return n;
}
}  // namespace detail

namespace {

constexpr const char* kLoginCollection = "/org/freedesktop/secrets/collection/login";
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";
constexpr const char* kContentType = "text/plain; charset=utf8";
constexpr const char* kSecretsName = "org.freedesktop.secrets";

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
struct ObjectListFree {
    void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ObjectListFree>;

// Exactly the two attributes, no schema name: with a schema libsecret would add
// "xdg:schema" and entries of earlier installations would no longer match.
Attributes EntryAttributes(const std::string& service, const std::string& user) {
    Attributes a(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(a.get(), g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(a.get(), g_strdup("username"), g_strdup(user.c_str()));
    return a;
}

Error KeyringError(const GError* err) { return bus::FromGError(err); }

Error NotFound() { return Error(kNotFoundText, kNotFoundTag); }

// A fresh service proxy per call: it reads the bus address of the moment and owns no
// state that a late, abandoned call could share with a newer one.
Result<GObjectPtr<SecretService>> OpenService() {
    GErrorOut err;
    // libsecret talks over GIO's session connection. A bus that goes away must fail the
    // calls on it, not end the process (GIO's default for that connection).
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!bus) return Fail(KeyringError(err.get()));
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    GObjectPtr<SecretService> svc(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, err.out()));
    if (!svc) return Fail(KeyringError(err.get()));
    return svc;
}

// The login collection when the keyring has one, the default alias otherwise. Writing to
// the alias lets the keyring create a default collection when there is none at all.
const char* TargetCollection(SecretService* svc) {
    GVariantPtr cols(g_dbus_proxy_get_cached_property(G_DBUS_PROXY(svc), "Collections"));
    if (cols && g_variant_is_of_type(cols.get(), G_VARIANT_TYPE("ao"))) {
        GVariantIter it;
        g_variant_iter_init(&it, cols.get());
        const gchar* path = nullptr;
        while (g_variant_iter_next(&it, "&o", &path))
            if (std::strcmp(path, kLoginCollection) == 0) return kLoginCollection;
    }
    return kDefaultCollection;
}

// The collection entries are read from and deleted in: the login collection when the
// keyring has one, else the collection the default alias names; empty when there is
// neither. Looking only there keeps an item with the same attributes in another
// collection (another application's) out of reach.
//
// Collections are named by path and searched with plain bus calls: libsecret's
// collection objects subscribe to the keyring's signals on this short-lived thread, and
// a signal that arrives after it ended would keep the bus connection referenced forever.
Result<std::string> EntryCollection(SecretService* svc) {
    if (std::string_view(TargetCollection(svc)) == kLoginCollection) return std::string(kLoginCollection);
    GErrorOut err;
    GVariantPtr reply(g_dbus_proxy_call_sync(G_DBUS_PROXY(svc), "ReadAlias", g_variant_new("(s)", "default"),
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, err.out()));
    if (!reply) return Fail(KeyringError(err.get()));
    const gchar* path = nullptr;
    g_variant_get(reply.get(), "(&o)", &path);
    return std::strcmp(path, "/") == 0 ? std::string() : std::string(path);
}

// Paths of the items of the entry collection with exactly these attributes.
Result<std::vector<std::string>> FindEntry(SecretService* svc, const std::string& service, const std::string& user) {
    auto col = EntryCollection(svc);
    if (!col) return Fail(col.error());
    std::vector<std::string> paths;
    if (col->empty()) return paths;
    GVariantBuilder attrs;
    g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
    g_variant_builder_add(&attrs, "{ss}", "username", user.c_str());
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(G_DBUS_PROXY(svc)), kSecretsName, col->c_str(), "org.freedesktop.Secret.Collection",
        "SearchItems", g_variant_new("(a{ss})", &attrs), G_VARIANT_TYPE("(ao)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        err.out()));
    if (!reply) return Fail(KeyringError(err.get()));
    GVariantIter* it = nullptr;
    g_variant_get(reply.get(), "(ao)", &it);
    GVariantIterPtr owned(it);
    const gchar* path = nullptr;
    while (g_variant_iter_next(it, "&o", &path)) paths.emplace_back(path);
    return paths;
}

Result<std::string> DoGet(const std::string& service, const std::string& user) {
    auto svc = OpenService();
    if (!svc) return Fail(svc.error());
    auto paths = FindEntry(svc->get(), service, user);
    if (!paths) return Fail(paths.error());
    if (paths->empty()) return Fail(NotFound());
    // The secret is read through libsecret, which decodes it from the session. The
    // service-wide search finds the same item among those of other collections.
    GErrorOut err;
    ItemList items(secret_service_search_sync(svc->get(), nullptr, EntryAttributes(service, user).get(),
                                              SECRET_SEARCH_ALL, nullptr, err.out()));
    if (err) return Fail(KeyringError(err.get()));
    SecretItem* item = nullptr;
    for (GList* l = items.get(); l && !item; l = l->next)
        if (g_dbus_proxy_get_object_path(G_DBUS_PROXY(l->data)) == paths->front()) item = SECRET_ITEM(l->data);
    if (!item) return Fail(NotFound());
    if (secret_item_get_locked(item)) {
        // May show the keyring's unlock prompt, as reading a locked entry always could.
        GList one {item, nullptr, nullptr};
        if (!secret_service_unlock_sync(svc->get(), &one, nullptr, nullptr, err.out()))
            return Fail(KeyringError(err.get()));
    }
    if (!secret_item_load_secret_sync(item, nullptr, err.out())) return Fail(KeyringError(err.get()));
    SecretValuePtr value(secret_item_get_secret(item));
    if (!value) return Fail(NotFound());
    gsize n = 0;
    const gchar* data = secret_value_get(value.get(), &n);
    return std::string(data, n);
}

Result<> DoSet(const std::string& service, const std::string& user, const std::string& secret) {
    auto svc = OpenService();
    if (!svc) return Fail(svc.error());
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
    const std::string label = fmt::format("Password for '{}' on '{}'", user, service);
    GErrorOut err;
    // libsecret unlocks a locked collection first (which may show the unlock prompt) and
    // replaces an item with the same attributes.
    if (!secret_service_store_sync(svc->get(), nullptr, EntryAttributes(service, user).get(),
                                   TargetCollection(svc->get()), label.c_str(), value.get(), nullptr, err.out()))
        return Fail(KeyringError(err.get()));
    return {};
}

Result<> DoDelete(const std::string& service, const std::string& user) {
    auto svc = OpenService();
    if (!svc) return Fail(svc.error());
    auto paths = FindEntry(svc->get(), service, user);
    if (!paths) return Fail(paths.error());
    if (paths->empty()) return Fail(NotFound());
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc->get()));
    for (const std::string& path : *paths) {
        GErrorOut err;
        GVariantPtr reply(g_dbus_connection_call_sync(bus, kSecretsName, path.c_str(), "org.freedesktop.Secret.Item",
                                                      "Delete", nullptr, G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                                      -1, nullptr, err.out()));
        if (!reply) return Fail(KeyringError(err.get()));
        const gchar* prompt = nullptr;
        g_variant_get(reply.get(), "(&o)", &prompt);
        // A prompt means the collection is locked: like libsecret's own clear, locked
        // items are not deleted.
        if (std::strcmp(prompt, "/") != 0) return Fail("keyring: the entry is locked and was not deleted");
    }
    return {};
}

}  // namespace

Result<std::string> Get(const std::string& service, const std::string& user) {
    return detail::WithDeadline<std::string>(kDeadline, kGetTimeoutText,
                                             [service, user] { return DoGet(service, user); });
}

Result<> Set(const std::string& service, const std::string& user, const std::string& secret) {
    return detail::WithDeadline<void>(kDeadline, kSetTimeoutText,
                                      [service, user, secret] { return DoSet(service, user, secret); });
}

Result<> Delete(const std::string& service, const std::string& user) {
    return detail::WithDeadline<void>(kDeadline, kDeleteTimeoutText,
                                      [service, user] { return DoDelete(service, user); });
}

}  // namespace tavrin::daemon::keyring
