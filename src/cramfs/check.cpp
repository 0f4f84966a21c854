// Walks a cramfs image the way the kernel reads it, without trusting any field.
#include "cramfs/check.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <tuple>
#include <string>
#include <unordered_set>
#include <utility>

#include "common/checksum.h"
#include "common/paths.h"
#include "cramfs/layout.h"

namespace romsmith::cramfs {
namespace {

// The root is walked at depth 0, so a directory at depth 256 is still read and one at 257 is
// reported. This bounds the recursion between walk_dir and check_inode.
constexpr std::size_t kMaxDepth = 256;

// run() settles the bounds (end_, data_start_) and the listing budget first, because each later
// check measures against them. walk_dir and check_inode then call each other down the tree, and
// check_blocks handles the data of files and links. Problems go to out_, while blocks that pass
// the pointer checks are queued in blocks_ and not inflated here. The sets of seen offsets keep
// shared data from being walked twice.
class Walker {
 public:
  Walker(ByteView fs, Findings& f, BlockChecks& b) : fs_(fs), out_(f), blocks_(b) {}

  void run() {
    std::size_t at = 0;
    if (fs_.size < kSuperSize || load_le32(fs_.data) != kMagic) {
      at = kPadOffset;
      if (!fs_.contains(at, kSuperSize) || load_le32(fs_.data + at) != kMagic) {
        add("no cramfs superblock (magic 0x28cd3d45 at 0 or 512)", rel(0));
        return;
      }
    }
    // Field offsets count from the superblock, at 0 or 512, while the offsets stored in inodes and
    // block pointers count from the start of fs_.
    const std::uint8_t* sb = fs_.data + at;
    const std::uint32_t size = load_le32(sb + kOffSize);
    const std::uint32_t flags = load_le32(sb + kOffFlags);
    // Bit 0x200 waives the signature test, but it lies outside kSupportedFlags, so the next check
    // still reports it.
    if (std::memcmp(sb + kOffSignature, kSignature, 16) != 0 && !(flags & 0x200))
      add("superblock signature is not \"Compressed ROMFS\"", rel(at + kOffSignature));
    // Holes and the shifted root offset lie above the bits the loader reads.
    if (flags & ~kSupportedFlags)
      add("feature flags " + hex(flags & ~kSupportedFlags) + " are not supported by the loader",
          rel(at + kOffFlags));
    // When the size field is unusable the walk goes on with every byte held as its limit, so the
    // tree is still checked.
    end_ = fs_.size;
    if (size < at + kSuperSize) {
      add("superblock size " + std::to_string(size) + " is smaller than the superblock",
          rel(at + kOffSize));
    } else if (size > fs_.size) {
      add("superblock size " + std::to_string(size) + " exceeds the " +
              std::to_string(fs_.size) + " bytes held",
          rel(at + kOffSize));
    } else {
      end_ = size;
    }
    // The size conditions guard the length computed below: a size under at + 76 could make the
    // subtraction wrap, and one above the bytes held would read past them.
    if ((flags & kFlagFsidVersion2) && size >= at + kSuperSize && size <= fs_.size) {
      std::uint32_t stored = load_le32(sb + kOffCrc);
      std::uint32_t crc = romsmith::crc32(sb, kOffCrc);
      // The stored CRC is computed as if its own field were zero. With size 4096 at offset 0 that
      // is 32 bytes, four zeros, then the remaining 4060.
      const std::uint8_t zero[4] = {};
      crc = romsmith::crc32(zero, 4, crc);
      crc = romsmith::crc32(sb + kOffCrc + 4, size - at - kOffCrc - 4, crc);
      if (crc != stored)
        add("superblock CRC " + hex(stored) + " does not match the image (" + hex(crc) + ")",
            rel(at + kOffCrc));
    }
    data_start_ = at + kSuperSize;
    const cramfs_inode root = decode_inode(sb + kOffRoot);
    if (!is_dir(root.mode)) {
      add("root inode is not a directory", rel(at + kOffRoot));
      return;
    }
    // Zero marks an empty file system. Otherwise the listing is expected right after the
    // superblock, at 76, or at 588 behind the pad, unless the flag allows another place.
    const std::uint64_t root_off = std::uint64_t{root.offset} * 4;
    if (root_off != 0 && !(flags & kFlagShiftedRootOffset) && root_off != kSuperSize &&
        root_off != kSuperSize + kPadOffset)
      add("bad root offset " + std::to_string(root_off), rel(at + kOffRoot));
    // Starts at one to count the root, which has no directory entry of its own.
    std::uint32_t files = 1;
    // Bounds the listing bytes walked in total: a 1 MiB image gets 4 MiB plus 1 MiB, 5242880
    // bytes. It depends on end_, so it is set after the size checks.
    listing_budget_ = 4 * std::uint64_t{end_} + (1u << 20);
    walk_dir("/", root, at + kOffRoot, 0, files);
    if ((flags & kFlagFsidVersion2) && load_le32(sb + kOffFiles) != files)
      add("superblock counts " + std::to_string(load_le32(sb + kOffFiles)) + " files, the tree " +
              std::to_string(files),
          rel(at + kOffFiles));
  }

