// File contents of the two SquashFS readers, assembled from data blocks and fragments.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"
#include "common/status.h"
#include "squashfs/reader/metadata.h"
#include "squashfs/tree.h"

namespace romsmith::squashfs::reader {

// All file contents of one tree together. Sparse blocks and hard links let a small image
// claim any size; a flash partition's tree is far below this.
constexpr std::uint64_t kMaxTreeContent = std::uint64_t{2} << 30;
// Nor can the contents pass what the image's bytes expand to (a sound image stays far
// below: sparse blocks are the only cheaper bytes); images under 64 KiB count as 64 KiB.
constexpr std::uint64_t kMaxExpansion = 1024;
constexpr std::uint64_t kMinBudgetImage = 64 * 1024;
inline std::uint64_t content_budget(std::size_t image_size) {
  return std::min(kMaxTreeContent,
                  std::max<std::uint64_t>(image_size, kMinBudgetImage) * kMaxExpansion);
}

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
        errors_(errors), budget_(std::make_shared<std::atomic<std::uint64_t>>(content_budget(image.size))),
        fragment_lengths_(std::make_shared<std::vector<std::uint32_t>>(fragments_->size(), 0)) {}
  // A reader sharing this one's tables, with a cache of its own, for another thread.
  ContentReader clone() const { return ContentReader(*this, 0); }
  std::uint32_t block_size() const { return block_size_; }
  // From here on (and in clones made later) read() hands contents to `sink`, which must
  // outlive the reader, rather than to the nodes.
  void send_to(const ContentSink* sink) { sink_ = sink; }
  // Whether read() sends contents to a sink: each file then has to be read whole, on one
  // thread, so that its bytes arrive in order.
  bool sends() const { return sink_ != nullptr; }
  // Threads that may send contents at once: each holds about four blocks (its piece,
  // its fragment block, the decoder's), all of them together an eighth of the image.
  unsigned sending_threads() const {
    const std::uint64_t share = image_.size / (32 * std::max<std::uint64_t>(1, block_size_));
    return static_cast<unsigned>(std::clamp<std::uint64_t>(share, 1, UINT32_MAX));
  }
  // Fills node->buf from node->cur_inode (blocks, block_ptr, start, data, fragment,
  // offset, frag_bytes); block_ptr must already be checked to hold `blocks` words.
  // Fatal(1) after the message on any fault. Messages go to *log when given, else to
  // standard error.
  Status read(squashfs_entry* node, std::string* log = nullptr);
  // The pieces of read(), for a file shared out over threads: allocate() makes the
  // buffer (zeros); read_blocks() fills data blocks [first, last), read_tail() the
  // fragment tail. A failing block is reported as read() would report it, had it been
  // the first to fail.
  Status allocate(squashfs_entry* node, std::string* log = nullptr);
  Status read_blocks(squashfs_entry* node, std::int32_t first, std::int32_t last,
                     std::string* log = nullptr);
  Status read_tail(squashfs_entry* node, std::string* log = nullptr);
  // Takes the node's size from the tree's content budget before its content is read;
  // Fatal(1) after the no-memory message when the tree would hold too much.
  Status claim(const squashfs_entry* node);
  // The fragment table with each block's decoded length (0: never read), once every
  // content is read.
  std::vector<StoredFragment> stored_fragments() const;

 private:
  ContentReader(const ContentReader& o, int)
      : image_(o.image_), block_size_(o.block_size_), decode_(o.decode_),
        codec_name_(o.codec_name_), fragments_(o.fragments_), errors_(o.errors_),
        budget_(o.budget_), fragment_lengths_(o.fragment_lengths_), sink_(o.sink_) {}
  const std::vector<std::uint8_t>* fragment_block(std::uint32_t index);
  // Data block i of the file, whose coded bytes start at *pos (moved past them), decoded
  // into `out` (the block's bytes of the file; zeros for a sparse block).
  Status read_block(inode& ino, std::int32_t i, std::uint64_t* pos, std::uint8_t* out);
  // The file's fragment tail where its decoded fragment block holds it.
  Result<const std::uint8_t*> tail_bytes(const inode& ino);
  Status send(squashfs_entry* node);
  void say(const char* fmt, ...) ROMSMITH_PRINTF(2, 3);
  std::string* log_ = nullptr;
  ByteView image_;
  std::uint32_t block_size_;
  BlockDecoder decode_;
  const char* codec_name_;
  std::shared_ptr<const std::vector<Fragment>> fragments_;
  ContentErrors errors_;
  std::shared_ptr<std::atomic<std::uint64_t>> budget_;  // content bytes still allowed
  std::shared_ptr<std::vector<std::uint32_t>> fragment_lengths_;  // shared by the clones
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> cache_;
  std::size_t cache_next_ = 0;
  const ContentSink* sink_ = nullptr;
  std::vector<std::uint8_t> piece_;  // a block on its way to the sink
};

// Splits a file of `size` bytes into its full blocks and fragment tail (ino.blocks,
// ino.frag_bytes), given whether it names a fragment.
void layout_file(inode& ino, std::uint32_t block_size);

// Gives every regular file of the loaded tree its stored blocks and `d` the fragments,
// so that a save can copy what did not change.
void record_stored(squashfs_data& d, const ContentReader& content);

}  // namespace romsmith::squashfs::reader
