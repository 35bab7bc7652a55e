// The screen-edge record is fully described by its field list (screen_edge.h).
#include "sync/modules/screen_edge.h"
