// SquashFS 3.x inodes, directories, tables and superblock (LZMA variant).
#include "squashfs/v3/writer.h"

#include <lzma.h>

#include <map>
#include <new>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/console.h"
#include "squashfs/layout.h"
#include "squashfs/v3/layout.h"
#include "squashfs/writer/deflate.h"
#include "squashfs/writer/pipeline.h"

namespace romsmith::squashfs::writer {

namespace {

// no_uids is 8 bits wide, so 255 uids is the most a superblock can describe.
constexpr std::size_t kMaxUids = 255;
// Indexes run from 0 to 254, which keeps 255 free for "gid is the same as the uid".
constexpr std::size_t kMaxGids = 255;
// The extended directory inode has 27 bits for the size, so the limit is 134217727.
constexpr std::uint64_t kMaxDirectory = (std::uint64_t{1} << 27) - 1;

// 16-bit device numbers: major x 256 + minor, 8 bits each.
std::uint16_t device_number(const BuildInode& i) {
  auto [major, minor] = split_device(i);
  // Major 8, minor 1 gives 0x0801, or 2049. Only the low 8 bits of each part are kept.
  return static_cast<std::uint16_t>(((major & 0xff) << 8) | (minor & 0xff));
}

// Writes the low 32 bits and then bits 32 to 39, the order in which the reader joins them again.
// Anything above bit 39 is dropped, so callers must keep their fields within 40 bits.
void put40(ByteWriter& w, std::uint64_t v) {
  w.u32(static_cast<std::uint32_t>(v));
  w.u8(static_cast<std::uint8_t>(v >> 32));
}

class V3Writer {
 public:
  V3Writer(std::uint8_t flags, BlockEncoder* codec, BuildTree& tree)
      : tree_(tree),
        inodes_(codec, flags & v3::kNoInodes, flags & v3::kCheckData),
        dirs_(codec, flags & v3::kNoInodes, flags & v3::kCheckData) {}

  // The inode and directory tables, each file's inode once the data stage has filled it.
  Status write_tables(Placement& placed) {
    // Must be set before the walk, since write_leaf waits on it for each regular file.
    placed_ = &placed;
    auto leaf = [this](BuildInode& i) { return write_leaf(i); };
    auto dir = [this](BuildDir& d) { return write_dir(d); };
    ROMSMITH_TRY(visit_post_order(*tree_.root, leaf, dir));
    // The tables are finished only after the whole walk, because each directory appends to both of
    // them.
    ROMSMITH_TRY(inodes_.finish());
    ROMSMITH_TRY(dirs_.finish());
    return Status::ok();
  }

  MetadataWriter& inodes() { return inodes_; }
  MetadataWriter& dirs() { return dirs_; }
  const std::vector<std::uint32_t>& uids() const { return uids_; }
  const std::vector<std::uint32_t>& gids() const { return gids_; }

 private:
  // Returns the position of the uid in the list, adding it on first use: uids 0, 1000, 0 give
  // indexes 0, 1, 0. A full list prints a message and the build goes on.
  std::uint8_t uid_index(std::uint32_t uid) {
    for (std::size_t k = 0; k < uids_.size(); ++k)
      if (uids_[k] == uid) return static_cast<std::uint8_t>(k);
    if (uids_.size() >= kMaxUids) {
      console::err("squashfs error: Out of uids! - using uid 0 - probably not what's wanted!\n");
      return 0;
    }
    uids_.push_back(uid);
    return static_cast<std::uint8_t>(uids_.size() - 1);
  }

  std::uint8_t gid_index(std::uint32_t gid, std::uint32_t uid) {
    // An equal gid is never added to the list. A tree where each gid equals its uid ends with no
    // gid list at all.
    if (gid == uid) return v3::kGidSameAsUid;
    for (std::size_t k = 0; k < gids_.size(); ++k)
      if (gids_[k] == gid) return static_cast<std::uint8_t>(k);
    if (gids_.size() >= kMaxGids) {
      console::err("squashfs error: Out of gids! - using gid 0 - probably not what's wanted!\n");
      return v3::kGidSameAsUid;
    }
    gids_.push_back(gid);
    return static_cast<std::uint8_t>(gids_.size() - 1);
  }

  // Writes the 12 bytes shared by all inode kinds. Mode 0755 and type 1 become 0x1ED1. It also
  // adds new ids to the lists, so it is called once for each inode written.
  void header(ByteWriter& w, const BuildInode& i, int type) {
    w.u16(static_cast<std::uint16_t>(type | ((i.mode & 07777) << 4)));
    w.u8(uid_index(i.uid));
    w.u8(gid_index(i.gid, i.uid));
    w.u32(i.mtime);
    w.u32(i.number);
  }

