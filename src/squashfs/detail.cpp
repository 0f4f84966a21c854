// Shared reader pieces: metadata tables, fragment blocks, file contents, node creation.
#include "squashfs/detail.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <thread>
#include <cstring>
#include <new>

#include "common/console.h"

namespace romsmith::squashfs::detail {

// Turns a metadata reference into an index into the decoded bytes: block is the block's on-disk
// position relative to the table start, offset counts decoded bytes from that block's first one.
// An offset past the block's own data runs on into the next block. The result may equal
// bytes->size(), so a caller still has to check the length before it reads there.
std::optional<std::size_t> MetaTable::locate(std::uint64_t block, std::uint32_t offset) const {
  auto it = blocks.find(block);
  if (it == blocks.end()) return std::nullopt;
  std::size_t at = it->second + offset;
  if (at < it->second || at > bytes->size()) return std::nullopt;
  return at;
}

// Appends the decoded contents of one metadata block to out and sets *next to the position just
// after it on disk. On failure out keeps its former length and *next is left alone.
bool MetaReader::read_block(std::uint64_t pos, std::vector<std::uint8_t>& out,
                            std::uint64_t* next) const {
  // The header is a 16-bit length word, followed by a 0xFF marker byte when check_marker is set.
  std::size_t header = check_marker ? 3 : 2;
  if (pos > image.size || !image.contains(static_cast<std::size_t>(pos), header)) {
    console::err("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n", "read_block",
                 101, static_cast<unsigned long long>(pos));
    return false;
  }
  const std::uint8_t* p = image.data + pos;
  std::uint16_t word = load_le16(p);
  // The top bit marks a block stored without compression and the other 15 bits give its on-disk
  // length: 0x8010 means 16 raw bytes follow the header.
  bool stored = (word & 0x8000) != 0;
  std::size_t length = word & 0x7FFF;
  if ((check_marker && p[2] != 0xFF) || length == 0 || length > kMetadataSize ||
      !image.contains(static_cast<std::size_t>(pos) + header, length)) {
    console::err("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n", "read_block",
                 102, static_cast<unsigned long long>(pos));
    return false;
  }
  ByteView in(p + header, length);
  std::size_t at = out.size();
  if (stored) {
    out.insert(out.end(), in.data, in.data + in.size);
  } else {
    // The decoder writes into a buffer of fixed capacity, so out first grows by a whole block and
    // is then cut back to what was produced, or to its old length on failure.
    out.resize(at + kMetadataSize);
    codec::Decoded r = decode(in, out.data() + at, kMetadataSize);
    if (!r.ok) {
      out.resize(at);
      console::err("squashfs error: [%s %d] %s uncompress failed with error code %d\n",
                   "read_block", 103, codec_name, r.code);
      console::err("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n",
                   "read_block", 104, static_cast<unsigned long long>(pos));
      return false;
    }
    out.resize(at + r.size);
  }
  *next = pos + header + length;
  return true;
}

// Decodes the blocks lying back to back in [start, end) into one contiguous buffer and records
// where each begins, which is what locate() looks up. An empty range gives an empty table and
// succeeds. The loop ends because a block that reads successfully moves pos forward by at least
// its header and one byte.
bool MetaReader::read_table(std::uint64_t start, std::uint64_t end, MetaTable& table) const {
  std::vector<std::uint8_t>& out = *table.bytes;
  out.clear();
  table.blocks.clear();
  if (end > image.size) end = image.size;
  std::uint64_t pos = start;
  while (pos < end) {
    // Making room for 16 blocks at a time keeps the resize in read_block from reallocating the
    // buffer for each block.
    if (out.capacity() - out.size() < kMetadataSize) out.reserve(out.size() + 16 * kMetadataSize);
    // Must come before read_block, while out.size() is still the index at which this block's
    // decoded bytes will begin.
    table.blocks.emplace(pos - start, out.size());
    std::uint64_t next = 0;
    if (!read_block(pos, out, &next)) return false;
    // The last block has to finish within the table; one that runs over the end belongs partly to
    // whatever follows, so the table is refused.
    if (next > end) {
      console::err("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n",
                   "read_table", 111, static_cast<unsigned long long>(pos));
      return false;
    }
    pos = next;
  }
  return true;
}

// Reads a table whose blocks are found through an index of 8-byte little-endian positions at
// index_start, and leaves exactly count * entry_size bytes in out. The block count rounds up: with
// 8192-byte blocks, 3000 entries of 4 bytes make 12000 bytes and so 2 blocks.
bool MetaReader::read_indexed(std::uint64_t index_start, std::uint64_t count,
                              std::size_t entry_size, std::vector<std::uint8_t>& out) const {
  out.clear();
  if (count == 0) return true;
  std::uint64_t bytes = count * entry_size;
  std::uint64_t nblocks = (bytes + kMetadataSize - 1) / kMetadataSize;
  if (index_start > image.size ||
      !image.contains(static_cast<std::size_t>(index_start), static_cast<std::size_t>(nblocks * 8))) {
    console::err("squashfs error: %s %d read on filesystem failed because %s\n", "read_indexed",
                 121, "the table index lies outside the image");
    return false;
  }
  out.reserve(static_cast<std::size_t>(nblocks * kMetadataSize));
  for (std::uint64_t i = 0; i < nblocks; ++i) {
    // Index entries are positions from the start of the image, not relative to the table;
    // read_block does the range check.
    std::uint64_t pos = load_le64(image.data + index_start + i * 8);
    std::uint64_t next = 0;
    std::size_t before = out.size();
    if (!read_block(pos, out, &next)) return false;
    // Every block but the last is full.
    if (i + 1 < nblocks && out.size() - before != kMetadataSize) {
      console::err("squashfs error: [%s %d] read_block: failed to read block @0x%llx\n",
                   "read_indexed", 122, static_cast<unsigned long long>(pos));
      return false;
    }
  }
  if (out.size() < bytes) {
    console::err("squashfs error: %s %d read on filesystem failed because %s\n", "read_indexed",
                 123, "the table is shorter than its entries");
    return false;
  }
  // The last block may decode to more than the entries need; the surplus is dropped so that the
  // size matches the count.
  out.resize(static_cast<std::size_t>(bytes));
  return true;
}

// Splits a file's size into data blocks and a fragment tail. For 300000 bytes and 131072-byte
// blocks, a file with a fragment gets 2 blocks and a tail of 37856 bytes; with fragment -1 it gets
// 3 blocks, the last one short, and no tail. block_size must not be zero.
void layout_file(inode& ino, std::uint32_t block_size) {
  std::uint64_t size = static_cast<std::uint64_t>(ino.data);
  if (ino.fragment != -1) {
    ino.blocks = static_cast<std::int32_t>(std::min<std::uint64_t>(size / block_size, INT32_MAX));
    ino.frag_bytes = static_cast<std::int32_t>(size % block_size);
  } else {
    ino.blocks = static_cast<std::int32_t>(
        std::min<std::uint64_t>((size + block_size - 1) / block_size, INT32_MAX));
    ino.frag_bytes = 0;
  }
}

// Sends a message to the log that read() was given, or to the console when there is none, so that
// worker threads don't mix their output. Messages are cut at 511 characters.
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

// Returns the decoded fragment block, from the cache if it is there, or null after reporting an
// error. The caller must have checked index against the fragment table, and should use the pointer
// only until the next call, which may overwrite that slot.
const std::vector<std::uint8_t>* ContentReader::fragment_block(std::uint32_t index) {
  for (auto& c : cache_)
    if (c.first == index) return &c.second;
  const Fragment& f = (*fragments_)[index];
  // The low 24 bits are the on-disk size and bit 24 marks a stored block; a word with higher bits
  // set is rejected below.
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
    // A fragment block may decode to less than block_size_; the true size is kept because read()
    // checks the tail's range against it.
    block.resize(r.size);
  }
  constexpr std::size_t kCacheSize = 4;
  if (cache_.size() < kCacheSize) {
    cache_.emplace_back(index, std::move(block));
    return &cache_.back().second;
  }
  // Once the cache is full its slots are replaced in turn, regardless of how recently they were
  // used.
  auto& slot = cache_[cache_next_];
  cache_next_ = (cache_next_ + 1) % kCacheSize;
  slot.first = index;
  slot.second = std::move(block);
  return &slot.second;
}

