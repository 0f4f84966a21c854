// Shared pieces of the two SquashFS readers: whole metadata tables with their block map,
// node creation, and file contents assembled from data blocks and fragments.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"
#include "common/status.h"
#include "squashfs/codec.h"
#include "squashfs/tree.h"

namespace romsmith::squashfs::detail {

constexpr std::size_t kMetadataSize = 8192;
// All file contents of one tree together. Sparse blocks and hard links let a small image
// claim any size; a flash partition's tree is far below this.
constexpr std::uint64_t kMaxTreeContent = std::uint64_t{2} << 30;
// Directory levels below the root; deeper trees cannot be dumped on a host anyway.
constexpr std::size_t kMaxDepth = 1024;

// Decodes one compressed block (metadata or data) into out[0, cap).
using BlockDecoder = std::function<codec::Decoded(ByteView in, std::uint8_t* out, std::size_t cap)>;

// A metadata table decompressed whole; `blocks` maps a block header's position relative
// to the table start to the offset of its bytes in `bytes`.
struct MetaTable {
  std::vector<std::uint8_t>* bytes = nullptr;
  std::unordered_map<std::uint64_t, std::size_t> blocks;
  // Offset in `bytes` of (block, offset), or nullopt when the block is unknown or the
  // position lies outside the table.
  std::optional<std::size_t> locate(std::uint64_t block, std::uint32_t offset) const;
};

struct MetaReader {
  ByteView image;
  bool check_marker = false;  // version 3 check-data: 0xFF after each header
  BlockDecoder decode;
  const char* codec_name = "";
  // Reads the metadata block at absolute `pos` and appends its bytes to out; the next
  // block's position in *next. Prints the lower-level message and fails on any fault.
  bool read_block(std::uint64_t pos, std::vector<std::uint8_t>& out, std::uint64_t* next) const;
  // Reads the blocks of [start, end) into table. False on any unreadable block.
  bool read_table(std::uint64_t start, std::uint64_t end, MetaTable& table) const;
  // Reads an indexed table of `count` entries of `entry_size` bytes whose block pointer
  // list lies at `index_start`; fills out with exactly count * entry_size bytes.
  bool read_indexed(std::uint64_t index_start, std::uint64_t count, std::size_t entry_size,
                    std::vector<std::uint8_t>& out) const;
};

// The fragment table entry.
struct Fragment {
  std::uint64_t start = 0;
  std::uint32_t size = 0;
};

// Numbers a version's scan prints on content failures.
struct ContentErrors {
  const char* function;
  int no_content_memory;   // 663 / 725
  int no_fragment_memory;  // 673 / 735
  int fragment_unreadable; // 677 / 739
  int block_unreadable;    // 701 / 763
  int no_block_memory;     // 694 / 756 (blocks are decoded in place: kept for the record)
};

// Reads file contents, keeping a few decoded fragment blocks.
class ContentReader {
 public:
  ContentReader(ByteView image, std::uint32_t block_size, BlockDecoder decode,
                const char* codec_name, std::vector<Fragment> fragments, ContentErrors errors)
      : image_(image), block_size_(block_size), decode_(std::move(decode)),
        codec_name_(codec_name),
        fragments_(std::make_shared<const std::vector<Fragment>>(std::move(fragments))),
        errors_(errors), budget_(std::make_shared<std::atomic<std::uint64_t>>(kMaxTreeContent)) {}
  // A reader sharing this one's tables, with a cache of its own, for another thread.
  ContentReader clone() const { return ContentReader(*this, 0); }
  // Fills node->buf from node->cur_inode (blocks, block_ptr, start, data, fragment,
  // offset, frag_bytes); block_ptr must already be checked to hold `blocks` words.
  // Fatal(1) after the message on any fault. Messages go to *log when given, else to
  // standard error.
  Status read(squashfs_entry* node, std::string* log = nullptr);
  // Takes the node's size from the tree's content budget before its content is read;
  // Fatal(1) after the no-memory message when the tree would hold too much.
  Status claim(const squashfs_entry* node);

