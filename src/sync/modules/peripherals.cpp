// The peripherals record is fully described by its field list (peripherals.h).
#include "sync/modules/peripherals.h"
