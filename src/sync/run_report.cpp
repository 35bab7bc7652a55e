/*
 * Holds the state of the current or latest synchronisation run and renders it as JSON. Begin
 * resets it and fills in an entry for each module name, later calls replace those entries, and
 * Finish stamps the end time with the final code and text. Writers and the JSON reader take the
 * same mutex, so a reader may see a run half done but not an entry half written.
 */
#include "sync/run_report.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "sync/modules/registry.h"

namespace tavrin::sync {

namespace {

int64_t NowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const char* OutcomeText(ModuleOutcome o) {
    switch (o) {
    case ModuleOutcome::kUnchanged: return "unchanged";
    case ModuleOutcome::kUploaded: return "uploaded";
    case ModuleOutcome::kApplied: return "applied";
    case ModuleOutcome::kSwitchedOff: return "switched-off";
    case ModuleOutcome::kNotRegistered: return "not-registered";
    case ModuleOutcome::kFailed: return "failed";
    }
    // Reached only by a value outside the enum. Without a default label, compilers can warn when a
    // new outcome has no case above.
    return "unknown";
}

}  // namespace

void RunReport::Begin() {
    std::lock_guard lk(mu_);
    ++run_;
    start_ = NowSeconds();
    end_ = 0;
    code_ = 100;
    message_ = "Synchronizing";
    modules_.clear();
    for (std::string_view name : modules::kModuleNames) modules_[std::string(name)] = Entry {};
}

// Must not lock mu_ here: Note takes it, and the mutex is not recursive.
void RunReport::Registered(const std::string& module) { Note(module, ModuleOutcome::kUnchanged); }

void RunReport::Note(const std::string& module, ModuleOutcome outcome, std::string version) {
    std::lock_guard lk(mu_);
    // The entry is replaced whole, so the code and message of an earlier failure go with it and
    // the last call for a module wins.
    modules_[module] = Entry {.outcome = outcome, .version = std::move(version)};
}

void RunReport::Failed(const std::string& module, int32_t code, std::string message) {
    std::lock_guard lk(mu_);
    modules_[module] = Entry {.outcome = ModuleOutcome::kFailed, .code = code, .message = std::move(message)};
}

void RunReport::Finish(int32_t code, std::string message) {
    std::lock_guard lk(mu_);
    end_ = NowSeconds();
    code_ = code;
    message_ = std::move(message);
}

std::string RunReport::JSON() const {
    std::lock_guard lk(mu_);
    if (run_ == 0) return "{}";
    // Ordered objects keep insertion order, so keys come out as written below, and modules sorted
    // by name as the std::map yields them.
    nlohmann::ordered_json mods = nlohmann::ordered_json::object();
    for (const auto& [name, e] : modules_) {
        nlohmann::ordered_json m {{"outcome", OutcomeText(e.outcome)}};
        if (!e.version.empty()) m["version"] = e.version;
        if (e.outcome == ModuleOutcome::kFailed) {
            m["code"] = e.code;
            m["message"] = e.message;
        }
        mods[name] = std::move(m);
    }
    nlohmann::ordered_json doc {{"run", run_},
                                {"start", start_},
                                {"end", end_},
                                {"state", {{"code", code_}, {"message", message_}}},
                                {"modules", std::move(mods)}};
    return doc.dump();
}

}  // namespace tavrin::sync
