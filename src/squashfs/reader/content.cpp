// File contents: data blocks, a small cache of fragment blocks, the tree's content budget.
#include "squashfs/reader/content.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/console.h"

namespace romsmith::squashfs::reader {

// Turns a regular file's block list and fragment reference into its bytes. layout_file sets the
// block count and tail length that the rest relies on. read() then either fills node->buf through
// allocate, read_blocks and read_tail, or, when a sink is set, lets send() hand out the same bytes
// piece by piece. Called separately, the steps let several threads decode ranges of one file,
// provided allocate runs first. Both paths share read_block and tail_bytes, the latter served from
// a small cache of decoded fragment blocks. record_stored comes last and notes on each node where
// its content lies.
void layout_file(inode& ino, std::uint32_t block_size) {
  std::uint64_t size = static_cast<std::uint64_t>(ino.data);
  if (ino.fragment != -1) {
    // Only full blocks count here, the rest is the tail: 300000 bytes in blocks of 131072 give 2
    // blocks and a tail of 37856. The clamp keeps a huge size from turning negative in the cast.
    ino.blocks = static_cast<std::int32_t>(std::min<std::uint64_t>(size / block_size, INT32_MAX));
    ino.frag_bytes = static_cast<std::int32_t>(size % block_size);
  } else {
    // Rounded up, since the last block may be short: the same 300000 bytes give 3 blocks, the
    // third holding 37856.
    ino.blocks = static_cast<std::int32_t>(
        std::min<std::uint64_t>((size + block_size - 1) / block_size, INT32_MAX));
    ino.frag_bytes = 0;
  }
}

// Lines are cut at 511 characters. log_ is set by the calling entry point, so each one that can
// fail must set it first.
void ContentReader::say(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (log_)
    *log_ += line;
  else
    console::err("%s", line);
}

// The index must lie inside the table; tail_bytes checks that. The returned pointer holds only
// until the next call, which may move or overwrite cache slots. Null comes after the message has
// been printed.
const std::vector<std::uint8_t>* ContentReader::fragment_block(std::uint32_t index) {
  for (auto& c : cache_)
    if (c.first == index) return &c.second;
  const Fragment& f = (*fragments_)[index];
  // The low 24 bits are the size on disk and bit 24 means stored uncompressed: 0x01000400 is 1024
  // raw bytes. Any higher bit is refused below.
  std::uint32_t size = f.size & 0xFFFFFF;
  bool stored = (f.size & 0x1000000) != 0;
  if ((f.size & 0xFE000000) != 0 || size == 0 || f.start > image_.size ||
      !image_.contains(static_cast<std::size_t>(f.start), size) ||
      (stored && size > block_size_)) {
    say("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n",
                 "read_fragment", 131, static_cast<unsigned long long>(f.start));
    return nullptr;
  }
  std::vector<std::uint8_t> block;
  ByteView in(image_.data + f.start, size);
  if (stored) {
    block.assign(in.data, in.data + in.size);
  } else {
    block.resize(block_size_);
    codec::Decoded r = decode_(in, block.data(), block.size());
    if (!r.ok) {
      say("squashfs error: [%s %d] %s uncompress failed with error code %d\n",
                   "read_fragment", 132, codec_name_, r.code);
      return nullptr;
    }
    // A fragment block may decode to less than a full block; tail_bytes checks tails against this
    // real length.
    block.resize(r.size);
  }
  // `block` has its own bytes by now. An evicted block is read from the image again, so the same
  // range can be needed and passed here more than once.
  if (sink_ && sink_->let_go) sink_->let_go(in);
  // Threads reading tails of one block store the same length.
  std::atomic_ref<std::uint32_t>((*fragment_lengths_)[index])
      .store(static_cast<std::uint32_t>(block.size()), std::memory_order_relaxed);
  // Sent contents come a file at a time, and neighbours sharing a block come together:
  // one block is cache enough, and it is memory every thread holds.
  const std::size_t kCacheSize = sink_ ? 1 : 4;
  if (cache_.size() < kCacheSize) {
    cache_.emplace_back(index, std::move(block));
    return &cache_.back().second;
  }
  // Slots are replaced in turn, oldest first: with four slots the fifth block takes slot 0, the
  // sixth slot 1.
  auto& slot = cache_[cache_next_];
  cache_next_ = (cache_next_ + 1) % kCacheSize;
  slot.first = index;
  slot.second = std::move(block);
  return &slot.second;
}

Status ContentReader::claim(const squashfs_entry* node) {
  std::uint64_t size = static_cast<std::uint64_t>(node->cur_inode.data);
  std::uint64_t left = budget_->load();
  // A failed exchange reloads `left`, so the size is tested again and the subtraction cannot wrap.
  // With 100 left and two threads claiming 60, one leaves 40 and the other is then refused.
  do {
    if (size > left) {
      console::err("squashfs error aborting: [%s %d]\n", errors_.function, errors_.no_content_memory);
      return Status::fatal(1);
    }
  } while (!budget_->compare_exchange_weak(left, left - size));
  return Status::ok();
}

Status ContentReader::read(squashfs_entry* node, std::string* log) {
  if (node->cur_inode.data == 0) return Status::ok();
  if (sink_) {
    log_ = log;
    return send(node);
  }
  ROMSMITH_TRY(allocate(node, log));
  ROMSMITH_TRY(read_blocks(node, 0, node->cur_inode.blocks, log));
  return read_tail(node, log);
}

// Must precede read_blocks and read_tail, which write at fixed offsets and never resize the
// buffer; that is also what lets threads fill separate ranges.
Status ContentReader::allocate(squashfs_entry* node, std::string* log) {
  log_ = log;
  std::uint64_t size = static_cast<std::uint64_t>(node->cur_inode.data);
  if (size == 0) return Status::ok();
  try {
    node->buf.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.no_content_memory);
    return Status::fatal(1);
  } catch (const std::length_error&) {
    say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.no_content_memory);
    return Status::fatal(1);
  }
  return Status::ok();
}