 private:
  void add(std::string what, std::string where) {
    out_.push_back({std::move(what), std::move(where)});
  }
  // Testing at first keeps end_ - at from wrapping, and no sum is formed that could overflow.
  bool inside(std::uint64_t at, std::uint64_t n) const { return at <= end_ && n <= end_ - at; }

  void walk_dir(const std::string& path, const cramfs_inode& dir, std::uint64_t inode_at,
                std::size_t depth, std::uint32_t& files) {
    const std::uint64_t start = std::uint64_t{dir.offset} * 4;
    // Tested before the offset, because an empty directory may carry offset 0.
    if (dir.size == 0) return;
    if (start == 0) {
      add("directory of " + std::to_string(dir.size) + " bytes has offset 0", path + ", inode " + rel(inode_at));
      return;
    }
    if (start < data_start_ || !inside(start, dir.size)) {
      add("directory listing lies outside the image", path + ", " + rel(start));
      return;
    }
    if (depth > kMaxDepth) {
      add("directories nest deeper than " + std::to_string(kMaxDepth) + " levels", path);
      return;
    }
    // Each listing start is entered once, which ends a directory that contains itself or one of
    // its parents.
    if (!listings_.insert(start).second) {
      add("directory listing shared with another directory (a loop)", path + ", " + rel(start));
      return;
    }
    // Listings that overlap one another at shifted offsets would be walked over and over.
    if (dir.size > listing_budget_) {
      add("directory listings overlap one another over and over", path + ", " + rel(start));
      // With the budget at zero every later non-empty listing is refused too, so the walk ends
      // soon and not just this directory.
      listing_budget_ = 0;
      return;
    }
    listing_budget_ -= dir.size;
    std::uint64_t at = start;
    const std::uint64_t stop = start + dir.size;
    std::string previous;
    bool first = true;
    while (at < stop) {
      // The inode must fit before it is decoded, and the name before it is read. Either failure
      // ends this directory, since the next entry can't be located without a valid length.
      if (at + kInodeSize > stop) {
        add("directory entry crosses the end of its directory", path + ", " + rel(at));
        return;
      }
      const cramfs_inode ino = decode_inode(fs_.data + at);
      const std::uint64_t name_len = std::uint64_t{ino.namelen} * 4;
      if (name_len == 0) {
        add("directory entry with an empty name", path + ", " + rel(at));
        return;
      }
      if (at + kInodeSize + name_len > stop) {
        add("directory entry name crosses the end of its directory", path + ", " + rel(at));
        return;
      }
      const char* raw = reinterpret_cast<const char*>(fs_.data + at + kInodeSize);
      // Names are padded with zeros to a multiple of four: a five-letter name takes 8 bytes. One
      // that fills its space has no terminator, hence the bounded length.
      std::string name(raw, strnlen(raw, name_len));
      std::string child = tree_child(path, name);
      // A bad name is only reported. It serves no purpose here beyond messages and the order test,
      // so its inode is still checked.
      if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        add("unusable name \"" + name + "\"", child + ", " + rel(at));
      // Names must strictly increase. Each is compared with the entry just before it, even when
      // that one was itself out of order.
      if (!first && name <= previous)
        add(name == previous ? "duplicate name in directory" : "directory entries not sorted",
            child + ", " + rel(at));
      first = false;
      previous = name;
      ++files;
      // files goes down by reference, so entries of the whole subtree are added to the one count
      // that run() compares with the superblock.
      check_inode(child, ino, at, depth, files);
      at += kInodeSize + name_len;
    }
  }

