// The dispatch table from a partition's file-system type to its file system's
// operations. Each editable file system (cramfs 2, SquashFS 6, minifs 127) supplies one
// row in its own fs/<name>.cpp, the only code that reads or writes the format's tree;
// a null operation means "not supported".
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/add_fault.h"
#include "common/finding.h"
#include "common/status.h"
#include "flash/fs/node.h"

struct partition_data;

namespace romsmith::flash {

// Called once per node; returning false stops the walk.
using EntryVisitor = std::function<bool(const EntryInfo&)>;

// What the check of one partition reads.
struct CheckInput {
  std::string name;    // the partition's name
  ByteView used;       // its used bytes
  // The whole partition, erased bytes past the end of the file included.
  std::function<std::vector<std::uint8_t>()> whole;
};
// Runs after the blocks a check handed back were decoded.
using CheckAfter = std::function<void(Findings&)>;
// The compressor a loaded file system's blocks use and its settings, as listings show them.
struct Compression {
  std::string name;                  // "gzip", "xz", ...
  std::vector<std::string> options;  // "key=value" (the compressor's -X options)
};

// The MD5 of each regular file's content by path ("/a/b"); all zeros for a file that
// cannot be read whole.
using FileDigests = std::unordered_map<std::string, std::array<std::uint8_t, 16>>;
// What a listing's load reads: the partition's used bytes, and (optional) what lets go
// of those it has decoded, so that the pages of a mapped file need not all stay.
struct ListingInput {
  ByteView used;
  std::function<void(ByteView)> let_go;
};

struct FsOps {
  int type = 0;
  // Reads the partition's used bytes (or, for minifs, mounts its whole buffer) into
  // p.fs. Failed: p.fs left empty, the file system cannot be read (its messages
  // printed). Fatal: the reader found damage that ends the process; the caller passes
  // the status on to the C interface or the shell.
  Status (*load)(partition_data& p) = nullptr;
  // For a listing that reads each file once (diff): reads the file system from in.used
  // (which p.fs then refers to while it lives) into p.fs as load does, but digests each
  // regular file's content as it is decoded and keeps none, so that memory follows the
  // image rather than the unpacked tree. The digests go to `out`; p.fs then serves
  // tree, not open. Null: load and open serve listings.
  Status (*load_digests)(partition_data& p, const ListingInput& in, FileDigests& out) = nullptr;
  // The whole tree (children in the tree's order), or nullopt without a loaded file
  // system.
  std::optional<FsNode> (*tree)(partition_data& p) = nullptr;
  // The regular file at `path` ("/a/b"; a bare name is at the top), readable in pieces;
  // nullopt when there is none (or no loaded file system). SquashFS also reads a link as
  // its target, as the C interface always has; the tree tells a caller what it opens.
  std::optional<FileReader> (*open)(partition_data& p, const char* path) = nullptr;
  // The build options (the .meta option lines) that rebuild the loaded file system as
  // it is; null for a format that takes none.
  std::vector<std::string> (*options)(partition_data& p) = nullptr;
  // The integrity check of a partition's bytes, as found in an image file: findings,
  // blocks handed back for decoding, and what runs once they are decoded (left empty
  // when nothing does).
  void (*check)(const CheckInput& in, Findings& out, BlockChecks& blocks,
                CheckAfter* after) = nullptr;
  // Stores the file, replacing one at the same path (result as flash_write documents
  // it). When nothing is stored, *why (if given) says why; a directory in the way is
  // never replaced.
  int (*write)(partition_data& p, const char* path, const std::uint8_t* buf, int size,
               AddFault* why) = nullptr;
  // Removes the file (result as flash_rm documents it).
  int (*rm)(partition_data& p, const char* path) = nullptr;
  // 1 when a file or directory `name` exists: a name at the top level of the volume, or
  // a path from its root ("/a/b"); else 0.
  int (*exists)(partition_data& p, const char* name) = nullptr;
  // Lists the tree from level 0 on standard output.
  void (*ls)(partition_data& p) = nullptr;
  // Visits the node at `path` ("/" or "" for the root) and, with `below`, every node
  // under it, parents before children, siblings in the tree's order. 1 when the path
  // exists, 0 when it does not, -1 without a loaded file system.
  int (*walk)(partition_data& p, const char* path, bool below, const EntryVisitor& visit) = nullptr;
  // Writes the tree into the existing directory `dir`.
  int (*dump)(partition_data& p, const char* dir) = nullptr;
  // Builds new image bytes from p.fs for saving. nullopt: keep the partition's content.
  // Failed/fatal: saving stops with that status (messages printed).
  Result<std::optional<std::vector<std::uint8_t>>> (*rebuild)(partition_data& p) = nullptr;
  // Called once the bytes the last rebuild made have replaced the partition's: p.fs
  // may refer to the new bytes from here on, never to the old.
  void (*rebuilt)(partition_data& p) = nullptr;
  // What saving uses where given, in place of rebuild, partition_update and rebuilt: the
  // same new bytes, put into the partition's buffer without a second copy of them in
  // memory. Ok with *replaced false: nothing to rebuild, the content kept. Failed, or
  // fatal as rebuild: the partition and p.fs as they were. Fatal also when the new bytes
  // are lost part way into the buffer, the old ones then gone (message printed): 8 when
  // p.fs read from them (cramfs), else as rebuild's. With `reuse`, the coded blocks of
  // files unchanged since the partition's bytes were read are copied, not coded again.
  Status (*rebuild_in_place)(partition_data& p, bool reuse, bool* replaced) = nullptr;
  // The loaded file system's compressor; nullopt where the format names none.
  std::optional<Compression> (*compression)(partition_data& p) = nullptr;
};

// The rows; each defined in fs/<name>.cpp.
const FsOps& cramfs_ops();
const FsOps& squashfs_ops();
const FsOps& minifs_ops();

// The entry type of a POSIX mode's file-type bits.
EntryType entry_type_of_mode(std::uint32_t mode);

// A name as the trees find it: from the root, "/" put in front when it is not there.
std::string from_root(const char* name);

// The row for a type code, or null for types without an editable file system.
const FsOps* fs_ops_for(int type);

// flash_read through the row's open: at most `size` bytes of the regular file at
// `path` from `offset`; the count, 0 for no such file, -1 without a loaded file system
// or when the bytes cannot be read.
int read_file(const FsOps& ops, partition_data& p, const char* path, std::uint8_t* buf,
              int size, int offset);

}  // namespace romsmith::flash