  // Writes the inode of anything but a directory. A regular file first waits for the data stage,
  // which supplies its start, fragment and block words; other kinds need no data and go straight
  // on.
  Status write_leaf(BuildInode& i) {
    // The stage's error is the one said when it stops first.
    if (i.type == kFileType && !placed_->wait(i)) return Status::fatal(1);
    std::vector<std::uint8_t> b;
    ByteWriter w(b, Endian::little);
    // Without a fragment the offset is written as 0, and the fragment field itself carries the
    // "none" marker.
    std::uint32_t frag_offset = i.fragment == kNoFragment ? 0 : i.frag_offset;
    switch (i.type) {
      case kFileType: {
        std::uint64_t size = i.content.size;
        // The short record has no link count and only 32 bits of size, so hard-linked files and
        // sizes from 4294967296 up take the long one.
        if (i.nlink > 1 || size > 0xFFFFFFFFu) {
          header(w, i, v3::kLregType);
          w.u32(i.nlink);
          w.u64(i.start);
          w.u32(i.fragment);
          w.u32(frag_offset);
          w.u64(size);
        } else {
          header(w, i, v3::kFileType);
          w.u64(i.start);
          w.u32(i.fragment);
          w.u32(frag_offset);
          w.u32(static_cast<std::uint32_t>(size));
        }
        // The block words follow both records directly. Their number isn't stored.
        for (std::uint32_t word : i.blocks) w.u32(word);
        break;
      }
      case kSymlinkType: {
        ByteView target = i.content;
        // The length field has 16 bits, so 65535 is the longest target that fits. A longer one is
        // replaced by an empty target and the build continues.
        if (target.size >= 65536) {
          console::err("squashfs error: Symlink %s is greater than 65536 bytes! Creating empty symlink\n",
                       i.path.c_str());
          target = ByteView();
        }
        header(w, i, v3::kSymlinkType);
        w.u32(i.nlink);
        w.u16(static_cast<std::uint16_t>(target.size));
        w.bytes(target.data, target.size);
        break;
      }
      case kBlkdevType:
      case kChrdevType:
        // Devices, fifos and sockets have no long form, so the tree's type goes into the header as
        // it is.
        header(w, i, i.type);
        w.u32(i.nlink);
        w.u16(device_number(i));
        break;
      case kFifoType:
      case kSocketType:
        header(w, i, i.type);
        w.u32(i.nlink);
        break;
      default:
        console::err("FATAL ERROR:Unrecognised inode %d in create_inode\n", i.type);
        return Status::fatal(1);
    }
    // Taken before the append, which moves the position on. The parent's entry uses this reference
    // to find the inode.
    i.ref = inodes_.reference();
    return inodes_.append(b);
  }

  // Writes the listing to the directory table run by run, then the inode that points to it. Each
  // run becomes one header plus its entries and is built in its own buffer before it is appended.
  Status write_dir(BuildDir& d) {
    BuildInode& i = *d.inode;
    std::vector<DirRun> runs = split_runs(d, v3::kDirHeaderSize, v3::kDirEntrySize);
    // Noted before any run is appended, because the inode must point at the first byte of the
    // listing.
    std::uint64_t start_block = dirs_.block_position();
    std::uint16_t start_offset = dirs_.offset();
    // One index record: the byte offset of a run within the listing, the directory table block
    // where it starts, and its first name. The name points into the directory's entries, which
    // must stay unchanged until the inode is written.
    struct Index {
      std::uint32_t index;
      std::uint32_t block;
      const std::string* name;
    };
    std::vector<Index> index;
    std::uint64_t listed = 0;
    for (const DirRun& run : runs) {
      std::vector<std::uint8_t> b;
      ByteWriter w(b, Endian::little);
      // Recorded before the run is appended, while the position and the byte count still describe
      // its start.
      if (run.indexed)
        index.push_back({static_cast<std::uint32_t>(listed),
                         static_cast<std::uint32_t>(dirs_.block_position()),
                         &d.entries[run.first].name});
      // Stored minus one so that 256 entries fit in a byte; a run must therefore hold 1 to 256
      // entries.
      w.u8(static_cast<std::uint8_t>(run.count - 1));
      w.u32(run.inode_block);
      w.u32(run.base);
      for (std::size_t k = run.first; k < run.first + run.count; ++k) {
        const BuildEntry& e = d.entries[k];
        // The signed distance from the run's base is kept as 16 bits: number 98 with base 100 is
        // stored as 0xFFFE.
        auto diff = static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::int64_t{e.inode->number} - std::int64_t{run.base}));
        // The block part of the reference is in the run header, so only its low 13 bits go here.
        // Offset 32, type 2, a three-letter name and difference 1 give 0x1024020.
        std::uint64_t v = (e.inode->ref & 0x1FFF) | (std::uint64_t(e.inode->type & 7) << 13) |
                          (std::uint64_t(e.name.size() - 1) << 16) | (std::uint64_t(diff) << 24);
        put40(w, v);
        w.bytes(e.name.data(), e.name.size());
      }
      listed += b.size();
      // Checked with the 3 extra bytes included, so the longest listing is 134217724 bytes.
      if (listed + 3 > kMaxDirectory) {
        console::err("FATAL ERROR:directory greater than 2^27-1 bytes!\n");
        return Status::fatal(1);
      }
      ROMSMITH_TRY(dirs_.append(b));
    }
    // The stored size is 3 more than the listing, so an empty directory has size 3. The reader
    // subtracts the same 3.
    std::uint64_t file_size = listed + 3;
    // The root has no parent and gets a number one above the inode count instead.
    std::uint32_t parent = d.parent ? d.parent->inode->number : tree_.inode_count + 1;

