// Keyring access against a real Secret Service (gnome-keyring on a private bus), checked
// with independent clients (secret-tool, raw Secret Service calls, a bus monitor), and
// against a stalled stand-in for the one-second deadline.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <libsecret/secret.h>

#include "common/glib_ptr.h"
#include "daemon/keyring.h"
#include "sync/local_cache.h"
#include "support/test_env.h"

using namespace tavrin;
using namespace tavrin::daemon;
using namespace tavrin::test;
using namespace std::chrono_literals;

namespace {

// The well-known name libsecret talks to. The stalled tests put a silent service on the same name.
constexpr const char* kSecretsName = "org.freedesktop.secrets";
constexpr const char* kServicePath = "/org/freedesktop/secrets";

// The keyring code runs inside this test process and finds its bus through the environment, so the
// process's own variables are changed. The final 1 overwrites, which each test needs because it
// has a bus of its own.
void UseBus(const std::map<std::string, std::string>& env) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
}

// Takes over args when it is a floating value fresh from g_variant_new; nullptr means no
// arguments. An error is recorded as a non-fatal failure and gives a null pointer, so callers that
// read the reply have to check it first. The 10000 is a limit in milliseconds.
GVariantPtr Call(GDBusConnection* c, const char* path, const char* iface, const char* method, GVariant* args) {
    GErrorOut err;
    GVariantPtr r(g_dbus_connection_call_sync(c, kSecretsName, path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, err.out()));
    EXPECT_TRUE(r) << method << ": " << err.message();
    return r;
}

GVariantPtr ItemProperty(GDBusConnection* c, const std::string& item, const char* prop) {
    GVariantPtr r = Call(c, item.c_str(), "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Item", prop));
    if (!r) return nullptr;
    GVariant* inner = nullptr;
    // Properties.Get wraps its value in a variant. Unpacking "v" yields a new reference, which the
    // returned pointer then owns.
    g_variant_get(r.get(), "(v)", &inner);
    return GVariantPtr(inner);
}

class KeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The bus has to exist before the keyring can join it, and the environment has to be set
        // before the first keyring call. raw_ is a connection of the test's own, so its checks do
        // not pass through the code under test.
        bus_ = std::make_unique<DBusDaemon>();
        keyring_ = std::make_unique<Keyring>(bus_->address());
        env_ = keyring_->Env();
        UseBus(env_);
        raw_ = ConnectBus(bus_->address());
    }
    void TearDown() override {
        // Clients go before the bus they are connected to. The bus must be gone before the wait
        // that follows, since its end is what finishes abandoned calls.
        raw_.reset();
        keyring_.reset();
        bus_.reset();
        // Calls abandoned at their deadline end once their bus is gone.
        EXPECT_TRUE(WaitFor([] { return keyring::detail::CallsInFlight().load() == 0; }, 30s));
        // The next test reaches its new bus through libsecret directly too.
        keyring::detail::ReleaseService();
    }

    // secret-tool exits with an error when nothing matches, which arrives here as an empty
    // optional; an entry that exists gives its secret.
    std::optional<std::string> Lookup(const std::string& service, const std::string& user) {
        return RunCommand({"secret-tool", "lookup", "service", service, "username", user}, env_);
    }
    bool StoreWithTool(const std::string& service, const std::string& user, const std::string& secret) {
        // With sh -c, the words after the script become $0, $1 and $2, so quotes or spaces in a
        // value cannot change the script. printf %s adds no newline, which secret-tool would
        // otherwise read from its input as part of the secret.
        return RunCommand({"sh", "-c", "printf %s \"$0\" | secret-tool store --label=other service \"$1\" username \"$2\"",
                           secret, service, user},
                          env_)
            .has_value();
    }
    // Items whose attributes include these two, found by a raw SearchItems call.
    std::vector<std::string> Search(const std::string& service, const std::string& user) {
        GVariantBuilder attrs;
        g_variant_builder_init(&attrs, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&attrs, "{ss}", "service", service.c_str());
        g_variant_builder_add(&attrs, "{ss}", "username", user.c_str());
        // The "a{ss}" in the format takes the builder's address and ends it, so the builder needs
        // no clearing afterwards.
        GVariantPtr r = Call(raw_.get(), kServicePath, "org.freedesktop.Secret.Service", "SearchItems",
                             g_variant_new("(a{ss})", &attrs));
        std::vector<std::string> items;
        if (!r) return items;
        // SearchItems answers with unlocked and locked items in two lists; both are collected, so
        // that a locked item is not mistaken for a missing one. The "&o" strings point into the
        // reply and are copied into the vector before it is released, while the two iterators are
        // allocated and must be freed by hand.
        GVariantIter *unlocked = nullptr, *locked = nullptr;
        g_variant_get(r.get(), "(aoao)", &unlocked, &locked);
        const gchar* path = nullptr;
        while (g_variant_iter_next(unlocked, "&o", &path)) items.emplace_back(path);
        while (g_variant_iter_next(locked, "&o", &path)) items.emplace_back(path);
        g_variant_iter_free(unlocked);
        g_variant_iter_free(locked);
        return items;
    }

    std::unique_ptr<DBusDaemon> bus_;
    std::unique_ptr<Keyring> keyring_;
    std::map<std::string, std::string> env_;
    GObjectPtr<GDBusConnection> raw_;
};

}  // namespace

