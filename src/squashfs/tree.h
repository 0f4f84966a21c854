// The editable SquashFS entry tree (versions 3 and 4): the image state kept after
// loading, the nodes with their decoded inodes and contents, and the tree operations.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/add_fault.h"
#include "common/bytes.h"
#include "common/host_fs.h"
#include "common/path_table.h"
#include "common/status.h"
#include "squashfs/v3/layout.h"
#include "squashfs/v4/compressor.h"
#include "squashfs/v4/layout.h"
#include "squashfs/xattr.h"

namespace romsmith::squashfs {

struct squashfs_data;

// Node types of `inode::type`.
constexpr int kTypeDir = 1;
constexpr int kTypeFile = 2;
constexpr int kTypeSymlink = 3;
constexpr int kTypeBlkdev = 4;
constexpr int kTypeChrdev = 5;
constexpr int kTypeFifo = 6;
constexpr int kTypeSocket = 7;

// One on-disk inode, decoded (both versions).
struct inode {
  std::int32_t blocks = 0;                    // number of data blocks
  const std::uint8_t* block_ptr = nullptr;    // block-size list in squashfs_data::inode_table
  std::int64_t data = 0;          // file size; link: target length; device: device number
  std::int32_t fragment = -1;     // fragment index, -1 for none
  std::int32_t frag_bytes = 0;    // bytes of the file held in its fragment
  std::uint32_t gid = 0;
  std::int32_t inode_number = 0;
  std::int32_t mode = 0;          // file type and permission bits
  std::int32_t offset = 0;        // tail offset in the fragment; directory: listing offset
  std::int64_t start = 0;         // first data block (absolute); directory: listing block
  std::string symlink;            // a link's target
  std::int32_t time = 0;
  std::int32_t type = 0;          // kTypeDir ... kTypeSocket
  std::uint32_t uid = 0;
  std::uint8_t sparse = 0;        // file has sparse blocks
  std::uint32_t xattr = 0xFFFFFFFF;  // version 4: the xattr id as read
  XattrSet xattrs;                  // null: none
};

// Where a regular file's content lies, coded, in the image the tree was read from or
// last saved into: a save copies these blocks instead of coding them again. Only nodes
// made by the loader (or refreshed by a save) carry one; their content never changes,
// since every edit makes a new node.
struct StoredBlocks {
  std::uint64_t start = 0;             // first data block, from the image's start
  std::vector<std::uint32_t> words;    // size word of each data block
  std::int64_t fragment = -1;          // fragment index of the tail, -1 for none
  std::uint32_t frag_offset = 0;       // the tail's place in that fragment block
};

// A fragment block of that image: where it lies and how long it decodes.
struct StoredFragment {
  std::uint64_t start = 0;
  std::uint32_t word = 0;     // size word
  std::uint32_t length = 0;   // decoded bytes; 0 when no file's tail was read from it
};

struct squashfs_entry {
  std::string name;               // "/" for the root
  // st_ino = inode number, st_mode = mode, st_nlink = 1, st_uid, st_gid, st_rdev = device
  // number of device nodes, st_size = low 32 bits of cur_inode.data, st_mtime_ = time.
  // Device numbers are kept as stored: the Linux 32-bit form (major in bits 8-19, minor
  // in bits 0-7 and 20-31); version 3's major * 256 + minor is the same form.
  host_fs::FileStatus stbuf;
  inode cur_inode;
  // A regular file's whole content (cur_inode.data bytes; empty for size 0); a link's
  // target followed by one zero byte; empty otherwise.
  std::vector<std::uint8_t> buf;
  std::string path;               // "/a/b"; "" for the root
  squashfs_entry* same = nullptr;
  squashfs_entry* parent = nullptr;
  squashfs_entry* child = nullptr;
  squashfs_entry* last_child = nullptr;
  squashfs_entry* next = nullptr;
  squashfs_entry* prev = nullptr;
  squashfs_data* image = nullptr;
  std::optional<StoredBlocks> stored;  // regular files only
};

// The state of one loaded image; owns every node of its tree.
struct squashfs_data {
  std::string imagefile;          // what messages call the image
  std::int32_t last_node = 0;     // one more than the highest inode number in use
  std::int32_t error = 0;
  std::int32_t total_nodes = 0;
  std::int32_t image_length = 0;
  std::int32_t version = 0;       // 3 or 4
  v4::squashfs_super_block super4;  // as read (version 4)
  v3::squashfs_super_block super3;  // as read (version 3)
  std::int32_t fslen_ub = 0;
  PathTable lookup_table{800};
  PathTable entry_table{800};     // full path -> squashfs_entry*
  squashfs_entry* root_entry = nullptr;
  std::array<std::uint8_t, 8192> buffer{};  // version 4: the compressor-options block
  std::size_t buffer_length = 0;  // bytes of `buffer` in use (0: no options block)
  const v4::Compressor* compressor = nullptr;  // version 4
  v4::CompressorOptions comp_options;          // version 4: the settings `buffer` gives
  std::vector<std::uint8_t> inode_table;      // whole, decompressed
  std::vector<std::uint8_t> directory_table;  // whole, decompressed
  // The image the nodes' stored blocks refer to: its fragments, its size and a
  // fingerprint of its bytes, so that blocks are copied only out of those very bytes.
  std::vector<StoredFragment> stored_fragments;
  std::uint64_t stored_size = 0;
  std::uint64_t stored_fingerprint = 0;

