// GetHardware: the record built at start, with the names that may change since.
#include "helper/hardware/os_version.h"
#include "helper/helper.h"

namespace tavrin::helper {

BusReply Helper::GetHardware(const MethodCall&) {
    auto names = hardware::GetOsAndHostname();
    std::lock_guard lk(hw_mu_);
    hw_.OS = names.os;
    hw_.Hostname = names.hostname;
    GVariant* record = HardwareToVariant(hw_);
    return ReplyValues(g_variant_new_tuple(&record, 1));
}

}  // namespace tavrin::helper