// Takes the file's size out of the content budget, before read() allocates the buffer. When too
// little is left, the budget stays unchanged and the scan fails.
Status ContentReader::claim(const squashfs_entry* node) {
  std::uint64_t size = static_cast<std::uint64_t>(node->cur_inode.data);
  std::uint64_t left = budget_->load();
  // A failed exchange reloads left with the current value, so the size test has to be repeated
  // inside the loop.
  do {
    if (size > left) {
      console::err("squashfs error aborting: [%s %d]\n", errors_.function, errors_.no_content_memory);
      return Status::fatal(1);
    }
  } while (!budget_->compare_exchange_weak(left, left - size));
  return Status::ok();
}

// Fills node->buf with the whole file: data blocks first, then the fragment tail. Relies on blocks
// and frag_bytes as layout_file sets them. An empty file succeeds without touching the buffer.
Status ContentReader::read(squashfs_entry* node, std::string* log) {
  log_ = log;
  inode& ino = node->cur_inode;
  std::uint64_t size = static_cast<std::uint64_t>(ino.data);
  if (size == 0) return Status::ok();
  try {
    // The zero fill matters beyond allocation: sparse blocks are skipped below and depend on it.
    node->buf.assign(static_cast<std::size_t>(size), 0);
  } catch (const std::bad_alloc&) {
    say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.no_content_memory);
    return Status::fatal(1);
  } catch (const std::length_error&) {
    say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.no_content_memory);
    return Status::fatal(1);
  }
  std::uint8_t* out = node->buf.data();
  std::uint64_t pos = static_cast<std::uint64_t>(ino.start);
  for (std::int32_t i = 0; i < ino.blocks; ++i) {
    std::uint32_t word = load_le32(ino.block_ptr + 4 * static_cast<std::size_t>(i));
    std::uint64_t at = static_cast<std::uint64_t>(i) * block_size_;
    // Each block must yield block_size_ bytes except a short last one: in a 300000-byte file
    // without a fragment, block 2 starts at 262144 and must yield 37856.
    std::size_t expect = static_cast<std::size_t>(std::min<std::uint64_t>(block_size_, size - at));
    std::uint32_t on_disk = word & 0xFFFFFF;
    bool stored = (word & 0x1000000) != 0;
    // A sparse block takes no space on disk, so pos must not move.
    if (word == 0) {  // sparse: already zeros
      ino.sparse = 1;
      continue;
    }
    bool ok = (word & 0xFE000000) == 0 && on_disk != 0 && pos <= image_.size &&
              image_.contains(static_cast<std::size_t>(pos), on_disk);
    if (ok) {
      ByteView in(image_.data + pos, on_disk);
      if (stored) {
        ok = on_disk == expect;
        if (ok) std::memcpy(out + at, in.data, expect);
      } else {
        // With expect as the capacity the decoder can't write past this block's share of the
        // buffer; a shorter result is an error too.
        codec::Decoded r = decode_(in, out + at, expect);
        ok = r.ok && r.size == expect;
        if (!r.ok)
          say("squashfs error: [%s %d] %s uncompress failed with error code %d\n",
              "read_data_block", 141, codec_name_, r.code);
      }
    }
    if (!ok) {
      say("squashfs error: [%s %d] read_data_block: failed to read block @0x%llx, size %d\n",
          "read_data_block", 142, static_cast<unsigned long long>(pos), static_cast<int>(on_disk));
      say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.block_unreadable);
      return Status::fatal(1);
    }
    // Data blocks lie back to back from ino.start, so a block's position is known only by adding
    // up the on-disk sizes before it.
    pos += on_disk;
  }
  if (ino.fragment != -1 && ino.frag_bytes > 0) {
    std::uint32_t index = static_cast<std::uint32_t>(ino.fragment);
    const std::vector<std::uint8_t>* block = nullptr;
    try {
      if (index < fragments_->size()) block = fragment_block(index);
    } catch (const std::bad_alloc&) {
      say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.no_fragment_memory);
      return Status::fatal(1);
    }
    // The cast turns a negative offset into a very large one, which the range test then rejects.
    std::uint64_t off = static_cast<std::uint32_t>(ino.offset);
    // off is compared with the size first, so that the subtraction can't wrap around.
    if (!block || off > block->size() ||
        static_cast<std::uint64_t>(ino.frag_bytes) > block->size() - off) {
      say("squashfs error aborting: [%s %d]\n", errors_.function, errors_.fragment_unreadable);
      return Status::fatal(1);
    }
    std::memcpy(out + static_cast<std::uint64_t>(ino.blocks) * block_size_, block->data() + off,
                static_cast<std::size_t>(ino.frag_bytes));
  }
  return Status::ok();
}