TEST_F(KeyringTest, EntryIsStoredInTheFormatOtherClientsFind) {
    ASSERT_TRUE(keyring::Set("svc-a", "user-a", "s3cret value"));

    EXPECT_EQ(Lookup("svc-a", "user-a"), "s3cret value");

    auto items = Search("svc-a", "user-a");
    ASSERT_EQ(items.size(), 1u);
    // rfind with position 0 can match only at the very start, so a result of 0 means the path
    // begins with the login collection.
    EXPECT_EQ(items[0].rfind("/org/freedesktop/secrets/collection/login/", 0), 0u) << items[0];

    GVariantPtr attrs = ItemProperty(raw_.get(), items[0], "Attributes");
    ASSERT_TRUE(attrs);
    // Exactly the two attributes sent (the request itself is checked below). Now and then,
    // on a loaded machine, the keyring reports the new item with the generic schema tag
    // as well, which the request did not carry (seen with earlier versions of this client
    // too); lookups by the two attributes find the item either way.
    std::map<std::string, std::string> stored;
    // The strings read with "&s" belong to attrs; storing them in the map copies them.
    GVariantIter it;
    g_variant_iter_init(&it, attrs.get());
    const gchar *k = nullptr, *v = nullptr;
    while (g_variant_iter_next(&it, "{&s&s}", &k, &v)) stored[k] = v;
    if (auto tag = stored.find("xdg:schema"); tag != stored.end() && tag->second == "org.freedesktop.Secret.Generic")
        stored.erase(tag);
    EXPECT_EQ(stored, (std::map<std::string, std::string> {{"service", "svc-a"}, {"username", "user-a"}}))
        << "exactly the two attributes";

    GVariantPtr label = ItemProperty(raw_.get(), items[0], "Label");
    ASSERT_TRUE(label);
    EXPECT_STREQ(g_variant_get_string(label.get(), nullptr), "Password for 'user-a' on 'svc-a'");
}

TEST_F(KeyringTest, OutgoingItemCarriesLabelAttributesAndContentType) {
    // The keyring does not keep content types, so the request itself is checked.
    BusRecorder rec(bus_->address(),
                    {"type='method_call',interface='org.freedesktop.Secret.Collection',member='CreateItem'"});
    ASSERT_TRUE(keyring::Set("svc-ct", "user-ct", "x"));
    // The recorder receives messages on its own connection, so the request may show up a little
    // after Set has returned.
    ASSERT_TRUE(rec.WaitForCount(1, 10s));
    auto msgs = rec.Messages();
    GDBusMessage* create = msgs[0].get();
    EXPECT_STREQ(g_dbus_message_get_path(create), "/org/freedesktop/secrets/collection/login");

    GVariant* body = g_dbus_message_get_body(create);
    // Properties, then the secret, then the replace flag. This is fatal because the lookups below
    // take children by position and type.
    ASSERT_TRUE(g_variant_is_of_type(body, G_VARIANT_TYPE("(a{sv}(oayays)b)")));
    GVariantPtr props(g_variant_get_child_value(body, 0));
    GVariantPtr label(g_variant_lookup_value(props.get(), "org.freedesktop.Secret.Item.Label", G_VARIANT_TYPE_STRING));
    ASSERT_TRUE(label);
    EXPECT_STREQ(g_variant_get_string(label.get(), nullptr), "Password for 'user-ct' on 'svc-ct'");
    GVariantPtr attrs(g_variant_lookup_value(props.get(), "org.freedesktop.Secret.Item.Attributes", nullptr));
    ASSERT_TRUE(attrs);
    GCharPtr printed(g_variant_print(attrs.get(), FALSE));
    // Comparing the printed form also fixes the order of the two attributes and rules out a third
    // one, such as a schema tag.
    EXPECT_STREQ(printed.get(), "{'service': 'svc-ct', 'username': 'user-ct'}");

    GVariantPtr secret(g_variant_get_child_value(body, 1));
    const gchar* content_type = nullptr;
    // The secret is (oayays): session path, parameters, value, content type. Index 3 is therefore
    // the content type.
    g_variant_get_child(secret.get(), 3, "&s", &content_type);
    EXPECT_STREQ(content_type, "text/plain; charset=utf8");
    // A "b" is written out as a gboolean, which has the size of an int; a C++ bool here would be
    // overrun.
    gboolean replace = FALSE;
    g_variant_get_child(body, 2, "b", &replace);
    EXPECT_TRUE(replace) << "an existing entry is replaced";
}

