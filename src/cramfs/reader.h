// Read-only access to one cramfs image file: superblock checks, path resolution with
// positive and negative caches, directory listings through a filler callback, and
// block reading. Used once per image by the entry tree loader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/host_fs.h"
#include "common/path_table.h"
#include "common/status.h"
#include "cramfs/layout.h"

namespace romsmith::cramfs {

struct entry;
class PageBase;

struct cramfs_fsid {
  std::uint32_t crc = 0;
  std::uint32_t edition = 0;
  std::uint32_t blocks = 0;
  std::uint32_t files = 0;
};

struct cramfs_super {
  std::uint32_t magic = 0;
  std::uint32_t size = 0;
  std::uint32_t flags = 0;
  std::uint32_t future = 0;
  std::uint8_t signature[16] = {};
  cramfs_fsid fsid;
  std::uint8_t name[16] = {};
  cramfs_inode root;
};

// Decodes 76 superblock bytes.
cramfs_super decode_super(const std::uint8_t* p);

struct cramfs_inode_context {
  std::int32_t ino = 0;  // handed out in resolution order; the root is 1
  cramfs_inode inode;
};

// The file status record handed to fillers and getattr: st_mode, st_uid, st_gid,
// st_nlink 1 and st_size from the inode, everything else 0.
using FileStatus = host_fs::FileStatus;

// Per-image state, shared by the reader, the entry tree and the writer. Owns the open
// image file, the three path tables and every context in lookup_table.
struct cramfs_data {
  std::string imagefile;  // not set: the image is known by its handle
  int fd = -1;
  // An image read from memory instead of a file, while it is read (close_image ends it).
  const std::uint8_t* mem = nullptr;
  std::size_t mem_len = 0;
  cramfs_super super;
  cramfs_inode_context root_context;
  void* negative_value = nullptr;
  std::int32_t last_node = 0;
  std::int32_t error = 0;  // 0, 5 or 22: the last failed check of cramfs_real_init
  // Set by a listing that stopped at an entry without a name, before the directory's end.
  bool listing_cut = false;
  std::int32_t total_blocks = 0;
  std::int32_t total_nodes = 0;
  std::int32_t image_length = 0;
  std::int64_t fslen_ub = 0;  // wide: sums of many large files must not wrap
  hash_t* lookup_table = nullptr;           // path -> cramfs_inode_context*
  hash_t* negative_lookup_table = nullptr;  // paths known not to exist
  hash_t* entry_table = nullptr;            // path -> entry*
  entry* root_entry = nullptr;              // not used
  std::vector<std::uint8_t> buffer;         // the image's bytes, when the tree owns them
  // The image's bytes that loaded files are read from (buffer's, or borrowed).
  const std::uint8_t* bytes = nullptr;
  std::size_t bytes_len = 0;
  // Where a rebuilt image holds each loaded node's content (its block-pointer table),
  // from the rebuild until that image replaces `bytes`.
  std::unordered_map<const entry*, std::uint32_t> moved;
  // W: the build copies the stored blocks of loaded files it takes unchanged instead of
  // coding them again.
  bool copy_blocks = false;
  // W: earlier images whose pages of equal content the build copies; null: none.
  const PageBase* base = nullptr;
  std::uint64_t copied_blocks = 0;  // W: how many the last build copied

  std::deque<cramfs_inode_context> contexts;  // stable storage behind lookup_table

  cramfs_data() = default;
  ~cramfs_data();
  cramfs_data(const cramfs_data&) = delete;
  cramfs_data& operator=(const cramfs_data&) = delete;
  void close_image();  // closes fd when open; lets go of mem
};

// Clears the state and creates the three 400-bucket tables and an empty root context.
int cramfs_data_init(cramfs_data* d);

// Opens and checks the image. Ok when the superblock was read (failed checks recorded
// in d->error, messages printed); failed when it stopped early (file cannot be opened,
// superblock cannot be read); fatal(22) for a root offset that is neither 0, 76 nor 588
// on an image without the shifted-root flag.
Status cramfs_real_init(cramfs_data* d, const char* filename);
// The same for an image in memory, which must stay there until close_image; nothing
// can fail to open.
Status cramfs_real_init_memory(cramfs_data* d, const std::uint8_t* data, std::size_t len);

// The context of an absolute path, or null. Lists ancestors on first need.
cramfs_inode_context* cramfs_lookup(cramfs_data* d, const char* path);

int cramfs_real_getattr(cramfs_data* d, const char* path, FileStatus* st);
int cramfs_real_open(cramfs_data* d, const char* path);
int cramfs_real_opendir(cramfs_data* d, const char* path);

// Filler: (filler data, entry name, status record or null, offset 0); non-zero stops.
using cramfs_dir_fill_t = int (*)(void* data, const char* name, const FileStatus* st,
                                  std::int64_t offset);
// Lists a directory, entering every entry in lookup_table. 0, a negative error, or the
// first non-zero filler result.
int cramfs_real_readdir(cramfs_data* d, const char* path, void* data, cramfs_dir_fill_t filler);

// Reads `size` bytes of a regular file from `offset` (both multiples of 4096). Number of
// bytes delivered, or a negative error (a failed inflate returns zlib's code negated).
// *whole_blocks (when given) tells whether each block read lies at its own block's
// place: no block but the last delivered fewer than 4096 bytes.
int cramfs_real_read(cramfs_data* d, const char* path, std::uint8_t* dest, std::size_t size,
                     std::size_t offset, bool* whole_blocks = nullptr);

// The regular file cramfs_real_read reads at `path`; null, after the message that read
// gives, with its result in *error.
const cramfs_inode_context* cramfs_file_context(cramfs_data* d, const char* path, int* error);
// cramfs_real_read of a file found by cramfs_file_context, `path` naming it in messages.
// It reads only the image, so that the files of an image in memory (d->mem) can be
// decoded on several threads at once while one thread goes on listing.
int cramfs_decode(const cramfs_data* d, const cramfs_inode& ino, const char* path,
                  std::uint8_t* dest, std::size_t size, std::size_t offset,
                  bool* whole_blocks = nullptr);
// cramfs_decode from offset 0 straight into dest, which holds `size` zero bytes (no
// second buffer); a failed read leaves the zeros, as cramfs_decode leaves dest.
int cramfs_decode_whole(const cramfs_data* d, const cramfs_inode& ino, const char* path,
                        std::uint8_t* dest, std::size_t size, bool* whole_blocks);

// The target of a link into dest (cut to destsize - 1, always terminated); 0 or an error.
int cramfs_real_readlink(cramfs_data* d, const char* path, char* dest, std::size_t destsize);

// Reads `len` compressed bytes at `offset` and inflates them into dest, whose room is
// *destlen; *destlen becomes the bytes produced. 0, zlib's result code, or -5.
int cramfs_read_block(const cramfs_data* d, std::uint64_t offset, std::uint32_t len,
                      std::uint8_t* dest, std::size_t* destlen);

}  // namespace romsmith::cramfs
