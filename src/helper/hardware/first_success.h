// A value read once per process: the first successful read is kept, failures are retried.
#pragma once

#include <mutex>
#include <optional>

#include "common/error.h"

namespace tavrin::helper::hardware {

template <typename T>
class FirstSuccess {
public:
    template <typename Read>
    Result<T> Get(Read&& read) {
        std::lock_guard lk(mu_);
        if (value_) return *value_;
        Result<T> r = read();
        if (r) value_ = *r;
        return r;
    }

private:
    std::mutex mu_;
    std::optional<T> value_;
};

}  // namespace tavrin::helper::hardware
