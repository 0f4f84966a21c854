// The cramfs row of the file-system dispatch table: a partition's tree is loaded from
// its used bytes, which it goes on reading its files from, and rebuilt for saving from
// the tree, into scratch space first.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/console.h"
#include "common/md5.h"
#include "common/paths.h"
#include "cramfs/check.h"
#include "cramfs/layout.h"
#include "cramfs/tree.h"
#include "cramfs/writer.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "flash/partition.h"

namespace romsmith::flash {

namespace {

namespace cr = romsmith::cramfs;

cr::entry* tree_of(partition_data& p) { return p.fs.get<cr::entry>(); }

Status load(partition_data& p) {
  p.fs.reset();
  Result<cr::Tree> tree = cr::cramfs_load_borrowed(p.data(), used_bytes(p));
  if (!tree) return tree.status();
  p.fs.set<cr::entry>(tree->release(), cr::cramfs_free);
  return Status::ok();
}

// The loader decodes each file once anyway (to find damage); the digest is taken there.
Status load_digests(partition_data& p, const ListingInput& in, FileDigests& out) {
  p.fs.reset();
  cr::ContentSink sink;
  sink.take = [&out](const cr::entry& file, const std::uint8_t* data, std::size_t n) {
    // An empty file reads whole even when its blocks cannot be read: it has none.
    static const std::uint8_t kEmpty = 0;
    out[file.path] = data || n == 0 ? md5(data ? data : &kEmpty, n) : FileDigests::mapped_type{};
  };
  sink.let_go = in.let_go;
  Result<cr::Tree> tree = cr::cramfs_load_borrowed(in.used.data, in.used.size, &sink);
  if (!tree) return tree.status();
  p.fs.set<cr::entry>(tree->release(), cr::cramfs_free);
  return Status::ok();
}

int write(partition_data& p, const char* path, const std::uint8_t* buf, int size,
          AddFault* why) {
  cr::entry* root = tree_of(p);
  if (!root) return -1;
  if (size < 0) return 0;
  // An inode holds 24 bits of size: the tree would cut a larger file to that length and
  // save it so, shortened without a word.
  if (static_cast<std::uint32_t>(size) > cr::kLimits.max_file) {
    if (why) *why = AddFault::too_large;
    return 0;
  }
  try {
    return cr::cramfs_add_buffer(root, path, buf, static_cast<std::size_t>(size), why) ? 1 : 0;
  } catch (const std::bad_alloc&) {  // the tree is as it was
    if (why) *why = AddFault::not_stored;
    return 0;
  }
}

int rm(partition_data& p, const char* path) {
  cr::entry* root = tree_of(p);
  if (!root) return -1;
  return cr::cramfs_rm(root, path);
}

int exists(partition_data& p, const char* name) {
  cr::entry* root = tree_of(p);
  if (!root || !name) return 0;
  return cr::cramfs_find(root, from_root(name).c_str()) ? 1 : 0;
}

void ls(partition_data& p) {
  if (cr::entry* root = tree_of(p)) cr::cramfs_ls(root, 0);
}

EntryInfo info_of(const cr::entry& e, std::string path) {
  EntryInfo in;
  in.path = std::move(path);
  in.type = entry_type_of_mode(e.mode);
  in.mode = e.mode & 07777;
  in.uid = e.uid;
  in.gid = e.gid;
  if (in.type == EntryType::file) in.size = e.size;
  if (in.type == EntryType::symlink) {
    in.target = e.link_target.value_or("");
    in.size = in.target.size();
  }
  if (in.type == EntryType::chardev || in.type == EntryType::blockdev) {
    // The size field holds the device number in the kernel's old 16-bit form.
    in.major = (e.size >> 8) & 0xFF;
    in.minor = e.size & 0xFF;
  }
  return in;
}

bool walk_below(const cr::entry& dir, const std::string& path, const EntryVisitor& visit) {
  for (const cr::entry* c = dir.child; c; c = c->next) {
    std::string cp = tree_child(path, c->name);
    if (!visit(info_of(*c, cp))) return false;
    if (cr::is_dir(c->mode) && !walk_below(*c, cp, visit)) return false;
  }
  return true;
}

int walk(partition_data& p, const char* path, bool below, const EntryVisitor& visit) {
  cr::entry* root = tree_of(p);
  if (!root) return -1;
  std::string at = path && *path ? path : "/";
  const cr::entry* node = at == "/" ? root : cr::cramfs_find(root, at.c_str());
  if (!node) return 0;
  if (visit(info_of(*node, at)) && below && cr::is_dir(node->mode)) walk_below(*node, at, visit);
  return 1;
}

FsNode node_of(const cr::entry& e, std::string path, int depth) {
  FsNode n;
  n.name = e.name;
  n.entry = info_of(e, std::move(path));
  n.unreadable = e.unreadable && cr::is_dir(e.mode);
  if (depth <= kMaxTreeDepth)
    for (const cr::entry* c = e.child; c; c = c->next)
      n.children.push_back(node_of(*c, tree_child(n.entry.path, c->name), depth + 1));
  return n;
}

std::optional<FsNode> tree(partition_data& p) {
  cr::entry* root = tree_of(p);
  if (!root) return std::nullopt;
  return node_of(*root, "/", 0);
}

std::optional<FileReader> open(partition_data& p, const char* path) {
  cr::entry* root = tree_of(p);
  const cr::entry* e = root && path ? cr::cramfs_find(root, path) : nullptr;
  if (!e || !cr::is_reg(e->mode)) return std::nullopt;
  // The loader keeps whole 4096-byte blocks; the file is its first `size` bytes.
  const cr::FileContent* content = &e->buf;
  const std::size_t size = e->buf ? std::min<std::size_t>(e->buf.size(), e->size) : 0;
  // The loader could not read it whole: what it holds is not the file.
  if (e->unreadable)
    return FileReader(e->size, [](std::uint64_t, std::uint8_t*, std::size_t) { return false; });
  return FileReader(size, [content](std::uint64_t at, std::uint8_t* out, std::size_t n) {
    return content->read(static_cast<std::size_t>(at), out, n);
  });
}

void check(const CheckInput& in, Findings& out, BlockChecks& blocks, CheckAfter*) {
  cr::check_image(in.used, out, blocks);
}

int dump(partition_data& p, const char* dir) {
  cr::entry* root = tree_of(p);
  if (!root) return -1;
  return cr::cramfs_dump(root, dir);
}

// The image of the tree as a dump into a directory read back would give, built beside
// the loaded bytes: the new tree borrows the loaded contents, decoding them as it
// writes, and where the new image holds each of them. The image waits in scratch space;
// where none can be had, in memory (two copies of the contents then, as a save used to
// take).
struct NewImage {
  std::optional<cr::ScratchImage> scratch;
  std::vector<std::uint8_t> bytes;  // without scratch space
  std::unordered_map<const cr::entry*, std::uint32_t> moved;