 private:
  ContentReader(const ContentReader& o, int)
      : image_(o.image_), block_size_(o.block_size_), decode_(o.decode_),
        codec_name_(o.codec_name_), fragments_(o.fragments_), errors_(o.errors_),
        budget_(o.budget_) {}
  const std::vector<std::uint8_t>* fragment_block(std::uint32_t index);
  void say(const char* fmt, ...) ROMSMITH_PRINTF(2, 3);
  std::string* log_ = nullptr;
  ByteView image_;
  std::uint32_t block_size_;
  BlockDecoder decode_;
  const char* codec_name_;
  std::shared_ptr<const std::vector<Fragment>> fragments_;
  ContentErrors errors_;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;  // content bytes still allowed
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> cache_;
  std::size_t cache_next_ = 0;
};

// Splits a file of `size` bytes into its full blocks and fragment tail (ino.blocks,
// ino.frag_bytes), given whether it names a fragment.
void layout_file(inode& ino, std::uint32_t block_size);

// squashfs_dir_fill: appends a node for `name` under parent (path = parent path + "/" +
// name), enters it in entry_table and raises last_node. Null for "." and "..", and
// (with a warning) for a name holding a zero byte or a '/'.
squashfs_entry* dir_fill(squashfs_data& d, squashfs_entry* parent, const std::string& name,
                         const inode& ino);
// The root node named "/" from the root directory's inode, entered under "/".
squashfs_entry* make_root(squashfs_data& d, const inode& ino);
// Sets stbuf from cur_inode.
void fill_stat(squashfs_entry* e);

// One directory entry as listed.
struct DirEntry {
  std::string name;
  int type = 0;
  std::uint64_t inode_block = 0;  // relative to the inode table
  std::uint32_t inode_offset = 0;
  std::int64_t inode_number = 0;
};

// Guards the scan: each directory inode and each non-empty listing is scanned once, so
// loops and shared listings are refused.
class ScanGuard {
 public:
  bool enter_listing(std::uint64_t block, std::uint32_t offset, std::uint64_t size);
  bool enter_inode(std::uint64_t block, std::uint32_t offset);

 private:
  std::unordered_set<std::uint64_t> listings_;
  std::unordered_set<std::uint64_t> inodes_;
};

// Outcome of decoding one inode.
enum class Decode { ok, bad, link_target };

// What a version supplies to the common directory scan.
class ScanSource {
 public:
  virtual ~ScanSource() = default;
  // Decodes the inode at (block relative to the inode table, offset).
  virtual Decode decode_inode(std::uint64_t block, std::uint32_t offset, inode& out) = 0;
  // Parses a directory inode's listing; false when it cannot be read.
  virtual bool read_listing(const inode& dir, std::vector<DirEntry>& out) = 0;
  // Threads that may decode file contents at once (1: in scan order, as found).
  virtual unsigned content_threads() const { return 1; }
};

// Numbers and names the scan prints.
struct ScanMessages {
  const char* function;     // squashfs_dir_scan_3 / squashfs_dir_scan_4
  int dir_not_opened;       // 644 / 706
  int node_not_created;     // 655 / 717
  int other_type;           // 717 / 783
  int link_not_found;       // 0 (version 3: node not created) / 779
};

// Scans from the root (d.root_entry, whose inode lies at root_block/root_offset) in
// listing order, depth first, without recursion. Fatal(1) after its message on a fault.
Status scan_tree(squashfs_data& d, ScanSource& source, ContentReader& content,
                 const ScanMessages& msg, std::uint64_t root_block, std::uint32_t root_offset);

// Decodes the contents of `files` on up to `threads` threads (each with its own clone of
// `content`). On faults, prints the messages of the first failing file in list order and
// returns its status.
Status read_contents(const std::vector<squashfs_entry*>& files, const ContentReader& content,
                     unsigned threads);

}  // namespace romsmith::squashfs::detail
