// The launcher record is fully described by its field list (launcher.h).
#include "sync/modules/launcher.h"