void fill_stat(squashfs_entry* e) {
  const inode& ino = e->cur_inode;
  host_fs::FileStatus st;
  st.st_ino = static_cast<std::uint32_t>(ino.inode_number);
  st.st_mode = static_cast<std::uint32_t>(ino.mode);
  st.st_nlink = 1;
  st.st_uid = ino.uid;
  st.st_gid = ino.gid;
  // For device nodes the data field holds the device number instead of a length.
  if (ino.type == kTypeBlkdev || ino.type == kTypeChrdev)
    st.st_rdev = static_cast<std::uint64_t>(ino.data);
  st.st_size = static_cast<std::uint32_t>(static_cast<std::uint64_t>(ino.data));
  st.st_mtime_ = ino.time;
  e->stbuf = st;
}

// Creates a node, appends it to the parent's child list in listing order and registers it under
// its full path. Returns null for a name it skips, which callers must treat as "no node" and not
// as a failure; a failed registration throws.
squashfs_entry* dir_fill(squashfs_data& d, squashfs_entry* parent, const std::string& name,
                         const inode& ino) {
  if (name == "." || name == "..") return nullptr;
  // Nodes are indexed by their paths as C strings: a name holding a zero byte or a '/'
  // would share a key with another node, and lookups and removals would hit that one.
  if (name.find('\0') != std::string::npos || name.find('/') != std::string::npos) {
    console::err("squashfs warning: [dir_fill] skipping unusable name \"%s\" in %s\n",
                 name.c_str(), parent->path.empty() ? "/" : parent->path.c_str());
    return nullptr;
  }
  squashfs_entry* e = d.new_node();
  e->name = name;
  e->cur_inode = ino;
  // The root's path is empty, not "/", so its children become "/etc" and not "//etc".
  e->path = parent->path + "/" + name;
  e->parent = parent;
  e->prev = parent->last_child;
  if (parent->last_child)
    parent->last_child->next = e;
  else
    parent->child = e;
  parent->last_child = e;
  fill_stat(e);
  if (hash_add(d.entry_table.get(), e->path.c_str(), e) != 0) throw std::bad_alloc();
  // Keeps last_node above the inode numbers seen so far; INT32_MAX is left out because adding one
  // would overflow.
  if (ino.inode_number >= d.last_node && ino.inode_number < INT32_MAX)
    d.last_node = ino.inode_number + 1;
  return e;
}

