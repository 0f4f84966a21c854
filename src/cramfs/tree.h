// The editable cramfs entry tree: loading it from an image through the reader, and
// listing, finding, reading, adding, removing, dumping and sizing its nodes. The same
// record serves the writer's trees (fields marked W).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/add_fault.h"
#include "common/status.h"
#include "cramfs/reader.h"

namespace romsmith::cramfs {

struct entry {
  std::string name;          // "/" for the root
  std::uint32_t mode = 0;    // type and permission bits (low 16 bits meaningful)
  std::uint32_t size = 0;    // file: content length; dir: entry-list size; other: inode size
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint8_t md5sum[16] = {};  // W
  std::uint8_t flags = 0;        // W: 1 digest computed, 2 no content to digest
  // Full path of a loaded node; empty for the root and for added nodes; for the
  // writer's trees, the host file holding the content.
  std::string path;
  entry* same = nullptr;          // W: earlier node with identical content
  std::uint32_t offset = 0;       // W: image offset of the content
  std::uint32_t dir_offset = 0;   // W: image offset of the inode
  std::optional<std::vector<std::uint8_t>> buf;  // regular file content
  // W: a regular file's content borrowed from a loaded tree that outlives this one.
  const std::vector<std::uint8_t>* shared = nullptr;
  // A loaded link's target, kept apart from buf so that reading or dumping a link
  // still gives nothing; the writer stores it as the link's content.
  std::optional<std::string> link_target;
  entry* parent = nullptr;
  entry* child = nullptr;
  entry* last_child = nullptr;
  entry* next = nullptr;
  entry* prev = nullptr;
  cramfs_data* image = nullptr;
  std::string key;  // the node's key in image->entry_table
};

// Releases a whole tree: every node and the image state of the root.
void cramfs_free(entry* root);
struct TreeDeleter {
  void operator()(entry* root) const { cramfs_free(root); }
};
// A tree's root; owns the nodes and the image state.
using Tree = std::unique_ptr<entry, TreeDeleter>;

// Loads a tree from image bytes through a temporary "tmp_XXXXXX" file in the current
// directory, removed before returning. Failed: nothing could be loaded (messages
// printed); fatal(22): the reader's fatal root-offset check.
Result<Tree> cramfs_load_memory(const std::uint8_t* data, std::size_t len);
// Loads a tree from an image file. Failed when the file cannot be opened, its
// superblock cannot be read, has no cramfs magic or no directory at the root (the
// reader's messages printed), or its content would exceed 4 GiB in memory; damage
// below that leaves a tree of what could be read. Of two entries of one name in a
// directory the first is kept (a warning on standard error).
Result<Tree> cramfs_load(const char* filename);

// New unlinked node owned by the caller until linked into a tree; the status record
// may be null.
entry* cramfs_node_new(cramfs_data* image, const char* name, const FileStatus* st);

// Prints the tree below `root` on standard output; level is 0 from outside.
int cramfs_ls(entry* root, int level);
entry* cramfs_find(entry* root, const char* path);
// Copies at most `size` bytes from `offset`; the count, 0 for a missing path or a node
// without content.
int cramfs_read(entry* root, const char* path, std::uint8_t* dest, std::size_t size,
                std::size_t offset);
// Prints the content as text and a newline; 0 when found, 1 when not.
int cramfs_cat(entry* root, const char* path);
// Adds a regular file (mode 0x81A4, owner 0) holding a copy of the bytes, in name
// order. A file (or link, device...) already at `path` is replaced; a replaced regular
// file's permission bits and owner carry over. Null, with the reason in *why when
// given, when the path does not begin with "/", the parent directory is missing or no
// directory, a directory has the path, or the last component is no name an image can
// hold (empty, ".", "..", longer than 252 bytes).
entry* cramfs_add_buffer(entry* root, const char* path, const std::uint8_t* data,
                         std::size_t len, AddFault* why = nullptr);
// As cramfs_add_buffer with the content of a host file; null when it cannot be read.
entry* cramfs_add(entry* root, const char* path, const char* host_file);
// As cramfs_add_buffer for a directory (mode 0x41ED, the parent's owner); null also
// when the name exists already.
entry* cramfs_mkdir(entry* root, const char* path);
// Removes the node and everything below it; 0 also when the path is missing.
int cramfs_rm(entry* root, const char* path);
// Writes the regular files and directories below `node` into the host directory
// `dir` (created when missing). Never writes outside `dir`: unusable names are skipped
// with a warning and symbolic links found there are not followed. Returns 0, or -1 when
// a file could not be written whole or `dir` cannot be used (one line says why).
int cramfs_dump(entry* node, const char* dir);
// Recomputes the entry-list sizes below `dir` and, for the root, the image size bound
// (image->fslen_ub); returns dir's entry-list size.
std::uint32_t cramfs_resize(entry* dir);

// Links `node` among parent's children before the first one whose name is greater.
void cramfs_insert_sorted(entry* parent, entry* node);

// True for a name that can stand for one node in a host directory: not empty, not
// "." or "..", no '/'.
bool cramfs_name_usable(const std::string& name);

}  // namespace romsmith::cramfs
