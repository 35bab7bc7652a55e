// The screensaver record is fully described by its field list (screensaver.h).
#include "sync/modules/screensaver.h"
