// Walks a SquashFS 3 or 4 image as the kernel reads it, without trusting any field.
#include "squashfs/check.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "squashfs/v3/layout.h"
#include "squashfs/v3/reader.h"
#include "squashfs/v4/compressor.h"
#include "squashfs/v4/layout.h"
#include "squashfs/v4/reader.h"
#include "squashfs/v4/xattr.h"

namespace romsmith::squashfs {

namespace {

// All bits set is the on-disk mark for a table that is absent.
constexpr std::uint64_t kNone = ~std::uint64_t{0};
// Limits the recursion of walk_dir, and with it the stack a deeply nested image can use.
constexpr std::size_t kMaxDepth = 1024;

// The version 3 LZMA variant: 0x5D first means an LZMA "alone" stream, zlib otherwise.
codec::Decoded zlib_or_lzma_decode(ByteView in, std::uint8_t* out, std::size_t cap) {
  if (in.size > 0 && in.data[0] == v3::kLzmaFirstByte) return codec::lzma_alone_decode(in, out, cap);
  return codec::zlib_decode(in, out, cap);
}

// Where the superblock fields the findings point at lie, per version.
struct FieldAt {
  std::size_t block_size, bytes_used, inode_table, directory_table, lookup_table;
};
constexpr FieldAt kFields4{v4::kOffBlockSize, v4::kOffBytesUsed, v4::kOffInodeTable,
                           v4::kOffDirectoryTable, v4::kOffLookupTable};
constexpr FieldAt kFields3{v3::kOffBlockSize, v3::kOffBytesUsed, v3::kOffInodeTable,
                           v3::kOffDirectoryTable, v3::kOffLookupTable};

struct Super {
  int major = 0;
  FieldAt at = kFields4;
  std::uint32_t inodes = 0, block_size = 0, fragments = 0;
  std::uint32_t flags = 0, no_ids = 0, no_uids = 0, no_guids = 0;
  std::uint64_t root = 0, bytes_used = 0, id_start = 0, xattr_start = kNone, inode_start = 0,
                dir_start = 0, frag_start = 0, lookup_start = kNone, uid_start = 0,
                guid_start = 0, data_start = 0;
  bool marker = false;
  codec::Decoder decode = codec::zlib_decode;
};

// A decoded inode, both versions; `type` is the basic type 1..7.
struct Ino {
  // Extended types are folded into their basic ones, so the walk compares against 1 for a
  // directory and 2 for a file in both versions.
  int type = 0;
  std::uint32_t uid = 0, gid = 0, number = 0;
  std::uint64_t start = 0, size = 0;  // dir: listing block / size; file: data / size
  std::uint32_t offset = 0;           // dir: listing offset
  // kInvalidFrag means the file has no tail in a fragment. block_count depends on it: it rounds up
  // without a fragment and down with one.
  std::uint32_t fragment = v4::kInvalidFrag, frag_offset = 0;
  std::size_t words_at = 0;           // file: where the size words begin in the table
  std::size_t record = 0;             // bytes the inode takes
  std::uint32_t xattr = 0xFFFFFFFF;
  // Extended directories: where lookups may skip to (listing byte of a run header, the
  // directory-table block holding it, the run's first name).
  struct Index {
    std::uint32_t index, block;
    std::string name;
  };
  std::vector<Index> indexes;
};

// A whole metadata table, decoded and joined end to end. References on disk name a block by its
// undecoded position, so `blocks` translates that into an offset in `bytes`. If the first block
// takes 3002 bytes with its header, the second has key 3002 and value 8192, and locate(3002, 10)
// gives 8202.
struct Table {
  std::vector<std::uint8_t> bytes;
  std::unordered_map<std::uint64_t, std::size_t> blocks;  // relative header pos -> offset
  std::optional<std::size_t> locate(std::uint64_t block, std::uint32_t offset) const {
    auto it = blocks.find(block);
    // The block must be one whose header was really read, so a position in the middle of a block
    // is refused. At least one byte remains at a returned offset; callers still have to check the
    // length they need.
    if (it == blocks.end() || it->second + offset >= bytes.size()) return std::nullopt;
    return it->second + offset;
  }
};

// A file's end inside a fragment block, kept until that block's decoded size is known.
struct Tail {
  std::uint32_t fragment;
  std::uint32_t offset;
  std::uint32_t size;
  std::string where;
};

class Walker {
 public:
  Walker(ByteView fs, Findings& f, BlockChecks& b) : fs_(fs), out_(f), blocks_(b) {}

  // `deferred` always receives the step that owns the fragment sizes the blocks write.
  void run(Deferred* deferred) {
    // The walk may stop early at a finding; the deferred step is still built, with whatever tails
    // were collected by then.
    run_walk();
    // The queued fragment checks hold pointers to elements of frag_sizes_. Moving the vector hands
    // over its buffer, so those pointers stay valid, and the shared pointer in the lambda keeps
    // the buffer alive after the Walker is gone. Copying the vector instead would leave them
    // dangling.
    auto tails = std::make_shared<std::vector<Tail>>(std::move(tails_));
    auto sizes = std::make_shared<std::vector<std::size_t>>(std::move(frag_sizes_));
    *deferred = [tails, sizes](Findings& f) {
      for (const Tail& t : *tails) {
        std::size_t have = (*sizes)[t.fragment];
        if (have == SIZE_MAX) continue;  // the fragment block itself was reported
        // Added in 64 bits so that a large offset cannot wrap. With 5000 bytes decoded, a tail of
        // 1000 bytes at offset 4000 fits; at 4001 it is reported.
        if (std::uint64_t{t.offset} + t.size > have)
          f.push_back({"file tail lies outside its fragment block (" + std::to_string(have) +
                           " bytes)",
                       t.where});
      }
    };
  }