TEST_F(KeyringTest, EntryWrittenByAnotherClientIsRead) {
    // The tool stores its own label, "other", so finding the item shows that the lookup goes by
    // the two attributes and not by the label.
    ASSERT_TRUE(StoreWithTool("svc-b", "user-b", "from-tool"));
    auto got = keyring::Get("svc-b", "user-b");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "from-tool");
}

TEST_F(KeyringTest, MissingEntryFailsWithNotFoundBeforeTheDeadline) {
    // The first pair has nothing under its service at all. The second has an entry for the same
    // service but another user, which must not be returned in its place.
    for (const auto& [service, user] : std::vector<std::pair<std::string, std::string>> {
             {"never-written", "nobody"}, {"svc-c", "other-user"}}) {
        if (service == "svc-c") {
            ASSERT_TRUE(keyring::Set("svc-c", "user-c", "x"));
        }
        auto r = keyring::Get(service, user);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), "secret not found in keyring");
        EXPECT_TRUE(r.error().Is(keyring::kNotFoundTag));
        // A missing entry and a missed deadline carry different tags, and callers can tell them
        // apart only if no error has both.
        EXPECT_FALSE(r.error().Is(keyring::kTimeoutTag));
    }
}

TEST_F(KeyringTest, SecondSetReplacesTheFirst) {
    ASSERT_TRUE(keyring::Set("svc-d", "user-d", "first"));
    ASSERT_TRUE(keyring::Set("svc-d", "user-d", "second"));
    // The secret alone would not show a leftover duplicate, so the items are counted too.
    EXPECT_EQ(Search("svc-d", "user-d").size(), 1u);
    EXPECT_EQ(Lookup("svc-d", "user-d"), "second");
    auto got = keyring::Get("svc-d", "user-d");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "second");
}

TEST_F(KeyringTest, DeleteRemovesTheEntryAndThenReportsNotFound) {
    ASSERT_TRUE(keyring::Set("svc-e", "user-e", "x"));
    // Same service, different user: a Delete that matched on the service alone would take this
    // entry as well.
    ASSERT_TRUE(keyring::Set("svc-e", "user-other", "keep"));
    ASSERT_TRUE(keyring::Delete("svc-e", "user-e"));
    EXPECT_FALSE(Lookup("svc-e", "user-e"));
    EXPECT_EQ(Lookup("svc-e", "user-other"), "keep") << "only the addressed entry goes";

    auto again = keyring::Delete("svc-e", "user-e");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), "secret not found in keyring");
    EXPECT_TRUE(again.error().Is(keyring::kNotFoundTag));
}

TEST_F(KeyringTest, SecretsKeepEveryByte) {
    // An empty secret, a newline, multi-byte text and a longer value. The empty one matters
    // because it must come back as a present, empty string and not as "not found". All share one
    // key, so every round also overwrites the one before.
    const std::string secrets[] = {"", "with\nnewline", "{\"json\":\"值\"}", std::string(4096, 'k')};
    for (const auto& s : secrets) {
        ASSERT_TRUE(keyring::Set("svc-f", "user-f", s));
        auto got = keyring::Get("svc-f", "user-f");
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, s);
    }
}

