// Directory scan of the two SquashFS readers: listing order, depth first, contents on threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/bytes.h"
#include "common/status.h"
#include "squashfs/reader/content.h"
#include "squashfs/tree.h"

namespace romsmith::squashfs::reader {

// Directory levels below the root; deeper trees cannot be dumped on a host anyway.
constexpr std::size_t kMaxDepth = 1024;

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

// The end of a file inode of either version: checks the fields read from `r`, fills
// out's start, size, fragment and offset, splits it into blocks and points
// out.block_ptr at the block list that follows in `table`. Bad when a field is out of
// range or the list runs past the table.
Decode place_file(const ByteReader& r, const std::vector<std::uint8_t>& table,
                  std::uint32_t block_size, std::uint64_t start, std::uint64_t size,
                  std::uint32_t fragment, std::uint32_t offset, inode& out);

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

}  // namespace romsmith::squashfs::reader
