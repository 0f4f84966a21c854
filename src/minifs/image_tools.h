// Tools over a mounted minifs volume: the tree listing, loading a host directory,
// writing the volume out as an image (file or memory), and exporting its tree into a
// host directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "minifs/file.h"

namespace romsmith::minifs {

// Prints the tree below `root` ("|-- ", "`-- ", file sizes); 0.
int minifs_ls(minifs_Object* root, int level);

// Copies the host directory tree `local_directory` into the volume: its contents go to
// the volume root (copy level 1) or under "/<host path>" (copy level 0). Returns 0.
// `incomplete`, when given, receives the number of host entries that could not be stored
// whole (each reported with a line).
int minifs_load(minifs_device* dev, const char* local_directory, int level,
                int* incomplete = nullptr);

// What minifs_store_node makes, with the attributes it stores.
enum class NodeKind { directory, file, symlink };
struct NodeAttributes {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint32_t mode = 0;  // permission bits
  std::uint32_t mtime = 0;
};
// Creates `path` as a directory, a file holding `size` bytes of `data`, or a symbolic
// link to `target`, with the attributes, as mkminifs stores a host directory's nodes.
// False when the volume cannot hold it.
bool minifs_store_node(minifs_device* dev, const char* path, NodeKind kind,
                       const NodeAttributes& a, const char* target, const std::uint8_t* data,
                       std::size_t size);
// Writes the in-use blocks of the volume as the new content of `image`; 0, or -1 when
// the file cannot be made or a write fails (one line saying so), an existing file then
// untouched.
int minifs_mkimg(minifs_device* device, const char* image);
// The same bytes as minifs_mkimg, in memory.
std::size_t minifs_image_size(minifs_device* device);
// A read-only mapping of the volume's image with its length in *size, or null (also for
// an empty volume, whose image has no bytes). Release with host_fs::x_munmap(p, *size).
const std::uint8_t* minifs_mmap(minifs_device* dev, std::size_t* size);

// Exports the tree below `minifs_dir` into the existing host directory `local_dir`;
// the number of objects exported, or -1. Names that could leave the directory are
// skipped with a warning; symbolic links already in the target are not followed.
int minifs_dump(minifs_device* dev, const char* local_dir, const char* minifs_dir);
using ExportFn = int (*)(minifs_Object* obj, const char* m_name, const char* l_name);
int minifs_export(minifs_device* dev, minifs_Object* parent, const char* minifs_dir,
                  const char* local_dir, ExportFn process);
// Makes one object on the host (the exporter's process); 0, or -1.
int write_file_process(minifs_Object* obj, const char* m_name, const char* l_name);

}  // namespace romsmith::minifs