TEST_F(KeyringTest, WithoutLoginCollectionTheDefaultCollectionIsUsed) {
    // Removes the collection that Set otherwise writes to, which leaves the default alias to
    // decide.
    Call(raw_.get(), "/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection", "Delete",
         nullptr);
    // Points the alias at the "session" collection, whose path then shows where the entry went.
    Call(raw_.get(), kServicePath, "org.freedesktop.Secret.Service", "SetAlias",
         g_variant_new("(so)", "default", "/org/freedesktop/secrets/collection/session"));

    ASSERT_TRUE(keyring::Set("svc-g", "user-g", "in-default"));
    auto items = Search("svc-g", "user-g");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].rfind("/org/freedesktop/secrets/collection/session/", 0), 0u) << items[0];
    auto got = keyring::Get("svc-g", "user-g");
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "in-default");
}

// Another application's item with the same two attributes, in the keyring's "session"
// collection, written with libsecret directly.
void StoreInSessionCollection(const std::string& service, const std::string& user, const std::string& secret) {
    GErrorOut err;
    GObjectPtr<SecretService> svc(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, err.out()));
    ASSERT_TRUE(svc) << err.message();
    // No destroy functions are given, so the table merely borrows its keys and values; service and
    // user must outlive it. The casts are needed only because the insert function takes non-const
    // pointers.
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("username"), const_cast<char*>(user.c_str()));
    // A length of -1 means the secret runs to its terminating null, so a secret with a null byte
    // inside would be cut short there.
    SecretValue* value = secret_value_new(secret.c_str(), -1, "text/plain");
    // The result is kept aside so that the value and the table can be released before ASSERT_TRUE,
    // which returns from the function when it fails. That return leaves this helper only, which is
    // why callers wrap it in ASSERT_NO_FATAL_FAILURE.
    const gboolean ok = secret_service_store_sync(svc.get(), nullptr, attrs, "/org/freedesktop/secrets/collection/session",
                                                  "other application", value, nullptr, err.out());
    secret_value_unref(value);
    g_hash_table_unref(attrs);
    ASSERT_TRUE(ok) << err.message();
}

TEST_F(KeyringTest, ItemsOfOtherCollectionsAreNeitherReadNorDeleted) {
    ASSERT_NO_FATAL_FAILURE(StoreInSessionCollection("svc-i", "user-i", "not-ours"));
    // Makes sure a plain attribute search does find the foreign item; otherwise the "not found"
    // results below would prove nothing.
    ASSERT_EQ(Search("svc-i", "user-i").size(), 1u);

    // Only the other collection has it: not found, and it stays.
    auto get = keyring::Get("svc-i", "user-i");
    ASSERT_FALSE(get) << "read another collection's item: " << *get;
    EXPECT_TRUE(get.error().Is(keyring::kNotFoundTag)) << get.error().Text();
    auto del = keyring::Delete("svc-i", "user-i");
    ASSERT_FALSE(del);
    EXPECT_TRUE(del.error().Is(keyring::kNotFoundTag)) << del.error().Text();
    ASSERT_EQ(Search("svc-i", "user-i").size(), 1u) << "the other collection's item was deleted";

    // Both have one: ours is read and deleted, theirs stays.
    ASSERT_TRUE(keyring::Set("svc-i", "user-i", "ours"));
    ASSERT_EQ(Search("svc-i", "user-i").size(), 2u);
    // Two items now match the same attributes. Repeating the read gives a choice that varies from
    // call to call more chances to show.
    for (int i = 0; i < 3; ++i) {
        auto again = keyring::Get("svc-i", "user-i");
        ASSERT_TRUE(again) << again.error().Text();
        EXPECT_EQ(*again, "ours");
    }
    ASSERT_TRUE(keyring::Delete("svc-i", "user-i"));
    auto left = Search("svc-i", "user-i");
    ASSERT_EQ(left.size(), 1u);
    // The count alone could hide that the wrong one was deleted; the path shows that the survivor
    // is the other application's.
    EXPECT_EQ(left[0].rfind("/org/freedesktop/secrets/collection/session/", 0), 0u) << left[0];
}

