// The dock record is fully described by its field list (dock.h).
#include "sync/modules/dock.h"
