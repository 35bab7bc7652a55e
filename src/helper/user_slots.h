// Slots for calls that wait on someone else (a PolicyKit dialog, the account server), per
// local user: however many connections a user opens, that user's waiting calls hold at
// most `per_user` of the helper's threads, and a call over it is refused at once.
#pragma once

#include <gio/gio.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"

namespace tavrin::helper {

inline constexpr const char* kTooManyUserCalls = "too many calls in progress for this user, try again later";

class UserSlots {
public:
    // `conn` answers who owns a unique name; it must outlive the slots.
    UserSlots(GDBusConnection* conn, std::size_t per_user) : conn_(conn), per_user_(per_user) {}

    // A taken slot; the slot is free again when it goes.
    class Slot {
    public:
        Slot(Slot&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        friend class UserSlots;
        Slot(UserSlots* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
        UserSlots* owner_;
        std::string key_;
    };

    // A slot for the user behind the bus name `caller`, or the error kTooManyUserCalls.
    // A caller whose user cannot be learnt counts on its own.
    Result<Slot> Take(const std::string& caller);

private:
    std::optional<uint32_t> UserOf(const std::string& caller) const;

    GDBusConnection* conn_;
    const std::size_t per_user_;
    mutable std::mutex mu_;
    std::map<std::string, std::size_t> used_;
};

}  // namespace tavrin::helper
