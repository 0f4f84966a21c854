// Node creation of the two SquashFS readers: the root, each listed entry, its stat.
#pragma once

#include <cstdint>
#include <string>

#include "squashfs/tree.h"

namespace romsmith::squashfs::reader {

// squashfs_dir_fill: appends a node for `name` under parent (path = parent path + "/" +
// name), enters it in entry_table and raises last_node. Null for "." and "..", and
// (with a warning) for a name holding a zero byte or a '/' and for a name the parent
// already holds (the first entry of a name is kept).
squashfs_entry* dir_fill(squashfs_data& d, squashfs_entry* parent, const std::string& name,
                         const inode& ino);
// The root node named "/" from the root directory's inode, entered under "/".
squashfs_entry* make_root(squashfs_data& d, const inode& ino);
// Sets stbuf from cur_inode.
void fill_stat(squashfs_entry* e);
// The file-type bits of a mode for a tree type (kTypeDir ...); a socket for any other.
std::uint32_t type_bits(int type);

}  // namespace romsmith::squashfs::reader
