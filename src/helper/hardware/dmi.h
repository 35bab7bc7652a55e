// Firmware data from "/sys/class/dmi/id".
#pragma once

#include "common/error.h"
#include "common/hardware.h"

namespace tavrin::helper::hardware {

inline constexpr const char* kDMIDir = "/sys/class/dmi/id/";

// Reads the twelve files; a missing one leaves its field empty. Fails with
// "get dmi failure" only when none could be read.
Result<DMI> ReadDMI();
// ReadDMI once per process: the first successful read is kept.
Result<DMI> GetDMI();

// Whether the record identifies the machine: product UUID, serial, family and name all set
// to something other than a placeholder ("unknown", "none", "null", in any case).
bool IsValid(const DMI& d);

}  // namespace tavrin::helper::hardware
