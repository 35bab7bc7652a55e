/*
 * Keeps one store per process for the current login and renews its credentials around each
 * operation. Get, Set and ListVersions go through Run, which takes the store from Fresh and, on
 * ErrCredentialsExpired, reopens it and repeats the operation once. g_connect_mu guards the kept
 * CloudStorage and mu_ guards the Storage inside it. Operations hold their own shared_ptr, so a
 * Storage that is replaced stays alive until they finish.
 */
#include "sync/store/cloud_storage.h"

#include <atomic>

#include "common/log.h"

namespace tavrin::sync::store {
namespace {

std::mutex g_connect_mu;
std::atomic<int64_t> g_deadline_ms{0};
std::shared_ptr<CloudStorage> g_kept;

bool NearExpiry(const Storage& s) {
    // Without an expiration the answer is false. With the 60-second margin, 45 seconds left counts
    // as near and 90 does not.
    auto exp = s.expiration();
    return exp && *exp - std::chrono::system_clock::now() <= kCredentialsMargin;
}

}  // namespace

std::chrono::milliseconds CloudStorageDeadline() {
    int64_t ms = g_deadline_ms.load();
    if (ms > 0) return std::chrono::milliseconds(ms);
    return kCloudStorageDeadline;
}

void SetCloudStorageDeadline(std::chrono::milliseconds d) { g_deadline_ms.store(d.count()); }

std::shared_ptr<Storage> CloudStorage::core() const {
    std::lock_guard lock(mu_);
    return core_;
}

Result<std::shared_ptr<Storage>> CloudStorage::Reopen(const std::shared_ptr<Storage>& stale) {
    // The lock stays held while the new store opens, so tasks that saw the same stale store wait
    // here and then take the renewed one instead of opening their own.
    std::lock_guard lock(mu_);
    // Another task may have renewed it meanwhile.
    if (core_ != stale) return core_;
    auto s = NewStorage(token_, hwID_);
    if (!s) return Fail(s.error());
    core_ = std::shared_ptr<Storage>(std::move(*s));
    return core_;
}

Result<std::shared_ptr<Storage>> CloudStorage::Fresh() {
    auto s = core();
    if (!NearExpiry(*s)) return s;
    LOG_INFO("object store credentials about to expire, reopening the store");
    return Reopen(s);
}

template <typename T, typename Op>
Result<T> CloudStorage::Run(Op op) {
    // The clock starts before Fresh and is shared by both attempts: if 40 of 300 seconds are gone
    // when the retry starts, it has 260 left.
    Context ctx = Context::WithTimeout(CloudStorageDeadline());
    auto s = Fresh();
    if (!s) return Fail(s.error());
    Result<T> r = op(**s, ctx);
    if (r || !r.error().Is(ErrCredentialsExpired)) return r;
    LOG_INFO("object store credentials expired, reopening the store");
    auto again = Reopen(*s);
    if (!again) return Fail(again.error());
    return op(**again, ctx);
}

Result<GetResult> CloudStorage::Get(const std::string& key, const GetOptions& opts) {
    return Run<GetResult>([&](Storage& s, const Context& ctx) { return s.Get(ctx, key, &opts); });
}

Result<std::string> CloudStorage::Set(const std::string& key, const std::vector<uint8_t>& content,
                                      const SetOptions& opts) {
    std::string_view bytes(reinterpret_cast<const char*>(content.data()), content.size());
    return Run<std::string>([&](Storage& s, const Context& ctx) { return s.Set(ctx, key, bytes, &opts); });
}

Result<std::vector<std::string>> CloudStorage::ListVersions(const std::string& key) {
    auto all = Run<std::vector<std::string>>([&](Storage& s, const Context& ctx) { return s.Versions(ctx, key); });
    // An empty version names the unversioned object, which is not a version to callers. Only the
    // first entry is checked.
    if (all && !all->empty() && all->front().empty()) all->erase(all->begin());
    return all;
}

Result<std::shared_ptr<CloudStorage>> CloudConnect(std::shared_ptr<web::TokenSource> token_source,
                                                   const std::string& hw_id) {
    if (!token_source) return Fail("empty token");
    std::lock_guard lock(g_connect_mu);
    auto token = token_source->Token();
    if (!token) {
        // Logged out: whatever was kept belonged to the previous login.
        g_kept.reset();
        return Fail(token.error());
    }
    // An empty token matches nothing, so it leads to a new open rather than to a store kept from
    // before.
    if (g_kept && !token->empty() && g_kept->core()->token() == *token) return g_kept;
    g_kept.reset();
    auto s = NewStorage(token_source, hw_id);
    if (!s) return Fail(s.error());
    g_kept = std::make_shared<CloudStorage>(std::shared_ptr<Storage>(std::move(*s)), token_source, hw_id);
    return g_kept;
}

void ResetCloudConnect() {
    std::lock_guard lock(g_connect_mu);
    g_kept.reset();
}

}  // namespace tavrin::sync::store
