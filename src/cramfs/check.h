// The whole-image check of a cramfs file system: superblock, CRC, every directory and
// inode, and (handed back for decoding) every block of every file and link.
#pragma once

#include "common/finding.h"

namespace romsmith::cramfs {

// `fs` is the file system's bytes (a partition's used bytes). Findings carry offsets
// from its start; the blocks refer into `fs`, which must outlive their decoding.
void check_image(ByteView fs, Findings& findings, BlockChecks& blocks);

}  // namespace romsmith::cramfs
