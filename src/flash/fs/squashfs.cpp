// The squashfs row of the file-system dispatch table.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "common/md5.h"
#include "common/paths.h"
#include "flash/fs/build_options.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "flash/partition.h"
#include "squashfs/check.h"
#include "squashfs/tree.h"
#include "squashfs/v4/layout.h"
#include "squashfs/writer/pipeline.h"

namespace romsmith::flash {

namespace {

// Serves SquashFS partitions from an entry tree that a load decodes out of the used bytes and
// keeps in p.fs. Writing and removing change that tree alone; the partition's bytes follow only
// when a rebuild encodes the tree again. Listings convert its entries to EntryInfo and FsNode,
// while open lends out the content the entries hold. The operations on the tree need a load first:
// without one the root is null, and each answers with its own value for nothing loaded.
squashfs::squashfs_entry* root_of(partition_data& p) {
  auto* d = p.fs.get<squashfs::squashfs_data>();
  return d ? d->root_entry : nullptr;
}

Status load(partition_data& p) {
  // The old tree goes first, so a failed read leaves p.fs empty rather than holding a tree that no
  // longer belongs to the bytes.
  p.fs.reset();
  auto r = squashfs::squashfs_load_memory(ByteView(p.data(), used_bytes(p)));
  if (!r) return r.status();
  p.fs.set(r.take());
  return Status::ok();
}

// Each file's blocks arrive in order from the thread decoding it; several files at once.
Status load_digests(partition_data& p, const ListingInput& in, FileDigests& out) {
  namespace sq = squashfs;
  p.fs.reset();
  std::mutex lock;
  std::unordered_map<const sq::squashfs_entry*, Md5> sums;
  sq::ContentSink sink;
  sink.take = [&](const sq::squashfs_entry& file, const std::uint8_t* data, std::size_t n) {
    Md5* sum;
    {
      // The lock covers only the lookup, which may insert and rehash. References to unordered_map
      // elements survive a rehash, and one file's blocks come from one thread, so the hashing
      // below can run unlocked.
      std::lock_guard<std::mutex> g(lock);
      sum = &sums[&file];
    }
    sum->update(data, n);
  };
  sink.let_go = in.let_go;
  auto r = sq::squashfs_load_memory(in.used, &sink);
  if (!r) return r.status();
  // An explicit stack walks the tree without recursion. The order of visits does not matter,
  // because the digests are stored by path.
  std::vector<const sq::squashfs_entry*> pending{(*r)->root_entry};
  while (!pending.empty()) {
    const sq::squashfs_entry* e = pending.back();
    pending.pop_back();
    for (const sq::squashfs_entry* c = e->child; c; c = c->next) pending.push_back(c);
    if (e->cur_inode.type != sq::kTypeFile) continue;
    auto it = sums.find(e);
    out[e->path] = it == sums.end() ? Md5().finish() : it->second.finish();  // none: empty
  }
  // Until here r owns the entries, which keeps the pointers used as keys in sums valid during the
  // walk.
  p.fs.set(r.take());
  return Status::ok();
}

// Answers 1 for a stored file, not the byte count the minifs row gives; 0 means nothing was stored
// and -1 that no tree is loaded.
int write(partition_data& p, const char* path, const std::uint8_t* buf, int size,
          AddFault* why) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return -1;
  if (size < 0) return 0;
  try {
    const std::size_t n = static_cast<std::size_t>(size);
    return squashfs::squashfs_add_buffer(root, path, buf, n, why) ? 1 : 0;
  } catch (const std::bad_alloc&) {  // the tree is as it was
    if (why) *why = AddFault::not_stored;
    return 0;
  }
}

int rm(partition_data& p, const char* path) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return -1;
  return squashfs::squashfs_rm(root, path);
}

int exists(partition_data& p, const char* name) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root || !name) return 0;
  // A bare name such as "etc" is looked up as "/etc".
  return squashfs::squashfs_find(root, from_root(name).c_str()) ? 1 : 0;
}

void ls(partition_data& p) {
  if (squashfs::squashfs_entry* root = root_of(p)) squashfs::squashfs_ls(root, 0);
}

