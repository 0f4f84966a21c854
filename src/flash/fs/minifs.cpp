// The minifs row of the file-system dispatch table: a mounted volume over the whole
// partition buffer.
#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/host_fs.h"
#include "common/paths.h"
#include "flash/fs/build_options.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "minifs/check.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "minifs/objects.h"
#include "stb/store/check.h"

namespace romsmith::flash {
namespace {

namespace mfs = romsmith::minifs;

mfs::minifs_device* volume(partition_data& p) { return p.fs.get<mfs::minifs_device>(); }

Status minifs_load_fs(partition_data& p) {
  p.fs.reset();
  if (!p.info || !p.buf || p.buf->empty()) return Status::failed();
  const std::size_t size = std::min<std::size_t>(p.info->total_size, p.buf->size());
  mfs::minifs_device* dev = mfs::minifs_mount("", "/", p.buf->data(), size, nullptr);
  if (!dev) return Status::failed();
  p.fs.set<mfs::minifs_device>(dev, [](mfs::minifs_device* d) { mfs::minifs_umount(d); });
  return Status::ok();
}

// Why a file cannot be made at `path` (absolute), before anything is touched: creating
// over a directory would delete it with everything below it.
AddFault creation_fault(mfs::minifs_device* dev, const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string name = path.substr(slash + 1);
  mfs::minifs_Object* parent =
      slash == 0 ? dev->root : mfs::minifs_FindObjectByName(dev, path.substr(0, slash).c_str());
  if (!parent) return AddFault::no_parent;
  if (!parent->is_directory()) return AddFault::parent_not_dir;
  if (name.empty() || name == "." || name == ".." || name.size() > mfs::kLimits.max_name)
    return AddFault::bad_name;
  mfs::minifs_Object* old = mfs::minifs_FindObjectByName(dev, path.c_str());
  if (old && old->is_directory()) return AddFault::is_directory;
  return AddFault::none;
}

// Creates (or replaces) the file at `path` with the bytes; the count, or -1 with nothing
// left at `path` when the volume could not hold it all.
int store_file(mfs::minifs_device* dev, const char* path, const std::uint8_t* buf,
               std::uint32_t n) {
  mfs::minifs_Handle* h = mfs::minifs_open(dev, path, mfs::kOpenCreate | mfs::kOpenReadWrite, 0664);
  if (!h) return -1;
  const int written = n ? mfs::minifs_write(h, buf, n, 0) : 0;
  // Sync before closing: only a sync tells whether the volume could hold the file.
  const int synced = mfs::minifs_sync(h);
  mfs::minifs_close(h);
  if (written < 0 || static_cast<std::uint32_t>(written) < n || synced < 0) {
    // A file stored only in part would read back as good data.
    mfs::minifs_rmfile(dev, path);
    return -1;
  }
  return written;
}

int minifs_write_fs(partition_data& p, const char* path, const std::uint8_t* buf, int size,
                    AddFault* why) {
  if (why) *why = AddFault::not_stored;
  mfs::minifs_device* dev = volume(p);
  if (!dev || !path) return -1;
  // A bare name is a top-level object, as reading resolves it.
  std::string full;
  if (path[0] != '/') full = '/';
  full += path;
  if (AddFault fault = creation_fault(dev, full); fault != AddFault::none) {
    if (why) *why = fault;
    return -1;
  }
  // Creating deletes the old file first; should the new one not fit, the old one is
  // written back, so a failed replacement loses nothing.
  std::optional<std::vector<std::uint8_t>> old;
  try {
    old = mfs::minifs_read_file(dev, full.c_str());
  } catch (const std::bad_alloc&) {
    return -1;  // no copy of the old file: do not touch it
  }
  const int written = store_file(dev, full.c_str(), buf, size > 0 ? static_cast<std::uint32_t>(size) : 0);
  if (written < 0) {
    if (old) store_file(dev, full.c_str(), old->data(), static_cast<std::uint32_t>(old->size()));
    return -1;
  }
  if (why) *why = AddFault::none;
  return written;
}

int minifs_rm_fs(partition_data& p, const char* path) {
  mfs::minifs_device* dev = volume(p);
  return dev ? mfs::minifs_rmfile(dev, path) : -1;
}

int minifs_exists_fs(partition_data& p, const char* name) {
  mfs::minifs_device* dev = volume(p);
  return dev && mfs::minifs_exists(dev, name) == 1 ? 1 : 0;
}

void minifs_ls_fs(partition_data& p) {
  if (mfs::minifs_device* dev = volume(p)) mfs::minifs_ls(dev->root, 0);
}

// Directory nesting a walk follows at most: a damaged volume may link directories into
// a loop.
constexpr int kMaxWalkDepth = 128;

std::string object_name(const mfs::minifs_Object& o) {
  return std::string(reinterpret_cast<const char*>(o.Header.name),
                     std::min<std::size_t>(o.sum, mfs::kNameBytes));
}

EntryInfo info_of(mfs::minifs_device* dev, const mfs::minifs_Object& o, std::string path) {
  EntryInfo in;
  in.path = std::move(path);
  const mfs::minifs_ObjectHeader& h = o.Header;
  switch (h.type) {
    case mfs::MINIFS_OBJECT_TYPE_FILE: in.type = EntryType::file; break;
    case mfs::MINIFS_OBJECT_TYPE_SYMLINK: in.type = EntryType::symlink; break;
    case mfs::MINIFS_OBJECT_TYPE_DIRECTORY: in.type = EntryType::dir; break;
    case mfs::MINIFS_OBJECT_TYPE_HARDLINK: in.type = EntryType::hardlink; break;
    case mfs::MINIFS_OBJECT_TYPE_SPECIAL: in.type = entry_type_of_mode(h.yst_mode); break;
    default: in.type = EntryType::unknown; break;
  }
  in.mode = h.yst_mode & 07777;
  in.uid = h.yst_uid;
  in.gid = h.yst_gid;
  in.mtime = h.yst_mtime;
  if (in.type == EntryType::file) in.size = h.rawFileSize;
  if (in.type == EntryType::symlink) {
    const char* a = reinterpret_cast<const char*>(h.alias);
    in.target.assign(a, strnlen(a, mfs::kAliasBytes));
    in.size = in.target.size();
  }
  if (in.type == EntryType::hardlink && h.equiv_id >= 0) {
    const mfs::minifs_Object* to =
        mfs::minifs_FindObjectByIdFromRootTree(dev, static_cast<std::uint32_t>(h.equiv_id));
    char buf[1024];
    if (to && mfs::minifs_GetObjectPath(to, buf, sizeof buf)) in.target = buf;
  }
  return in;
}

bool walk_below(mfs::minifs_device* dev, mfs::minifs_Object& dir, const std::string& path,
                int depth, const EntryVisitor& visit) {
  for (mfs::minifs_Object* c : dir.children) {
    std::string cp = tree_child(path, object_name(*c));
    if (!visit(info_of(dev, *c, cp))) return false;
    if (c->is_directory() && depth < kMaxWalkDepth &&
        !walk_below(dev, *c, cp, depth + 1, visit))
      return false;
  }
  return true;
}

int minifs_walk_fs(partition_data& p, const char* path, bool below, const EntryVisitor& visit) {
  mfs::minifs_device* dev = volume(p);
  if (!dev || !dev->root) return -1;
  std::string at = path && *path ? path : "/";
  mfs::minifs_Object* node = mfs::minifs_FindObjectByName(dev, at.c_str());
  if (!node) return 0;
  if (at.size() > 1 && at.front() != '/') at.insert(at.begin(), '/');
  if (visit(info_of(dev, *node, at)) && below && node->is_directory())
    walk_below(dev, *node, at, 0, visit);
  return 1;
}

// The file a name stands for: itself, or for a hard link the file it links to; null
// for anything else.
mfs::minifs_Object* file_of(mfs::minifs_device* dev, mfs::minifs_Object* o) {
  if (o && o->Header.type == mfs::MINIFS_OBJECT_TYPE_HARDLINK && o->Header.equiv_id >= 0)
    o = mfs::minifs_FindObjectByIdFromRootTree(dev, static_cast<std::uint32_t>(o->Header.equiv_id));
  return o && o->is_file() ? o : nullptr;
}

std::string tree_name(const mfs::minifs_Object& o) {
  return std::string(reinterpret_cast<const char*>(o.Header.name), o.Header.name_length());
}

FsNode node_of(mfs::minifs_device* dev, mfs::minifs_Object& o, std::string path, int depth) {
  FsNode n;
  n.name = &o == dev->root ? std::string("/") : tree_name(o);
  n.entry = info_of(dev, o, std::move(path));
  if (mfs::minifs_Object* file = file_of(dev, &o)) {
    // A hard link is a second name of its file.
    n.entry.type = EntryType::file;
    n.entry.size = file->Header.rawFileSize;
    n.entry.target.clear();
    n.link_id = std::uint64_t{file->objectId} + 1;
  }
  if (o.is_directory() && depth <= kMaxTreeDepth)
    for (mfs::minifs_Object* c : o.children)
      n.children.push_back(node_of(dev, *c, tree_child(n.entry.path, tree_name(*c)), depth + 1));
  return n;
}

std::optional<FsNode> minifs_tree_fs(partition_data& p) {
  mfs::minifs_device* dev = volume(p);
  if (!dev || !dev->root) return std::nullopt;
  return node_of(dev, *dev->root, "/", 0);
}

// The volume is read through handles that move its caches, so a file is read whole when
// opened and its reader only copies.
std::optional<FileReader> minifs_open_fs(partition_data& p, const char* path) {
  mfs::minifs_device* dev = volume(p);
  mfs::minifs_Object* file =
      dev && path ? file_of(dev, mfs::minifs_FindObjectByName(dev, path)) : nullptr;
  if (!file) return std::nullopt;
  char where[512];
  std::optional<std::vector<std::uint8_t>> whole;
  if (mfs::minifs_GetObjectPath(file, where, sizeof where))
    whole = mfs::minifs_read_file(dev, where, true);
  if (!whole)  // named in the tree, but its blocks cannot be read
    return FileReader(file->Header.rawFileSize,
                      [](std::uint64_t, std::uint8_t*, std::size_t) { return false; });
  auto bytes = std::make_shared<std::vector<std::uint8_t>>(std::move(*whole));
  return FileReader(bytes->size(), [bytes](std::uint64_t at, std::uint8_t* out, std::size_t n) {
    std::memcpy(out, bytes->data() + at, n);
    return true;
  });
}

std::vector<std::string> minifs_options_fs(partition_data& p) {
  BuildOptions o;
  // A volume's own size is not stored; the mkminifs default holds what fits in it.
  if (used_bytes(p) > o.volume_size)
    o.volume_size = (std::uint64_t{p.info->total_size} + 0xFFFF) & ~std::uint64_t{0xFFFF};
  return format_build_options(o, kFsMinifs);
}

// The record stores a data partition keeps, at the top or under /home/qm.
void check_stores(mfs::minifs_device* dev, Findings& f) {
  constexpr const char* kStores[] = {"sat.db", "tp.db", "prog.db"};
  for (const char* store : kStores) {
    std::string path = std::string("/") + store;
    if (mfs::minifs_exists(dev, path.c_str()) != 1) path = std::string("/home/qm/") + store;
    if (mfs::minifs_exists(dev, path.c_str()) != 1) continue;
    std::optional<std::vector<std::uint8_t>> bytes = mfs::minifs_read_file(dev, path.c_str());
    if (!bytes) {
      f.push_back({"record store cannot be read", path});
      continue;
    }
    stb::check_store(ByteView(bytes->data(), bytes->size()), path, f);
  }
}

void minifs_check_fs(const CheckInput& in, Findings& out, BlockChecks&, CheckAfter*) {
  std::vector<std::uint8_t> bytes = in.whole();
  const bool data = strncasecmp(in.name.c_str(), "DATA", 4) == 0;
  mfs::check_volume(bytes, out, [&](mfs::minifs_device* dev) {
    if (data) check_stores(dev, out);
  });
}

int minifs_dump_fs(partition_data& p, const char* dir) {
  mfs::minifs_device* dev = volume(p);
  return dev ? mfs::minifs_dump(dev, dir, "/") : -1;
}

Result<std::optional<std::vector<std::uint8_t>>> minifs_rebuild_fs(partition_data& p) {
  mfs::minifs_device* dev = volume(p);
  if (!dev || !p.buf) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> image;
  // An empty volume has an empty image, which cannot be mapped but must still replace
  // the old content (or removed files would come back).
  if (mfs::minifs_image_size(dev) > 0) {
    std::size_t n = 0;
    const std::uint8_t* m = mfs::minifs_mmap(dev, &n);
    if (!m) return std::optional<std::vector<std::uint8_t>>{};
    image.assign(m, m + n);
    host_fs::x_munmap(m, n);
  }
  if (image.size() > p.buf->size()) return std::optional<std::vector<std::uint8_t>>{};
  // The partition is about to hold the compacted image, whose pages sit elsewhere than
  // the mounted volume's: lay the buffer out that way now and mount it again, so that
  // the volume keeps matching its bytes after the save.
  std::fill(p.buf->begin(), p.buf->end(), 0xFF);
  std::copy(image.begin(), image.end(), p.buf->begin());
  (void)minifs_load_fs(p);  // a volume that will not mount again is saved all the same
  // The mount may have marked pages (files whose update never finished); hand back the
  // bytes as they now are, so that the saved partition and the volume agree.
  std::copy(p.buf->begin(), p.buf->begin() + static_cast<std::ptrdiff_t>(image.size()), image.begin());
  return std::optional<std::vector<std::uint8_t>>(std::move(image));
}

}  // namespace

const FsOps& minifs_ops() {
  static const FsOps ops{.type = kFsMinifs,
                         .load = minifs_load_fs,
                         .tree = minifs_tree_fs,
                         .open = minifs_open_fs,
                         .options = minifs_options_fs,
                         .check = minifs_check_fs,
                         .write = minifs_write_fs,
                         .rm = minifs_rm_fs,
                         .exists = minifs_exists_fs,
                         .ls = minifs_ls_fs,
                         .walk = minifs_walk_fs,
                         .dump = minifs_dump_fs,
                         .rebuild = minifs_rebuild_fs};
  return ops;
}

}  // namespace romsmith::flash
