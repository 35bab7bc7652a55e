// GetHardware: the record collected at start (waited for by the first calls), with the
// names that may change since.
#include "helper/hardware/os_version.h"
#include "helper/helper.h"

namespace tavrin::helper {

Result<Hardware> Helper::GetHardware() {
    std::lock_guard lk(hw_mu_);
    if (!hw_) {
        // The machine ID is already known, so the record cannot fail any more.
        auto record = collection_->Record();
        if (!record) return Fail(record.error());
        hw_ = std::move(*record);
        hw_->ID = machine_id_;
    }
    auto names = hardware::GetOsAndHostname();
    hw_->OS = names.os;
    hw_->Hostname = names.hostname;
    return *hw_;
}

}  // namespace tavrin::helper