EntryInfo info_of(const squashfs::squashfs_entry& e, std::string path) {
  namespace sq = squashfs;
  EntryInfo in;
  in.path = std::move(path);
  const std::int32_t t = e.cur_inode.type;
  in.type = t == sq::kTypeDir       ? EntryType::dir
            : t == sq::kTypeFile    ? EntryType::file
            : t == sq::kTypeSymlink ? EntryType::symlink
            : t == sq::kTypeBlkdev  ? EntryType::blockdev
            : t == sq::kTypeChrdev  ? EntryType::chardev
            : t == sq::kTypeFifo    ? EntryType::fifo
            : t == sq::kTypeSocket  ? EntryType::socket
                                    : EntryType::unknown;
  // The mask drops the file-type bits, so 0100644 becomes 0644; the type is already in in.type.
  in.mode = static_cast<std::uint32_t>(e.cur_inode.mode) & 07777;
  in.uid = e.cur_inode.uid;
  in.gid = e.cur_inode.gid;
  // Going through unsigned keeps times past January 2038 positive when they are widened to 64
  // bits.
  in.mtime = static_cast<std::uint32_t>(e.cur_inode.time);
  in.xattrs = e.cur_inode.xattrs;
  // The inode's data field is signed; a zero or negative value leaves the size at 0.
  if (in.type == EntryType::file && e.cur_inode.data > 0)
    in.size = static_cast<std::uint64_t>(e.cur_inode.data);
  if (in.type == EntryType::symlink) {
    in.target = e.cur_inode.symlink;
    in.size = in.target.size();
  }
  if (in.type == EntryType::chardev || in.type == EntryType::blockdev) {
    // The Linux 32-bit form: major in bits 8-19, minor in bits 0-7 and 20-31.
    const auto d = static_cast<std::uint32_t>(e.cur_inode.data);
    // For example 0x00100801 gives major 8 and minor 257: the low byte is 1, and bit 20 moves down
    // to bit 8, adding 256.
    in.major = (d >> 8) & 0xFFF;
    in.minor = (d & 0xFF) | ((d >> 12) & 0xFFF00);
  }
  return in;
}

bool walk_below(const squashfs::squashfs_entry& dir, const std::string& path,
                const EntryVisitor& visit) {
  for (const squashfs::squashfs_entry* c = dir.child; c; c = c->next) {
    std::string cp = tree_child(path, c->name);
    if (!visit(info_of(*c, cp))) return false;
    // A false from deeper down is passed up through every level, so a visitor that stops sees no
    // further siblings or parents' siblings.
    if (c->cur_inode.type == squashfs::kTypeDir && !walk_below(*c, cp, visit)) return false;
  }
  return true;
}

int walk(partition_data& p, const char* path, bool below, const EntryVisitor& visit) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return -1;
  std::string at = path && *path ? path : "/";
  const squashfs::squashfs_entry* node = at == "/" ? root : squashfs::squashfs_find(root, at.c_str());
  if (!node) return 0;
  if (visit(info_of(*node, at)) && below && node->cur_inode.type == squashfs::kTypeDir)
    walk_below(*node, at, visit);
  // Also reached when the visitor stopped early: the result tells whether the path exists, not
  // whether the walk was completed.
  return 1;
}

// The link id is the inode number plus one, since zero means no link id; inode 0 therefore gets 1.
FsNode node_of(const squashfs::squashfs_entry& e, std::string path, int depth) {
  FsNode n;
  n.name = e.name;
  n.entry = info_of(e, std::move(path));
  // The names of one inode share its number.
  if (n.entry.type == EntryType::file)
    n.link_id = std::uint64_t{static_cast<std::uint32_t>(e.cur_inode.inode_number)} + 1;
  // The root has depth 0, so a directory at depth 256 still lists its children, while one at 257
  // becomes a node without them.
  if (depth <= kMaxTreeDepth)
    for (const squashfs::squashfs_entry* c = e.child; c; c = c->next)
      n.children.push_back(node_of(*c, tree_child(n.entry.path, c->name), depth + 1));
  return n;
}

std::optional<FsNode> tree(partition_data& p) {
  auto* d = p.fs.get<squashfs::squashfs_data>();
  // A loaded image of another version is reported like no file system at all.
  if (!d || !d->root_entry || (d->version != 3 && d->version != 4)) return std::nullopt;
  return node_of(*d->root_entry, "/", 0);
}

std::optional<FileReader> open(partition_data& p, const char* path) {
  squashfs::squashfs_entry* root = root_of(p);
  const squashfs::squashfs_entry* e = root && path ? squashfs::squashfs_find(root, path) : nullptr;
  const int type = e ? e->cur_inode.type : 0;
  if (type != squashfs::kTypeFile && type != squashfs::kTypeSymlink) return std::nullopt;
  // The loader holds every file whole, and a link's target as its content.
  const auto stored = static_cast<std::uint64_t>(std::max<std::int64_t>(e->cur_inode.data, 0));
  // The smaller of the two lengths wins: with 100 bytes held and 120 recorded in the inode, the
  // reader offers 100 and never runs past the buffer.
  const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(e->buf.size(), stored));
  // Nothing is copied, unlike in the minifs row: the reader points into the entry's buffer, so
  // replacing or removing that file, or loading again, must wait until the reader is gone.
  return FileReader(e->buf.data(), size);
}

