// SquashFS 3.x reader, LZMA variant: each compressed block is a zlib stream or, when
// its first byte is 0x5D, a stand-alone LZMA stream.
#include "squashfs/v3/reader.h"

#include <sys/stat.h>

#include <new>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/codec.h"
#include "squashfs/reader/content.h"
#include "squashfs/reader/metadata.h"
#include "squashfs/reader/node.h"
#include "squashfs/reader/scan.h"

namespace romsmith::squashfs::v3 {

// Turns a little-endian SquashFS 3.x image into an entry tree. The load function builds one Reader
// over the caller's data and runs init, then scan. That order matters: init checks the superblock
// and fills the id lists, the fragment list, the block size and the two unpacked metadata tables,
// and the inode and listing decoders work from these. scan then passes the Reader itself to the
// shared tree scan, which uses its two overrides, while file content goes through a content reader
// that is given the same block decoder. Superblock fields are read in their packed order, and a
// short image shows up in the single check at the end.
bool read_super_block(ByteView image, squashfs_super_block* sb) {
  ByteReader r(image, Endian::little);
  sb->s_magic = r.u32();
  sb->inodes = r.u32();
  sb->bytes_used_2 = r.u32();
  sb->uid_start_2 = r.u32();
  sb->guid_start_2 = r.u32();
  sb->inode_table_start_2 = r.u32();
  sb->directory_table_start_2 = r.u32();
  sb->s_major = r.u16();
  sb->s_minor = r.u16();
  sb->block_size_1 = r.u16();
  sb->block_log = r.u16();
  sb->flags = r.u8();
  sb->no_uids = r.u8();
  sb->no_guids = r.u8();
  sb->mkfs_time = r.u32();
  sb->root_inode = r.u64();
  sb->block_size = r.u32();
  sb->fragments = r.u32();
  sb->fragment_table_start_2 = r.u32();
  sb->bytes_used = r.u64();
  sb->uid_start = r.u64();
  sb->guid_start = r.u64();
  sb->inode_table_start = r.u64();
  sb->directory_table_start = r.u64();
  sb->fragment_table_start = r.u64();
  sb->lookup_table_start = r.u64();
  return !r.failed();
}

namespace {

constexpr const char* kScan = "squashfs_dir_scan_3";
using reader::Decode;

class Reader : public reader::ScanSource {
 public:
  Reader(squashfs_data& d, ByteView image) : d_(d), image_(image) {
    meta_.image = image;
    meta_.decode = [this](ByteView in, std::uint8_t* out, std::size_t cap) {
      return decode_block(in, out, cap);
    };
    meta_.codec_name = "zlib/lzma";
    // The unpacked tables live in the caller's squashfs_data; the MetaTable objects only point at
    // them.
    inodes_.bytes = &d.inode_table;
    dirs_.bytes = &d.directory_table;
  }

  Status init();
  Status scan(const ContentSink* sink);
  Decode decode_inode(std::uint64_t block, std::uint32_t offset, inode& out) override;
  bool read_listing(const inode& dir, std::vector<reader::DirEntry>& out) override;

 private:
  codec::Decoded decode_block(ByteView in, std::uint8_t* out, std::size_t cap);
  std::uint64_t table_end(std::uint64_t start, bool directory) const;
  bool read_ids(std::uint64_t start, std::size_t count, std::vector<std::uint32_t>& out) const;

