// Copying one file out of a partition's file system to the host, whole.
#pragma once

#include "common/status.h"
#include "flash/image.h"

namespace romsmith::flash {

// Writes the whole content of the regular file `full_file` ("ROOT//etc/passwd") of
// `entry` to `local_file`, through a new file that replaces the target only once
// complete. Failed, with "error: ..." on standard output, for a path that names no
// partition with a loaded file system or no regular file, or when writing fails; on
// standard error for a file whose content cannot all be read. Its extended attributes
// go on the new file where the host takes them (warned about where not).
Status flash_get(::flash* entry, const char* full_file, const char* local_file);

}  // namespace romsmith::flash