std::vector<std::string> options(partition_data& p) {
  auto* d = p.fs.get<squashfs::squashfs_data>();
  if (!d) return {};
  BuildOptions o;
  if (d->version == 4) {
    o.version = 4;
    o.block_size = d->super4.block_size;
    o.flags = d->super4.flags;
    o.mkfs_time = d->super4.mkfs_time;
    // The settings the reader took from the options block.
    o.compression = d->compressor->id;
    const squashfs::v4::CompressorOptions& c = d->comp_options;
    if (o.compression == squashfs::v4::kXzCompression) {
      // A dictionary as large as the block is left out of the options: 131072 for both sets
      // nothing, while a dictionary of 65536 is written down.
      if (c.dict_size != o.block_size) o.dict_size = c.dict_size;
      o.bcj = c.filters;
    } else {
      o.comp_items = d->compressor->option_items(c);
    }
  } else {
    o.version = 3;
    // Any non-zero minor is reported as 1.
    o.minor = d->super3.s_minor == 0 ? 0 : 1;
    o.block_size = d->super3.block_size;
    o.flags = d->super3.flags;
    o.mkfs_time = d->super3.mkfs_time;
  }
  return format_build_options(o, kFsSquashfs);
}

void check(const CheckInput& in, Findings& out, BlockChecks& blocks, CheckAfter* after) {
  squashfs::check_image(in.used, out, blocks, after);
}

int dump(partition_data& p, const char* dir) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return -1;
  return squashfs::squashfs_dump(root, dir);
}

// A fatal build result goes back to the caller of the row, which ends the process.
Result<std::optional<std::vector<std::uint8_t>>> rebuild(partition_data& p) {
  squashfs::squashfs_entry* root = root_of(p);
  if (!root) return std::optional<std::vector<std::uint8_t>>();
  return squashfs::squashfs_mmap(root);
}

// The new image goes from its temporary file straight into the partition's buffer.
// The tree holds its contents apart from the buffer, so a read that fails part way
// loses nothing of it; the process then ends (status 1) as when no copy could be read.
Status rebuild_in_place(partition_data& p, bool reuse, bool* replaced) {
  *replaced = false;
  auto* d = p.fs.get<squashfs::squashfs_data>();
  if (!d) return Status::ok();
  // Without reuse the build still says where each file's blocks went, for the next save.
  squashfs::writer::BlockReuse blocks;
  // This has to come before the update below, while the partition still holds the old coded
  // blocks.
  if (reuse) squashfs::squashfs_reuse_from(*d, ByteView(p.data(), used_bytes(p)), blocks);
  // The image is built outside the partition's buffer, so a failure here returns with the old
  // bytes still in place.
  auto built = squashfs::squashfs_build(d->root_entry, &blocks);
  if (!built) return built.status();
  if (!built->has_value()) return Status::ok();
  const squashfs::writer::BuiltImage& image = **built;
  bool unread = false;
  const int r = partition_update_with(&p, static_cast<std::size_t>(image.padded()),
                                      [&](std::uint8_t* dst) {
                                        unread = !image.put(dst);
                                        return !unread;
                                      });
  // Tested before r, because a failed put may have overwritten part of the buffer already. That is
  // fatal, whereas a negative r without it is an ordinary failure.
  if (unread) return Status::fatal(1);
  if (r < 0) return Status::failed();
  // The blocks the tree refers to are the new image's from here on.
  squashfs::squashfs_take_over(*d, blocks, ByteView(p.data(), used_bytes(p)));
  *replaced = true;
  return Status::ok();
}

std::optional<Compression> compression(partition_data& p) {
  const auto* d = p.fs.get<squashfs::squashfs_data>();
  // Version 3 images give nullopt here, although their options can still be listed.
  if (!d || d->version != 4 || !d->compressor) return std::nullopt;
  return Compression{d->compressor->name, d->compressor->option_items(d->comp_options)};
}

}  // namespace

const FsOps& squashfs_ops() {
  // Built on the first call and shared by later ones. The rebuilt slot stays null, since
  // rebuild_in_place moves the tree over to the new blocks itself.
  static const FsOps ops{.type = kFsSquashfs,
                         .load = load,
                         .load_digests = load_digests,
                         .tree = tree,
                         .open = open,
                         .options = options,
                         .check = check,
                         .write = write,
                         .rm = rm,
                         .exists = exists,
                         .ls = ls,
                         .walk = walk,
                         .dump = dump,
                         .rebuild = rebuild,
                         .rebuild_in_place = rebuild_in_place,
                         .compression = compression};
  return ops;
}

}  // namespace romsmith::flash
