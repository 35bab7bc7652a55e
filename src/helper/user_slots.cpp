/*
 * Counts calls in progress per key in one map guarded by mu_. Take asks the bus for the caller's
 * Unix user, counts under that key and hands out a Slot, whose destructor counts down again, so
 * this object must outlive its slots. The bus lookup runs before the lock is taken, so a slow
 * answer holds up no other caller.
 */
#include "helper/user_slots.h"

#include "common/glib_ptr.h"
#include "common/bus/names.h"

namespace tavrin::helper {

namespace {
// The bus daemon answers at once; it is the one peer the helper trusts.
constexpr int kOwnerLookupMs = 2000;
}  // namespace

UserSlots::Slot::~Slot() {
    // A moved-from slot has a null owner and gives nothing back, so each Take is undone once.
    if (!owner_) return;
    std::lock_guard lk(owner_->mu_);
    auto it = owner_->used_.find(key_);
    if (it != owner_->used_.end() && --it->second == 0) owner_->used_.erase(it);
}

std::optional<uint32_t> UserSlots::UserOf(const std::string& caller) const {
    if (!conn_ || caller.empty()) return std::nullopt;
    GErrorOut err;
    GVariantPtr reply(g_dbus_connection_call_sync(conn_, bus::names::kBusName, bus::names::kBusPath,
                                                  bus::names::kBusIface, "GetConnectionUnixUser",
                                                  g_variant_new("(s)", caller.c_str()), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, kOwnerLookupMs, nullptr, err.out()));
    if (!reply) return std::nullopt;
    guint32 uid = 0;
    g_variant_get(reply.get(), "(u)", &uid);
    return uid;
}

Result<UserSlots::Slot> UserSlots::Take(const std::string& caller) {
    const auto uid = UserOf(caller);
    std::string key = uid ? "uid:" + std::to_string(*uid) : "name:" + caller;
    std::lock_guard lk(mu_);
    std::size_t& n = used_[key];
    if (n >= per_user_) {
        // With a limit of 0, the lookup above has just inserted a zero entry; without the erase,
        // refused keys would pile up.
        if (n == 0) used_.erase(key);
        return Fail(kTooManyUserCalls);
    }
    ++n;
    return Slot(this, std::move(key));
}

}  // namespace tavrin::helper