// Block i must start below the file size, as layout_file's count ensures, or the subtraction for
// `expect` would wrap. *pos moves only on success.
Status ContentReader::read_block(inode& ino, std::int32_t i, std::uint64_t* pos, std::uint8_t* out) {
  std::uint64_t size = static_cast<std::uint64_t>(ino.data);
  std::uint32_t word = load_le32(ino.block_ptr + 4 * static_cast<std::size_t>(i));
  std::uint64_t at = static_cast<std::uint64_t>(i) * block_size_;
  std::size_t expect = static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, size - at));
  std::uint32_t on_disk = word & 0xFFFFFF;
  bool stored = (word & 0x1000000) != 0;
  if (word == 0) {  // sparse
    // A sparse block has no bytes on disk, so *pos stays. The zeroing matters for send(), whose
    // buffer still holds the previous block.
    std::memset(out, 0, expect);
    // Ranges of one file may run on several threads.
    std::atomic_ref<std::uint8_t>(ino.sparse).store(1, std::memory_order_relaxed);
    return Status::ok();
  }
  // The position is compared as 64 bits before it is narrowed. A word with only the stored bit set
  // has size 0 and is refused.
  bool ok = (word & 0xFE000000) == 0 && on_disk != 0 && *pos <= image_.size &&
            image_.contains(static_cast<std::size_t>(*pos), on_disk);
  if (ok) {
    ByteView in(image_.data + *pos, on_disk);
    if (stored) {
      ok = on_disk == expect;
      if (ok) std::memcpy(out, in.data, expect);
    } else {
      codec::Decoded r = decode_(in, out, expect);
      // A block that decodes short is a fault too, otherwise a gap would go unnoticed.
      ok = r.ok && r.size == expect;
      if (!r.ok)
        say("squashfs error: [%s %d] %s uncompress failed with error code %d\n",
            "read_data_block", 141, codec_name_, r.code);
    }
  }
  if (!ok) {
    say("squashfs error: [%s %d] read_data_block: failed to read block @0x%llx, size %d\n",
        "read_data_block", 142, static_cast<unsigned long long>(*pos), static_cast<int>(on_disk));
    say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.block_unreadable);
    return Status::fatal(1);
  }
  *pos += on_disk;
  return Status::ok();
}

Status ContentReader::read_blocks(squashfs_entry* node, std::int32_t first, std::int32_t last,
                                  std::string* log) {
  log_ = log;
  inode& ino = node->cur_inode;
  if (ino.data == 0) return Status::ok();
  // A block's place is the sum of the stored sizes before it; a word that would fail
  // there fails in an earlier range first, which is the one reported.
  std::uint64_t pos = static_cast<std::uint64_t>(ino.start);
  // The mask drops the stored bit, and sparse words add nothing: after 0x01000400, 0 and 0x200,
  // block 3 starts 1536 bytes past ino.start.
  for (std::int32_t i = 0; i < first; ++i)
    pos += load_le32(ino.block_ptr + 4 * static_cast<std::size_t>(i)) & 0xFFFFFF;
  for (std::int32_t i = first; i < last; ++i)
    ROMSMITH_TRY(read_block(ino, i, &pos, node->buf.data() + static_cast<std::uint64_t>(i) * block_size_));
  return Status::ok();
}

