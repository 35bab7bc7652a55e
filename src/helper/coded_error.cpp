#include "helper/coded_error.h"

#include "common/errors.h"

namespace tavrin::helper {

BusError CodedError(const Error& e) {
    tavrin::BusError b = GenErrorByErr(e);
    return BusError {b.name, b.message};
}

}  // namespace tavrin::helper
