// The dispatch table from a partition's file-system type to its file system's
// operations. Each editable file system (cramfs 2, SquashFS 6, minifs 127) supplies one
// row in its own fs_<name>.cpp; a null operation means "not supported".
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/status.h"

struct partition_data;

namespace romsmith::flash {

struct FsOps {
  int type = 0;
  // Reads the partition's used bytes (or, for minifs, mounts its whole buffer) into
  // p.fs. Failed: p.fs left empty, the file system cannot be read (its messages
  // printed). Fatal: the reader found damage that ends the process; the caller passes
  // the status on to the C interface or the shell.
  Status (*load)(partition_data& p) = nullptr;
  // Copies at most `size` bytes of the file at `path` from `offset`; the count, 0 for a
  // missing file, -1 when unusable.
  int (*read)(partition_data& p, const char* path, std::uint8_t* buf, int size,
              int offset) = nullptr;
  // Stores the file (result as flash_write documents it).
  int (*write)(partition_data& p, const char* path, const std::uint8_t* buf, int size) = nullptr;
  // Removes the file (result as flash_rm documents it).
  int (*rm)(partition_data& p, const char* path) = nullptr;
  // 1 when a file or directory `name` exists at the top level of the volume, else 0.
  int (*exists)(partition_data& p, const char* name) = nullptr;
  // Lists the tree from level 0 on standard output.
  void (*ls)(partition_data& p) = nullptr;
  // Writes the tree into the existing directory `dir`.
  int (*dump)(partition_data& p, const char* dir) = nullptr;
  // Builds new image bytes from p.fs for saving. nullopt: keep the partition's content.
  // Failed/fatal: saving stops with that status (messages printed).
  Result<std::optional<std::vector<std::uint8_t>>> (*rebuild)(partition_data& p) = nullptr;
};

// The rows; each defined in fs_<name>.cpp.
const FsOps& cramfs_ops();
const FsOps& squashfs_ops();
const FsOps& minifs_ops();

// The row for a type code, or null for types without an editable file system.
const FsOps* fs_ops_for(int type);

}  // namespace romsmith::flash