// Creates the node that scan_tree starts from, so it has to run first. Its path stays empty for
// the sake of dir_fill, hence the literal "/" as its key.
squashfs_entry* make_root(squashfs_data& d, const inode& ino) {
  squashfs_entry* e = d.new_node();
  e->name.assign(1, '/');  // not a literal: GCC 12 warns falsely (-Wrestrict) at -O2
  e->cur_inode = ino;
  fill_stat(e);
  d.root_entry = e;
  if (hash_add(d.entry_table.get(), "/", e) != 0) throw std::bad_alloc();
  if (ino.inode_number >= d.last_node && ino.inode_number < INT32_MAX)
    d.last_node = ino.inode_number + 1;
  return e;
}

// Returns false when a listing is met a second time, which stops a directory loop from being
// scanned forever. SquashFS stores a listing's size plus 3, so 3 or less means empty. Offsets
// below 65536 keep the combined keys distinct.
bool ScanGuard::enter_listing(std::uint64_t block, std::uint32_t offset, std::uint64_t size) {
  if (size <= 3) return true;  // empty listings may share a position
  return listings_.insert((block << 16) ^ offset).second;
}

// Called for directories only, so several names may still lead to the same file inode.
bool ScanGuard::enter_inode(std::uint64_t block, std::uint32_t offset) {
  return inodes_.insert((block << 16) ^ offset).second;
}

