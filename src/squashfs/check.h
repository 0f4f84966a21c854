// The whole-image check of a SquashFS 3 or 4 file system: superblock, every metadata
// table, every inode and directory listing reachable from the root; data and fragment
// blocks are handed back for decoding, the fragment tails checked afterwards.
#pragma once

#include <functional>

#include "common/finding.h"

namespace romsmith::squashfs {

// Runs after the blocks were decoded (fragment tails against the decoded sizes).
using Deferred = std::function<void(Findings&)>;

// `fs`: the file system's bytes (a partition's used bytes), which must outlive the
// blocks and the deferred step. Findings carry offsets from its start.
void check_image(ByteView fs, Findings& findings, BlockChecks& blocks, Deferred* deferred);

}  // namespace romsmith::squashfs