    std::vector<std::uint8_t> b;
    ByteWriter w(b, Endian::little);
    // The short record leaves 19 bits for the size, so it can't describe 524288 bytes or more, and
    // it has no room for an index. Any one of these conditions selects the long record.
    bool extended = !index.empty() || d.entries.size() > 256 || listed >= 8192 ||
                    file_size >= (1u << 19);
    if (!extended) {
      header(w, i, v3::kDirType);
      w.u32(i.nlink);
      w.u32(static_cast<std::uint32_t>(file_size | (std::uint64_t{start_offset} << 19)));
      w.u32(static_cast<std::uint32_t>(start_block));
      w.u32(parent);
    } else {
      header(w, i, v3::kLdirType);
      w.u32(i.nlink);
      // The size takes the low 27 bits and the offset the 13 above them, filling the 40 bits
      // exactly.
      put40(w, file_size | (std::uint64_t{start_offset} << 27));
      w.u32(static_cast<std::uint32_t>(start_block));
      w.u16(static_cast<std::uint16_t>(index.size()));
      w.u32(parent);
      // Index records follow the fixed fields. Name lengths are stored minus one, as in the
      // listing, with no terminator.
      for (const Index& x : index) {
        w.u32(x.index);
        w.u32(x.block);
        w.u8(static_cast<std::uint8_t>(x.name->size() - 1));
        w.bytes(x.name->data(), x.name->size());
      }
    }
    i.ref = inodes_.reference();
    return inodes_.append(b);
  }

  BuildTree& tree_;
  // Null until write_tables sets it; not owned.
  Placement* placed_ = nullptr;
  MetadataWriter inodes_;
  MetadataWriter dirs_;
  std::vector<std::uint32_t> uids_;
  std::vector<std::uint32_t> gids_;
};

// Judges the superblock values passed in with the parameters, before any work is done. Either
// magic is accepted. Versions 3.0 and 3.1 pass, 3.2 and 4.0 are refused as later, and 2.1 is
// refused with advice to convert.
Status check_superblock(const V3Params& p) {
  const char* name = p.source_name.c_str();
  if (p.s_magic != v3::kMagic && p.s_magic != v3::kMagicLzma) {
    console::err("squashfs error: Can't find a SQUASHFS superblock on %s\n", name);
    return Status::fatal(1);
  }
  if (p.s_major > 3 || (p.s_major == 3 && p.s_minor > 1)) {
    console::err(
        "squashfs error: Filesystem on %s is %d.%d, which is a later filesystem version than I "
        "support\n",
        name, p.s_major, p.s_minor);
    return Status::fatal(1);
  }
  if (p.s_major < 3) {
    console::err(
        "squashfs error: Filesystem on %s is a SQUASHFS %d.%d filesystem.  Appending\nto "
        "SQUASHFS %d.%d filesystems is not supported.  Please convert it to a SQUASHFS 3 "
        "filesystem\n",
        name, p.s_major, p.s_minor, p.s_major, p.s_minor);
    return Status::fatal(1);
  }
  return Status::ok();
}

}  // namespace

