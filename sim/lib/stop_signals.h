// How a stand-in program waits to be stopped: SIGINT and SIGTERM are blocked before any
// thread starts (so every thread inherits the mask) and taken synchronously by Wait.
#pragma once

#include <pthread.h>
#include <signal.h>

namespace tavrin::sim {

class StopSignals {
public:
    StopSignals() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    // Returns once SIGINT or SIGTERM arrived.
    void Wait() const {
        int sig = 0;
        sigwait(&set_, &sig);
    }

private:
    sigset_t set_;
};

}  // namespace tavrin::sim
