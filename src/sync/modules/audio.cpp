// The audio record is fully described by its field list (audio.h); the shared rules of
// plain_module.h give it equality, merge, cache form and JSON.
#include "sync/modules/audio.h"
