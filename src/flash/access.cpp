// Filled in by the subsystem that provides it.
#include "flash/image.h"
