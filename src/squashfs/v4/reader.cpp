// SquashFS 4.0 reader: tables and blocks of any compressor of the table into an entry tree.
#include "squashfs/v4/reader.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/codec.h"
#include "squashfs/v4/compressor.h"
#include "squashfs/reader/content.h"
#include "squashfs/reader/metadata.h"
#include "squashfs/reader/node.h"
#include "squashfs/reader/scan.h"
#include "squashfs/v4/xattr.h"

namespace romsmith::squashfs::v4 {

// Loads a SquashFS 4.0 image by checking its superblock, decoding its metadata tables into memory
// and scanning the directory tree into the caller's squashfs_data. squashfs_load_4 creates a
// Reader and runs init, then scan; scan relies on the tables, block size and decoder that init has
// set. Within init the id and xattr tables come before the root inode, because decode_inode looks
// both up. The Reader hands itself to the shared tree scan as its source of inodes and listings.
// Superblock fields are read strictly in disk order, so moving one read would shift all that
// follow.
bool read_super_block(ByteView image, squashfs_super_block* sb) {
  ByteReader r(image, Endian::little);
  sb->s_magic = r.u32();
  sb->inodes = r.u32();
  sb->mkfs_time = r.u32();
  sb->block_size = r.u32();
  sb->fragments = r.u32();
  sb->compression = r.u16();
  sb->block_log = r.u16();
  sb->flags = r.u16();
  sb->no_ids = r.u16();
  sb->s_major = r.u16();
  sb->s_minor = r.u16();
  sb->root_inode = r.u64();
  sb->bytes_used = r.u64();
  sb->id_table_start = r.u64();
  sb->xattr_id_table_start = r.u64();
  sb->inode_table_start = r.u64();
  sb->directory_table_start = r.u64();
  sb->fragment_table_start = r.u64();
  sb->lookup_table_start = r.u64();
  return !r.failed();
}

namespace {

constexpr const char* kScan = "squashfs_dir_scan_4";

void init_error(int number) { console::err("squashfs error: [%s %d]\n", "squashfs_init_memory_4", number); }

using reader::Decode;

// Keeps the lookup tables of one load. It holds a reference to the caller's squashfs_data and a
// view of the image, so both must outlive it.
class Reader : public reader::ScanSource {
 public:
  Reader(squashfs_data& d, ByteView image) : d_(d), image_(image) {
    meta_.image = image;
    // The decoded inode and directory bytes live in the caller's structure, and these tables just
    // point at them, so the bytes remain after the Reader is gone.
    inodes_.bytes = &d.inode_table;
    dirs_.bytes = &d.directory_table;
  }

  Status init();
  Status scan(const ContentSink* sink);

  Decode decode_inode(std::uint64_t block, std::uint32_t offset, inode& out) override;
  bool read_listing(const inode& dir, std::vector<reader::DirEntry>& out) override;
  // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one thread.
  unsigned content_threads() const override {
    // Every version 4 decoder is stateless per block; the version 3 one prints as it goes.
    return std::max(1u, std::thread::hardware_concurrency());
  }

 private:
  std::uint64_t directory_table_end() const;
  Status read_options();

