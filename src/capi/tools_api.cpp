// Exported functions; filled in by the subsystem that provides them.
#include "romsmith/romsmith.h"