namespace {
// Declared ahead because build_v3_image, which turns its allocation failures into a fatal status,
// comes before the definition.
Result<BuiltImage> build(const V3Params& p, const SourceNode& root);
}

Result<BuiltImage> build_v3_image(const V3Params& p, const SourceNode& root) {
  try {
    return build(p, root);
  } catch (const std::bad_alloc&) {
    console::err("FATAL ERROR:Out of memory in write_inode_table\n");
    return Status::fatal(1);
  }
}

// Same build, but returns the image as bytes in memory.
Result<std::vector<std::uint8_t>> build_v3(const V3Params& p, const SourceNode& root) {
  Result<BuiltImage> image = build_v3_image(p, root);
  if (!image.ok()) return image.status();
  return image->take();
}

namespace {

Result<int> check_codec_and_block_size(const V3Params& p) {
  // Support for this encoder depends on how the liblzma in use was built, so it is asked at run
  // time before any output is created.
  if (!lzma_filter_encoder_is_supported(LZMA_FILTER_LZMA1EXT)) {
    console::err("squashfs error: %s:%d: %d\n", "squashfs_mmap_3", 2888,
                 static_cast<int>(LZMA_OPTIONS_ERROR));
    return Status::fatal(1);
  }
  // Gives the exponent, 16 for 65536, and 0 for a size that isn't accepted.
  const int block_log = block_log_of(p.block_size);
  // Defensive: the reader only accepts such sizes, and blocks are cut by this one.
  if (block_log == 0) {
    console::err("FATAL ERROR:Block size %u is not a power of two from 4096 to 1048576\n", p.block_size);
    return Status::fatal(1);
  }
  return block_log;
}

DataParams data_params(const V3Params& p, std::uint8_t flags) {
  DataParams dp;
  dp.block_size = p.block_size;
  dp.data_uncompressed = flags & v3::kNoData;
  dp.fragments_uncompressed = flags & v3::kNoFragments;
  dp.no_fragments = flags & v3::kNoFrag;
  dp.always_fragments = flags & v3::kAlwaysFrag;
  dp.duplicates = flags & v3::kDuplicates;
  dp.error_reason = true;
  dp.reuse = p.reuse;
  return dp;
}

// Where the tables went, as the superblock records them.
struct TableStarts {
  std::uint64_t inodes = 0;
  std::uint64_t directories = 0;
  std::uint64_t fragments = 0;
  std::uint64_t uids = 0;
  std::uint64_t guids = 0;  // 0 without gids
  std::uint64_t end = 0;    // bytes used
};

// The inode and directory tables (written beside the data stage), the fragment table
// with its block list, then the uid and gid lists, all appended to `tables`, which
// starts at `pos`.
Result<TableStarts> write_tables(V3Writer& writer, BlockEncoder* meta_codec,
                                 const std::vector<FragmentEntry>& fragments, std::uint8_t flags,
                                 std::uint64_t pos, std::vector<std::uint8_t>& tables) {
  TableStarts at;
  at.inodes = pos;
  tables.insert(tables.end(), writer.inodes().bytes().begin(), writer.inodes().bytes().end());
  at.directories = pos + tables.size();
  tables.insert(tables.end(), writer.dirs().bytes().begin(), writer.dirs().bytes().end());

  at.fragments = pos + tables.size();
  if (!fragments.empty()) {
    std::vector<std::uint8_t> entries = encode_fragment_entries(fragments);
    MetadataWriter fw(meta_codec, flags & v3::kNoFragments, flags & v3::kCheckData);
    ROMSMITH_TRY(fw.append(entries));
    ROMSMITH_TRY(fw.finish());
    const std::uint64_t blocks_at = pos + tables.size();
    tables.insert(tables.end(), fw.bytes().begin(), fw.bytes().end());
    at.fragments = pos + tables.size();
    ByteWriter list(tables, Endian::little);
    for (std::uint64_t s : fw.block_starts()) list.u64(blocks_at + s);
  }

  at.uids = pos + tables.size();
  {
    ByteWriter w(tables, Endian::little);
    for (std::uint32_t id : writer.uids()) w.u32(id);
  }
  at.guids = writer.gids().empty() ? 0 : pos + tables.size();
  {
    ByteWriter w(tables, Endian::little);
    for (std::uint32_t id : writer.gids()) w.u32(id);
  }
  at.end = pos + tables.size();
  return at;
}

Result<BuiltImage> build(const V3Params& p, const SourceNode& root) {
  ROMSMITH_TRY(check_superblock(p));
  Result<int> block_log = check_codec_and_block_size(p);
  if (!block_log) return block_log.status();
  const std::uint8_t flags = p.flags & 0x7F;  // the export table is never written
  DataParams dp = data_params(p, flags);
  dp.coding = {3, p.block_size, p.s_magic, {}};
  const std::uint32_t dict = p.block_size;
  EncoderFactory data_codec = [dict] { return make_v3_codec(dict); };
  std::unique_ptr<BlockEncoder> meta_codec = make_v3_codec(dict);

  std::unique_ptr<ImageFile> file = make_image_file(p.target);
  ROMSMITH_TRY(file->create("3.4"));

  BuildTree tree = scan_tree(root);
  V3Writer writer(flags, meta_codec.get(), tree);
  std::vector<FragmentEntry> fragments;
  Result<std::uint64_t> end =
      write_data(dp, *block_log, data_codec, *file, v3::kSuperBlockSize, tree.files, &fragments,
                 [&writer](Placement& placed) { return writer.write_tables(placed); });
  if (!end.ok()) return end.status();

  std::vector<std::uint8_t> tables;
  Result<TableStarts> at = write_tables(writer, meta_codec.get(), fragments, flags, *end, tables);
  if (!at) return at.status();
  ROMSMITH_TRY(file->write_at(*end, tables.data(), tables.size(), true));

  // The 32-bit and 16-bit fields of older versions stay zero.
  v3::squashfs_super_block sb;
  sb.s_magic = v3::kMagicLzma;
  sb.inodes = tree.inode_count;
  sb.s_major = v3::kMajor;
  sb.s_minor = p.s_minor;
  sb.block_log = static_cast<std::uint16_t>(*block_log);
  sb.flags = flags;
  sb.no_uids = static_cast<std::uint8_t>(writer.uids().size());
  sb.no_guids = static_cast<std::uint8_t>(writer.gids().size());
  sb.mkfs_time = p.mkfs_time ? *p.mkfs_time : static_cast<std::uint32_t>(clock::now());
  sb.root_inode = tree.root->inode->ref;
  sb.block_size = p.block_size;
  sb.fragments = static_cast<std::uint32_t>(fragments.size());
  sb.bytes_used = at->end;
  sb.uid_start = at->uids;
  sb.guid_start = at->guids;
  sb.inode_table_start = at->inodes;
  sb.directory_table_start = at->directories;
  sb.fragment_table_start = at->fragments;
  sb.lookup_table_start = ~std::uint64_t{0};  // no export table
  std::vector<std::uint8_t> super = v3::encode_super_block(sb);
  ROMSMITH_TRY(file->write_at(0, super.data(), super.size(), true));

  return BuiltImage(std::move(file), at->end);
}

}  // namespace

}  // namespace romsmith::squashfs::writer