  void check_inode(const std::string& path, const cramfs_inode& ino, std::uint64_t inode_at,
                   std::size_t depth, std::uint32_t& files) {
    const std::uint64_t off = std::uint64_t{ino.offset} * 4;
    const std::uint32_t type = ino.mode & kTypeMask;
    if (is_dir(ino.mode)) {
      walk_dir(path, ino, inode_at, depth + 1, files);
      return;
    }
    if (is_reg(ino.mode) || is_link(ino.mode)) {
      if (ino.size == 0) return;
      if (off == 0) {
        add(std::string(is_reg(ino.mode) ? "file" : "link") + " of " + std::to_string(ino.size) +
                " bytes has offset 0",
            path + ", inode " + rel(inode_at));
        return;
      }
      check_blocks(path, ino, off);
      return;
    }
    // Devices, fifos and sockets hold no data.
    if (type == 0x2000 || type == 0x6000 || type == 0x1000 || type == 0xC000) {
      // Only the offset is tested; the size field of such an inode is not looked at.
      if (off != 0) add("special file has a data offset", path + ", inode " + rel(inode_at));
      return;
    }
    add("inode of unknown type " + hex(type), path + ", inode " + rel(inode_at));
  }

  void check_blocks(const std::string& path, const cramfs_inode& ino, std::uint64_t off) {
    const std::uint32_t n = block_count(ino.size);
    // The whole pointer table must fit before any pointer is loaded from it.
    if (off < data_start_ || !inside(off, std::uint64_t{n} * 4)) {
      add("block pointers lie outside the image", path + ", " + rel(off));
      return;
    }
    // The size is part of the key because it sets the table's length: the same offset with another
    // size is another table.
    if (!files_seen_.insert({off, ino.size}).second) return;  // shared data, already walked
    // A pointer holds the end of its block, and the block starts where the one before ended. With
    // the table at 1000 and pointers 1208 and 1300, the blocks are 1008 to 1208 and 1208 to 1300.
    std::uint64_t prev = off + std::uint64_t{n} * 4;
    for (std::uint32_t i = 0; i < n; ++i) {
      const std::uint32_t ptr = load_le32(fs_.data + off + 4 * i);
      const std::string where = path + " block " + std::to_string(i) + ", " + rel(prev);
      // This keeps the length below from wrapping. Both pointer faults end the file, since each
      // later block starts at the pointer in question.
      if (ptr < prev) {
        add("block pointer goes backwards", where);
        return;
      }
      if (ptr > end_) {
        add("block ends past the end of the image", where);
        return;
      }
      const std::uint64_t len = ptr - prev;
      // Every page but the last must inflate to 4096 bytes. A file of 5000 bytes has two blocks,
      // expecting 4096 and 904.
      const std::size_t expect = i + 1 < n ? kBlockSize : ino.size - (n - 1) * std::size_t{kBlockSize};
      if (len > kMaxCompressedBlock) {
        add("compressed block larger than two pages (" + std::to_string(len) + " bytes)", where);
      } else if (len == 0) {
        // A hole: the kernel reads zeros (mkfs.cramfs leaves them only with -z).
        if (is_link(ino.mode)) add("link target stored as a hole", where);
      } else if (blocks_seen_.insert({prev, len, expect}).second) {
        // Files sharing their data (mkfs.cramfs stores identical files once) are decoded once.
        BlockCheck b;
        b.in = ByteView{fs_.data + prev, static_cast<std::size_t>(len)};
        b.expect = expect;
        b.what = "block does not inflate to its size";
        b.where = where;
        blocks_.push_back(std::move(b));
      }
      prev = ptr;
    }
  }

  ByteView fs_;
  Findings& out_;
  BlockChecks& blocks_;
  std::uint64_t end_ = 0;
  std::uint64_t data_start_ = 0;
  std::unordered_set<std::uint64_t> listings_;
  std::set<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> blocks_seen_;
  std::uint64_t listing_budget_ = 0;
  std::set<std::pair<std::uint64_t, std::uint32_t>> files_seen_;
};

}  // namespace

void check_image(ByteView fs, Findings& findings, BlockChecks& blocks) {
  Walker(fs, findings, blocks).run();
}

}  // namespace romsmith::cramfs