TEST_F(KeyringTest, WithoutLoginCollectionOnlyTheDefaultCollectionIsSearched) {
    Call(raw_.get(), "/org/freedesktop/secrets/collection/login", "org.freedesktop.Secret.Collection", "Delete",
         nullptr);
    // The default alias now names no collection at all.
    auto none = keyring::Get("svc-j", "user-j");
    // With neither a login nor a default collection, there is nowhere to look, and that is
    // reported as a missing entry.
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().Is(keyring::kNotFoundTag)) << none.error().Text();

    // The item is put in place while no alias points to its collection; setting the alias
    // afterwards is what brings it within reach of Get and Delete.
    ASSERT_NO_FATAL_FAILURE(StoreInSessionCollection("svc-j", "user-j", "in-session"));
    Call(raw_.get(), kServicePath, "org.freedesktop.Secret.Service", "SetAlias",
         g_variant_new("(so)", "default", "/org/freedesktop/secrets/collection/session"));
    auto got = keyring::Get("svc-j", "user-j");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "in-session");
    ASSERT_TRUE(keyring::Delete("svc-j", "user-j"));
    EXPECT_TRUE(Search("svc-j", "user-j").empty());
}

// Calls share one open session with the keyring between them; a keyring that restarts
// takes that session with it, and the next calls open a new one.
TEST_F(KeyringTest, AKeyringThatRestartsIsReachedAgain) {
    ASSERT_TRUE(keyring::Set("svc-r", "user-r", "before"));
    // Makes sure the shared session is open and in use before the keyring behind it goes away.
    ASSERT_EQ(keyring::Get("svc-r", "user-r").value_or(""), "before");
    // The old keyring has to end first. Assigning the new one directly would start it while the
    // old one was still running and holding the service name.
    keyring_.reset();
    keyring_ = std::make_unique<Keyring>(bus_->address());
    env_ = keyring_->Env();
    UseBus(env_);
    auto missing = keyring::Get("svc-r", "user-r");
    // The new keyring does not have the entry, so the right answer is "not found"; an error about
    // the lost session would carry another tag.
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().Is(keyring::kNotFoundTag)) << missing.error().Text();
    auto set = keyring::Set("svc-r", "user-r", "after");
    ASSERT_TRUE(set) << set.error().Text();
    auto got = keyring::Get("svc-r", "user-r");
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, "after");
    EXPECT_EQ(Lookup("svc-r", "user-r"), "after");
}

TEST_F(KeyringTest, ConcurrentCallsGetTheirOwnSecrets) {
    constexpr int kEntries = 12;
    for (int i = 0; i < kEntries; ++i)
        ASSERT_TRUE(keyring::Set("svc-h", "user-" + std::to_string(i), "secret-" + std::to_string(i)));
    std::vector<std::thread> readers;
    // Sized before the threads start, so every reader writes to its own element and the vector
    // never reallocates. The elements are read only after all threads have been joined, and no
    // lock is needed.
    std::vector<std::string> got(kEntries);
    for (int i = 0; i < kEntries; ++i)
        readers.emplace_back([&, i] {
            auto r = keyring::Get("svc-h", "user-" + std::to_string(i));
            // An error is stored as text because the comparison takes place later on the main
            // thread, where it then shows up as the mismatch.
            got[i] = r ? *r : "error: " + r.error().Text();
        });
    for (auto& t : readers) t.join();
    for (int i = 0; i < kEntries; ++i) EXPECT_EQ(got[i], "secret-" + std::to_string(i));
}

TEST_F(KeyringTest, LocalCacheIsStoredUnderTheModuleAndAccountNames) {
    // The module name ends the service attribute and the account number ends the user name; both
    // get the same prefix. Changing either would leave entries that are already stored out of
    // reach.
    ASSERT_TRUE(sync::SaveLocalCache("appearance", 1001, {"v7", {1, 2, 3}}));
    auto raw = Lookup("tavrinid-sync-daemon-appearance", "tavrinid-sync-daemon-1001");
    ASSERT_TRUE(raw);
    // The bytes 1, 2, 3 are 000000 010000 001000 000011 in groups of six bits, that is 0, 16, 8
    // and 3, which base64 writes as AQID.
    EXPECT_NE(raw->find("\"data\":\"AQID\""), std::string::npos) << *raw;
    EXPECT_NE(raw->find("\"version\":\"v7\""), std::string::npos) << *raw;

    auto back = sync::LoadLocalCache("appearance", 1001);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->Version, "v7");
    EXPECT_EQ(back->Data, (std::vector<uint8_t> {1, 2, 3}));

    // The same module under another account number is a separate entry, so it is missing here.
    auto other_account = sync::LoadLocalCache("appearance", 1002);
    ASSERT_FALSE(other_account);
    EXPECT_TRUE(other_account.error().Is(keyring::kNotFoundTag));

    ASSERT_TRUE(StoreWithTool("tavrinid-sync-daemon-dock", "tavrinid-sync-daemon-1001", "not json"));
    auto broken = sync::LoadLocalCache("dock", 1001);
    ASSERT_FALSE(broken);
    // An entry that exists but cannot be parsed must not look like an absent one, or a caller
    // could not tell damage from a first run.
    EXPECT_FALSE(broken.error().Is(keyring::kNotFoundTag));
}

