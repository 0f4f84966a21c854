// SquashFS 4.0 reader (every compressor of the table): superblock, tables and the scan into an entry tree.
#pragma once

#include "common/bytes.h"
#include "common/status.h"
#include "squashfs/tree.h"
#include "squashfs/v4/layout.h"

namespace romsmith::squashfs::v4 {

// Decodes the 96-byte superblock; false when the bytes are too short.
bool read_super_block(ByteView image, squashfs_super_block* sb);

// Reads the image into d (super4, options block, tables, root_entry and the whole tree).
// Failed: the image is refused before the tree is made (messages printed). Fatal(1): a
// fault found while scanning (message printed).
// With a sink, file contents go to it instead of into the tree.
Status squashfs_load_4(squashfs_data& d, ByteView image, const ContentSink* sink = nullptr);

}  // namespace romsmith::squashfs::v4