  squashfs_data& d_;
  ByteView image_;
  reader::MetaReader meta_;
  reader::MetaTable inodes_;
  reader::MetaTable dirs_;
  // Inodes store 16-bit indexes into this list, not the owner and group numbers themselves.
  std::vector<std::uint32_t> ids_;
  // Filled by init and moved out by scan, so a Reader can be scanned once.
  std::vector<reader::Fragment> fragments_;
  std::vector<XattrSet> xattrs_;  // by xattr id
  // Stays 0 until init has checked the superblock's block size.
  std::uint32_t block_size_ = 0;
};

// The superblock gives the directory table's start but not its end, so the end is taken as the
// nearest known position at or after the start. With the table at 5000, the id index at 9000, that
// index's first pointer at 8600 and 9100 bytes used, the end is 8600.
std::uint64_t Reader::directory_table_end() const {
  const squashfs_super_block& sb = d_.super4;
  std::uint64_t start = sb.directory_table_start;
  std::uint64_t end = image_.size;
  auto consider = [&](std::uint64_t pos) {
    if (pos >= start && pos < end) end = pos;  // equal: an empty table
  };
  // The metadata blocks an index points to can lie before the index itself, so the first pointer
  // may be a closer bound than the index position. The 64-bit comparison comes before the cast,
  // which could otherwise cut a large position down to one that seems to fit.
  auto first_pointer = [&](std::uint64_t index) {
    if (index <= image_.size && image_.contains(static_cast<std::size_t>(index), 8))
      consider(load_le64(image_.data + index));
  };
  consider(sb.bytes_used);
  consider(sb.id_table_start);
  // With a count of 0 there is no pointer to read at that position, so whatever lies there must
  // not be taken for one.
  if (sb.no_ids > 0) first_pointer(sb.id_table_start);
  consider(sb.fragment_table_start);
  if (sb.fragments > 0) first_pointer(sb.fragment_table_start);
  // kInvalidBlock marks a table the image does not have.
  if (sb.lookup_table_start != kInvalidBlock) {
    consider(sb.lookup_table_start);
    if (sb.flags & kExportable) first_pointer(sb.lookup_table_start);
  }
  if (sb.xattr_id_table_start != kInvalidBlock) consider(sb.xattr_id_table_start);
  return end;
}

// The options block (when flagged) as loaded, and the settings it gives.
Status Reader::read_options() {
  const squashfs_super_block& sb = d_.super4;
  std::vector<std::uint8_t> options;
  if (sb.flags & kCompressorOptions) {
    std::uint64_t next = 0;
    if (!meta_.read_block(kOptionsOffset, options, &next)) {
      init_error(861);
      return Status::failed();
    }
    // At most a buffer's worth is copied and the length is recorded, which is what image_options
    // parses below. Without the flag, buffer_length stays as the caller left it, and a length of 0
    // selects the compressor's defaults.
    std::size_t n = std::min(options.size(), d_.buffer.size());
    std::copy(options.begin(), options.begin() + static_cast<std::ptrdiff_t>(n), d_.buffer.begin());
    d_.buffer_length = n;
  }
  // Settings a writer of the compressor never stores could not be built again.
  if (!image_options(*d_.compressor, ByteView(d_.buffer.data(), d_.buffer_length), sb.block_size,
                     &d_.comp_options)) {
    console::err("squashfs error: the %s options block is not one mksquashfs writes\n", d_.compressor->name);
    init_error(861);
    return Status::failed();
  }
  return Status::ok();
}

// A short superblock, wrong magic or wrong version fails without a message; the failures after
// that print one. The order of the steps therefore also decides which message an image with
// several defects gets.
Status Reader::init() {
  squashfs_super_block& sb = d_.super4;
  if (!read_super_block(image_, &sb) || sb.s_magic != kMagic || sb.s_major != kMajor ||
      sb.s_minor != kMinor)
    return Status::failed();
  const Compressor* comp = find_compressor(sb.compression);
  if (!comp) {
    console::err("squashfs error: unknown compressor id %u\n", unsigned{sb.compression});
    init_error(843);
    return Status::failed();
  }
  d_.compressor = comp;
  // The decoder has to be set before the first table is read, since the metadata reads below go
  // through meta_.
  meta_.decode = comp->decode;
  meta_.codec_name = comp->name;
  // The log is range-checked before the shift, because shifting a 32-bit value by 32 or more is
  // undefined. The two fields must agree: a log of 17 requires a block size of 131072.
  if (sb.block_log < kMinBlockLog || sb.block_log > kMaxBlockLog ||
      sb.block_size != (1u << sb.block_log)) {
    init_error(846);
    return Status::failed();
  }
  block_size_ = sb.block_size;

  std::vector<std::uint8_t> raw;
  if (!meta_.read_indexed(sb.id_table_start, sb.no_ids, 4, raw)) {
    init_error(850);
    return Status::failed();
  }
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) ids_.push_back(load_le32(raw.data() + i));

