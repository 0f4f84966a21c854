// The editable cramfs entry tree: loading it from an image through the reader, and
// listing, finding, reading, adding, removing, dumping and sizing its nodes. The same
// record serves the writer's trees (fields marked W).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/add_fault.h"
#include "common/bytes.h"
#include "common/status.h"
#include "cramfs/reader.h"

namespace romsmith::cramfs {

// A regular file's content: bytes held in memory (files added to a tree, writer trees),
// or for a loaded file the place of its blocks in the image's bytes, decoded when read,
// so that a loaded tree holds no decoded copy of its files. Loaded content spans whole
// blocks; the file is its first `size` bytes.
class FileContent {
 public:
  explicit operator bool() const { return held_.has_value() || image_ != nullptr; }
  // Bytes the content spans.
  std::size_t size() const { return held_ ? held_->size() : span_; }
  // Copies `n` bytes from `offset`; the range must lie within size(). A block that no
  // longer decodes reads as zeros, and the result is then false.
  bool read(std::size_t offset, std::uint8_t* dest, std::size_t n) const;
  // The whole content; stored content is decoded once and held from then on.
  const std::vector<std::uint8_t>& operator*() const;
  const std::vector<std::uint8_t>* operator->() const { return &**this; }
  template <typename... Args>
  std::vector<std::uint8_t>& emplace(Args&&... args) {
    image_ = nullptr;
    return held_.emplace(std::forward<Args>(args)...);
  }
  void reset() {
    held_.reset();
    image_ = nullptr;
  }
  // Content in image->bytes: the block-pointer table at byte `table` holds `pointers`
  // entries, the first `blocks` of which are decoded; `span` bytes in all, zeros past
  // the decoded blocks.
  void set_stored(const cramfs_data* image, std::uint32_t table, std::uint32_t pointers,
                  std::uint32_t blocks, std::uint32_t span);
  // True while the content is read from the image's bytes (and refers to them).
  bool stored() const { return image_ != nullptr && blocks_ > 0; }
  // The blocks of a stored content: all of its blocks lie in the image (it decoded
  // whole when loaded), 0 otherwise.
  std::uint32_t stored_blocks() const { return stored() && blocks_ == pointers_ ? blocks_ : 0; }
  // Block i's coded bytes where the image holds them, for a copy instead of coding it
  // again; nullopt for a hole, a block out of place, or content not stored.
  std::optional<ByteView> coded_block(std::uint32_t i) const;
  // Both stored from the same blocks of one image.
  bool same_blocks(const FileContent& o) const {
    return stored() && o.stored() && image_ == o.image_ && table_ == o.table_ &&
           pointers_ == o.pointers_ && blocks_ == o.blocks_;
  }

 private:
  // Block i's place in the image's bytes (empty for a hole); nullopt when out of place.
  std::optional<ByteView> block_bytes(std::uint32_t i) const;
  bool decode_block(std::uint32_t i, std::uint8_t* out) const;  // kBlockSize bytes

  mutable std::optional<std::vector<std::uint8_t>> held_;
  mutable const cramfs_data* image_ = nullptr;
  std::uint32_t table_ = 0;
  std::uint32_t pointers_ = 0;
  std::uint32_t blocks_ = 0;
  std::uint32_t span_ = 0;
};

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
  FileContent buf;  // regular file content
  // W: the loaded node whose content this regular file borrows; its tree outlives this one.
  const entry* shared = nullptr;
  // A loaded link's target, kept apart from buf so that reading or dumping a link
  // still gives nothing; the writer stores it as the link's content.
  std::optional<std::string> link_target;
  // A loaded file whose blocks, or directory whose entries, could not all be read (the
  // reader said why): what the node holds is not the image's whole content.
  bool unreadable = false;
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

// Loads a tree from image bytes in memory. The tree keeps a copy of the bytes to read
// its files from. Failed: nothing could be loaded (messages printed); fatal(22): the
// reader's fatal root-offset check.
Result<Tree> cramfs_load_memory(const std::uint8_t* data, std::size_t len);
// What a listing's load hands each regular file's content to as it decodes it.
struct ContentSink {
  // The file's `n` bytes, or null data when it cannot be read whole.
  std::function<void(const entry& file, const std::uint8_t* data, std::size_t n)> take;
  // Optional: told of a file's coded blocks once decoded, so that a reader of a mapped
  // image can let their pages go. They must read back unchanged if needed after all.
  std::function<void(ByteView coded)> let_go;
};
// As cramfs_load_memory, but the tree reads its files from `data` itself, which must
// stay unchanged while the tree refers to it (see cramfs_rebase). With a sink, each
// file's content also goes to it once decoded.
Result<Tree> cramfs_load_borrowed(const std::uint8_t* data, std::size_t len,
                                  const ContentSink* sink = nullptr);
// Loads a tree from an image file, which is read into memory whole. Failed when the
// file cannot be opened, its superblock cannot be read, has no cramfs magic or no
// directory at the root (the reader's messages printed), or its files would claim more
// than 4 GiB; damage below that leaves a tree of what could be read. Every file is
// decoded once while loading, so that damage is reported then. Of two entries of one
// name in a directory the first is kept (a warning on standard error).
Result<Tree> cramfs_load(const char* filename);

// Threads that decode a loaded image's files (an image in memory; a file is read on
// one): 0 picks the hardware's count (at most 8). What a load prints and gives is the
// same for every count.
void cramfs_set_load_threads(unsigned n);
unsigned cramfs_load_threads();

// Points the stored content of a loaded tree at `bytes`, an image built from it whose
// file contents lie where `moved` says (loaded node -> block-pointer table). Stored
// content that is in no such place must have been decoded before (cramfs_hold).
void cramfs_rebase(entry* root, const std::uint8_t* bytes, std::size_t len,
                   const std::unordered_map<const entry*, std::uint32_t>& moved);
// Decodes, and holds in memory, the stored content of every node below `root` that
// `moved` does not place.
void cramfs_hold(entry* root, const std::unordered_map<const entry*, std::uint32_t>& moved);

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
// Removes node `n` (not the root) and everything below it, found by pointer: also in a
// writer's tree, whose nodes have no paths.
void cramfs_remove(entry* root, entry* n);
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
