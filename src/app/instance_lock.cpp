/*
 * Lets one process per user and temporary directory run at a time, by holding an fcntl lock on a
 * file. TryLock keeps the descriptor open for as long as the lock is needed, and Release or the
 * destructor closes it. A descriptor of -1 means nothing is held, which makes a repeated Release
 * harmless.
 */
#include "app/instance_lock.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrin::app {

std::string InstanceLock::PathFor(unsigned uid) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = tmp && *tmp ? tmp : "/tmp";
    return dir + "/tavrin-tavrinid-daemon-" + std::to_string(uid) + ".lock";
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

Result<> InstanceLock::TryLock() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return Fail("open " + path_ + ": " + std::strerror(errno));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_SETLK does not wait: a lock held by another process fails at once with EAGAIN or EACCES,
    // and kHeldTag lets the caller tell that from other failures.
    if (::fcntl(fd_, F_SETLK, &fl) != 0) {
        // Saved first because close() may change errno.
        int e = errno;
        ::close(fd_);
        fd_ = -1;
        if (e == EAGAIN || e == EACCES) return Fail("resource temporarily unavailable", kHeldTag);
        return Fail("lock " + path_ + ": " + std::strerror(e));
    }
    return {};
}

Result<> InstanceLock::Release() {
    if (fd_ < 0) return {};
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    std::string err;
    if (::fcntl(fd_, F_SETLK, &fl) != 0) err = std::string("unlock: ") + std::strerror(errno);
    ::close(fd_);
    fd_ = -1;
    if (err.empty() && ::unlink(path_.c_str()) != 0) err = "remove " + path_ + ": " + std::strerror(errno);
    if (!err.empty()) return Fail(err);
    return {};
}

}  // namespace tavrin::app
