// The squashfs row of the file-system dispatch table.
#include <cstdint>
#include <memory>
#include <string>

#include "flash/fs_ops.h"
#include "flash/image.h"
#include "squashfs/writer/pipeline.h"
#include "squashfs/tree.h"

namespace romsmith::flash {

namespace {

// Gives the dispatch table its SquashFS operations, all working on one entry tree kept in p.fs.
// load parses the used bytes of the partition into that tree, and the other operations reach it
// through this lookup, which yields null when nothing is loaded. Writing and removing change the
// tree; the partition's buffer takes on the result only when saving builds a new image from it.
// Walks turn tree entries into EntryInfo records for a visitor.
squashfs::squashfs_entry* root_of(partition_data& p) {
  auto* d = p.fs.get<squashfs::squashfs_data>();
  return d ? d->root_entry : nullptr;
}

Status load(partition_data& p) {
  // Dropped first, so that a failed load leaves p.fs empty and not holding the previous tree.
  p.fs.reset();
  auto r = squashfs::squashfs_load_memory(ByteView(p.data(), used_bytes(p)));
  if (!r) return r.status();
  p.fs.set(r.take());
  return Status::ok();
}

int read(partition_data& p, const char* path, std::uint8_t* buf, int size, int offset) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return -1;
  // Tested before the casts below, which would turn a negative size or offset into a huge unsigned
  // one.
  if (size <= 0 || offset < 0) return 0;
  return static_cast<int>(squashfs::squashfs_read(root, path, buf, static_cast<std::size_t>(size),
                                                  static_cast<std::uint32_t>(offset)));
}

int write(partition_data& p, const char* path, const std::uint8_t* buf, int size) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return -1;
  if (size < 0) return 0;
  return squashfs::squashfs_add_buffer(root, path, buf, static_cast<std::size_t>(size)) ? 1 : 0;
}

int rm(partition_data& p, const char* path) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return -1;
  return squashfs::squashfs_rm(root, path);
}

int exists(partition_data& p, const char* name) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root || !name) return 0;
  std::string path = name;
  // Lookup works from the root, so a bare "etc" is searched as "/etc".
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return squashfs::squashfs_find(root, path.c_str()) ? 1 : 0;
}

void ls(partition_data& p) {
  if (squashfs::squashfs_entry* root = root_of(p)) squashfs::squashfs_ls(root, 0);
}

int dump(partition_data& p, const char* dir) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return -1;
  return squashfs::squashfs_dump(root, dir);
}

// A fatal build result goes back to the caller of the row, which ends the process.
Result<std::optional<std::vector<std::uint8_t>>> rebuild(partition_data& p) {
  squashfs::squashfs_entry* root = root_of(p);
  // Without a tree there is nothing to build, and the empty optional tells the caller to keep the
  // partition's content.
  if (!root) return std::optional<std::vector<std::uint8_t>>();
  return squashfs::squashfs_mmap(root);
}

}  // namespace

const FsOps& squashfs_ops() {
  static const FsOps ops{.type = kFsSquashfs,
                         .load = load,
                         .read = read,
                         .write = write,
                         .rm = rm,
                         .exists = exists,
                         .ls = ls,
                         .dump = dump,
                         .rebuild = rebuild};
  return ops;
}

}  // namespace romsmith::flash
