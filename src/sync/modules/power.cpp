// The power record is fully described by its field list (power.h).
#include "sync/modules/power.h"
