// What the last synchronisation run did, module by module. A run does not fail when a
// single module does, so without this record such failures are visible only in the log.
// The record is filled by the run (one at a time, on the scheduling loop) and read by bus
// callers at any moment, hence the lock.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tavrin::sync {

enum class ModuleOutcome {
    kUnchanged,
    kUploaded,       // with the cloud version written
    kApplied,        // from the cloud, with the cloud version applied
    kSwitchedOff,    // skipped: its switch is off
    kNotRegistered,  // skipped: no settings daemon serves it, or it gave no data
    kFailed,         // with the code and text of its error
};

class RunReport {
public:
    // A new run: every supported module starts as not registered.
    void Begin();
    // The manager has a settings daemon for the module; unchanged until told otherwise.
    void Registered(const std::string& module);
    void Note(const std::string& module, ModuleOutcome outcome, std::string version = {});
    void Failed(const std::string& module, int32_t code, std::string message);
    // The run's end with the state it left (the State property's code and message).
    void Finish(int32_t code, std::string message);

    // {"run": n, "start": s, "end": s, "state": {"code","message"}, "modules": {name: {...}}};
    // "{}" before the first run. "run" counts the runs of this process, so a caller can
    // tell a run it asked for from the one before. Times are Unix seconds; "end" is 0
    // while running.
    std::string JSON() const;

private:
    struct Entry {
        ModuleOutcome outcome = ModuleOutcome::kNotRegistered;
        std::string version;
        int32_t code = 0;
        std::string message;
    };
    mutable std::mutex mu_;
    int64_t run_ = 0;
    int64_t start_ = 0, end_ = 0;
    int32_t code_ = 0;
    std::string message_;
    std::map<std::string, Entry> modules_;
};

}  // namespace tavrin::sync
