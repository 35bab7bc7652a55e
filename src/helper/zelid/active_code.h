// The system's activation code, a string property of the operating system's
// activation-information service on the system bus. Where that service lives is a
// setting (section "activation" of the settings file) with the defaults below.
#pragma once

#include <string>

#include "common/bus/names.h"
#include "common/error.h"

namespace tavrin::helper::zelid {

struct ActivationService {
    std::string Service = bus::names::kLicenseName;
    std::string Path = bus::names::kLicensePath;
    std::string Interface = bus::names::kLicenseIface;
    std::string Property = "ActiveCode";
};

// The settings, each key falling back to its default when missing or empty.
ActivationService LoadActivationService();

// Reads the property; a failed call or a value that is not a string is an error.
Result<std::string> GetActiveCode();

}  // namespace tavrin::helper::zelid