 private:
  void run_walk() {
    // The order matters: check_layout needs the superblock fields, and the table reads and the
    // subtraction for data_budget_ rely on the order of the table starts that it proves.
    if (!read_super()) return;
    if (!check_layout()) return;
    // Must be set before read_tables, since read_meta draws on it. An image using 1 MiB may decode
    // 64 + 16 = 80 MiB of metadata.
    meta_budget_ = kMetaRatio * s_.bytes_used + (16u << 20);
    read_tables();
    if (!inodes_ok_) return;
    // Based on the decoded directory table, so it can only be set after read_tables.
    listing_budget_ = 4 * dirs_.bytes.size() + (1u << 20);
    data_budget_ = 4 * (s_.inode_start - s_.data_start) + (1u << 20);
    // An inode reference holds the block position above bit 16 and the offset in the decoded block
    // below it: 0x1230040 is block 0x123, offset 0x40.
    std::uint64_t block = s_.root >> 16;
    std::uint32_t offset = static_cast<std::uint32_t>(s_.root & 0xFFFF);
    Ino root;
    if (!decode_inode(block, offset, root, "/")) return;
    if (root.type != 1) {
      add("root inode is not a directory", "/, " + ref_text(block, offset));
      return;
    }
    // The root is noted by hand because walk_dir notes only the entries it finds inside a
    // directory.
    note_number(root, block, offset, "/");
    walk_dir("/", root, block, offset, 0);
    // Comes last because it compares the table with the inode numbers gathered during the walk.
    check_export();
  }

 private:
  void add(std::string what, std::string where) { out_.push_back({std::move(what), std::move(where)}); }
  static std::string ref_text(std::uint64_t block, std::uint32_t offset) {
    return "inode block " + hex(block) + " offset " + std::to_string(offset);
  }
  // Written with a subtraction because `at` comes from the image and at + n could wrap around 64
  // bits.
  bool inside(std::uint64_t at, std::uint64_t n) const {
    return at <= s_.bytes_used && n <= s_.bytes_used - at;
  }

  bool read_super() {
    if (fs_.size < 32) {
      add("too short for a SquashFS superblock", rel(0));
      return false;
    }
    const std::uint32_t magic = load_le32(fs_.data);
    const std::uint16_t major = load_le16(fs_.data + v4::kOffMajor);
    if (magic == v3::kMagicSwap || magic == v3::kMagicLzmaSwap) {
      add("big-endian SquashFS is not supported", rel(0));
      return false;
    }
    if (magic != v4::kMagic && magic != v3::kMagicLzma) {
      add("no SquashFS superblock (magic " + hex(magic) + ")", rel(0));
      return false;
    }
    if (major == v4::kMajor && magic == v4::kMagic) return read_super4();
    if (major == v3::kMajor) return read_super3(magic);
    add("unknown SquashFS major version " + std::to_string(major), rel(v4::kOffMajor));
    return false;
  }

  bool read_super4() {
    v4::squashfs_super_block sb;
    if (!v4::read_super_block(fs_, &sb)) return short_super();
    if (sb.s_minor != v4::kMinor) add("unknown minor version " + std::to_string(sb.s_minor), rel(v4::kOffMinor));
    s_.major = 4;
    s_.at = kFields4;
    s_.inodes = sb.inodes;
    s_.block_size = sb.block_size;
    s_.fragments = sb.fragments;
    s_.flags = sb.flags;
    s_.no_ids = sb.no_ids;
    s_.root = sb.root_inode;
    s_.bytes_used = sb.bytes_used;
    s_.id_start = sb.id_table_start;
    s_.xattr_start = sb.xattr_id_table_start;
    s_.inode_start = sb.inode_table_start;
    s_.dir_start = sb.directory_table_start;
    s_.frag_start = sb.fragment_table_start;
    s_.lookup_start = sb.lookup_table_start;
    comp_ = v4::find_compressor(sb.compression);
    if (!comp_) {
      add("compressor id " + std::to_string(sb.compression) + " is not known", rel(v4::kOffCompression));
      return false;
    }
    s_.decode = comp_->decode;
    // The kernel reads no marker bytes in version 4; unsquashfs, seeing the flag, does.
    if (sb.flags & v4::kCheckData)
      add("check-data flag 0x0004 set on a version 4 image: unsquashfs then expects a marker byte after "
          "every metadata header, which the kernel does not read",
          rel(v4::kOffFlags));
    if (!check_block_size(sb.block_log, v4::kOffBlockLog)) return false;
    s_.data_start = v4::kSuperBlockSize;
    if (sb.flags & v4::kCompressorOptions) return read_options();
    return true;
  }

  // The options block: one stored metadata block the compressor must know.
  bool read_options() {
    const std::uint64_t at = v4::kOptionsOffset;
    if (!fs_.contains(at, 2)) return short_super();
    const std::uint16_t h = load_le16(fs_.data + at);
    const std::size_t len = h & ~kMetadataStoredBit;
    s_.data_start = at + 2 + len;
    if (!(h & kMetadataStoredBit) || !fs_.contains(at + 2, len)) {
      add("compressor options block is not a stored metadata block", rel(at));
      return true;
    }
    v4::CompressorOptions o;
    if (!v4::image_options(*comp_, ByteView(fs_.data + at + 2, len), s_.block_size, &o))
      add(std::string("compressor options block is not one a ") + comp_->name + " writer stores", rel(at));
    return true;
  }

