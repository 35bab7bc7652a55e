// com.tavrin.sync.Control: what a command-line client or a script needs beyond the
// control centre's interface: ask for a run now, and read what the last run did with each
// module. Its errors carry names a client can tell apart without parsing texts.
#include <fmt/format.h>

#include "common/bus/control_names.h"
#include "sync/sync_daemon.h"

namespace tavrin::sync {

namespace {

using bus::names::kErrSyncNotLoggedIn;
using bus::names::kErrSyncOff;
using bus::names::kErrSyncThrottled;
using bus::names::kErrSyncUnavailable;

// A tagged error goes out under its tag; anything else under the method's name.
bus::BusError ControlError(const Error& err, const std::string& iface, const std::string& method) {
    if (!err.Tag().empty()) return bus::BusError {.name = err.Tag(), .text = err.Text()};
    return bus::MethodNamedError(err, iface, method);
}

}  // namespace

std::vector<bus::InterfaceSpec> Daemon::MakeExtraInterfaces() {
    return {bus::InterfaceSpec {
        .name = bus::names::kSyncControlIface,
        .methods = {daemon::Method("SyncNow", this, &Daemon::SyncNow).ErrorsAs(ControlError),
                    daemon::Method("LastRunReport", this, &Daemon::LastRunReport).ErrorsAs(ControlError)}}};
}

Result<> Daemon::SyncNow() {
    const auto rec = sess_.Snapshot();
    const int64_t id = daemon::ParseUserID(rec.UID);
    if (id <= 0) return Fail("not logged in", kErrSyncNotLoggedIn);
    // The run itself would skip such an account silently; say so instead.
    if (rec.Region != "CN") return Fail(fmt::format("synchronisation is not offered in region \"{}\"", rec.Region), kErrSyncUnavailable);
    Manager* m = core();
    if (!m) return Fail("synchronisation is not ready yet", kErrSyncUnavailable);
    if (!m->SwitcherGet(std::string(kMasterSwitch))) return Fail("synchronisation is switched off", kErrSyncOff);
    // The run would be dropped by the throttle without a trace, and a caller that waits for
    // it would wait in vain: after a recent success, and after the one in progress if it
    // succeeds.
    if (std::get<0>(StateProp.Get()) == kStateSyncing)
        return Fail("a run is in progress; try again once it has finished", kErrSyncThrottled);
    if (const auto left = throttleLeft(id); left.count() > 0)
        return Fail(fmt::format("the last run finished less than 30 seconds ago; try again in {} s", left.count()),
                    kErrSyncThrottled);
    // The quick queue makes its sender wait while it is full; the caller must not.
    tasks_.Spawn("sync quick token", [this] { SendQuickSignal(); });
    return {};
}

Result<std::string> Daemon::LastRunReport() { return report_.JSON(); }

}  // namespace tavrin::sync