  if (!meta_.read_indexed(sb.fragment_table_start, sb.fragments, kFragmentEntrySize, raw)) {
    init_error(853);
    return Status::failed();
  }
  fragments_.reserve(sb.fragments);
  // An entry is 16 bytes: the start at 0 and the size word at 8. The last four bytes are not used.
  for (std::size_t i = 0; i + kFragmentEntrySize <= raw.size(); i += kFragmentEntrySize)
    fragments_.push_back({load_le64(raw.data() + i), load_le32(raw.data() + i + 8)});

  // The size of this table depends on the image, so running out of memory here gets its own
  // message and an ordinary failure, not the fatal status of squashfs_load_4.
  try {
    // The inode table is read up to where the directory table starts, so an image with the two in
    // the opposite order is refused before the range is used.
    if (sb.inode_table_start > sb.directory_table_start ||
        !meta_.read_table(sb.inode_table_start, sb.directory_table_start, inodes_)) {
      console::err("squashfs error: [%s %d]\n", "uncompress_inode_table", 627);
      return Status::failed();
    }
  } catch (const std::bad_alloc&) {
    console::err("squashfs error: [%s %d]\n", "uncompress_inode_table", 618);
    return Status::failed();
  }
  try {
    if (!meta_.read_table(sb.directory_table_start, directory_table_end(), dirs_)) {
      console::err("squashfs error: [%s %d]\n", "uncompress_directory_table", 663);
      return Status::failed();
    }
  } catch (const std::bad_alloc&) {
    console::err("squashfs error: [%s %d]\n", "uncompress_directory_table", 653);
    return Status::failed();
  }

  ROMSMITH_TRY(read_options());

  // Must come before the first decode_inode call, which refuses an xattr index beyond the sets
  // loaded here.
  if (!read_xattr_sets(meta_, sb, xattrs_)) {
    init_error(866);
    return Status::failed();
  }