  bool read_super3(std::uint32_t magic) {
    v3::squashfs_super_block sb;
    if (fs_.size < v3::kSuperBlockSize || !v3::read_super_block(fs_, &sb)) return short_super();
    if (magic != v3::kMagicLzma)
      add("SquashFS 3 with the standard magic is refused by the loader (LZMA variant only)", rel(0));
    if (sb.s_minor > 1) add("unknown minor version " + std::to_string(sb.s_minor), rel(v3::kOffMinor));
    s_.major = 3;
    s_.at = kFields3;
    s_.inodes = sb.inodes;
    s_.flags = sb.flags;
    s_.no_uids = sb.no_uids;
    s_.no_guids = sb.no_guids;
    s_.root = sb.root_inode;
    s_.block_size = sb.block_size;
    s_.fragments = sb.fragments;
    s_.bytes_used = sb.bytes_used;
    s_.uid_start = sb.uid_start;
    s_.guid_start = sb.guid_start;
    s_.inode_start = sb.inode_table_start;
    s_.dir_start = sb.directory_table_start;
    s_.frag_start = sb.fragment_table_start;
    s_.lookup_start = sb.lookup_table_start;
    s_.marker = (sb.flags & v3::kCheckData) != 0;
    s_.decode = magic == v3::kMagicLzma ? zlib_or_lzma_decode : codec::zlib_decode;
    if (!check_block_size(sb.block_log, v3::kOffBlockLog)) return false;
    s_.data_start = v3::kSuperBlockSize;
    return true;
  }
  bool short_super() {
    add("superblock cut short", rel(0));
    return false;
  }
  bool check_block_size(std::uint16_t log, std::size_t log_at) {
    const std::uint32_t bs = s_.block_size;
    if (bs < 4096 || bs > (1u << 20) || (bs & (bs - 1)) != 0) {
      add("block size " + std::to_string(bs) + " is not a power of two from 4096 to 1 MiB",
          rel(s_.at.block_size));
      return false;
    }
    if ((1u << std::min<std::uint16_t>(log, 31)) != bs)
      add("block_log " + std::to_string(log) + " disagrees with the block size", rel(log_at));
    return true;
  }

  // Table starts in order, all inside bytes_used, bytes_used inside the partition.
  bool check_layout() {
    if (s_.bytes_used > fs_.size) {
      add("bytes_used " + std::to_string(s_.bytes_used) + " exceeds the " +
              std::to_string(fs_.size) + " bytes held",
          rel(s_.at.bytes_used));
      return false;
    }
    if (!(s_.data_start <= s_.inode_start && s_.inode_start < s_.dir_start &&
          s_.dir_start < s_.bytes_used)) {
      add("inode and directory tables out of order or outside bytes_used", rel(s_.at.inode_table));
      return false;
    }
    return true;
  }

  // One metadata block at absolute `pos`: appends its bytes, returns the next position.
  std::optional<std::uint64_t> read_meta(std::uint64_t pos, std::vector<std::uint8_t>& out,
                                         const char* table) {
    std::string where = std::string(table) + ", " + rel(pos);
    if (!inside(pos, 2)) {
      add("metadata block lies outside the image", where);
      return std::nullopt;
    }
    const std::uint16_t h = load_le16(fs_.data + pos);
    const std::size_t len = h & ~kMetadataStoredBit;
    std::uint64_t at = pos + 2;
    if (s_.marker) {
      if (!inside(at, 1) || fs_.data[at] != v3::kMarkerByte) {
        add("check-data marker missing after a metadata header", where);
        return std::nullopt;
      }
      ++at;
    }
    if (len == 0 || len > kMetadataSize || !inside(at, len)) {
      add("metadata block length " + std::to_string(len) + " is invalid", where);
      return std::nullopt;
    }
    const std::size_t base = out.size();
    if (meta_budget_ < kMetadataSize) {
      add("metadata decodes to more than " + std::to_string(kMetaRatio) +
              " times the image (blocks read over and over)",
          where);
      return std::nullopt;
    }
    if (h & kMetadataStoredBit) {
      out.insert(out.end(), fs_.data + at, fs_.data + at + len);
    } else {
      out.resize(base + kMetadataSize);
      codec::Decoded d = s_.decode(ByteView{fs_.data + at, len}, out.data() + base, kMetadataSize);
      if (!d.ok) {
        add("metadata block does not decode (" + d.text + ")", where);
        out.resize(base);
        return std::nullopt;
      }
      out.resize(base + d.size);
    }
    meta_budget_ -= out.size() - base;
    return at + len;
  }

  // Blocks from start up to end; every block but the last must hold 8192 bytes.
  bool read_table(std::uint64_t start, std::uint64_t end, Table& t, const char* name) {
    std::uint64_t pos = start;
    std::size_t last_size = kMetadataSize;
    while (pos < end) {
      if (last_size != kMetadataSize) {
        add("metadata block shorter than 8192 bytes inside a table", std::string(name) + ", " + rel(pos));
        return false;
      }
      t.blocks[pos - start] = t.bytes.size();
      std::size_t before = t.bytes.size();
      std::optional<std::uint64_t> next = read_meta(pos, t.bytes, name);
      if (!next) return false;
      last_size = t.bytes.size() - before;
      pos = *next;
    }
    if (pos != end) {
      add("metadata blocks run past the end of their table", std::string(name) + ", " + rel(end));
      return false;
    }
    return true;
  }

  // An indexed table: `count` entries of `size` bytes, the block pointers at `index`.
  bool read_indexed(std::uint64_t index, std::uint64_t count, std::size_t size,
                    std::vector<std::uint8_t>& out, const char* name, std::uint64_t* first = nullptr) {
    const std::uint64_t bytes = count * size;
    const std::uint64_t nblocks = (bytes + kMetadataSize - 1) / kMetadataSize;
    if (!inside(index, nblocks * 8)) {
      add(std::string(name) + " index lies outside the image", rel(index));
      return false;
    }
    std::uint64_t expected = 0;
    for (std::uint64_t i = 0; i < nblocks; ++i) {
      const std::uint64_t pos = load_le64(fs_.data + index + 8 * i);
      if (i == 0 && first) *first = pos;
      // The blocks of a table follow one another; a list pointing back would have the
      // same bytes decoded again and again.
      if (i > 0 && pos != expected) {
        add(std::string(name) + " blocks do not follow one another", std::string(name) + ", " + rel(pos));
        return false;
      }
      const std::size_t before = out.size();
      std::optional<std::uint64_t> next = read_meta(pos, out, name);
      if (!next) return false;
      expected = *next;
      const std::size_t want = i + 1 < nblocks ? kMetadataSize : static_cast<std::size_t>(bytes - i * kMetadataSize);
      if (out.size() - before != want) {
        add(std::string(name) + " block holds " + std::to_string(out.size() - before) +
                " bytes, not " + std::to_string(want),
            std::string(name) + ", " + rel(pos));
        return false;
      }
    }
    return true;
  }