// Walks the tree depth first with an explicit stack, creating nodes in listing order. Each entry's
// inode is decoded and checked against the listed type before its node is made. File contents are
// read on the spot with one thread, or queued for read_contents once the whole tree has been
// scanned.
Status scan_tree(squashfs_data& d, ScanSource& source, ContentReader& content,
                 const ScanMessages& msg, std::uint64_t root_block, std::uint32_t root_offset) {
  struct Frame {
    squashfs_entry* node;
    std::string scan_name;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  ScanGuard guard;
  unsigned threads = source.content_threads();
  std::vector<squashfs_entry*> files;  // contents decoded after the scan, on threads
  auto open_dir = [&](squashfs_entry* node, std::uint64_t block, std::uint32_t offset,
                      std::vector<DirEntry>& entries) {
    const inode& ino = node->cur_inode;
    if (!guard.enter_inode(block, offset) ||
        !guard.enter_listing(static_cast<std::uint64_t>(ino.start),
                             static_cast<std::uint32_t>(ino.offset),
                             static_cast<std::uint64_t>(ino.data)) ||
        !source.read_listing(ino, entries)) {
      console::err("squashfs error aborting: [%s %d]\n", msg.function, msg.dir_not_opened);
      return false;
    }
    return true;
  };
  std::vector<Frame> stack;
  stack.push_back({d.root_entry, "/", {}, 0});
  if (!open_dir(d.root_entry, root_block, root_offset, stack.back().entries))
    return Status::fatal(1);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    // f and de refer into the stack, and the push_back for a subdirectory may move its frames;
    // neither may be used after that push.
    const DirEntry& de = f.entries[f.next++];
    std::string scan_name = f.scan_name + "/" + de.name;
    squashfs_entry* parent = f.node;
    inode ino;
    Decode dec = source.decode_inode(de.inode_block, de.inode_offset, ino);
    // Reported separately only when the caller supplies a code for it; otherwise it fails in the
    // next test like any other bad inode.
    if (dec == Decode::link_target && msg.link_not_found != 0) {
      console::err("squashfs error aborting: %s %d\n", msg.function, msg.link_not_found);
      return Status::fatal(1);
    }
    if (dec != Decode::ok || ino.type != de.type) {
      console::err("squashfs error aborting: [%s %d]\n", msg.function, msg.node_not_created);
      return Status::fatal(1);
    }
    squashfs_entry* node = dir_fill(d, parent, de.name, ino);
    // A skipped directory is not opened either, so nothing below it enters the tree.
    if (!node) continue;
    switch (ino.type) {
      case kTypeDir: {
        std::vector<DirEntry> entries;
        if (stack.size() > kMaxDepth) {
          console::err("squashfs error aborting: [%s %d]\n", msg.function, msg.dir_not_opened);
          return Status::fatal(1);
        }
        if (!open_dir(node, de.inode_block, de.inode_offset, entries)) return Status::fatal(1);
        stack.push_back({node, std::move(scan_name), std::move(entries), 0});
        break;
      }
      case kTypeFile:
        ROMSMITH_TRY(content.claim(node));
        if (threads > 1)
          files.push_back(node);
        else
          ROMSMITH_TRY(content.read(node));
        break;
      case kTypeSymlink:
        node->buf.assign(ino.symlink.begin(), ino.symlink.end());
        // The added zero lets the target be used as a C string; buf is therefore one byte longer
        // than the link.
        node->buf.push_back(0);
        break;
      default:
        console::out("[%s %d] %s has other type %d]\n", msg.function, msg.other_type,
                     scan_name.c_str(), ino.type);
        break;
    }
  }
  return read_contents(files, content, threads);
}

// Reads the queued files on up to threads workers, the calling thread being one of them, and
// reports the failure with the lowest index. Workers take the next index from a shared counter and
// look at stop only between files, so a file already begun is finished.
Status read_contents(const std::vector<squashfs_entry*>& files, const ContentReader& content,
                     unsigned threads) {
  if (files.empty()) return Status::ok();
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(files.size())));
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex lock;
  std::size_t failed_at = files.size();
  std::string failed_log;
  Status failed_status;
  // Each worker owns its clone, because read() changes the reader's log pointer and fragment
  // cache.
  auto work = [&](ContentReader reader) {
    for (;;) {
      if (stop.load()) return;
      std::size_t i = next.fetch_add(1);
      if (i >= files.size()) return;
      std::string log;
      // Starts as a failure so that an exception caught below counts as one; letting it leave a
      // thread's function would end the process.
      Status st = Status::fatal(1);
      try {
        st = reader.read(files[i], &log);
      } catch (const std::bad_alloc&) {
        log += "squashfs error aborting: Out of memory in add_entry\n";
      }
      if (!st.is_ok()) {
        std::lock_guard<std::mutex> g(lock);
        // Indices are handed out in order, so every earlier file is finished or in hand:
        // the lowest failing index is the one the scan order meets first.
        if (i < failed_at) {
          failed_at = i;
          failed_log = log;
          failed_status = st;
        }
        stop.store(true);
        return;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, content.clone());
  work(content.clone());
  // After the joins no worker is left, so the failure fields can be read without the lock.
  for (std::thread& t : pool) t.join();
  if (failed_at == files.size()) return Status::ok();
  // Only the chosen file's messages are printed; the logs of other failed files are dropped.
  console::err("%s", failed_log.c_str());
  return failed_status;
}

}  // namespace romsmith::squashfs::detail
