// The cloud service's construction and its bus face: properties, signals and methods in one
// table. The behaviour lives beside it by concern: login, upkeep, switches, dispatch.
#include "cloud/ovcloud_daemon.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "common/bus/error.h"
#include "common/log.h"
#include "common/settings.h"
#include "common/web/numbered_error.h"

namespace tavrin::cloud {
namespace {

namespace names = bus::names;

// The file store answers numbered errors, except the region refusal, which is method-named.
bus::BusError FileStoreErrors(const Error& err, const std::string& iface, const std::string& method) {
    // A caller in a refused region gets an error named after the interface and method it called,
    // while other store errors go through the numbered conversion below.
    if (err.Is(web::ErrRegionNotCN)) return bus::MethodNamedError(err, iface, method);
    return bus::GenErrorByErr(err);
}

}  // namespace

// Leaves a failed descriptor at a negative value instead of reporting it, since a constructor has
// no result to return; NewOVCloudDaemon checks the timer and event descriptors afterwards. The
// whitelist is held by reference to the shared instance, not owned.
Daemon::Daemon(const Hardware& hw, daemon::SessionData& sess, daemon::AccountState& state)
    : hw_(hw), sess_(sess), state_(state), wl_(GlobalWhiteList()) {
    MachineID.Set(hw.ID);
    // Wall-clock time rather than monotonic, so expiries follow the system clock when it is
    // changed.
    timer_fd_ = ::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK);
    poke_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    watchZoneFile();
}

// The account state holds a raw pointer to this object, both as session owner and inside the
// subscription, so both are withdrawn first. The explicit Unexport comes before the closes because
// proxy_'s own destructor would run only after this body, when the descriptors are already gone.
Daemon::~Daemon() {
    state_.SetSessionOwner(nullptr);
    state_.Unsubscribe(sub_);
    proxy_.Unexport();
    if (timer_fd_ >= 0) ::close(timer_fd_);
    if (poke_fd_ >= 0) ::close(poke_fd_);
    if (zone_fd_ >= 0) ::close(zone_fd_);
}

// Fails without a session bus, operating-system information, or the timer and event descriptors. A
// session that does not load or a whitelist that does not attach is only logged, and construction
// goes on.
Result<std::unique_ptr<Daemon>> Daemon::NewOVCloudDaemon(const Hardware& hw, daemon::SessionData& sess,
                                                         daemon::AccountState& state) {
    auto conn = bus::KeepSessionBus();
    if (!conn) return Fail(conn.error());
    (void)GetOVCloudConf();
    auto os = FetchOsInfo();
    if (!os) {
        LOG_FATAL("os info fetch error:[{}]", os.error().Text());
        return Fail(os.error());
    }
    std::unique_ptr<Daemon> d(new Daemon(hw, sess, state));
    // Returning here destroys the half-built object, whose destructor closes whichever descriptor
    // did open and skips a negative one.
    if (d->timer_fd_ < 0 || d->poke_fd_ < 0) return Fail(Error("session watcher: no timer or event descriptor"));
    d->conn_ = std::move(*conn);
    d->os_ = std::move(*os);
    if (auto r = sess.Load(); !r) LOG_DEBUG("(d.sess).Load fail err={}", r.error().Text());
    // Needs os_, so it must stay after the move above.
    if (auto r = d->wl_.Attach(sess, d->os_); !r) LOG_ERROR("Attach fail err={}", r.error().Text());
    // Sets the property directly instead of through setUserData, so start-up does not publish user
    // information.
    d->UserData.Set(sess.PropertyMap());
    d->loadSwitcher();
    d->InitBackendCfg();
    // Subscribing and becoming session owner come last, so the account state gets the pointer only
    // once the switches and periods are set up.
    d->sub_ = state.Subscribe({.on_master_switch = [p = d.get()](bool on) { return p->applyMasterSwitch(on); }});
    state.SetSessionOwner(d.get());
    return d;
}

daemon::PropSpec Daemon::MakePropSpec() { return {{names::kCloudIface, {UserData, LastSyncTime, MachineID}}}; }

std::vector<daemon::SignalSpec> Daemon::MakeSignals() {
    return {bus::Signal<std::string, bool>("SwitcherChange", {"switcher", "enabled"}),
            bus::Signal<int32_t>("LoginStatus", {"status"}),
            bus::Signal<int32_t>("CloudStorageEmpty", {"Clean"})};
}

std::vector<daemon::MethodSpec> Daemon::MakeMethods() {
    using bus::Method;
    // The suffix on an entry picks how its errors reach the caller: numbered, through
    // FileStoreErrors, or the table's default when there is none.
    return {Method("Login", this, &Daemon::Login),
            Method("Logout", this, &Daemon::Logout),
            Method("OnAuthorized", this, &Daemon::OnAuthorized),
            Method("OnCancel", this, &Daemon::OnCancel),
            Method("UnionLoginToken", this, &Daemon::UnionLoginToken).NumberedErrors(),
            Method("SetNickname", this, &Daemon::SetNickname).NumberedErrors(),
            Method("Available", this, &Daemon::Available),
            Method("SwitcherSet", this, &Daemon::SwitcherSet),
            Method("SwitcherGet", this, &Daemon::SwitcherGet),
            Method("SwitcherDump", this, &Daemon::SwitcherDump),
            Method("PullMessage", this, &Daemon::PullMessage),
            Method("Upload", this, &Daemon::Upload).ErrorsAs(FileStoreErrors),
            Method("Download", this, &Daemon::Download).ErrorsAs(FileStoreErrors),
            Method("Metadata", this, &Daemon::Metadata).NumberedErrors(),
            Method("Delete", this, &Daemon::Delete).NumberedErrors(),
            Method("Empty", this, &Daemon::Empty).NumberedErrors()};
}

// Separate from construction: NewOVCloudDaemon does not export, so the caller must do it before
// methods can be reached over the bus.
Result<> Daemon::Export() {
    if (auto r = proxy_.SetupDBus(conn_.get(), *this); !r) {
        LOG_FATAL("failed to export manager bus:{}", r.error().Text());
        return r;
    }
    return {};
}

// ---- properties and signals ---------------------------------------------------------------

void Daemon::setUserData() {
    bus::VarMap data = sess_.PropertyMap();
    if (!UserData.Set(data)) return;
    // The other objects re-read the record only when what it shows has changed.
    if (log::DebugEnabled())
        LOG_DEBUG("session user info update =========v={}", bus::Variant(std::move(data)).Print());
    state_.PublishUserInfo();
}

Result<> Daemon::emitLoginStatus(int32_t status) { return proxy_.SignalEmit("LoginStatus", {bus::Variant(status)}); }

void Daemon::publishLogout() {
    state_.PublishLogout();
    LastSyncTime.Set(0);
}

daemon::UserInfo Daemon::GetUserInfo() const {
    // User ID and region are both taken from one snapshot, so they belong to the same record even
    // if the session changes meanwhile.
    const auto rec = sess_.Snapshot();
    daemon::UserInfo info;
    info.UserID = daemon::ParseUserID(rec.UID);
    info.Region = rec.Region;
    info.HardwareID = hw_.ID;
    return info;
}

}  // namespace tavrin::cloud
