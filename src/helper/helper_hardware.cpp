// GetHardware: the record built at start, with the names that may change since.
#include "helper/hardware/os_version.h"
#include "helper/helper.h"

namespace tavrin::helper {

Result<Hardware> Helper::GetHardware() {
    auto names = hardware::GetOsAndHostname();
    std::lock_guard lk(hw_mu_);
    hw_.OS = names.os;
    hw_.Hostname = names.hostname;
    return hw_;
}

}  // namespace tavrin::helper
