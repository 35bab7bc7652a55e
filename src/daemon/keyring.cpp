#include "daemon/keyring.h"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <cstring>
#include <memory>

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

struct HashTableUnref {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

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

// The login collection when the keyring has one, the default alias otherwise.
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

Result<std::string> DoGet(const std::string& service, const std::string& user) {
    auto svc = OpenService();
    if (!svc) return Fail(svc.error());
    GErrorOut err;
    SecretValuePtr value(
        secret_service_lookup_sync(svc->get(), nullptr, EntryAttributes(service, user).get(), nullptr, err.out()));
    if (err) return Fail(KeyringError(err.get()));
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
    GErrorOut err;
    if (!secret_service_clear_sync(svc->get(), nullptr, EntryAttributes(service, user).get(), nullptr, err.out())) {
        if (err) return Fail(KeyringError(err.get()));
        return Fail(NotFound());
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
