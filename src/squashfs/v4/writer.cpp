// SquashFS 4.0 inodes, directories, tables and superblock.
#include "squashfs/v4/writer.h"

#include <lzma.h>

#include <map>
#include <new>

#include "common/bytes.h"
#include "common/clock.h"
#include "common/console.h"
#include "squashfs/writer/deflate.h"
#include "squashfs/writer/pipeline.h"

namespace romsmith::squashfs::build {

namespace {

constexpr std::uint32_t kMagic4 = 0x73717368;
constexpr std::size_t kSuperblockSize4 = 96;
constexpr std::uint16_t kCompressionXz = 4;
constexpr std::uint32_t kNoXattr = 0xFFFFFFFF;
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// no_ids is 16 bits wide: 65535 ids is the most a superblock can describe.
constexpr std::size_t kMaxIds = 65535;

constexpr std::uint16_t kFlagNoInodes = 0x0001;
constexpr std::uint16_t kFlagNoData = 0x0002;
constexpr std::uint16_t kFlagNoFragments = 0x0008;
constexpr std::uint16_t kFlagNoFragmentsUsed = 0x0010;
constexpr std::uint16_t kFlagAlwaysFragments = 0x0020;
constexpr std::uint16_t kFlagDuplicates = 0x0040;
constexpr std::uint16_t kFlagExportable = 0x0080;
constexpr std::uint16_t kFlagXattrBits = 0x0300;
constexpr std::uint16_t kFlagOptions = 0x0400;

int block_log_of(std::uint32_t block_size) {
  for (int n = 12; n <= 20; ++n)
    if (block_size == (1u << n)) return n;
  return 0;
}

// Device numbers in the Linux 32-bit encoding; the tree keeps the number as stored.
std::uint32_t device_number(const BuildInode& i) {
  std::uint64_t dev = i.rdev;
  std::uint64_t major = ((dev >> 8) & 0xfff) | ((dev >> 32) & ~std::uint64_t{0xfff});
  std::uint64_t minor = (dev & 0xff) | ((dev >> 12) & ~std::uint64_t{0xff});
  if (major > 0xfff) {
    console::err("squashfs error: Major %d out of range in device node %s, truncating to %d\n",
                 static_cast<int>(major), i.path.c_str(), static_cast<int>(major & 0xfff));
    major &= 0xfff;
  }
  minor &= 0xfffff;
  return static_cast<std::uint32_t>((minor & 0xff) | (major << 8) | ((minor & ~0xffu) << 12));
}

class IdTable {
 public:
  Result<std::uint16_t> index(std::uint32_t id, bool uid) {
    auto it = index_.find(id);
    if (it != index_.end()) return it->second;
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

class V4Writer {
 public:
  V4Writer(const V4Params& p, BlockCodec* meta_codec, BuildTree& tree)
      : tree_(tree),
        inodes_(meta_codec, p.flags & kFlagNoInodes, false),
        dirs_(meta_codec, p.flags & kFlagNoInodes, false),
        meta_codec_(meta_codec),
        stored_tables_(p.flags & kFlagNoInodes) {}

  Status write_tables() {
    auto leaf = [this](BuildInode& i) { return write_leaf(i); };
    auto dir = [this](BuildDir& d) { return write_dir(d); };
    ROMSMITH_TRY(visit_post_order(*tree_.root, leaf, dir));
    ROMSMITH_TRY(inodes_.finish());
    ROMSMITH_TRY(dirs_.finish());
    return Status::ok();
  }

  // A table in metadata blocks followed by the list of its blocks' positions, placed
  // at `pos`. Returns the position of the list.
  Result<std::uint64_t> pointer_table(const std::vector<std::uint8_t>& entries, bool stored,
                                      std::uint64_t pos, std::vector<std::uint8_t>& out) {
    MetadataWriter w(meta_codec_, stored, false);
    ROMSMITH_TRY(w.append(entries));
    ROMSMITH_TRY(w.finish());
    out.insert(out.end(), w.bytes().begin(), w.bytes().end());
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
  IdTable& ids() { return ids_; }
  bool stored_tables() const { return stored_tables_; }

 private:
  Status header(std::vector<std::uint8_t>& b, const BuildInode& i, std::uint16_t type) {
    Result<std::uint16_t> uid = ids_.index(i.uid, true);
    if (!uid.ok()) return uid.status();
    Result<std::uint16_t> gid = ids_.index(i.gid, false);
    if (!gid.ok()) return gid.status();
    ByteWriter w(b, Endian::little);
    w.u16(type);
    w.u16(static_cast<std::uint16_t>(i.mode & 07777));
    w.u16(*uid);
    w.u16(*gid);
    w.u32(i.mtime);
    w.u32(i.number);
    return Status::ok();
  }

  Status write_leaf(BuildInode& i) {
    std::vector<std::uint8_t> b;
    ByteWriter w(b, Endian::little);
    switch (i.type) {
      case kFileType: {
        std::uint64_t size = i.content.size;
        bool extended = i.nlink > 1 || size > 0xFFFFFFFFu || i.start > 0xFFFFFFFFu;
        ROMSMITH_TRY(header(b, i, extended ? 9 : 2));
        if (extended) {
          w.u64(i.start);
          w.u64(size);
          w.u64(i.sparse);
          w.u32(i.nlink);
          w.u32(i.fragment);
          w.u32(i.fragment == kNoFragment ? 0 : i.frag_offset);
          w.u32(kNoXattr);
        } else {
          w.u32(static_cast<std::uint32_t>(i.start));
          w.u32(i.fragment);
          w.u32(i.fragment == kNoFragment ? 0 : i.frag_offset);
          w.u32(static_cast<std::uint32_t>(size));
        }
        for (std::uint32_t word : i.blocks) w.u32(word);
        break;
      }
      case kSymlinkType: {
        ByteView target = i.content;
        if (target.size >= 65536) {
          console::err("squashfs error: Symlink %s is greater than 65536 bytes! Creating empty symlink\n",
                       i.path.c_str());
          target = ByteView();
        }
        ROMSMITH_TRY(header(b, i, 3));
        w.u32(i.nlink);
        w.u32(static_cast<std::uint32_t>(target.size));
        w.bytes(target.data, target.size);
        break;
      }
      case kBlockDevType:
      case kCharDevType:
        ROMSMITH_TRY(header(b, i, static_cast<std::uint16_t>(i.type)));
        w.u32(i.nlink);
        w.u32(device_number(i));
        break;
      case kFifoType:
      case kSocketType:
        ROMSMITH_TRY(header(b, i, static_cast<std::uint16_t>(i.type)));
        w.u32(i.nlink);
        break;
      default:
        console::err("FATAL ERROR:Unrecognised inode %d in create_inode\n", i.type);
        return Status::fatal(1);
    }
    i.ref = inodes_.reference();
    return inodes_.append(b);
  }

  Status write_dir(BuildDir& d) {
    BuildInode& i = *d.inode;
    std::vector<DirRun> runs = split_runs(d, 12, 8);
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
      if (run.indexed)
        index.push_back({static_cast<std::uint32_t>(listed),
                         static_cast<std::uint32_t>(dirs_.block_position()),
                         &d.entries[run.first].name});
      w.u32(static_cast<std::uint32_t>(run.count - 1));
      w.u32(run.inode_block);
      w.u32(run.base);
      for (std::size_t k = run.first; k < run.first + run.count; ++k) {
        const BuildEntry& e = d.entries[k];
        w.u16(static_cast<std::uint16_t>(e.inode->ref & 0xFFFF));
        w.u16(static_cast<std::uint16_t>(
            static_cast<std::int16_t>(std::int64_t{e.inode->number} - std::int64_t{run.base})));
        w.u16(static_cast<std::uint16_t>(e.inode->type));
        w.u16(static_cast<std::uint16_t>(e.name.size() - 1));
        w.bytes(e.name.data(), e.name.size());
      }
      listed += b.size();
      ROMSMITH_TRY(dirs_.append(b));
    }
    std::uint64_t file_size = listed + 3;
    std::uint32_t parent = d.parent ? d.parent->inode->number : tree_.inode_count + 1;

    std::vector<std::uint8_t> b;
    ByteWriter w(b, Endian::little);
    if (index.empty() && file_size <= 0xFFFF) {
      ROMSMITH_TRY(header(b, i, 1));
      w.u32(static_cast<std::uint32_t>(start_block));
      w.u32(i.nlink);
      w.u16(static_cast<std::uint16_t>(file_size));
      w.u16(start_offset);
      w.u32(parent);
    } else {
      ROMSMITH_TRY(header(b, i, 8));
      w.u32(i.nlink);
      w.u32(static_cast<std::uint32_t>(file_size));
      w.u32(static_cast<std::uint32_t>(start_block));
      w.u32(parent);
      w.u16(static_cast<std::uint16_t>(index.size()));
      w.u16(start_offset);
      w.u32(kNoXattr);
      for (const Index& x : index) {
        w.u32(x.index);
        w.u32(x.block);
        w.u32(static_cast<std::uint32_t>(x.name->size() - 1));
        w.bytes(x.name->data(), x.name->size());
      }
    }
    i.ref = inodes_.reference();
    return inodes_.append(b);
  }

  BuildTree& tree_;
  MetadataWriter inodes_;
  MetadataWriter dirs_;
  BlockCodec* meta_codec_;
  bool stored_tables_;
  IdTable ids_;
};

}  // namespace

namespace {
Result<std::vector<std::uint8_t>> build(const V4Params& p, const SourceNode& root);
}

Result<std::vector<std::uint8_t>> build_v4(const V4Params& p, const SourceNode& root) {
  try {
    return build(p, root);
  } catch (const std::bad_alloc&) {
    console::err("FATAL ERROR:Out of memory in write_inode_table\n");
    return Status::fatal(1);
  }
}

namespace {

Result<std::vector<std::uint8_t>> build(const V4Params& p, const SourceNode& root) {
  if (p.compression != kCompressionXz || !lzma_filter_encoder_is_supported(LZMA_FILTER_LZMA2)) {
    console::err("FATAL ERROR:compressor_init failed\n");
    return Status::fatal(1);
  }
  std::uint32_t dict = p.block_size;
  std::uint32_t filters = 0;
  if (p.flags & kFlagOptions) {
    if (p.options_dict != 0) dict = p.options_dict;
    if (p.options_filters != 0) filters = p.options_filters & kBcjAll;
  }
  // Only a dictionary size taken from the options block is checked: the default (the
  // block size) is always usable, also for 4096-byte blocks.
  if (dict != p.block_size) ROMSMITH_TRY(check_xz_dict_size(dict, p.block_size));
  const int block_log = block_log_of(p.block_size);
  // Defensive: the reader only accepts such sizes, and blocks are cut by this one.
  if (block_log == 0) {
    console::err("FATAL ERROR:Block size %u is not a power of two from 4096 to 1048576\n", p.block_size);
    return Status::fatal(1);
  }
  const bool options = dict != p.block_size || filters != 0;

  DataParams dp;
  dp.block_size = p.block_size;
  dp.data_uncompressed = p.flags & kFlagNoData;
  dp.fragments_uncompressed = p.flags & kFlagNoFragments;
  dp.no_fragments = p.flags & kFlagNoFragmentsUsed;
  dp.always_fragments = p.flags & kFlagAlwaysFragments;
  dp.duplicates = p.flags & kFlagDuplicates;
  dp.error_reason = false;
  const bool exportable = p.flags & kFlagExportable;

  CodecFactory data_codec = [dict, filters] { return make_xz_codec(dict, filters); };
  std::unique_ptr<BlockCodec> meta_codec = make_xz_codec(8192, 0);

  ImageFile file;
  ROMSMITH_TRY(file.create("4.2"));

  std::uint64_t pos = kSuperblockSize4;
  if (options) {
    std::uint8_t block[10];
    store_le16(block, 0x8000 | 8);
    store_le32(block + 2, dict);
    store_le32(block + 6, filters);
    ROMSMITH_TRY(file.write_at(pos, block, sizeof block, false));
    pos += sizeof block;
  }

  BuildTree tree = scan_tree(root);
  std::vector<FragmentEntry> fragments;
  Result<std::uint64_t> end =
      write_data(dp, block_log, data_codec, file, pos, tree.files, &fragments);
  if (!end.ok()) return end.status();
  pos = *end;

  V4Writer writer(p, meta_codec.get(), tree);
  ROMSMITH_TRY(writer.write_tables());

  std::vector<std::uint8_t> tables;
  const std::uint64_t inode_table_start = pos;
  tables.insert(tables.end(), writer.inodes().bytes().begin(), writer.inodes().bytes().end());
  const std::uint64_t directory_table_start = pos + tables.size();
  tables.insert(tables.end(), writer.dirs().bytes().begin(), writer.dirs().bytes().end());

  std::uint64_t fragment_table_start = pos + tables.size();
  if (!fragments.empty()) {
    std::vector<std::uint8_t> entries;
    ByteWriter w(entries, Endian::little);
    for (const FragmentEntry& f : fragments) {
      w.u64(f.start);
      w.u32(f.size);
      w.u32(0);
    }
    Result<std::uint64_t> list =
        writer.pointer_table(entries, dp.fragments_uncompressed, pos + tables.size(), tables);
    if (!list.ok()) return list.status();
    fragment_table_start = *list;
  }

  std::uint64_t lookup_table_start = kAllOnes;
  if (exportable) {
    std::vector<std::uint64_t> refs(tree.inode_count, 0);
    for (const auto& i : tree.inodes)
      if (i->number >= 1 && i->number <= tree.inode_count) refs[i->number - 1] = i->ref;
    std::vector<std::uint8_t> entries;
    ByteWriter w(entries, Endian::little);
    for (std::uint64_t r : refs) w.u64(r);
    Result<std::uint64_t> list =
        writer.pointer_table(entries, writer.stored_tables(), pos + tables.size(), tables);
    if (!list.ok()) return list.status();
    lookup_table_start = *list;
  }

  std::vector<std::uint8_t> id_entries;
  {
    ByteWriter w(id_entries, Endian::little);
    for (std::uint32_t id : writer.ids().ids()) w.u32(id);
  }
  Result<std::uint64_t> id_list =
      writer.pointer_table(id_entries, writer.stored_tables(), pos + tables.size(), tables);
  if (!id_list.ok()) return id_list.status();
  const std::uint64_t bytes_used = pos + tables.size();
  ROMSMITH_TRY(file.write_at(pos, tables.data(), tables.size(), false));

  std::uint16_t flags = static_cast<std::uint16_t>(
      (p.flags & (kFlagNoInodes | kFlagNoData | kFlagNoFragments | kFlagNoFragmentsUsed |
                  kFlagAlwaysFragments | kFlagDuplicates | kFlagExportable | kFlagXattrBits)) |
      (options ? kFlagOptions : 0));

  std::vector<std::uint8_t> sb;
  ByteWriter w(sb, Endian::little);
  w.u32(kMagic4);
  w.u32(tree.inode_count);
  w.u32(static_cast<std::uint32_t>(clock::now()));
  w.u32(p.block_size);
  w.u32(static_cast<std::uint32_t>(fragments.size()));
  w.u16(kCompressionXz);
  w.u16(static_cast<std::uint16_t>(block_log));
  w.u16(flags);
  w.u16(static_cast<std::uint16_t>(writer.ids().ids().size()));
  w.u16(4);
  w.u16(0);
  w.u64(tree.root->inode->ref);
  w.u64(bytes_used);
  w.u64(*id_list);
  w.u64(kAllOnes);  // no extended attributes
  w.u64(inode_table_start);
  w.u64(directory_table_start);
  w.u64(fragment_table_start);
  w.u64(lookup_table_start);
  ROMSMITH_TRY(file.write_at(0, sb.data(), sb.size(), false));

  const std::uint64_t padded = (bytes_used + 4095) / 4096 * 4096;
  return file.read_back(bytes_used, padded);
}

}  // namespace

}  // namespace romsmith::squashfs::build
