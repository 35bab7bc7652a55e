// The updater record is fully described by its field list (updater.h).
#include "sync/modules/updater.h"