namespace romsmith::squashfs::v3 {

// Mirrors read_super_block field by field, and the two must change together. Writing each field by
// itself keeps struct padding out, so the result is exactly 119 bytes.
std::vector<std::uint8_t> encode_super_block(const squashfs_super_block& sb) {
  std::vector<std::uint8_t> out;
  out.reserve(kSuperBlockSize);
  ByteWriter w(out, Endian::little);
  w.u32(sb.s_magic);
  w.u32(sb.inodes);
  w.u32(sb.bytes_used_2);
  w.u32(sb.uid_start_2);
  w.u32(sb.guid_start_2);
  w.u32(sb.inode_table_start_2);
  w.u32(sb.directory_table_start_2);
  w.u16(sb.s_major);
  w.u16(sb.s_minor);
  w.u16(sb.block_size_1);
  w.u16(sb.block_log);
  w.u8(sb.flags);
  w.u8(sb.no_uids);
  w.u8(sb.no_guids);
  w.u32(sb.mkfs_time);
  w.u64(sb.root_inode);
  w.u32(sb.block_size);
  w.u32(sb.fragments);
  w.u32(sb.fragment_table_start_2);
  w.u64(sb.bytes_used);
  w.u64(sb.uid_start);
  w.u64(sb.guid_start);
  w.u64(sb.inode_table_start);
  w.u64(sb.directory_table_start);
  w.u64(sb.fragment_table_start);
  w.u64(sb.lookup_table_start);
  return out;
}

}  // namespace romsmith::squashfs::v3