  inode root;
  // An inode reference packs the metadata block's position above a 16-bit offset into the decoded
  // block: 0x12340056 means block 0x1234, offset 0x56. An extended directory is accepted as root
  // too, because decode_inode has already folded its type to the basic one.
  if (decode_inode(sb.root_inode >> 16, static_cast<std::uint32_t>(sb.root_inode & 0xFFFF), root) !=
          Decode::ok ||
      root.type != kTypeDir) {
    init_error(870);
    return Status::failed();
  }
  reader::make_root(d_, root);
  return Status::ok();
}

// The bodies after the common header, one per kind; each leaves `r` failed or past the
// record. Extended kinds (type > kSocketType) add link counts, sizes and an xattr index.
Decode decode_dir(ByteReader& r, inode& out) {
  std::uint32_t start = r.u32();
  r.u32();  // link count
  std::uint16_t size = r.u16();
  std::uint16_t off = r.u16();
  r.u32();  // parent
  out.start = start;
  out.offset = off;
  out.data = size;
  return Decode::ok;
}

// Field order and widths differ from the basic kind: the size has 32 bits here, against 16 there,
// so listings beyond 65535 bytes need this kind. The directory index is not read, because
// read_listing walks a listing from its beginning.
Decode decode_ldir(ByteReader& r, inode& out) {
  r.u32();  // link count
  std::uint32_t size = r.u32();
  std::uint32_t start = r.u32();
  r.u32();  // parent
  r.u16();  // index count
  std::uint16_t off = r.u16();
  out.xattr = r.u32();
  out.start = start;
  out.offset = off;
  out.data = size;
  return Decode::ok;
}

// A file's block list stays in `table`: out.block_ptr points at it.
Decode decode_file(ByteReader& r, int type, const std::vector<std::uint8_t>& table,
                   std::uint32_t block_size, inode& out) {
  // The basic kind stores start and size in 32 bits and the extended one in 64, so both are
  // widened here and handled alike afterwards.
  std::uint64_t start, size;
  std::uint32_t off, fragment;
  if (type == kFileType) {
    start = r.u32();
    fragment = r.u32();
    off = r.u32();
    size = r.u32();
  } else {
    start = r.u64();
    size = r.u64();
    r.u64();  // sparse bytes
    r.u32();  // link count
    fragment = r.u32();
    off = r.u32();
    out.xattr = r.u32();
  }
  // All fixed fields must be consumed by now, since the block list begins where `r` stands.
  return reader::place_file(r, table, block_size, start, size, fragment, off, out);
}

Decode decode_symlink(ByteReader& r, int type, inode& out) {
  r.u32();  // link count
  std::uint32_t len = r.u32();
  // Checking before the take separates a truncated record, reported as bad, from a target that
  // runs past the table, reported as link_target.
  if (r.failed()) return Decode::bad;
  ByteView target = r.take(len);
  if (r.failed()) return Decode::link_target;
  out.symlink.assign(reinterpret_cast<const char*>(target.data), target.size);
  out.data = len;
  // The xattr index follows the target text, so it can be read only after the take. If it is cut
  // off, the caller's check of `r` catches that.
  if (type == kLsymlinkType) out.xattr = r.u32();
  return Decode::ok;
}

Decode decode_device(ByteReader& r, int type, inode& out) {
  r.u32();  // link count
  out.data = r.u32();
  if (type > kSocketType) out.xattr = r.u32();
  return Decode::ok;
}

Decode decode_ipc(ByteReader& r, int type, inode& out) {
  r.u32();  // link count
  if (type > kSocketType) out.xattr = r.u32();
  return Decode::ok;
}

// Turns a block position and offset into a place in the decoded table, reads the common header
// there and lets the kind's own function read the rest.
Decode Reader::decode_inode(std::uint64_t block, std::uint32_t offset, inode& out) {
  std::optional<std::size_t> at = inodes_.locate(block, offset);
  if (!at) return Decode::bad;
  const std::vector<std::uint8_t>& table = *inodes_.bytes;
  ByteReader r(ByteView(table), Endian::little);
  r.seek(*at);
  // Clears what an earlier inode may have left in `out`, as the body functions set just the fields
  // of their kind.
  out = inode();
  int type = r.u16();
  std::uint32_t mode = r.u16();
  std::uint16_t uid = r.u16();
  std::uint16_t gid = r.u16();
  std::uint32_t mtime = r.u32();
  std::uint32_t number = r.u32();
  // uid and gid are indexes and have to be checked before the lookups below. The inode number is
  // kept as a signed 32-bit value, hence its limit.
  if (r.failed() || uid >= ids_.size() || gid >= ids_.size() || number > INT32_MAX)
    return Decode::bad;
  out.uid = ids_[uid];
  out.gid = ids_[gid];
  out.time = static_cast<std::int32_t>(mtime);
  out.inode_number = static_cast<std::int32_t>(number);
  Decode body = Decode::bad;
  switch (type) {
    case kDirType: body = decode_dir(r, out); break;
    case kLdirType: body = decode_ldir(r, out); break;
    case kFileType: case kLregType: body = decode_file(r, type, table, block_size_, out); break;
    case kSymlinkType: case kLsymlinkType: body = decode_symlink(r, type, out); break;
    case kBlkdevType: case kChrdevType: case kLblkdevType: case kLchrdevType:
      body = decode_device(r, type, out);
      break;
    case kFifoType: case kSocketType: case kLfifoType: case kLsocketType:
      body = decode_ipc(r, type, out);
      break;
    default:
      return Decode::bad;
  }
  // The body's own result goes first, so that link_target is not replaced by the general bad that
  // a failed `r` would give.
  if (body != Decode::ok) return body;
  if (r.failed()) return Decode::bad;
  if (out.xattr != kNoXattrIndex) {
    if (out.xattr >= xattrs_.size()) return Decode::bad;
    out.xattrs = xattrs_[out.xattr];
  }
  // Extended kinds lie 7 above their basic ones, so 9 becomes 2 and later code sees basic types
  // alone. This has to follow the switch, which needs the stored type.
  out.type = type > kSocketType ? type - 7 : type;
  // The stored mode contributes its low 12 bits; the file type bits are derived from the inode
  // type, so the two cannot disagree.
  out.mode = static_cast<std::int32_t>(reader::type_bits(out.type) | (mode & 07777));
  return Decode::ok;
}

// Entries are appended as they are parsed, so after a false return `out` may hold part of the
// listing.
bool Reader::read_listing(const inode& dir, std::vector<reader::DirEntry>& out) {
  out.clear();
  // The recorded size is 3 more than the bytes stored: 35 means 32 bytes of listing, 3 an empty
  // directory, and anything less is refused.
  if (dir.data < 3) return false;
  std::size_t length = static_cast<std::size_t>(dir.data - 3);
  if (length == 0) return true;
  std::optional<std::size_t> at =
      dirs_.locate(static_cast<std::uint64_t>(dir.start), static_cast<std::uint32_t>(dir.offset));
  ByteView table(*dirs_.bytes);
  if (!at || !table.contains(*at, length)) return false;
  // The view is cut to this directory's listing, so a damaged header or name cannot run on into
  // the next directory's bytes.
  ByteReader r(table.sub(*at, length), Endian::little);
  while (r.remaining() > 0) {
    // The count is stored less one, so 255 stands for 256 entries, the most one header may cover.
    std::uint32_t count = r.u32() + 1;
    std::uint32_t start = r.u32();
    std::uint32_t base = r.u32();
    if (r.failed() || count > 256) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      reader::DirEntry e;
      e.inode_offset = r.u16();
      // Entry numbers are signed distances from the header's base: base 100 with 0xFFFF gives 99.
      // The sum is made in 64 bits, so it cannot overflow.
      auto delta = static_cast<std::int16_t>(r.u16());
      e.type = r.u16();
      // The name length is stored less one too. Widening before the addition keeps 65535 from
      // wrapping to 0, so the limit of 256 below refuses it.
      std::size_t name_size = static_cast<std::size_t>(r.u16()) + 1;
      ByteView name = r.take(name_size);
      // A failed read is tested before the fields are used. Entries carry basic types, 1 to 7,
      // even where the inode they name is of an extended kind.
      if (r.failed() || e.type < kDirType || e.type > kSocketType || name_size > 256) return false;
      e.name.assign(reinterpret_cast<const char*>(name.data), name.size);
      e.inode_block = start;
      e.inode_number = static_cast<std::int64_t>(base) + delta;
      out.push_back(std::move(e));
    }
  }
  return true;
}

