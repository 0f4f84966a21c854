// SquashFS 3.x reader (little-endian; the LZMA variant's blocks are zlib or LZMA):
// superblock, tables and the scan into an entry tree.
#pragma once

#include "common/bytes.h"
#include "common/status.h"
#include "squashfs/tree.h"
#include "squashfs/v3/layout.h"

namespace romsmith::squashfs::v3 {

// Decodes the 119-byte packed superblock; false when the bytes are too short.
bool read_super_block(ByteView image, squashfs_super_block* sb);

// Reads the image into d (super3, tables, root_entry and the whole tree). Failed: refused
// before the tree is made (messages printed). Fatal(1): a fault that ends the process
// (message printed).
// With a sink, file contents go to it instead of into the tree.
Status squashfs_load_3(squashfs_data& d, ByteView image, const ContentSink* sink = nullptr);

}  // namespace romsmith::squashfs::v3
