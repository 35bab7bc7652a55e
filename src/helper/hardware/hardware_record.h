// Builds the machine's hardware record from the collectors.
#pragma once

#include "common/error.h"
#include "common/hardware.h"

namespace tavrin::helper::hardware {

// Every collector's failure only leaves its fields empty; only the machine ID can fail
// the record.
Result<Hardware> GetHardware();

}  // namespace tavrin::helper::hardware
