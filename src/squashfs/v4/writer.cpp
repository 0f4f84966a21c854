// SquashFS 4.0 inodes, directories, tables and superblock.
#include "squashfs/v4/writer.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <new>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/console.h"
#include "squashfs/layout.h"
#include "squashfs/v4/layout.h"
#include "squashfs/v4/xattr_writer.h"
#include "squashfs/writer/deflate.h"
#include "squashfs/writer/pipeline.h"

namespace romsmith::squashfs::writer {

namespace {

// no_ids is 16 bits wide: 65535 ids is the most a superblock can describe.
constexpr std::size_t kMaxIds = 65535;
// Flags a rebuilt image keeps from the loaded one; the options flag is decided anew.
constexpr std::uint16_t kKeptFlags = v4::kNoInodes | v4::kNoData | v4::kNoFragments |
                                     v4::kNoFrag | v4::kAlwaysFrag | v4::kDuplicates |
                                     v4::kExportable | v4::kNoXattrs | v4::kNoXattr;

// Device numbers in the Linux 32-bit encoding; the tree keeps the number as stored.
std::uint32_t device_number(const BuildInode& i) {
  // The low byte of the minor number stays in bits 0 to 7, the major number starts at bit 8, and
  // the other twelve minor bits go to bits 20 to 31. Major 8, minor 300 (0x12c) gives 0x2c | 0x800
  // | 0x100000 = 0x10082c.
  auto [major, minor] = split_device(i);
  // Twenty bits of minor are all that fit: after the shift by 12 the highest lands in bit 31.
  minor &= 0xfffff;
  return static_cast<std::uint32_t>((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
}

// The numbers of owners and groups in one table, in order of first use. Inodes hold an index into
// it, so ids_ must keep its order once an index is given out; index_ is the same table turned
// round for lookup.
class IdTable {
 public:
  // The uid argument only picks the message: a number used as both owner and group takes one slot.
  // Owners and groups 0, 0, 1000, 0 in turn give indexes 0, 0, 1, 0 and a table of two ids.
  Result<std::uint16_t> index(std::uint32_t id, bool uid) {
    auto it = index_.find(id);
    if (it != index_.end()) return it->second;
    // A known id has returned above, so a full table still serves the ids it holds. The largest
    // index given out is 65534, which keeps the cast below exact.
    if (ids_.size() >= kMaxIds) {
      console::err(uid ? "FATAL ERROR:Out of uids!\n" : "FATAL ERROR:Out of gids!\n");
      return Status::fatal(1);
    }
    auto k = static_cast<std::uint16_t>(ids_.size());
    ids_.push_back(id);
    index_.emplace(id, k);
    return k;
  }
  const std::vector<std::uint32_t>& ids() const { return ids_; }

 private:
  std::vector<std::uint32_t> ids_;
  std::map<std::uint32_t, std::uint16_t> index_;
};

// Turns the scanned tree into coded metadata tables held in memory. write_tables() walks the tree
// beside the data stage: write_leaf() and write_dir() each append an inode and store its reference
// in the tree, where the parent's listing, the export table and the superblock find it. Owners and
// attribute sets are gathered on the way, so their tables can only be closed after the walk. The
// tables hold no image positions of their own; place_table() adds those once the end of the data
// is known.
class V4Writer {
 public:
  V4Writer(const V4Params& p, BlockEncoder* meta_codec, BuildTree& tree)
      : tree_(tree),
        inodes_(meta_codec, p.flags & v4::kNoInodes, false),
        dirs_(meta_codec, p.flags & v4::kNoInodes, false),
        export_(meta_codec, p.flags & v4::kNoInodes, false),
        id_table_(meta_codec, p.flags & v4::kNoInodes, false),
        exportable_(p.flags & v4::kExportable),
        xattrs_(meta_codec, p.flags & v4::kNoXattrs) {}

  // The inode and directory tables, each file's inode once the data stage has filled
  // it, then the export and id tables: all that does not wait for the data's end.
  Status write_tables(Placement& placed) {
    // Must be set before the walk, since write_leaf() waits on it for each regular file.
    placed_ = &placed;
    auto leaf = [this](BuildInode& i) { return write_leaf(i); };
    auto dir = [this](BuildDir& d) { return write_dir(d); };
    // Children come before their directory: write_dir() copies each child's ref, which is set only
    // when the child's own inode is written.
    ROMSMITH_TRY(visit_post_order(*tree_.root, leaf, dir));
    ROMSMITH_TRY(inodes_.finish());
    ROMSMITH_TRY(dirs_.finish());
    if (exportable_) {
      // The slot of inode n is n - 1, as numbers start at 1: the reference of inode 5 lies at byte
      // 32. A slot that no inode fills stays 0.
      std::vector<std::uint64_t> refs(tree_.inode_count, 0);
      for (const auto& i : tree_.inodes)
        if (i->number >= 1 && i->number <= tree_.inode_count) refs[i->number - 1] = i->ref;
      std::vector<std::uint8_t> entries;
      ByteWriter w(entries, Endian::little);
      for (std::uint64_t r : refs) w.u64(r);
      ROMSMITH_TRY(code_table(export_, entries));
    }
    // Built after the walk, because any call of header() may still add an owner or group.
    std::vector<std::uint8_t> id_entries;
    ByteWriter w(id_entries, Endian::little);
    for (std::uint32_t id : ids_.ids()) w.u32(id);
    return code_table(id_table_, id_entries);
  }

  // `entries` cut into metadata blocks in `w`.
  static Status code_table(MetadataWriter& w, const std::vector<std::uint8_t>& entries) {
    ROMSMITH_TRY(w.append(entries));
    return w.finish();
  }

  // A table's blocks placed at `pos` and followed by the list of their positions, into
  // `out`. Returns the position of the list.
  static std::uint64_t place_table(const MetadataWriter& w, std::uint64_t pos,
                                   std::vector<std::uint8_t>& out) {
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
    // Taken from pos and not from the size of out, which counts from the start of the tables and
    // not of the image. With pos 1000, 700 bytes of blocks and block starts 0 and 500, the list
    // lies at 1700 and holds 1000 and 1500.
    std::uint64_t list = pos + w.bytes().size();
    for (std::uint64_t s : w.block_starts()) {
      std::uint8_t b[8];
      store_le64(b, pos + s);
      out.insert(out.end(), b, b + 8);
    }
    return list;
  }

  MetadataWriter& inodes() { return inodes_; }
  MetadataWriter& dirs() { return dirs_; }
  const MetadataWriter& export_table() const { return export_; }
  const MetadataWriter& id_table() const { return id_table_; }
  IdTable& ids() { return ids_; }
  XattrWriter& xattrs() { return xattrs_; }
  bool exportable() const { return exportable_; }

 private:
  // Appends the 16 bytes that every inode type begins with, so it must run before the caller
  // writes any field of its own to b. Both ids are looked up first, and a failure leaves b as it
  // was.
  Status header(std::vector<std::uint8_t>& b, const BuildInode& i, std::uint16_t type) {
    Result<std::uint16_t> uid = ids_.index(i.uid, true);
    if (!uid.ok()) return uid.status();
    Result<std::uint16_t> gid = ids_.index(i.gid, false);
    if (!gid.ok()) return gid.status();
    ByteWriter w(b, Endian::little);
    w.u16(type);
    // Only the permission, setuid, setgid and sticky bits are stored; the kind of file is told by
    // the type field.
    w.u16(static_cast<std::uint16_t>(i.mode & 07777));
    w.u16(*uid);
    w.u16(*gid);
    w.u32(i.mtime);
    w.u32(i.number);
    return Status::ok();
  }

  // Only the extended inode types carry an xattr id: an inode with one takes its type.
  Status write_leaf(BuildInode& i) {
    std::vector<std::uint8_t> b;
    ByteWriter w(b, Endian::little);
    // Asked for before the type is chosen, because the answer decides between the basic and the
    // extended form.
    Result<std::uint32_t> xattr = xattrs_.id(i.xattrs, i.path);
    if (!xattr) return xattr.status();
    const bool has_xattr = *xattr != v4::kNoXattrIndex;
    // SquashFS numbers its basic types 1 to 7 and the extended ones 8 to 14 in the same order, so
    // one distance serves them all: a symlink, 3, becomes 10.
    const int extend = has_xattr ? v4::kLdirType - kDirType : 0;
    switch (i.type) {
      case kFileType: {
        // Blocks until the data stage has settled this file; the start, block list and fragment
        // read below are not final before that.
        if (!placed_->wait(i)) return Status::fatal(1);  // the stage's error is the one said
        std::uint64_t size = i.content.size;
        // The basic form has 32-bit start and size fields and no link count or xattr id. A file of
        // 4294967295 bytes still fits it; one byte more, a second link or an attribute needs the
        // extended form.
        bool extended = i.nlink > 1 || size > 0xFFFFFFFFu || i.start > 0xFFFFFFFFu || has_xattr;
        ROMSMITH_TRY(header(b, i, static_cast<std::uint16_t>(extended ? v4::kLregType : v4::kFileType)));
        if (extended) {
          w.u64(i.start);
          w.u64(size);
          w.u64(i.sparse);
          w.u32(i.nlink);
          w.u32(i.fragment);
          w.u32(i.fragment == kNoFragment ? 0 : i.frag_offset);
          w.u32(*xattr);
        } else {
          w.u32(static_cast<std::uint32_t>(i.start));
          w.u32(i.fragment);
          w.u32(i.fragment == kNoFragment ? 0 : i.frag_offset);
          w.u32(static_cast<std::uint32_t>(size));
        }
        // No count is written with the block words: a reader works it out from the file size, the
        // block size and whether there is a fragment.
        for (std::uint32_t word : i.blocks) w.u32(word);
        break;
      }
      case kSymlinkType: {
        ByteView target = i.content;
        // A target of 65535 bytes is the longest kept. A longer one does not stop the build: the
        // link is written with length 0, and only this local view is changed.
        if (target.size >= 65536) {
          console::err("squashfs error: Symlink %s is greater than 65536 bytes! Creating empty symlink\n",
                       i.path.c_str());
          target = ByteView();
        }
        ROMSMITH_TRY(header(b, i, static_cast<std::uint16_t>(kSymlinkType + extend)));
        w.u32(i.nlink);
        w.u32(static_cast<std::uint32_t>(target.size));
        w.bytes(target.data, target.size);
        // Follows the target, whose length varies, so it has no fixed offset within the inode.
        if (has_xattr) w.u32(*xattr);
        break;
      }
      case kBlkdevType:
      case kChrdevType:
        ROMSMITH_TRY(header(b, i, static_cast<std::uint16_t>(i.type + extend)));
        w.u32(i.nlink);
        w.u32(device_number(i));
        if (has_xattr) w.u32(*xattr);
        break;
      case kFifoType:
      case kSocketType:
        ROMSMITH_TRY(header(b, i, static_cast<std::uint16_t>(i.type + extend)));
        w.u32(i.nlink);
        if (has_xattr) w.u32(*xattr);
        break;
      default:
        console::err("FATAL ERROR:Unrecognised inode %d in create_inode\n", i.type);
        return Status::fatal(1);
    }
    // Taken before the append, while it still names the place where this inode will start;
    // afterwards it would name the next one.
    i.ref = inodes_.reference();
    return inodes_.append(b);
  }

  // Writes the listing into the directory table first, then the directory's inode, which records
  // where the listing starts and how long it is.
  Status write_dir(BuildDir& d) {
    BuildInode& i = *d.inode;
    std::vector<DirRun> runs = split_runs(d, v4::kDirHeaderSize, v4::kDirEntrySize);
    // Both halves of the listing's position are read before any run is appended, for the same
    // reason as an inode's reference.
    std::uint64_t start_block = dirs_.block_position();
    std::uint16_t start_offset = dirs_.offset();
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
      // The index entry describes where this run's header will start, so it is taken before the
      // run is appended: listed is the number of listing bytes before it. The name is only pointed
      // to, so d.entries must not change before the inode is written.
      if (run.indexed)
        index.push_back({static_cast<std::uint32_t>(listed),
                         static_cast<std::uint32_t>(dirs_.block_position()),
                         &d.entries[run.first].name});
      // Stored as one less than the real count, as are the name lengths: a run of a single entry
      // stores 0.
      w.u32(static_cast<std::uint32_t>(run.count - 1));
      w.u32(run.inode_block);
      w.u32(run.base);
      for (std::size_t k = run.first; k < run.first + run.count; ++k) {
        const BuildEntry& e = d.entries[k];
        // A reference is the block position shifted left by 16 plus the offset in that block. The
        // entry holds the offset only; the run's header holds the block for all its entries.
        w.u16(static_cast<std::uint16_t>(e.inode->ref & 0xFFFF));
        // A signed 16-bit distance from the run's base number: base 100 and inode 97 store -3,
        // that is 0xFFFD. Runs must therefore be split so that the distance fits.
        w.u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::int64_t{e.inode->number} - std::int64_t{run.base})));
        // The basic type, even when the inode itself was written in extended form, since
        // write_leaf() leaves the type in the tree alone.
        w.u16(static_cast<std::uint16_t>(e.inode->type));
        w.u16(static_cast<std::uint16_t>(e.name.size() - 1));
        w.bytes(e.name.data(), e.name.size());
      }
      listed += b.size();
      ROMSMITH_TRY(dirs_.append(b));
    }
    // SquashFS counts three bytes more than the listing holds, so an empty directory has size 3.
    std::uint64_t file_size = listed + 3;
    // The root has no parent and names a number one past the last inode.
    std::uint32_t parent = d.parent ? d.parent->inode->number : tree_.inode_count + 1;

