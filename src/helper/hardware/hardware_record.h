// Builds the machine's hardware record from the collectors.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/hardware.h"
#include "helper/hardware/disk.h"
#include "helper/hardware/network.h"

namespace tavrin::helper::hardware {

// One value computed on a thread of its own, started explicitly or by the first reader.
// The thread is detached: the process may end (the helper exits when idle) while a
// collection it no longer needs is still running, and nothing joins it then.
template <typename T>
class Pending {
public:
    explicit Pending(std::function<T()> compute) : compute_(std::move(compute)) {}
    void Start() {
        std::call_once(started_, [this] {
            std::packaged_task<T()> task(compute_);
            result_ = task.get_future().share();
            std::thread(std::move(task)).detach();
        });
    }
    const T& Get() {
        Start();
        return result_.get();
    }

private:
    std::function<T()> compute_;
    std::once_flag started_;
    std::shared_future<T> result_;
};

// One start's collection. The look-ups that run outside programs (the disk list, and the
// network list with one program per card) run concurrently, each list once: the machine
// ID takes them from here when the firmware does not identify the machine, and the record
// uses the same lists.
class Collection {
public:
    Collection();
    // Starts the look-ups without waiting for them.
    void Start();
    // GenMachineID with this collection's lists.
    Result<std::string> MachineID();
    // The whole record; waits for the look-ups. Fails only as the machine ID does.
    Result<Hardware> Record();

private:
    Pending<Result<std::vector<Disk>>> disks_;
    Pending<Result<std::vector<Network>>> cards_;
};

// Every collector's failure only leaves its fields empty; only the machine ID can fail
// the record.
Result<Hardware> GetHardware();

}  // namespace tavrin::helper::hardware