  void read_tables() {
    // Where the directory table ends: the first block of whichever table follows it.
    std::uint64_t dir_end = s_.bytes_used;
    std::uint64_t first = 0;
    if (s_.fragments > 0) {
      if (read_indexed(s_.frag_start, s_.fragments, v4::kFragmentEntrySize, frags_raw_, "fragment table",
                       &first)) {
        frags_ok_ = true;
        dir_end = std::min(dir_end, first);
      }
    }
    if (s_.major == 4 ? (s_.flags & v4::kExportable) != 0 : (s_.flags & v3::kExportable) != 0) {
      if (s_.lookup_start == kNone) {
        add("exportable flag set but no export table", rel(s_.at.lookup_table));
      } else if (read_indexed(s_.lookup_start, s_.inodes, 8, export_raw_, "export table", &first)) {
        export_ok_ = true;
        dir_end = std::min(dir_end, first);
      }
    }
    if (s_.major == 4) {
      if (s_.no_ids == 0) {
        add("id table is empty", rel(v4::kOffNoIds));
      } else if (read_indexed(s_.id_start, s_.no_ids, 4, ids_raw_, "id table", &first)) {
        dir_end = std::min(dir_end, first);
      }
      if (s_.xattr_start != kNone && !inside(s_.xattr_start, 16))
        add("xattr table lies outside the image", rel(v4::kOffXattrTable));
      else if (s_.xattr_start != kNone)
        check_xattrs();
    } else {
      if (s_.no_uids > 0) {
        if (!inside(s_.uid_start, std::uint64_t{s_.no_uids} * 4))
          add("uid table lies outside the image", rel(v3::kOffUidTable));
        else dir_end = std::min(dir_end, s_.uid_start);
      }
      if (s_.no_guids > 0 && !inside(s_.guid_start, std::uint64_t{s_.no_guids} * 4))
        add("gid table lies outside the image", rel(v3::kOffGuidTable));
    }
    if (s_.fragments > 0 && frags_ok_) queue_fragments();
    inodes_ok_ = read_table(s_.inode_start, s_.dir_start, inodes_, "inode table");
    if (dir_end <= s_.dir_start) {
      add("directory table is followed by no table boundary", rel(s_.at.directory_table));
      inodes_ok_ = false;
      return;
    }
    // The end is only known as the start of the next table; blocks are read until it.
    if (!read_table(s_.dir_start, dir_end, dirs_, "directory table")) inodes_ok_ = false;
  }

  // Every fragment block inside the data area, the compressed ones handed on for decoding.
  void queue_fragments() {
    frag_sizes_.assign(s_.fragments, SIZE_MAX);
    for (std::uint32_t i = 0; i < s_.fragments; ++i) {
      const std::uint8_t* e = frags_raw_.data() + v4::kFragmentEntrySize * std::size_t{i};
      const std::uint64_t start = load_le64(e);
      const std::uint32_t word = load_le32(e + 8);
      const std::string where = "fragment " + std::to_string(i) + ", " + rel(start);
      const std::uint32_t len = word & 0xFFFFFF;
      if (word >> 25) add("fragment size word has unknown bits set", where);
      if (len == 0 || start < s_.data_start || !inside(start, len) || start + len > s_.inode_start) {
        add("fragment block lies outside the data area", where);
        continue;
      }
      if (len > s_.block_size) {
        add("fragment block larger than the block size", where);
        continue;
      }
      if (word & kDataStoredBit) {
        frag_sizes_[i] = len;
        continue;
      }
      BlockCheck b;
      b.in = ByteView{fs_.data + start, len};
      b.decode = s_.decode;
      b.expect = s_.block_size;
      b.at_most = true;
      b.what = "fragment block does not decode";
      b.where = where;
      b.decoded = &frag_sizes_[i];
      blocks_.push_back(std::move(b));
    }
  }

  // Finds the inode in the decoded table and lets the version's decoder fill `ino`. False means a
  // finding was added and `ino` may be half filled.
  bool decode_inode(std::uint64_t block, std::uint32_t offset, Ino& ino, const std::string& path) {
    std::optional<std::size_t> at = inodes_.locate(block, offset);
    const std::string where = path + ", " + ref_text(block, offset);
    if (!at) {
      add("inode reference points outside the inode table", where);
      return false;
    }
    const std::uint8_t* p = inodes_.bytes.data() + *at;
    const std::size_t room = inodes_.bytes.size() - *at;
    // Called with the total bytes needed from the inode's start before those bytes are read. It
    // reports the shortage itself, so decoders simply return false.
    auto need = [&](std::size_t n) {
      if (n <= room) return true;
      add("inode cut short by the end of the inode table", where);
      return false;
    };
    return s_.major == 4 ? decode4(p, ino, need, where) : decode3(p, ino, need, where);
  }

  template <typename Need>
  bool decode4(const std::uint8_t* p, Ino& ino, Need need, const std::string& where) {
    if (!need(v4::kInodeHeaderSize)) return false;
    const int t = load_le16(p);
    ino.uid = load_le16(p + 4);
    ino.gid = load_le16(p + 6);
    ino.number = load_le32(p + 12);
    if (t < v4::kDirType || t > v4::kLsocketType) {
      add("inode of unknown type " + std::to_string(t), where);
      return false;
    }
    ino.type = t > v4::kSocketType ? t - v4::kSocketType : t;
    switch (t) {
      case v4::kDirType: case v4::kLdirType: return decode4_dir(p, t, ino, need, where);
      case v4::kFileType: case v4::kLregType: return decode4_file(p, t, ino, need);
      case v4::kSymlinkType: case v4::kLsymlinkType: return decode4_symlink(p, t, ino, need, where);
      default: return decode4_special(p, t, ino, need);
    }
  }

