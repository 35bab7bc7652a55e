// The helper's hardware record as a person reads it (labelled lines) and as scripts read
// it (JSON with stable keys). The one place that formats it; the sandbox calls the client.
#pragma once

#include <gio/gio.h>

#include <optional>

#include "ctl/output.h"

namespace tavrin::ctl {

// From the reply of GetHardware, "((sssssbxxss(ssssssssssss)))"; nullopt for another shape.
std::optional<Json> HardwareRecord(GVariant* reply);
void PrintHardware(const Output& out, const Json& record);

}  // namespace tavrin::ctl
