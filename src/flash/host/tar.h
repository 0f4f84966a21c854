// export: a partition's tree as a pax archive, read through its row alone.
#pragma once

#include <string>
#include <vector>

#include "common/status.h"
#include "flash/image.h"

namespace romsmith::flash {

// Writes the tree of partition `partition` of `entry` as a pax archive to `target`
// ("-": standard output), through a new file that replaces the target only once
// complete. Every attribute the row knows goes in (type, permission bits, owner, time,
// link target, device numbers, extended attributes); the second names of a file are hard links to the
// first; sockets, which tar cannot hold, are left out with a warning. Names are
// "./path", or "<prefix>/path" with `prefix=<name>`. Nodes whose format keeps no time
// get `mtime=<seconds>`, else SOURCE_DATE_EPOCH (as clock.h reads it), else 0; nothing
// of the host or the run goes in, so one partition always gives the same bytes.
// Failed, with "error: ..." on standard output and nothing written under the target's
// name, for a partition without a readable tree, a bad option, a file whose content
// cannot be read or a failed write.
Status export_partition(::flash* entry, const char* partition, const char* target,
                        const std::vector<std::string>& options);

}  // namespace romsmith::flash