  template <typename Need>
  bool decode4_dir(const std::uint8_t* p, int t, Ino& ino, Need need, const std::string& where) {
    if (t == v4::kDirType) {
      if (!need(32)) return false;
      ino.start = load_le32(p + 16);
      ino.size = load_le16(p + 24);
      ino.offset = load_le16(p + 26);
      ino.record = 32;
      return true;
    }
    if (!need(40)) return false;
    ino.size = load_le32(p + 20);
    ino.start = load_le32(p + 24);
    const std::uint32_t count = load_le16(p + 32);
    ino.offset = load_le16(p + 34);
    ino.xattr = load_le32(p + 36);
    std::size_t at = 40;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!need(at + 12)) return false;
      const std::uint32_t name_len = load_le32(p + at + 8);
      if (name_len > 255) {
        add("directory index entry with a name of " + std::to_string(name_len + 1u) + " bytes", where);
        return false;
      }
      if (!need(at + 12 + name_len + 1)) return false;
      ino.indexes.push_back({load_le32(p + at), load_le32(p + at + 4),
                             std::string(reinterpret_cast<const char*>(p + at + 12), name_len + 1)});
      at += 12 + std::size_t{name_len} + 1;
    }
    if (!need(at)) return false;
    ino.record = at;
    return true;
  }

  template <typename Need>
  bool decode4_file(const std::uint8_t* p, int t, Ino& ino, Need need) {
    if (t == v4::kFileType) {
      if (!need(32)) return false;
      ino.start = load_le32(p + 16);
      ino.fragment = load_le32(p + 20);
      ino.frag_offset = load_le32(p + 24);
      ino.size = load_le32(p + 28);
      ino.words_at = 32;
      return file_words(ino, need);
    }
    if (!need(56)) return false;
    ino.start = load_le64(p + 16);
    ino.size = load_le64(p + 24);
    ino.fragment = load_le32(p + 44);
    ino.frag_offset = load_le32(p + 48);
    ino.xattr = load_le32(p + 52);
    ino.words_at = 56;
    return file_words(ino, need);
  }

  template <typename Need>
  bool decode4_symlink(const std::uint8_t* p, int t, Ino& ino, Need need, const std::string& where) {
    if (!need(24)) return false;
    const std::uint32_t len = load_le32(p + 20);
    if (len == 0 || len > 65535) {
      add("symbolic link target of " + std::to_string(len) + " bytes", where);
      return false;
    }
    ino.size = len;
    ino.record = 24 + std::size_t{len} + (t == v4::kLsymlinkType ? 4 : 0);
    if (!need(ino.record)) return false;
    if (t == v4::kLsymlinkType) ino.xattr = load_le32(p + 24 + len);
    return true;
  }

  // Devices, fifos and sockets: fixed records, the extended ones with an xattr index last.
  template <typename Need>
  bool decode4_special(const std::uint8_t* p, int t, Ino& ino, Need need) {
    switch (t) {
      case v4::kBlkdevType: case v4::kChrdevType: ino.record = 24; return need(24);
      case v4::kFifoType: case v4::kSocketType: ino.record = 20; return need(20);
      case v4::kLblkdevType: case v4::kLchrdevType: ino.record = 28; break;
      default: ino.record = 24; break;
    }
    if (!need(ino.record)) return false;
    ino.xattr = load_le32(p + ino.record - 4);
    return true;
  }

  // Version 3 inodes pack several fields into one word, so they are taken apart by shifts. The
  // type is the low half of the first byte, and uid and gid are one-byte indexes into their own
  // tables.
  template <typename Need>
  bool decode3(const std::uint8_t* p, Ino& ino, Need need, const std::string& where) {
    if (!need(12)) return false;
    const int t = p[0] & 0xF;
    ino.uid = p[2];
    ino.gid = p[3];
    ino.number = load_le32(p + 8);
    if (t < 1 || t > 9) {
      add("inode of unknown type " + std::to_string(t), where);
      return false;
    }
    ino.type = t == v3::kLdirType ? 1 : t == v3::kLregType ? 2 : t;
    switch (t) {
      case v3::kDirType: {
        if (!need(28)) return false;
        // 19 bits of size below 13 bits of offset: 0x00500023 is size 35 at offset 10.
        const std::uint32_t w = load_le32(p + 16);
        ino.size = w & 0x7FFFF;
        ino.offset = w >> 19;
        ino.start = load_le32(p + 20);
        ino.record = 28;
        return true;
      }
      case v3::kLdirType: {
        if (!need(31)) return false;
        // The extended form widens the size to 27 bits, so size and offset together span five
        // bytes.
        const std::uint64_t w = load_le32(p + 16) | (std::uint64_t{p[20]} << 32);
        ino.size = w & 0x7FFFFFF;
        ino.offset = static_cast<std::uint32_t>((w >> 27) & 0x1FFF);
        ino.start = load_le32(p + 21);
        const std::uint32_t count = load_le16(p + 25);
        std::size_t at = 31;
        for (std::uint32_t i = 0; i < count; ++i) {
          // The order of the two tests counts: the first makes sure the name length at p[at + 8]
          // can be read, the second uses it.
          if (!need(at + 9) || !need(at + 9 + std::size_t{p[at + 8]} + 1)) return false;
          ino.indexes.push_back({load_le32(p + at), load_le32(p + at + 4),
                                 std::string(reinterpret_cast<const char*>(p + at + 9), std::size_t{p[at + 8]} + 1)});
          at += 9 + std::size_t{p[at + 8]} + 1;
        }
        if (!need(at)) return false;
        ino.record = at;
        return true;
      }
      case v3::kFileType:
        if (!need(32)) return false;
        ino.start = load_le64(p + 12);
        ino.fragment = load_le32(p + 20);
        ino.frag_offset = load_le32(p + 24);
        ino.size = load_le32(p + 28);
        ino.words_at = 32;
        return file_words(ino, need);
      case v3::kLregType:
        if (!need(40)) return false;
        ino.start = load_le64(p + 16);
        ino.fragment = load_le32(p + 24);
        ino.frag_offset = load_le32(p + 28);
        ino.size = load_le64(p + 32);
        ino.words_at = 40;
        return file_words(ino, need);
      case v3::kSymlinkType: {
        if (!need(18)) return false;
        const std::uint32_t len = load_le16(p + 16);
        if (len == 0) {
          add("symbolic link with an empty target", where);
          return false;
        }
        ino.size = len;
        ino.record = 18 + std::size_t{len};
        return need(ino.record);
      }
      case v3::kBlkdevType: case v3::kChrdevType: ino.record = 18; return need(18);
      // Fifos and sockets carry nothing beyond the common 16 bytes.
      default: ino.record = 16; return need(16);
    }
  }