  // Makes a node owned by this image (image set, links null).
  squashfs_entry* new_node();
  // Frees a node made by new_node (not its children).
  void free_node(squashfs_entry* node);
  // The node itself, for the image's owner holding only a const pointer to it; null
  // when it is not one of this image's.
  squashfs_entry* mutable_node(const squashfs_entry* node);

 private:
  std::unordered_map<const squashfs_entry*, std::unique_ptr<squashfs_entry>> nodes_;
};

// A fingerprint of an image's bytes, for telling whether they are still those a tree
// was read from: pieces hashed on several threads, then their hashes. Comparable only
// within one process (the pieces follow the cores).
std::uint64_t image_fingerprint(ByteView image);

// Where a listing's load sends each regular file's content instead of into the tree (its
// buf stays empty). Called from the decoding threads: several files at once, each on one.
struct ContentSink {
  // The file's next `n` bytes, in order, a block at a time.
  std::function<void(const squashfs_entry& file, const std::uint8_t* data, std::size_t n)> take;
  // Optional: told of image bytes decoded and not needed again (a file's data blocks, a
  // fragment block), so that a reader of a mapped file can let their pages go. They
  // must read back unchanged should they be needed after all.
  std::function<void(ByteView coded)> let_go;
};

// Reads an image (version 4 with any compressor of the table, or version 3 LZMA variant) from `image` through a
// temporary file "tmp_XXXXXX" in the current directory. The result owns the tree
// (root in ->root_entry). Failed: not loadable (messages printed on standard error).
// Fatal(1): a damaged tree found while scanning; the caller ends the process. With a
// sink, file contents go to it and not into the tree, and the tree is for listing only:
// it takes no fingerprint of the image for a later save.
Result<std::unique_ptr<squashfs_data>> squashfs_load_memory(ByteView image,
                                                            const ContentSink* sink = nullptr);

// Prints the tree below `root` (level 0 from outside) on standard output; returns 0.
int squashfs_ls(const squashfs_entry* root, int level);
// The node with full path `path` ("/" for the root), or null.
squashfs_entry* squashfs_find(const squashfs_entry* root, const char* path);
// Copies min(size, file size - offset) content bytes into dest; 0 when missing, without
// content or when offset is at or past the end.
std::size_t squashfs_read(const squashfs_entry* root, const char* path, std::uint8_t* dest,
                          std::size_t size, std::uint32_t offset);
// Prints the content as text (to its first zero byte) and "\n"; 0 when found, 1 if not.
int squashfs_cat(const squashfs_entry* root, const char* path);
// Adds a regular file (mode 0100644, owner 0:0, time now, next inode number) with a
// copy of `content`. A file (or link, device...) already at `path` is replaced; a
// replaced regular file's permission bits, owner and extended attributes carry over. Null, with the reason
// in *why when given, when the path does not begin with "/", the parent directory is
// missing or not a directory, a directory has the path, or the path ends without a
// usable name ("/", "/dir/", "..", over 256 bytes).
squashfs_entry* squashfs_add_buffer(squashfs_entry* root, const char* path,
                                    const std::uint8_t* content, std::size_t length,
                                    AddFault* why = nullptr);
// As squashfs_add_buffer with the host file's content; null when it cannot be read.
squashfs_entry* squashfs_add(squashfs_entry* root, const char* path, const char* filename);
// Adds a directory (mode 040775); null when the parent is missing or not a directory,
// or the name exists already.
squashfs_entry* squashfs_mkdir(squashfs_entry* root, const char* path);
// Removes the node and everything below it; 0, also when missing. The root stays.
int squashfs_rm(squashfs_entry* root, const char* path);
// Writes the tree below `node` into host directory `dir` (made when missing): directories
// and regular files only. 0, or -1 when a file of this directory was not fully written.
int squashfs_dump(const squashfs_entry* node, const char* dir);
// Always refuses: prints "error: unsupport mksquashfs now!\n", returns -1.
int mkfs_squashfs();

}  // namespace romsmith::squashfs
