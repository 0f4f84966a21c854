// The builder's view of a tree: directories with their entries sorted by name bytes,
// nodes grouped into inodes by identical status records, inode numbers assigned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/status.h"
#include "squashfs/layout.h"
#include "squashfs/xattr.h"

namespace romsmith::squashfs {
struct squashfs_entry;
struct StoredBlocks;
}

namespace romsmith::squashfs::writer {

constexpr std::uint32_t kNoFragment = 0xFFFFFFFF;

// A node's file status record; nodes whose records are equal share one inode.
struct NodeStat {
  std::uint64_t ino = 0;
  std::uint32_t mode = 0;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t rdev = 0;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  bool operator==(const NodeStat&) const = default;
};

// One node of the tree to build from: name, full path (for messages), status, and
// for a regular file its content, for a link its target, its extended attributes.
// Borrowed bytes and sets.
// Byte ranges [first, second) of a file's content that are holes: read as zeros, and
// stored as sparse blocks without being read.
using Holes = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// A regular file read in pieces from the host while it is built, never mapped (nor held
// open: a tree may have more files than a process has descriptors).
struct HostContent {
  std::string path;
};

struct SourceNode {
  std::string name;
  std::string path;
  NodeStat st;
  ByteView content;  // with `host`: no bytes (null), the file's size
  const HostContent* host = nullptr;
  Holes holes;  // sorted, apart
  const XattrList* xattrs = nullptr;  // null: none
  std::vector<SourceNode> children;  // directories only, in the tree's order
  // A loaded tree's node: where its unchanged content lies coded (null: nowhere), and
  // the node, which a save gives the new image's blocks.
  const StoredBlocks* stored = nullptr;
  const squashfs_entry* origin = nullptr;
};

struct BuildDir;

struct BuildInode {
  int type = 0;
  std::uint32_t mode = 0;  // permission, set-id and sticky bits
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mtime = 0;
  std::uint64_t rdev = 0;
  ByteView content;
  const HostContent* host = nullptr;
  Holes holes;
  const XattrList* xattrs = nullptr;
  std::string path;
  const StoredBlocks* stored = nullptr;  // the first name's
  std::vector<const squashfs_entry*> origins;  // every name's loaded node
  std::uint32_t number = 0;
  std::uint32_t nlink = 0;  // names of the inode; directories 2 + subdirectories
  BuildDir* dir = nullptr;

  // Filled by the data stage (regular files).
  std::uint64_t start = 0;
  std::vector<std::uint32_t> blocks;  // size words
  std::uint32_t fragment = kNoFragment;
  std::uint32_t frag_offset = 0;
  std::uint64_t sparse = 0;  // bytes held by sparse blocks
  const BuildInode* dup_of = nullptr;
  std::uint32_t data_index = 0;  // place in the data stage's list of files

  // Filled while the inode table is written.
  bool written = false;
  std::uint64_t ref = 0;  // (block position << 16) | offset
};

struct BuildEntry {
  std::string name;
  BuildInode* inode = nullptr;
};

struct BuildDir {
  BuildInode* inode = nullptr;
  BuildDir* parent = nullptr;
  std::vector<BuildEntry> entries;  // sorted by name bytes
};

struct BuildTree {
  std::vector<std::unique_ptr<BuildInode>> inodes;
  std::vector<std::unique_ptr<BuildDir>> dirs;
  BuildDir* root = nullptr;
  std::vector<BuildInode*> files;  // regular-file inodes in scan order, each once
  std::uint32_t inode_count = 0;
};

// Builds the builder's tree from `root` (a directory). Warnings ("squashfs error:")
// for unrecognised types and over-long names go to standard error.
BuildTree scan_tree(const SourceNode& root);

// The source view of a loaded SquashFS tree.
SourceNode source_from_entry(const squashfs_entry* root);

// A device node's major and minor from its host number (the Linux 64-bit encoding); a
// major beyond 12 bits is truncated after a warning on standard error.
struct DeviceNumber {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
};
DeviceNumber split_device(const BuildInode& i);

// One run of a directory listing: a header and 1 to 256 entries whose inodes lie in
// one inode-table block, numbered within a signed 16-bit distance of the base.
struct DirRun {
  std::size_t first = 0;
  std::size_t count = 0;
  std::uint32_t inode_block = 0;  // relative to the inode table
  std::uint32_t base = 0;         // inode number the entries are relative to
  bool indexed = false;           // started at an 8 KiB point: gets an index entry
};

// Cuts `dir`'s entries (their inodes already written) into runs, for headers of
// `header_size` bytes and entries of `entry_size` bytes plus the name.
std::vector<DirRun> split_runs(const BuildDir& dir, std::size_t header_size,
                               std::size_t entry_size);

// Calls `leaf` for every non-directory inode once (first name first) and `directory`
// for every directory after everything below it, in name order; stops at the first
// Status that is not ok.
template <typename Leaf, typename Directory>
Status visit_post_order(BuildDir& dir, Leaf& leaf, Directory& directory) {
  for (BuildEntry& e : dir.entries) {
    BuildInode& i = *e.inode;
    if (i.type == kDirType) {
      ROMSMITH_TRY(visit_post_order(*i.dir, leaf, directory));
    } else if (!i.written) {
      ROMSMITH_TRY(leaf(i));
      i.written = true;
    }
  }
  ROMSMITH_TRY(directory(dir));
  dir.inode->written = true;
  return Status::ok();
}

// True when [offset, offset + n) lies in one of `holes`.
bool in_hole(const Holes& holes, std::uint64_t offset, std::uint64_t n);

// Orders names by their bytes, as strcmp does.
bool name_bytes_less(const std::string& a, const std::string& b);

}  // namespace romsmith::squashfs::writer