    Result<std::uint32_t> xattr = xattrs_.id(i.xattrs, i.path);
    if (!xattr) return xattr.status();
    std::vector<std::uint8_t> b;
    ByteWriter w(b, Endian::little);
    // The basic form has a 16-bit size and no room for an index or an xattr id. A listing of 65532
    // bytes still fits, as 65535 with the three added; one byte more takes the extended form.
    if (index.empty() && file_size <= 0xFFFF && *xattr == v4::kNoXattrIndex) {
      ROMSMITH_TRY(header(b, i, v4::kDirType));
      w.u32(static_cast<std::uint32_t>(start_block));
      w.u32(i.nlink);
      w.u16(static_cast<std::uint16_t>(file_size));
      w.u16(start_offset);
      w.u32(parent);
    } else {
      ROMSMITH_TRY(header(b, i, v4::kLdirType));
      w.u32(i.nlink);
      w.u32(static_cast<std::uint32_t>(file_size));
      w.u32(static_cast<std::uint32_t>(start_block));
      w.u32(parent);
      // This count is stored as it is, not less one, so 0 means that no index follows.
      w.u16(static_cast<std::uint16_t>(index.size()));
      w.u16(start_offset);
      w.u32(*xattr);
      for (const Index& x : index) {
        w.u32(x.index);
        w.u32(x.block);
        w.u32(static_cast<std::uint32_t>(x.name->size() - 1));
        w.bytes(x.name->data(), x.name->size());
      }
    }
    // The parent's listing reads this value, and for the root the superblock does.
    i.ref = inodes_.reference();
    return inodes_.append(b);
  }