Status Reader::scan(const ContentSink* sink) {
  const squashfs_super_block& sb = d_.super4;
  reader::ContentErrors errors{kScan, 725, 735, 739, 763, 756};
  reader::ContentReader content(image_, block_size_, meta_.decode, meta_.codec_name, std::move(fragments_),
                                errors);
  content.send_to(sink);
  reader::ScanMessages msg{kScan, 706, 717, 783, 779};
  ROMSMITH_TRY(reader::scan_tree(d_, *this, content, msg, sb.root_inode >> 16,
                                 static_cast<std::uint32_t>(sb.root_inode & 0xFFFF)));
  // Reached only when the whole tree was scanned without failure.
  reader::record_stored(d_, content);
  return Status::ok();
}

}  // namespace

// Allocation failures that init does not handle itself, such as those during the scan, end here as
// a fatal status and not as an ordinary failure.
Status squashfs_load_4(squashfs_data& d, ByteView image, const ContentSink* sink) {
  try {
    Reader reader(d, image);
    ROMSMITH_TRY(reader.init());
    return reader.scan(sink);
  } catch (const std::bad_alloc&) {
    console::err("squashfs error aborting: Out of memory in add_entry\n");
    return Status::fatal(1);
  }
}

}  // namespace romsmith::squashfs::v4