  // Number of size words behind a file inode. With 4096-byte blocks, a file of 10000 bytes has 3
  // blocks without a fragment, but 2 with one, the last 1808 bytes being the tail.
  std::uint64_t block_count(const Ino& ino) const {
    const bool frag = ino.fragment != v4::kInvalidFrag;
    return frag ? ino.size / s_.block_size : (ino.size + s_.block_size - 1) / s_.block_size;
  }
  template <typename Need>
  bool file_words(Ino& ino, Need need) {
    // The words must lie in the inode table, because check_file later reads them without testing
    // again. Asking for SIZE_MAX makes need() fail and report, and the early return keeps the
    // multiplication by 4 small.
    const std::uint64_t n = block_count(ino);
    // Far more blocks than the image could hold: the size is damaged.
    if (n > s_.bytes_used) return need(SIZE_MAX);
    ino.record = ino.words_at + static_cast<std::size_t>(n) * 4;
    return need(ino.record);
  }

  // The xattr table read as the loader reads it; what the loader refuses is a finding.
  void check_xattrs() {
    reader::MetaReader meta;
    meta.image = fs_;
    meta.decode = s_.decode;
    v4::XattrCheck c = v4::check_xattr_table(meta, s_.xattr_start, s_.bytes_used);
    for (const std::string& fault : c.faults) add("xattr table: " + fault, rel(v4::kOffXattrTable));
    xattr_ids_ = c.ids;
  }

  void note_number(const Ino& ino, std::uint64_t block, std::uint32_t offset, const std::string& path) {
    const std::string where = path + ", " + ref_text(block, offset);
    if (ino.number == 0 || ino.number > s_.inodes) {
      add("inode number " + std::to_string(ino.number) + " outside 1.." + std::to_string(s_.inodes), where);
      return;
    }
    const std::uint64_t ref = (block << 16) | offset;
    auto [it, fresh] = numbers_.emplace(ino.number, ref);
    if (!fresh && it->second != ref)
      add("inode number " + std::to_string(ino.number) + " used by two inodes", where);
    // Owners.
    if (s_.major == 4) {
      if (ino.uid >= s_.no_ids) add("uid index " + std::to_string(ino.uid) + " outside the id table", where);
      if (ino.gid >= s_.no_ids) add("gid index " + std::to_string(ino.gid) + " outside the id table", where);
      if (ino.xattr != 0xFFFFFFFF && s_.xattr_start == kNone)
        add("xattr index " + std::to_string(ino.xattr) + " without an xattr table", where);
      else if (ino.xattr != 0xFFFFFFFF && xattr_ids_ > 0 && ino.xattr >= xattr_ids_)
        add("xattr index " + std::to_string(ino.xattr) + " outside the xattr table", where);
    } else {
      if (ino.uid >= s_.no_uids) add("uid index " + std::to_string(ino.uid) + " outside the uid table", where);
      if (ino.gid != v3::kGidSameAsUid && ino.gid >= s_.no_guids)
        add("gid index " + std::to_string(ino.gid) + " outside the gid table", where);
    }
  }

  // A directory's listing: where it lies in the directory table and how long it is.
  struct Listing {
    const std::uint8_t* p = nullptr;
    std::size_t at = 0;   // offset in the directory table
    std::uint64_t len = 0;
  };
  // One run header, and one entry of its run, in either version.
  struct RunHeader {
    std::uint32_t count = 0;
    std::uint64_t block = 0;
    std::uint32_t base = 0;
  };
  struct DirEntry {
    std::uint32_t offset = 0, type = 0, name_len = 0;
    std::int32_t diff = 0;
  };

  void walk_dir(const std::string& path, const Ino& dir, std::uint64_t iblock, std::uint32_t ioffset,
                std::size_t depth) {
    std::optional<Listing> l = listing_of(path, dir, iblock, ioffset, depth);
    if (!l) return;
    const std::size_t hsize = s_.major == 4 ? v4::kDirHeaderSize : v3::kDirHeaderSize;
    const std::size_t esize = s_.major == 4 ? v4::kDirEntrySize : v3::kDirEntrySize;
    std::size_t pos = 0;
    std::string previous;
    std::map<std::size_t, std::string> runs;  // listing byte of each run header -> first name
    while (pos < l->len) {
      if (pos + hsize > l->len) {
        add("directory header crosses the end of its listing", path + ", listing byte " + std::to_string(pos));
        return;
      }
      const RunHeader run = run_header(l->p + pos);
      if (run.count > 256) {
        add("directory header counts " + std::to_string(run.count) + " entries (at most 256)",
            path + ", listing byte " + std::to_string(pos));
        return;
      }
      const std::size_t run_at = pos;
      pos += hsize;
      for (std::uint32_t i = 0; i < run.count; ++i) {
        const std::string ewhere = path + ", listing byte " + std::to_string(pos);
        if (pos + esize > l->len) {
          add("directory entry crosses the end of its listing", ewhere);
          return;
        }
        const DirEntry e = dir_entry(l->p + pos);
        if (e.name_len > 256 || pos + esize + e.name_len > l->len) {
          add("directory entry name crosses the end of its listing", ewhere);
          return;
        }
        std::string name(reinterpret_cast<const char*>(l->p + pos + esize), e.name_len);
        pos += esize + e.name_len;
        if (i == 0) runs.emplace(run_at, name);
        check_name(path, name, previous);
        visit_entry(path == "/" ? "/" + name : path + "/" + name, run, e, depth);
        previous = std::move(name);
      }
    }
    check_indexes(path, dir, l->at, runs);
  }