  // Held by reference and written to (each inode's ref), so the tree must outlive the writer.
  BuildTree& tree_;
  Placement* placed_ = nullptr;
  MetadataWriter inodes_;
  MetadataWriter dirs_;
  MetadataWriter export_;
  MetadataWriter id_table_;
  bool exportable_;
  IdTable ids_;
  XattrWriter xattrs_;
};

}  // namespace

namespace {
Result<BuiltImage> build(const V4Params& p, const SourceNode& root);
}

// An allocation failure that unwinds out of build() becomes the same kind of status as any other
// failure, so callers need not catch it.
Result<BuiltImage> build_v4_image(const V4Params& p, const SourceNode& root) {
  try {
    return build(p, root);
  } catch (const std::bad_alloc&) {
    console::err("FATAL ERROR:Out of memory in write_inode_table\n");
    return Status::fatal(1);
  }
}

Result<std::vector<std::uint8_t>> build_v4(const V4Params& p, const SourceNode& root) {
  Result<BuiltImage> image = build_v4_image(p, root);
  if (!image.ok()) return image.status();
  return image->take();
}

namespace {

// The compressor of the image, its settings and the options block they need.
struct Options {
  const v4::Compressor* comp = nullptr;
  v4::CompressorOptions settings;
  std::vector<std::uint8_t> block;  // empty: none written
  int block_log = 0;
};

// Settles everything that can be refused from the parameters alone, before build() creates a file.
Result<Options> check_options(const V4Params& p) {
  Options o;
  o.comp = v4::find_compressor(p.compression);
  if (!o.comp) {
    console::err("FATAL ERROR:compressor_init failed\n");
    return Status::fatal(1);
  }
  o.settings = p.options ? *p.options : o.comp->defaults(p.block_size);
  Result<std::vector<std::uint8_t>> block = o.comp->write_options(o.settings, p.block_size);
  if (!block) return block.status();
  o.block = block.take();
  // The exponent of the block size: 131072 gives 17. Zero marks a size that is refused just below.
  o.block_log = block_log_of(p.block_size);
  // Defensive: the reader only accepts such sizes, and blocks are cut by this one.
  if (o.block_log == 0) {
    console::err("FATAL ERROR:Block size %u is not a power of two from 4096 to 1048576\n", p.block_size);
    return Status::fatal(1);
  }
  return o;
}

// Turns the flag bits into the data stage's switches. build() uses fragments_uncompressed a second
// time, to decide whether the fragment table is stored too.
DataParams data_params(const V4Params& p) {
  DataParams dp;
  dp.block_size = p.block_size;
  dp.data_uncompressed = p.flags & v4::kNoData;
  dp.fragments_uncompressed = p.flags & v4::kNoFragments;
  dp.no_fragments = p.flags & v4::kNoFrag;
  dp.always_fragments = p.flags & v4::kAlwaysFrag;
  dp.duplicates = p.flags & v4::kDuplicates;
  dp.error_reason = false;
  dp.reuse = p.reuse;
  return dp;
}

// Writes the options block after the superblock, a stored metadata block; the position
// after it.
Result<std::uint64_t> write_options(ImageFile& file, const Options& o) {
  std::uint64_t pos = v4::kSuperBlockSize;
  // Without a block the file data starts straight after the superblock, at 96.
  if (o.block.empty()) return pos;
  std::vector<std::uint8_t> block(2);
  // Always in stored form, because a reader needs these settings before it can set up the
  // decompressor. A block of 8 bytes gets the header 0x8008, fills bytes 96 to 105 and moves the
  // data to 106.
  store_le16(block.data(), static_cast<std::uint16_t>(kMetadataStoredBit | o.block.size()));
  block.insert(block.end(), o.block.begin(), o.block.end());
  ROMSMITH_TRY(file.write_at(pos, block.data(), block.size(), false));
  return pos + block.size();
}

// Where the tables went, as the superblock records them.
struct TableStarts {
  // Every value is a position in the image. Export and xattr tables that are not written keep
  // kInvalidBlock, which is how a reader tells that they are absent.
  std::uint64_t inodes = 0;
  std::uint64_t directories = 0;
  std::uint64_t fragments = 0;
  std::uint64_t lookup = v4::kInvalidBlock;
  std::uint64_t ids = 0;
  std::uint64_t xattrs = v4::kInvalidBlock;
  std::uint64_t end = 0;  // bytes used
};

// The inode and directory tables, then the fragment, export and id tables with their
// block lists, all appended to `tables`, which starts at `pos`. Only the fragment table
// is coded here: the others were written beside the data stage.
Result<TableStarts> write_tables(V4Writer& writer, BlockEncoder* meta_codec,
                                 const std::vector<FragmentEntry>& fragments,
                                 bool fragments_stored, std::uint64_t pos,
                                 std::vector<std::uint8_t>& tables) {
  TableStarts at;
  at.inodes = pos;
  tables.insert(tables.end(), writer.inodes().bytes().begin(), writer.inodes().bytes().end());
  at.directories = pos + tables.size();
  tables.insert(tables.end(), writer.dirs().bytes().begin(), writer.dirs().bytes().end());

  // Without fragments the start still holds the place where the table would be, not kInvalidBlock;
  // the fragment count of 0 tells a reader there is none.
  at.fragments = pos + tables.size();
  if (!fragments.empty()) {
    MetadataWriter w(meta_codec, fragments_stored, false);
    ROMSMITH_TRY(V4Writer::code_table(w, encode_fragment_entries(fragments)));
    // The position argument is worked out before the call makes tables grow, so it names the first
    // byte of this table's blocks. The start recorded is that of the pointer list after them.
    at.fragments = V4Writer::place_table(w, pos + tables.size(), tables);
  }
  if (writer.exportable())
    at.lookup = V4Writer::place_table(writer.export_table(), pos + tables.size(), tables);
  at.ids = V4Writer::place_table(writer.id_table(), pos + tables.size(), tables);
  if (!writer.xattrs().empty()) {
    Result<std::uint64_t> xattrs = writer.xattrs().place(pos + tables.size(), tables);
    if (!xattrs) return xattrs.status();
    at.xattrs = *xattrs;
  }
  at.end = pos + tables.size();
  return at;
}

// Runs the build in the order the positions become known: options block, file data, tables, and
// last the superblock that points at them all. A failed step returns at once, and the objects made
// so far are released as the function unwinds.
Result<BuiltImage> build(const V4Params& p, const SourceNode& root) {
  Result<Options> options = check_options(p);
  if (!options) return options.status();
  // The encoder factory below captures this reference, so options must stay alive until
  // write_data() has returned.
  const Options& o = *options;
  DataParams dp = data_params(p);
  dp.coding = {4, p.block_size, static_cast<std::uint32_t>(o.comp->id), o.block};
  EncoderFactory data_codec = [&o, bs = p.block_size] { return o.comp->data_encoder(o.settings, bs); };
  // One encoder serves all the metadata tables. It is declared before the writer, which keeps a
  // plain pointer to it, so it is destroyed after it.
  std::unique_ptr<BlockEncoder> meta_codec = o.comp->metadata_encoder(o.settings, p.block_size);

  std::unique_ptr<ImageFile> file = make_image_file(p.target);
  ROMSMITH_TRY(file->create("4.2"));
  Result<std::uint64_t> data_start = write_options(*file, o);
  if (!data_start) return data_start.status();

  BuildTree tree = scan_tree(root);
  V4Writer writer(p, meta_codec.get(), tree);
  std::vector<FragmentEntry> fragments;
  // Codes the file contents from data_start and returns where they end. The callback writes the
  // inode and directory tables meanwhile, each file's inode waiting for its own data; fragments is
  // complete only when this returns.
  Result<std::uint64_t> end =
      write_data(dp, o.block_log, data_codec, *file, *data_start, tree.files, &fragments,
                 [&writer](Placement& placed) { return writer.write_tables(placed); });
  if (!end.ok()) return end.status();

  std::vector<std::uint8_t> tables;
  Result<TableStarts> at = write_tables(writer, meta_codec.get(), fragments,
                                        dp.fragments_uncompressed, *end, tables);
  if (!at) return at.status();
  ROMSMITH_TRY(file->write_at(*end, tables.data(), tables.size(), false));

  v4::squashfs_super_block sb;
  sb.s_magic = v4::kMagic;
  sb.inodes = tree.inode_count;
  sb.mkfs_time = p.mkfs_time ? *p.mkfs_time : static_cast<std::uint32_t>(clock::now());
  sb.block_size = p.block_size;
  sb.fragments = static_cast<std::uint32_t>(fragments.size());
  sb.compression = static_cast<std::uint16_t>(o.comp->id);
  sb.block_log = static_cast<std::uint16_t>(o.block_log);
  sb.flags = static_cast<std::uint16_t>((p.flags & kKeptFlags) |
                                        (o.block.empty() ? 0 : v4::kCompressorOptions));
  // The flag says that the image has no xattr table, so it cannot stay once one has been written,
  // even if the loaded image had it.
  if (at->xattrs != v4::kInvalidBlock) sb.flags &= static_cast<std::uint16_t>(~v4::kNoXattr);
  sb.no_ids = static_cast<std::uint16_t>(writer.ids().ids().size());
  sb.s_major = v4::kMajor;
  sb.s_minor = v4::kMinor;
  // Valid only after the walk, in which the root directory's inode is written last.
  sb.root_inode = tree.root->inode->ref;
  sb.bytes_used = at->end;
  sb.id_table_start = at->ids;
  sb.xattr_id_table_start = at->xattrs;
  sb.inode_table_start = at->inodes;
  sb.directory_table_start = at->directories;
  sb.fragment_table_start = at->fragments;
  sb.lookup_table_start = at->lookup;
  std::vector<std::uint8_t> super = v4::encode_super_block(sb);
  // The first 96 bytes were left free until now, when every position and count is known.
  ROMSMITH_TRY(file->write_at(0, super.data(), super.size(), false));

  return BuiltImage(std::move(file), at->end);
}

}  // namespace

}  // namespace romsmith::squashfs::writer

namespace romsmith::squashfs::v4 {

// The order and widths are the on-disk format: five 32-bit, six 16-bit and eight 64-bit fields
// make 20 + 12 + 64 = 96 bytes.
std::vector<std::uint8_t> encode_super_block(const squashfs_super_block& sb) {
  std::vector<std::uint8_t> out;
  out.reserve(kSuperBlockSize);
  ByteWriter w(out, Endian::little);
  w.u32(sb.s_magic);
  w.u32(sb.inodes);
  w.u32(sb.mkfs_time);
  w.u32(sb.block_size);
  w.u32(sb.fragments);
  w.u16(sb.compression);
  w.u16(sb.block_log);
  w.u16(sb.flags);
  w.u16(sb.no_ids);
  w.u16(sb.s_major);
  w.u16(sb.s_minor);
  w.u64(sb.root_inode);
  w.u64(sb.bytes_used);
  w.u64(sb.id_table_start);
  w.u64(sb.xattr_id_table_start);
  w.u64(sb.inode_table_start);
  w.u64(sb.directory_table_start);
  w.u64(sb.fragment_table_start);
  w.u64(sb.lookup_table_start);
  return out;
}

}  // namespace romsmith::squashfs::v4