  squashfs_data& d_;
  ByteView image_;
  reader::MetaReader meta_;
  reader::MetaTable inodes_;
  reader::MetaTable dirs_;
  // Indexed by the 8-bit uid and gid values of the inode headers, so both lists must be loaded
  // before the first inode is decoded.
  std::vector<std::uint32_t> uids_;
  std::vector<std::uint32_t> gids_;
  // Filled by init and moved out by scan, so a Reader can be scanned only once.
  std::vector<reader::Fragment> fragments_;
  std::uint32_t block_size_ = 0;
  // Probability memory of the LZMA decoder; enough for the builder's own settings.
  std::uint32_t probabilities_ = 31960;
};

codec::Decoded Reader::decode_block(ByteView in, std::uint8_t* out, std::size_t cap) {
  codec::Decoded r;
  const char* kind;
  if (in.size > 0 && in.data[0] == kLzmaFirstByte) {
    kind = "LZMA ";
    codec::LzmaHeader h;
    if (codec::parse_lzma_header(in, &h)) {
      std::uint32_t need = codec::lzma_probability_bytes(h);
      if (need > probabilities_) {
        console::note("%d --> %d\n", static_cast<int>(probabilities_), static_cast<int>(need));
        probabilities_ = need;
      }
    }
    r = codec::lzma_alone_decode(in, out, cap);
  } else {
    kind = "ZLIB ";
    r = codec::zlib_decode(in, out, cap);
  }
  if (!r.ok) {
    std::string text = kind + r.text;
    console::err("%s: %.*s\n", "sqlzma_un", 64, text.c_str());
  }
  return r;
}

// Tables may lie in any order after the data: a metadata table ends at the nearest
// start of anything else the superblock places after it.
std::uint64_t Reader::table_end(std::uint64_t start, bool directory) const {
  const squashfs_super_block& sb = d_.super3;
  // The image end is the fallback, and candidates can only lower it. With a start of 1000 and
  // candidates 900, 5000 and 3000, the result is 3000.
  std::uint64_t end = image_.size;
  auto consider = [&](std::uint64_t pos) {
    // Equal: an empty directory table (an emptied root has no listing).
    if ((pos > start || (directory && pos == start)) && pos < end) end = pos;
  };
  consider(sb.bytes_used);
  consider(directory ? sb.inode_table_start : sb.directory_table_start);
  consider(sb.fragment_table_start);
  // The fragment table start points at a list of block positions, and the metadata blocks
  // themselves lie elsewhere. The first list entry gives where those blocks begin, which may be
  // the nearest thing after the table being measured. The bounds test keeps the 8-byte load inside
  // the image.
  if (sb.fragments > 0 && sb.fragment_table_start <= image_.size &&
      image_.contains(static_cast<std::size_t>(sb.fragment_table_start), 8))
    consider(load_le64(image_.data + sb.fragment_table_start));
  if (sb.lookup_table_start != ~std::uint64_t{0}) consider(sb.lookup_table_start);
  // With a count of zero the start field has no meaning, so it must not cut a table short.
  if (sb.no_uids > 0) consider(sb.uid_start);
  if (sb.no_guids > 0) consider(sb.guid_start);
  return end;
}

// Loads count 32-bit ids. An empty list succeeds whatever its start says, which matters because
// the writer stores 0 as the start when there are no gids.
bool Reader::read_ids(std::uint64_t start, std::size_t count, std::vector<std::uint32_t>& out) const {
  out.clear();
  if (count == 0) return true;
  // The start is compared in 64 bits first, so narrowing it to size_t can't turn a huge value into
  // a small one.
  if (start > image_.size || !image_.contains(static_cast<std::size_t>(start), count * 4)) return false;
  for (std::size_t i = 0; i < count; ++i) out.push_back(load_le32(image_.data + start + 4 * i));
  return true;
}

// Checks the superblock before it trusts any position in it, then loads ids, fragments, inodes and
// directories, and last decodes the root, which needs the ids and the inode table. Superblock,
// fragment read and root faults give a failed status; id, inode and directory table faults and
// lack of memory are fatal.
Status Reader::init() {
  squashfs_super_block& sb = d_.super3;
  const char* name = d_.imagefile.c_str();
  if (!read_super_block(image_, &sb)) return Status::failed();
  if (sb.s_magic == kMagicSwap || sb.s_magic == kMagicLzmaSwap) {
    // Big-endian images are not read here; the version check never lets one through.
    console::err("squashfs error: Reading a different endian SQUASHFS filesystem on %s\n", name);
    return Status::failed();
  }
  if (sb.s_magic != kMagic && sb.s_magic != kMagicLzma) {
    console::err("squashfs error: Can't find a SQUASHFS superblock on %s\n", name);
    return Status::failed();
  }
  if (sb.s_major != kMajor || sb.s_minor > 1) {
    console::err("squashfs error: Filesystem on %s is (%d:%d), ", name, sb.s_major, sb.s_minor);
    console::err("squashfs error: which is a later filesystem version than I support!\n");
    return Status::failed();
  }
  // The range test comes first, so the shift is evaluated only for an accepted log. The two fields
  // must agree: a log of 16 needs a block size of 65536.
  if (sb.block_log < kMinBlockLog || sb.block_log > kMaxBlockLog ||
      sb.block_size != (1u << sb.block_log)) {
    console::err("squashfs error: [%s %d]\n", "squashfs_init_memory_3", 540);
    return Status::failed();
  }
  block_size_ = sb.block_size;
  // Must be set before the first metadata read, or the 0xFF byte after each block header would be
  // taken for block data.
  meta_.check_marker = (sb.flags & kCheckData) != 0;

  if (!read_ids(sb.uid_start, sb.no_uids, uids_) || !read_ids(sb.guid_start, sb.no_guids, gids_)) {
    console::err("squashfs error aborting: read_uids_guids: failed to read uid/gid table\n");
    return Status::fatal(1);
  }
  std::vector<std::uint8_t> raw;
  try {
    if (!meta_.read_indexed(sb.fragment_table_start, sb.fragments, kFragmentEntrySize, raw)) {
      console::err("squashfs error: [%s %d]\n", "read_fragment_table", 560);
      return Status::failed();
    }
  } catch (const std::bad_alloc&) {
    console::err("squashfs error aborting: read_fragment_table: failed to allocate fragment table\n");
    return Status::fatal(1);
  }
  fragments_.reserve(sb.fragments);
  // Each 16-byte entry gives a 64-bit position and a 32-bit size word; its last four bytes are not
  // used.
  for (std::size_t i = 0; i + kFragmentEntrySize <= raw.size(); i += kFragmentEntrySize)
    fragments_.push_back({load_le64(raw.data() + i), load_le32(raw.data() + i + 8)});

  try {
    if (!meta_.read_table(sb.inode_table_start, table_end(sb.inode_table_start, false), inodes_)) {
      console::err("squashfs error aborting: uncompress_inode_table: failed to read block\n");
      return Status::fatal(1);
    }
  } catch (const std::bad_alloc&) {
    console::err("squashfs error aborting: uncompress_inode_table: out of memory in realloc\n");
    return Status::fatal(1);
  }
  try {
    if (!meta_.read_table(sb.directory_table_start, table_end(sb.directory_table_start, true), dirs_)) {
      console::err("squashfs error aborting: uncompress_directory_table: failed to read block\n");
      return Status::fatal(1);
    }
  } catch (const std::bad_alloc&) {
    console::err("squashfs error aborting: uncompress_directory_table: out of memory in realloc\n");
    return Status::fatal(1);
  }

  inode root;
  // An inode reference holds the metadata block position above bit 16 and the offset inside the
  // unpacked block below it: 0x12340056 is block 0x1234, offset 0x56.
  if (decode_inode(sb.root_inode >> 16, static_cast<std::uint32_t>(sb.root_inode & 0xFFFF), root) !=
          Decode::ok ||
      root.type != kTypeDir) {
    console::err("squashfs error: [%s %d]\n", "squashfs_init_memory_3", 580);
    return Status::failed();
  }
  reader::make_root(d_, root);
  return Status::ok();
}

// The bodies after the common header, one per kind; each leaves `r` failed or past the
// record.
Decode decode_dir(ByteReader& r, inode& out) {
  r.u32();  // link count
  // One word packs 19 bits of listing size under 13 bits of offset: 52428835 is size 35 at offset
  // 100.
  std::uint32_t v = r.u32();
  out.data = v & 0x7FFFF;
  out.offset = static_cast<std::int32_t>(v >> 19);
  out.start = r.u32();
  r.u32();  // parent
  return Decode::ok;
}

// The long form widens the size to 27 bits, so size and offset take 40 bits, read as a 32-bit word
// and a top byte. The directory index that may follow is left unread, because listings are walked
// from their start.
Decode decode_ldir(ByteReader& r, inode& out) {
  r.u32();  // link count
  std::uint64_t v = r.u32();
  v |= static_cast<std::uint64_t>(r.u8()) << 32;
  out.data = static_cast<std::int64_t>(v & 0x7FFFFFF);
  out.offset = static_cast<std::int32_t>(v >> 27);
  out.start = r.u32();
  r.u16();  // index count
  r.u32();  // parent
  return Decode::ok;
}

// The two file records differ in that the long one adds a link count and has a 64-bit size. Either
// way the cursor ends just past the fixed fields, where the block size words begin, and place_file
// goes on from there.
Decode decode_file(ByteReader& r, int type, const std::vector<std::uint8_t>& table,
                   std::uint32_t block_size, inode& out) {
  std::uint64_t start, size;
  std::uint32_t fragment, off;
  if (type == kFileType) {
    start = r.u64();
    fragment = r.u32();
    off = r.u32();
    size = r.u32();
  } else {
    r.u32();  // link count
    start = r.u64();
    fragment = r.u32();
    off = r.u32();
    size = r.u64();
  }
  return reader::place_file(r, table, block_size, start, size, fragment, off, out);
}

Decode decode_symlink(ByteReader& r, inode& out) {
  r.u32();  // link count
  std::uint16_t len = r.u16();
  // Tested before the target is taken, so that a cut-off header gives bad and only a cut-off
  // target gives link_target.
  if (r.failed()) return Decode::bad;
  ByteView target = r.take(len);
  if (r.failed()) return Decode::link_target;
  out.symlink.assign(reinterpret_cast<const char*>(target.data), target.size);
  out.data = len;
  return Decode::ok;
}

Decode decode_device(ByteReader& r, inode& out) {
  r.u32();  // link count
  out.data = r.u16();  // major * 256 + minor
  return Decode::ok;
}

// Fifos and sockets carry nothing but a link count. A short read is caught by decode_inode after
// the switch.
Decode decode_ipc(ByteReader& r) {
  r.u32();  // link count
  return Decode::ok;
}

// Finds the record in the unpacked table, reads the 12-byte common header and lets the body
// decoder for the type read the rest. The cursor covers the whole table, so a record that crosses
// a metadata block boundary needs no special care.
Decode Reader::decode_inode(std::uint64_t block, std::uint32_t offset, inode& out) {
  std::optional<std::size_t> at = inodes_.locate(block, offset);
  if (!at) return Decode::bad;
  const std::vector<std::uint8_t>& table = *inodes_.bytes;
  ByteReader r(ByteView(table), Endian::little);
  r.seek(*at);
  // Clears whatever an earlier use left in the caller's object, since each body sets only its own
  // fields.
  out = inode();
  std::uint16_t word = r.u16();
  // Four bits of type lie under twelve bits of mode: 0x1ED1 is type 1 with mode 0755.
  int type = word & 0xF;
  std::uint32_t mode = word >> 4;
  std::uint8_t uid = r.u8();
  std::uint8_t gid = r.u8();
  std::uint32_t mtime = r.u32();
  std::uint32_t number = r.u32();
  // Both ids are indexes and must fall inside their lists, except gid 255, which borrows the uid.
  // An image without uids therefore has no valid inode. The number must fit the signed 32-bit
  // field it is stored in.
  if (r.failed() || uid >= uids_.size() || (gid != kGidSameAsUid && gid >= gids_.size()) ||
      number > INT32_MAX)
    return Decode::bad;
  out.uid = uids_[uid];
  out.gid = gid == kGidSameAsUid ? out.uid : gids_[gid];
  out.time = static_cast<std::int32_t>(mtime);
  out.inode_number = static_cast<std::int32_t>(number);
  Decode body = Decode::bad;
  switch (type) {
    case kDirType: body = decode_dir(r, out); break;
    case kLdirType: body = decode_ldir(r, out); break;
    case kFileType: case kLregType: body = decode_file(r, type, table, block_size_, out); break;
    case kSymlinkType: body = decode_symlink(r, out); break;
    case kBlkdevType: case kChrdevType: body = decode_device(r, out); break;
    case kFifoType: case kSocketType: body = decode_ipc(r); break;
    default:
      console::err("squashfs error: Unknown inode type %d in read_inode!\n", type);
      return Decode::bad;
  }
  // The body's own result goes first, so link_target isn't flattened to bad by the failed cursor
  // that caused it.
  if (body != Decode::ok) return body;
  if (r.failed()) return Decode::bad;
  // Long forms are folded into their plain kinds, so users of the tree see a single directory type
  // and a single file type.
  out.type = type == kLdirType ? kTypeDir : type == kLregType ? kTypeFile : type;
  out.mode = static_cast<std::int32_t>(reader::type_bits(out.type) | (mode & 07777));
  return Decode::ok;
}

// Walks one directory's runs, each a 9-byte header followed by its entries. The stored size is 3
// more than the listing's length, so 3 means empty and anything smaller is refused. An empty
// listing returns before its position is looked up.
bool Reader::read_listing(const inode& dir, std::vector<reader::DirEntry>& out) {
  out.clear();
  if (dir.data < 3) return false;
  std::size_t length = static_cast<std::size_t>(dir.data - 3);
  if (length == 0) return true;
  std::optional<std::size_t> at =
      dirs_.locate(static_cast<std::uint64_t>(dir.start), static_cast<std::uint32_t>(dir.offset));
  ByteView table(*dirs_.bytes);
  if (!at || !table.contains(*at, length)) return false;
  // The cursor is limited to this listing, so a bad count or name length fails here instead of
  // running into the next directory.
  ByteReader r(table.sub(*at, length), Endian::little);
  while (r.remaining() > 0) {
    // Stored as count minus one: 0 means one entry and 255 means 256.
    std::uint32_t count = static_cast<std::uint32_t>(r.u8()) + 1;
    std::uint32_t start = r.u32();
    std::uint32_t base = r.u32();
    if (r.failed()) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint64_t v = r.u32();
      v |= static_cast<std::uint64_t>(r.u8()) << 32;
      reader::DirEntry e;
      // Each entry packs 40 bits: 13 of inode offset, 3 of type, 8 of name length minus one and 16
      // of signed number difference. The inode's block is shared by the run and comes from its
      // header.
      e.inode_offset = static_cast<std::uint32_t>(v & 0x1FFF);
      e.type = static_cast<int>((v >> 13) & 0x7);
      std::size_t name_size = static_cast<std::size_t>((v >> 16) & 0xFF) + 1;
      // Going through 16 bits restores the sign: 0xFFFE becomes -2, so with base 100 the inode
      // number is 98.
      auto delta = static_cast<std::int16_t>(static_cast<std::uint16_t>(v >> 24));
      ByteView name = r.take(name_size);
      if (r.failed() || e.type < kDirType || e.type > kSocketType) return false;
      e.name.assign(reinterpret_cast<const char*>(name.data), name.size);
      e.inode_block = start;
      e.inode_number = static_cast<std::int64_t>(base) + delta;
      out.push_back(std::move(e));
    }
  }
  return true;
}

Status Reader::scan(const ContentSink* sink) {
  const squashfs_super_block& sb = d_.super3;
  reader::ContentErrors errors{kScan, 663, 673, 677, 701, 694};
  reader::ContentReader content(image_, block_size_, meta_.decode, "zlib/lzma", std::move(fragments_),
                                errors);
  content.send_to(sink);
  reader::ScanMessages msg{kScan, 644, 655, 717, 0};
  ROMSMITH_TRY(reader::scan_tree(d_, *this, content, msg, sb.root_inode >> 16,
                                 static_cast<std::uint32_t>(sb.root_inode & 0xFFFF)));
  reader::record_stored(d_, content);
  return Status::ok();
}

}  // namespace

Status squashfs_load_3(squashfs_data& d, ByteView image, const ContentSink* sink) {
  try {
    Reader reader(d, image);
    ROMSMITH_TRY(reader.init());
    return reader.scan(sink);
  } catch (const std::bad_alloc&) {
    console::err("squashfs error aborting: add_hash: out of memory in malloc\n");
    return Status::fatal(1);
  }
}

}  // namespace romsmith::squashfs::v3