  // The listing of a directory not seen before, inside the table and the work budget.
  std::optional<Listing> listing_of(const std::string& path, const Ino& dir, std::uint64_t iblock,
                                    std::uint32_t ioffset, std::size_t depth) {
    const std::string dwhere = path + ", " + ref_text(iblock, ioffset);
    if (depth > kMaxDepth) {
      add("directories nest deeper than " + std::to_string(kMaxDepth) + " levels", dwhere);
      return std::nullopt;
    }
    if (!dirs_seen_.insert((iblock << 16) | ioffset).second) {
      add("directory reached twice (a loop or a hard-linked directory)", dwhere);
      return std::nullopt;
    }
    if (dir.size < 3) {
      add("directory size " + std::to_string(dir.size) + " below 3", dwhere);
      return std::nullopt;
    }
    Listing l;
    l.len = dir.size - 3;
    if (l.len == 0) return std::nullopt;
    std::optional<std::size_t> at = dirs_.locate(dir.start, dir.offset);
    if (!at || l.len > dirs_.bytes.size() - *at) {
      add("directory listing lies outside the directory table", dwhere);
      return std::nullopt;
    }
    if (l.len > listing_budget_) {
      add("directory listings overlap one another over and over", dwhere);
      listing_budget_ = 0;
      return std::nullopt;
    }
    listing_budget_ -= l.len;
    l.at = *at;
    l.p = dirs_.bytes.data() + *at;
    return l;
  }

  RunHeader run_header(const std::uint8_t* p) const {
    if (s_.major == 4) return {load_le32(p) + 1, load_le32(p + 4), load_le32(p + 8)};
    return {std::uint32_t{p[0]} + 1, load_le32(p + 1), load_le32(p + 5)};
  }

  DirEntry dir_entry(const std::uint8_t* p) const {
    DirEntry e;
    if (s_.major == 4) {
      e.offset = load_le16(p);
      e.diff = static_cast<std::int16_t>(load_le16(p + 2));
      e.type = load_le16(p + 4);
      e.name_len = std::uint32_t{load_le16(p + 6)} + 1;
    } else {
      const std::uint64_t w = load_le32(p) | (std::uint64_t{p[4]} << 32);
      e.offset = static_cast<std::uint32_t>(w & 0x1FFF);
      e.type = static_cast<std::uint32_t>((w >> 13) & 7);
      e.name_len = static_cast<std::uint32_t>((w >> 16) & 0xFF) + 1;
      e.diff = static_cast<std::int16_t>(static_cast<std::uint16_t>(w >> 24));
    }
    return e;
  }

  // Names the kernel can look up: usable, and in strictly rising byte order.
  void check_name(const std::string& path, const std::string& name, const std::string& previous) {
    const std::string child = path == "/" ? "/" + name : path + "/" + name;
    if (name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos)
      add("unusable name in directory", child);
    if (!previous.empty() && name <= previous)
      add(name == previous ? "duplicate name in directory" : "directory entries not sorted", child);
  }

  // The inode an entry names: agreeing with the entry, then walked into.
  void visit_entry(const std::string& child, const RunHeader& run, const DirEntry& e, std::size_t depth) {
    Ino ino;
    if (!decode_inode(run.block, e.offset, ino, child)) return;
    const std::string iwhere = child + ", " + ref_text(run.block, e.offset);
    if (static_cast<std::uint32_t>(ino.type) != e.type)
      add("directory entry type " + std::to_string(e.type) + " disagrees with the inode's " +
              std::to_string(ino.type),
          iwhere);
    const std::int64_t number = static_cast<std::int64_t>(run.base) + e.diff;
    if (static_cast<std::uint32_t>(number) != ino.number)
      add("directory entry names inode " + std::to_string(number) + ", the inode says " +
              std::to_string(ino.number),
          iwhere);
    note_number(ino, run.block, e.offset, child);
    if (ino.type == 1) walk_dir(child, ino, run.block, e.offset, depth + 1);
    else if (ino.type == 2) check_file(child, ino, run.block, e.offset);
  }

  // Each index entry must name a run header, the block holding it and its first name:
  // the kernel's lookups start from there.
  void check_indexes(const std::string& path, const Ino& dir, std::size_t listing_at,
                     const std::map<std::size_t, std::string>& runs) {
    if (dir.indexes.empty()) return;
    // Built at the first directory that has an index and then reused. `blocks` is keyed by
    // position on disk and unordered; this list is sorted by decoded offset, as the search below
    // needs.
    if (dir_block_starts_.empty()) {
      for (const auto& [relpos, offset] : dirs_.blocks) dir_block_starts_.emplace_back(offset, relpos);
      std::sort(dir_block_starts_.begin(), dir_block_starts_.end());
    }
    for (const Ino::Index& ix : dir.indexes) {
      const std::string where = path + ", index entry for listing byte " + std::to_string(ix.index);
      auto run = runs.find(ix.index);
      if (run == runs.end()) {
        add("directory index entry points at no run header", where);
        continue;
      }
      if (run->second != ix.name)
        add("directory index entry names \"" + ix.name + "\", the run starts with \"" + run->second + "\"", where);
      // The index counts from the start of the listing, the block list from the start of the
      // decoded table.
      const std::size_t abs = listing_at + ix.index;
      // Finds the first block starting after `abs`, then steps back to the one holding it. With
      // blocks at 0, 8192 and 16384, offset 9000 gives the second. The largest possible partner
      // value makes offset 8192 itself give the second block too.
      auto it = std::upper_bound(dir_block_starts_.begin(), dir_block_starts_.end(),
                                 std::make_pair(abs, ~std::uint64_t{0}));
      if (it == dir_block_starts_.begin()) continue;
      --it;
      if (it->second != ix.block)
        add("directory index entry names block " + hex(ix.block) + ", the run header lies in block " +
                hex(it->second),
            where);
    }
  }

