/*
 * Gives the shared numbered-error conversion a name within the helper.
 */
#include "helper/coded_error.h"

namespace tavrin::helper {

bus::BusError CodedError(const Error& e) { return bus::GenErrorByErr(e); }

}  // namespace tavrin::helper