// The result points into the cache, so use it before the next fragment is fetched. Callers have
// ruled out fragment -1 and an empty tail; an index beyond the table ends in the same error as an
// unreadable block.
Result<const std::uint8_t*> ContentReader::tail_bytes(const inode& ino) {
  std::uint32_t index = static_cast<std::uint32_t>(ino.fragment);
  const std::vector<std::uint8_t>* block = nullptr;
  try {
    if (index < fragments_->size()) block = fragment_block(index);
  } catch (const std::bad_alloc&) {
    say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.no_fragment_memory);
    return Status::fatal(1);
  }
  std::uint64_t off = static_cast<std::uint32_t>(ino.offset);
  // Testing the offset first keeps the subtraction from wrapping. In a block of 5000 bytes, offset
  // 4000 allows a tail of 1000 but not 1001.
  if (!block || off > block->size() ||
      static_cast<std::uint64_t>(ino.frag_bytes) > block->size() - off) {
    say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.fragment_unreadable);
    return Status::fatal(1);
  }
  return block->data() + off;
}

Status ContentReader::read_tail(squashfs_entry* node, std::string* log) {
  log_ = log;
  inode& ino = node->cur_inode;
  if (ino.data == 0 || ino.fragment == -1 || ino.frag_bytes <= 0) return Status::ok();
  Result<const std::uint8_t*> tail = tail_bytes(ino);
  if (!tail) return tail.status();
  // The tail follows the full blocks directly, at 2 * 131072 = 262144 in the 300000-byte example.
  std::memcpy(node->buf.data() + static_cast<std::uint64_t>(ino.blocks) * block_size_, *tail,
              static_cast<std::size_t>(ino.frag_bytes));
  return Status::ok();
}

// The blocks in order through one block of room, then the tail: as read() would fill
// the buffer, failing where it would fail.
Status ContentReader::send(squashfs_entry* node) {
  inode& ino = node->cur_inode;
  const auto size = static_cast<std::uint64_t>(ino.data);
  piece_.resize(block_size_);
  std::uint64_t pos = static_cast<std::uint64_t>(ino.start);
  for (std::int32_t i = 0; i < ino.blocks; ++i) {
    // piece_ is overwritten by the next block, so the sink must finish with the bytes inside
    // take(). On a fault it has already received the earlier pieces.
    ROMSMITH_TRY(read_block(ino, i, &pos, piece_.data()));
    const std::uint64_t at = static_cast<std::uint64_t>(i) * block_size_;
    sink_->take(*node, piece_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, size - at)));
  }
  const auto start = static_cast<std::uint64_t>(ino.start);
  // When all blocks are sparse, pos has not moved and there is no range to pass on.
  if (sink_->let_go && pos > start)
    sink_->let_go(ByteView(image_.data + start, static_cast<std::size_t>(pos - start)));
  if (ino.fragment == -1 || ino.frag_bytes <= 0) return Status::ok();
  Result<const std::uint8_t*> tail = tail_bytes(ino);
  if (!tail) return tail.status();
  sink_->take(*node, *tail, static_cast<std::size_t>(ino.frag_bytes));
  return Status::ok();
}

// Lengths are those fragment_block noted; a block no file asked for keeps its initial value. They
// are read without atomics, so decoding threads must have finished.
std::vector<StoredFragment> ContentReader::stored_fragments() const {
  std::vector<StoredFragment> out;
  out.reserve(fragments_->size());
  for (std::size_t i = 0; i < fragments_->size(); ++i)
    out.push_back({(*fragments_)[i].start, (*fragments_)[i].size, (*fragment_lengths_)[i]});
  return out;
}

// Call after the contents were read, while each block_ptr is still valid. The explicit stack keeps
// deep trees off the call stack.
void record_stored(squashfs_data& d, const ContentReader& content) {
  std::vector<squashfs_entry*> pending;
  if (d.root_entry) pending.push_back(d.root_entry);
  while (!pending.empty()) {
    squashfs_entry* e = pending.back();
    pending.pop_back();
    for (squashfs_entry* c = e->child; c; c = c->next) pending.push_back(c);
    const inode& ino = e->cur_inode;
    if (ino.type != kTypeFile || ino.data <= 0) continue;
    StoredBlocks s;
    s.start = static_cast<std::uint64_t>(ino.start);
    s.words.reserve(static_cast<std::size_t>(ino.blocks));
    for (std::int32_t i = 0; i < ino.blocks; ++i)
      s.words.push_back(load_le32(ino.block_ptr + 4 * static_cast<std::size_t>(i)));
    // The same test as in read_tail: a fragment reference without tail bytes is not recorded.
    if (ino.fragment != -1 && ino.frag_bytes > 0) {
      s.fragment = ino.fragment;
      s.frag_offset = static_cast<std::uint32_t>(ino.offset);
    }
    e->stored = std::move(s);
  }
  d.stored_fragments = content.stored_fragments();
}

}  // namespace romsmith::squashfs::reader