  void check_file(const std::string& path, const Ino& ino, std::uint64_t iblock, std::uint32_t ioffset) {
    const std::uint64_t key = (iblock << 16) | ioffset;
    if (!files_seen_.insert(key).second) return;  // a hard link: checked once
    const std::uint64_t n = block_count(ino);
    const std::uint8_t* words = inodes_.bytes.data() + *inodes_.locate(iblock, ioffset) + ino.words_at;
    std::uint64_t pos = ino.start;
    const std::uint64_t data_end = s_.inode_start;
    if (n > 0 && (pos < s_.data_start || pos > data_end)) {
      add("file data starts outside the data area", path + ", " + rel(pos));
      return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint32_t w = load_le32(words + 4 * i);
      const std::uint32_t len = w & 0xFFFFFF;
      const std::string where = path + " block " + std::to_string(i) + ", " + rel(pos);
      const std::size_t expect = i + 1 < n || ino.fragment != v4::kInvalidFrag
                                     ? s_.block_size
                                     : static_cast<std::size_t>(ino.size - i * s_.block_size);
      if (w >> 25) {
        add("block size word has unknown bits set", where);
        return;
      }
      if (len == 0) continue;  // sparse
      if (pos + len > data_end) {
        add("data block runs past the data area", where);
        return;
      }
      if (len > s_.block_size) {
        add("data block larger than the block size", where);
      } else if (w & kDataStoredBit) {
        if (len != expect)
          add("stored block holds " + std::to_string(len) + " bytes, not " + std::to_string(expect), where);
      } else if (data_budget_ < len) {
        add("data blocks shared by files over and over (more than four times the data area)", where);
        return;
      } else if (data_seen_.insert({pos, w, expect}).second) {
        data_budget_ -= len;
        BlockCheck b;
        b.in = ByteView{fs_.data + pos, len};
        b.decode = s_.decode;
        b.expect = expect;
        b.what = "data block does not decode to its size";
        b.where = where;
        blocks_.push_back(std::move(b));
      }
      pos += len;
    }
    if (ino.fragment == v4::kInvalidFrag) return;
    const std::uint32_t tail = static_cast<std::uint32_t>(ino.size % s_.block_size);
    const std::string where = path + ", fragment " + std::to_string(ino.fragment);
    if (tail == 0) {
      add("file of whole blocks names a fragment", where);
      return;
    }
    if (ino.fragment >= s_.fragments) {
      add("fragment index outside the fragment table", where);
      return;
    }
    if (frags_ok_) tails_.push_back({ino.fragment, ino.frag_offset, tail, where});
  }

  // Entry k holds the reference of inode k + 1, in the same form as the values of numbers_.
  // read_indexed has made sure that 8 bytes are there for each inode.
  void check_export() {
    if (!export_ok_) return;
    for (std::uint32_t k = 0; k < s_.inodes; ++k) {
      const std::uint64_t ref = load_le64(export_raw_.data() + 8 * std::size_t{k});
      auto it = numbers_.find(k + 1);
      if (it == numbers_.end()) continue;  // unreachable inode: nothing to compare
      if (it->second != ref)
        add("export table entry disagrees with the inode numbered " + std::to_string(k + 1),
            "export table entry " + std::to_string(k));
    }
  }

  ByteView fs_;
  Findings& out_;
  BlockChecks& blocks_;
  Super s_;
  const v4::Compressor* comp_ = nullptr;
  Table inodes_, dirs_;
  static constexpr std::uint64_t kMetaRatio = 64;
  // Bounds on the work a hostile image can ask for; sound images stay far below them.
  std::uint64_t meta_budget_ = 0;
  std::uint64_t listing_budget_ = 0;
  std::uint64_t data_budget_ = 0;
  bool inodes_ok_ = false, frags_ok_ = false, export_ok_ = false;
  std::uint32_t xattr_ids_ = 0;  // ids of a readable xattr table
  std::vector<std::uint8_t> frags_raw_, export_raw_, ids_raw_;
  // Decoded size of each fragment block, partly filled in by the queued checks after the walk.
  std::vector<std::size_t> frag_sizes_;
  std::vector<std::pair<std::size_t, std::uint64_t>> dir_block_starts_;  // (offset in bytes, block)
  std::vector<Tail> tails_;
  // Inode number to the reference of the first inode found with it.
  std::unordered_map<std::uint32_t, std::uint64_t> numbers_;
  // Keys are inode references, block position shifted left by 16 with the offset below.
  std::unordered_set<std::uint64_t> dirs_seen_, files_seen_;
  // Position, size word and expected size of the compressed data blocks already queued.
  std::set<std::tuple<std::uint64_t, std::uint32_t, std::size_t>> data_seen_;
};

}  // namespace

// When this returns, the structure has been walked but queued blocks are not yet decoded. The
// caller has to run the checks in `blocks` first and call *deferred after them, since it compares
// sizes they write. `deferred` must not be null, and both it and the image must outlive the block
// checks, which point into them.
void check_image(ByteView fs, Findings& findings, BlockChecks& blocks, Deferred* deferred) {
  Walker(fs, findings, blocks).run(deferred);
}

}  // namespace romsmith::squashfs
