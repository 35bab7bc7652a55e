// The per-user single-instance lock: a record lock over a file in the temp directory.
#pragma once

#include <string>

#include "common/error.h"

namespace tavrin::app {

class InstanceLock {
public:
    // "tavrin-tavrinid-daemon-<uid>.lock" in TMPDIR, or /tmp when that is empty.
    static std::string PathFor(unsigned uid);

    // Tag of the error returned when another process holds the lock.
    static constexpr const char* kHeldTag = "lock.held";

    explicit InstanceLock(std::string path) : path_(std::move(path)) {}
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Result<> TryLock();
    // Unlocks, closes and removes the file.
    Result<> Release();

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace tavrin::app