  std::size_t size() const { return scratch ? scratch->size() : bytes.size(); }
  // The image's bytes at dst; false (errno set) when the scratch file cannot be read.
  bool put(std::uint8_t* dst) const {
    if (scratch) return scratch->read_into(dst);
    if (!bytes.empty()) std::memcpy(dst, bytes.data(), bytes.size());
    return true;
  }
};

Status build_failed(const Status& st) {
  if (st.is_fatal()) return st;
  console::out("[%s : %d]: An error occurred when running run cramfs_mmap !\n", "flash_save", 1322);
  return Status::failed();
}

Result<NewImage> build(cr::entry* root, bool reuse) {
  root->image->moved.clear();
  Result<cr::Tree> built = cr::cramfs_rebuild_tree(root);
  if (!built) return built.status();
  (*built)->image->copy_blocks = reuse;
  NewImage out;
  int scratch_error = 0;
  Result<cr::ScratchImage> image = cr::cramfs_build_scratch(built->get(), &scratch_error);
  if (image) {
    out.scratch.emplace(image.take());
  } else if (scratch_error != 0) {
    // A full or unwritable working folder is no reason to refuse a save.
    console::err("warning: no scratch space for the new cramfs image (%s); it is built in "
                 "memory\n", std::strerror(scratch_error));
    built = cr::cramfs_rebuild_tree(root);  // afresh: the first build got part way
    if (!built) return built.status();
    (*built)->image->copy_blocks = reuse;
    Result<std::vector<std::uint8_t>> bytes = cr::cramfs_mmap(built->get());
    if (!bytes) return build_failed(bytes.status());
    out.bytes = bytes.take();
  } else {
    return build_failed(image.status());
  }
  std::vector<const cr::entry*> stack{built->get()};
  while (!stack.empty()) {
    const cr::entry* n = stack.back();
    stack.pop_back();
    for (const cr::entry* c = n->child; c; c = c->next) stack.push_back(c);
    if (n->shared && n->size > 0 && n->offset > 0) out.moved.emplace(n->shared, n->offset);
  }
  // Content the new image does not carry (a name the rebuild drops) is decoded now,
  // while the bytes it lies in are still there.
  cr::cramfs_hold(root, out.moved);
  return out;
}

// A node the loader could not read whole would come out of a rebuild as zeros or
// without its entries. Unedited, the partition keeps its bytes (false, nothing to
// build); edited, the save stops (failed, the node named).
Result<bool> rebuildable(partition_data& p, const cr::entry* root) {
  std::vector<const cr::entry*> stack{root};
  while (!stack.empty()) {
    const cr::entry* n = stack.back();
    stack.pop_back();
    for (const cr::entry* c = n->child; c; c = c->next) stack.push_back(c);
    if (!n->unreadable) continue;
    if (!p.fs_edited) return false;
    console::err("error: partition %s: %s could not be read whole from the image, and a "
                 "rebuilt partition would not hold it; nothing saved\n",
                 partition_name(*p.info).c_str(), n->path.empty() ? "/" : n->path.c_str());
    return Status::failed();
  }
  return true;
}

Result<std::optional<std::vector<std::uint8_t>>> rebuild(partition_data& p) {
  cr::entry* root = tree_of(p);
  if (!root) return std::optional<std::vector<std::uint8_t>>();
  Result<bool> whole = rebuildable(p, root);
  if (!whole) return whole.status();
  if (!*whole) return std::optional<std::vector<std::uint8_t>>();
  Result<NewImage> built = build(root, false);
  if (!built) return built.status();
  std::vector<std::uint8_t> bytes;
  if (built->scratch) {
    bytes.resize(built->size());
    if (!built->put(bytes.data())) {
      console::err("error: cannot read back the new cramfs image: %s\n", std::strerror(errno));
      return Status::failed();
    }
  } else {
    bytes = std::move(built->bytes);
  }
  root->image->moved = std::move(built->moved);
  return std::optional<std::vector<std::uint8_t>>(std::move(bytes));
}

void rebuilt(partition_data& p) {
  cr::entry* root = tree_of(p);
  if (!root) return;
  cr::cramfs_rebase(root, p.data(), used_bytes(p), root->image->moved);
  root->image->moved.clear();
}

Status rebuild_in_place(partition_data& p, bool reuse, bool* replaced) {
  *replaced = false;
  cr::entry* root = tree_of(p);
  if (!root) return Status::ok();
  Result<bool> whole = rebuildable(p, root);
  if (!whole) return whole.status();
  if (!*whole) return Status::ok();
  Result<NewImage> built = build(root, reuse);
  if (!built) return built.status();
  bool lost = false;
  int why = 0;
  const int r = partition_update_with(&p, built->size(), [&](std::uint8_t* dst) {
    if (built->put(dst)) return true;
    lost = true;
    why = errno;
    return false;
  });
  if (lost) {
    // The old bytes were replaced part way: the tree has nothing left to read from, and
    // a later save would write what is left.
    console::err("error: cannot read back the new cramfs image: %s; partition %s is lost.  "
                 "Exiting.\n", std::strerror(why), partition_name(*p.info).c_str());
    return Status::fatal(8);
  }
  if (r < 0) return Status::failed();
  cr::cramfs_rebase(root, p.data(), used_bytes(p), built->moved);
  *replaced = true;
  return Status::ok();
}

}  // namespace

const FsOps& cramfs_ops() {
  static const FsOps ops{.type = kFsCramfs,
                         .load = load,
                         .load_digests = load_digests,
                         .tree = tree,
                         .open = open,
                         .check = check,
                         .write = write,
                         .rm = rm,
                         .exists = exists,
                         .ls = ls,
                         .walk = walk,
                         .dump = dump,
                         .rebuild = rebuild,
                         .rebuilt = rebuilt,
                         .rebuild_in_place = rebuild_in_place};
  return ops;
}

}  // namespace romsmith::flash