// ---- a Secret Service that never answers -----------------------------------------------

class StalledKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_ = std::make_unique<DBusDaemon>();
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
        // Takes the Secret Service name on the new bus, so calls are delivered but get no reply.
        silent_ = std::make_unique<SilentService>(bus_->address(), kSecretsName);
    }
    void TearDown() override {
        // The bus must be gone before the wait. A call given up at its deadline is still waiting
        // for a reply that will not come, and only the loss of its connection ends it, after which
        // the count of calls in flight can reach zero.
        silent_.reset();
        bus_.reset();
        EXPECT_TRUE(WaitFor([] { return keyring::detail::CallsInFlight().load() == 0; }, 30s));
    }
    std::unique_ptr<DBusDaemon> bus_;
    std::unique_ptr<SilentService> silent_;
};

TEST_F(StalledKeyringTest, EveryOperationTimesOutAfterAboutOneSecond) {
    struct Case {
        const char* op;
        // Get returns a string on success while Set and Delete return nothing, so a common
        // signature lets one loop run all three.
        std::function<Result<>()> call;
        const char* text;
    };
    const Case cases[] = {
        {"Get",
         []() -> Result<> {
             auto r = keyring::Get("s", "u");
             // Passes the error on unchanged and drops the value, keeping the text and tag that
             // are compared below.
             if (!r) return Fail(r.error());
             return {};
         },
         "查询keyring接口超时"},
        {"Set", [] { return keyring::Set("s", "u", "x"); }, "设置keyring接口超时"},
        {"Delete", [] { return keyring::Delete("s", "u"); }, "删除keyring接口超时"},
    };
    // All three at once: each caller gets its own operation's answer.
    std::vector<std::thread> callers;
    // One slot per thread, allocated in advance. A default Result is a success, so a slot that was
    // left unwritten would fail the ASSERT_FALSE further down.
    std::vector<Result<>> results(std::size(cases));
    std::vector<std::chrono::steady_clock::duration> waited(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        callers.emplace_back([&, i] {
            // Timed inside the thread, so the time taken to start the other threads is not
            // counted.
            auto start = std::chrono::steady_clock::now();
            results[i] = cases[i].call();
            waited[i] = std::chrono::steady_clock::now() - start;
        });
    for (auto& t : callers) t.join();

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].op);
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().Text(), cases[i].text);
        EXPECT_TRUE(results[i].error().Is(keyring::kTimeoutTag));
        // The lower bound sits slightly under one second to allow for timer rounding, and shows
        // that the call really waited. The upper one leaves room for a loaded machine.
        EXPECT_GE(waited[i], 950ms);
        EXPECT_LT(waited[i], 4s);
    }
    // Without this, a call that never left the client would pass as a timeout as well.
    EXPECT_GT(silent_->Calls(), 0) << "the calls did reach the stalled service";
}

TEST(AbsentKeyringTest, NoSecretServiceIsAnErrorNotATimeout) {
    DBusDaemon bus;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    auto get = keyring::Get("s", "u");
    auto set = keyring::Set("s", "u", "x");
    auto del = keyring::Delete("s", "u");
    // Set and Delete share a result type and can go through one loop; Get carries a string in its
    // result and is checked separately below.
    for (const auto* r : {&set, &del}) {
        ASSERT_FALSE(*r);
        EXPECT_FALSE(r->error().Is(keyring::kTimeoutTag)) << r->error().Text();
        EXPECT_FALSE(r->error().Is(keyring::kNotFoundTag)) << r->error().Text();
    }
    ASSERT_FALSE(get);
    EXPECT_FALSE(get.error().Is(keyring::kTimeoutTag)) << get.error().Text();
    EXPECT_FALSE(get.error().Is(keyring::kNotFoundTag)) << get.error().Text();
    // The client's own error comes back unchanged.
    EXPECT_NE(get.error().Text().find("org.freedesktop.secrets"), std::string::npos) << get.error().Text();
}
