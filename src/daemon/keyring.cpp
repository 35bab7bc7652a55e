#include "daemon/keyring.h"

#include <fmt/format.h>
// For reading an item by its path in one call (libsecret's path-level API).
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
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

// The service proxy with its open session, shared by every call while it works: opening
// one (the proxy's properties and a session's key exchange) costs many times a read. A
// late, abandoned call may still use it; that is harmless, its result is dropped.
struct SharedService {
    std::mutex mu;
    GObjectPtr<SecretService> svc;
};
SharedService& Shared() {
    static auto* shared = new SharedService();  // never freed: abandoned calls may outlive exit
    return *shared;
}

bool Usable(SecretService* svc) {
    return svc && !g_dbus_connection_is_closed(g_dbus_proxy_get_connection(G_DBUS_PROXY(svc))) &&
           secret_service_get_session_dbus_path(svc) != nullptr;
}

// A new proxy with an open session. Built as libsecret's own open builds it, but without
// signal subscriptions: a subscription's end is announced through the main context of the
// thread that made it, and until that runs (this one ends, the main loop may be busy) it
// keeps the bus connection, which GIO then hands out again even once closed, so no
// later proxy could reach a new bus. Without them the cached properties (the collections)
// stay as read at the start, and a keyring that restarts shows as failing calls, after
// which WithService opens a new proxy.
Result<GObjectPtr<SecretService>> NewService() {
    GErrorOut err;
    // libsecret talks over GIO's session connection. A bus that goes away must fail the
    // calls on it, not end the process (GIO's default for that connection).
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, err.out()));
    if (!bus) return Fail(KeyringError(err.get()));
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    const char* name = std::getenv("SECRET_SERVICE_BUS_NAME");
    GObjectPtr<SecretService> svc(static_cast<SecretService*>(g_initable_new(
        SECRET_TYPE_SERVICE, nullptr, err.out(), "g-flags", G_DBUS_PROXY_FLAGS_DO_NOT_CONNECT_SIGNALS, "g-name",
        name && *name ? name : kSecretsName, "g-bus-type", G_BUS_TYPE_SESSION, "g-object-path", "/org/freedesktop/secrets",
        "g-interface-name", "org.freedesktop.Secret.Service", "flags", SECRET_SERVICE_OPEN_SESSION, nullptr)));
    if (!svc) return Fail(KeyringError(err.get()));
    return svc;
}

void DropLocked(SharedService& shared) {
    shared.svc.reset();
    // GIO announces a closed connection from the main context it was made in, keeping the
    // connection (and handing it out again, closed) until that runs. The programs' main
    // loop runs it; where no main loop runs it is run here.
    if (g_main_context_acquire(nullptr)) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        g_main_context_release(nullptr);
    }
}

Result<GObjectPtr<SecretService>> OpenService() {
    SharedService& shared = Shared();
    {
        std::lock_guard lk(shared.mu);
        if (Usable(shared.svc.get())) return RefObject(shared.svc.get());
        // Let go of a proxy on a closed connection before asking for the bus again.
        if (shared.svc) DropLocked(shared);
    }
    // Opened without the lock: against a stalled keyring opening never ends, and the calls
    // after it must each reach the keyring (and time out) on their own.
    auto fresh = NewService();
    if (!fresh) return fresh;
    std::lock_guard lk(shared.mu);
    if (!Usable(shared.svc.get())) shared.svc = RefObject(fresh->get());
    return RefObject(shared.svc.get());
}

// Drops the shared proxy after a call on it failed: the keyring may have restarted (its
// session gone) or the bus been replaced.
void ForgetService(SecretService* svc) {
    SharedService& shared = Shared();
    std::lock_guard lk(shared.mu);
    if (shared.svc.get() == svc) DropLocked(shared);
}

// Runs `op` on the shared proxy; when it fails for another reason than a missing entry,
// once more on a newly opened one.
template <typename T>
Result<T> WithService(const std::function<Result<T>(SecretService*)>& op) {
    for (int attempt = 0;; ++attempt) {
        auto svc = OpenService();
        if (!svc) return Fail(svc.error());
        Result<T> r = op(svc->get());
        if (r || attempt > 0 || r.error().Is(kNotFoundTag)) return r;
        ForgetService(svc->get());
    }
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

Result<std::string> ReadEntry(SecretService* svc, const std::string& service, const std::string& user) {
    auto paths = FindEntry(svc, service, user);
    if (!paths) return Fail(paths.error());
    if (paths->empty()) return Fail(NotFound());
    const char* path = paths->front().c_str();
    GErrorOut err;
    SecretValuePtr value(secret_service_get_secret_for_dbus_path_sync(svc, path, nullptr, err.out()));
    if (err) return Fail(KeyringError(err.get()));
    if (!value) {
        // A locked item gives no secret. Unlocking may show the keyring's unlock prompt,
        // as reading a locked entry always could.
        const gchar* one[] = {path, nullptr};
        if (secret_service_unlock_dbus_paths_sync(svc, one, nullptr, nullptr, err.out()) < 0 || err)
            return Fail(KeyringError(err.get()));
        value.reset(secret_service_get_secret_for_dbus_path_sync(svc, path, nullptr, err.out()));
        if (err) return Fail(KeyringError(err.get()));
        if (!value) return Fail("keyring: the entry is locked");
    }
    gsize n = 0;
    const gchar* data = secret_value_get(value.get(), &n);
    return std::string(data, n);
}

Result<std::string> DoGet(const std::string& service, const std::string& user) {
    return WithService<std::string>([&](SecretService* svc) { return ReadEntry(svc, service, user); });
}

Result<> WriteEntry(SecretService* svc, const std::string& service, const std::string& user, const std::string& secret) {
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType));
    const std::string label = fmt::format("Password for '{}' on '{}'", user, service);
    GErrorOut err;
    // libsecret unlocks a locked collection first (which may show the unlock prompt) and
    // replaces an item with the same attributes.
    if (!secret_service_store_sync(svc, nullptr, EntryAttributes(service, user).get(),
                                   TargetCollection(svc), label.c_str(), value.get(), nullptr, err.out()))
        return Fail(KeyringError(err.get()));
    return {};
}

Result<> DoSet(const std::string& service, const std::string& user, const std::string& secret) {
    return WithService<void>([&](SecretService* svc) { return WriteEntry(svc, service, user, secret); });
}

Result<> DeleteEntry(SecretService* svc, const std::string& service, const std::string& user) {
    auto paths = FindEntry(svc, service, user);
    if (!paths) return Fail(paths.error());
    if (paths->empty()) return Fail(NotFound());
    GDBusConnection* bus = g_dbus_proxy_get_connection(G_DBUS_PROXY(svc));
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

Result<> DoDelete(const std::string& service, const std::string& user) {
    return WithService<void>([&](SecretService* svc) { return DeleteEntry(svc, service, user); });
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

namespace detail {
void ReleaseService() {
    SharedService& shared = Shared();
    std::lock_guard lk(shared.mu);
    DropLocked(shared);
}
}  // namespace detail

}  // namespace tavrin::daemon::keyring
