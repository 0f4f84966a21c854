// Loading an image into the entry tree, and the operations on the tree.
#include "squashfs/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/host_fs.h"
#include "common/clock.h"
#include "common/console.h"
#include "common/content_hash.h"
#include "common/paths.h"
#include "common/pieces.h"
#include "squashfs/reader/node.h"
#include "squashfs/v3/reader.h"
#include "squashfs/v4/reader.h"

namespace romsmith::squashfs {

squashfs_entry* squashfs_data::new_node() {
  auto node = std::make_unique<squashfs_entry>();
  squashfs_entry* raw = node.get();
  raw->image = this;
  nodes_.emplace(raw, std::move(node));
  return raw;
}

void squashfs_data::free_node(squashfs_entry* node) { nodes_.erase(node); }

squashfs_entry* squashfs_data::mutable_node(const squashfs_entry* node) {
  auto it = nodes_.find(node);
  return it == nodes_.end() ? nullptr : it->second.get();
}

namespace {

void load_error(const char* function, int number) {
  console::err("squashfs error: [%s %d]\n", function, number);
}

// Images are read from memory; no file stands behind them.
constexpr const char* kImageName = "the image";

using host_fs::write_all;

bool is_dir(const squashfs_entry* e) { return (e->stbuf.st_mode & S_IFMT) == S_IFDIR; }
bool is_reg(const squashfs_entry* e) { return (e->stbuf.st_mode & S_IFMT) == S_IFREG; }

void ls_dir(const squashfs_entry* dir, const std::string& prefix) {
  for (const squashfs_entry* c = dir->child; c; c = c->next) {
    console::out("%s", prefix.c_str());
    console::out(c->next ? "|-- %s" : "`-- %s", c->name.c_str());
    if (is_reg(c))
      console::out("\t\t(%lld)\n", static_cast<long long>(c->cur_inode.data));
    else
      console::out("\n");
    if (is_dir(c)) ls_dir(c, prefix + (c->next ? "|   " : "    "));
  }
}

// Bytes of a node's content: a regular file's data, a link's target (its buffer holds
// one more byte, a zero); nothing for other nodes.
std::size_t content_length(const squashfs_entry* e) {
  if (e->buf.empty() || e->cur_inode.data <= 0) return 0;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(e->buf.size(), static_cast<std::uint64_t>(e->cur_inode.data)));
}

// Inserts child among parent's children before the first one whose name is greater.
void insert_sorted(squashfs_entry* parent, squashfs_entry* child) {
  child->parent = parent;
  squashfs_entry* at = parent->child;
  while (at && at->name.compare(child->name) <= 0) at = at->next;
  if (!at) {
    child->prev = parent->last_child;
    child->next = nullptr;
    if (parent->last_child)
      parent->last_child->next = child;
    else
      parent->child = child;
    parent->last_child = child;
    return;
  }
  child->next = at;
  child->prev = at->prev;
  if (at->prev)
    at->prev->next = child;
  else
    parent->child = child;
  at->prev = child;
}

void set_fault(AddFault* why, AddFault fault) {
  if (why) *why = fault;
}

// Names of directory entries are 1 to 256 bytes.
constexpr std::size_t kMaxEntryName = 256;

squashfs_entry* child_named(squashfs_entry* parent, const std::string& name) {
  for (squashfs_entry* c = parent->child; c; c = c->next)
    if (c->name == name) return c;
  return nullptr;
}

// Unlinks `e` (not the root) and frees it with everything below it.
void remove_node(squashfs_entry* e) {
  squashfs_data& d = *e->image;
  squashfs_entry* parent = e->parent;
  if (e->prev) e->prev->next = e->next; else parent->child = e->next;
  if (e->next) e->next->prev = e->prev; else parent->last_child = e->prev;
  // Walk the subtree without recursion; drop each path that still names its node.
  std::vector<squashfs_entry*> todo{e};
  while (!todo.empty()) {
    squashfs_entry* n = todo.back();
    todo.pop_back();
    for (squashfs_entry* c = n->child; c; c = c->next) todo.push_back(c);
    if (hash_get(d.entry_table.get(), n->path.c_str()) == n) hash_drop(d.entry_table.get(), n->path.c_str());
    d.free_node(n);
  }
}

// A new node at `path`. A node of that name in the directory is replaced when
// `replace` is set and it is no directory; otherwise the add is refused, so that a
// directory never lists a name twice.
squashfs_entry* add_node(squashfs_entry* root, const char* path, int type, int mode,
                         bool replace, AddFault* why) {
  set_fault(why, AddFault::not_stored);
  if (!root || !root->image || !path) return nullptr;
  squashfs_data& d = *root->image;
  if (path[0] != '/') {
    set_fault(why, AddFault::relative_path);
    return nullptr;
  }
  std::string full(path);
  std::string parent_path = dirname(full);
  std::string name = basename(full);
  auto* parent = static_cast<squashfs_entry*>(hash_get(d.entry_table.get(), parent_path.c_str()));
  if (!parent || !is_dir(parent)) {
    set_fault(why, parent ? AddFault::parent_not_dir : AddFault::no_parent);
    return nullptr;
  }
  // "/" or "/dir/" name no node; such a node would take over the path of its parent.
  if (!is_plain_name(name) || name.size() > kMaxEntryName) {
    set_fault(why, AddFault::bad_name);
    return nullptr;
  }
  squashfs_entry* old = child_named(parent, name);
  if (old && (is_dir(old) || !replace)) {
    set_fault(why, AddFault::is_directory);
    return nullptr;
  }
  squashfs_entry* e = d.new_node();  // may run out of memory: nothing is changed yet
  e->name = name;
  e->path = full;
  inode& ino = e->cur_inode;
  ino.type = type;
  ino.mode = mode;
  ino.uid = 0;
  ino.gid = 0;
  // A replaced regular file keeps its permission bits, owner and extended attributes.
  if (old && is_reg(old) && type == kTypeFile) {
    ino.mode = (old->cur_inode.mode & 07777) | 0100000;
    ino.uid = old->cur_inode.uid;
    ino.gid = old->cur_inode.gid;
    ino.xattrs = old->cur_inode.xattrs;
  }
  ino.time = static_cast<std::int32_t>(clock::now());
  ino.inode_number = d.last_node++;
  ino.start = -1;
  ino.fragment = -1;
  ino.offset = -1;
  reader::fill_stat(e);
  // Taking over the path of a node being replaced only changes the table's value.
  if (hash_add(d.entry_table.get(), e->path.c_str(), e) != 0) {
    d.free_node(e);  // out of memory in the table: nothing changed
    return nullptr;
  }
  if (old) remove_node(old);  // leaves the path to e, which now owns it
  insert_sorted(parent, e);
  set_fault(why, AddFault::none);
  return e;
}

}  // namespace

std::uint64_t image_fingerprint(ByteView image) {
  constexpr std::size_t kMinPiece = 4u << 20;
  const std::size_t pieces = piece_count(image.size, kMinPiece);
  std::vector<std::uint64_t> hashes(pieces);
  for_pieces(image.size, pieces, [&](std::size_t k, std::size_t at, std::size_t n) {
    hashes[k] = content_hash(image.sub(at, n));
    return true;
  });
  return content_hash(ByteView(reinterpret_cast<const std::uint8_t*>(hashes.data()),
                               hashes.size() * sizeof hashes[0]));
}

Result<std::unique_ptr<squashfs_data>> squashfs_load_memory(ByteView image, const ContentSink* sink) {
  std::unique_ptr<squashfs_data> d;
  try {
    d = std::make_unique<squashfs_data>();
  } catch (const std::bad_alloc&) {
    d.reset();
  }
  if (!d || !d->entry_table.ok() || !d->lookup_table.ok()) {
    load_error("squashfs_load", 355);
    return Status::failed();
  }
  // Read where it lies: the tree keeps no pointer into the image (tables and contents
  // are decoded into its own buffers), and a copy in a file would cost its size twice.
  d->imagefile = kImageName;
  const ByteView bytes = image;
  Status st = Status::failed();
  if (bytes.size > 0) {
    if (bytes.contains(0, v4::kSuperBlockSize) && load_le32(bytes.data) == v4::kMagic &&
        load_le32(bytes.data + 28) == 4) {
      d->version = 4;
      st = v4::squashfs_load_4(*d, bytes, sink);
    } else if (bytes.contains(0, v3::kSuperBlockSize) && load_le32(bytes.data) == v3::kMagicLzma &&
               load_le16(bytes.data + 28) == 3) {
      d->version = 3;
      st = v3::squashfs_load_3(*d, bytes, sink);
    }
  }
  if (st.is_fatal()) return st;
  if (!st.is_ok()) {
    load_error("squashfs_load", 363);
    return Status::failed();
  }
  // A listing is never saved, and hashing would read back in the image it let go of.
  if (sink) return d;
  d->stored_size = image.size;
  d->stored_fingerprint = image_fingerprint(image);
  return d;
}

int squashfs_ls(const squashfs_entry* root, int level) {
  if (!root) return 0;
  // One column per enclosing level, outermost first.
  std::string prefix;
  const squashfs_entry* up = root;
  for (int i = 0; i < level; ++i) {
    prefix.insert(0, up && up->next ? "|   " : "    ");
    if (up) up = up->parent;
  }
  ls_dir(root, prefix);
  return 0;
}

squashfs_entry* squashfs_find(const squashfs_entry* root, const char* path) {
  if (!root || !root->image || !path) return nullptr;
  return static_cast<squashfs_entry*>(hash_get(root->image->entry_table.get(), path));
}

std::size_t squashfs_read(const squashfs_entry* root, const char* path, std::uint8_t* dest,
                          std::size_t size, std::uint32_t offset) {
  const squashfs_entry* e = squashfs_find(root, path);
  if (!e) return 0;
  std::size_t length = content_length(e);
  if (offset >= length) return 0;
  std::size_t n = length - offset;
  if (size < n) n = size;
  if (n > 0) std::memcpy(dest, e->buf.data() + offset, n);
  return n;
}

int squashfs_cat(const squashfs_entry* root, const char* path) {
  const squashfs_entry* e = squashfs_find(root, path);
  if (!e) return 1;
  std::size_t n = content_length(e);
  if (n > 0) {
    const void* zero = std::memchr(e->buf.data(), 0, n);
    if (zero) n = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - e->buf.data());
  }
  if (n > 0) console::out_bytes(e->buf.data(), n);
  console::out("\n");
  return 0;
}

squashfs_entry* squashfs_add_buffer(squashfs_entry* root, const char* path,
                                    const std::uint8_t* content, std::size_t length,
                                    AddFault* why) {
  set_fault(why, AddFault::not_stored);
  if (!content && length > 0) return nullptr;
  // Copied first: running out of memory leaves the tree, and any file being replaced.
  std::vector<std::uint8_t> bytes(content, content + length);
  squashfs_entry* e = add_node(root, path, kTypeFile, 0x81A4, true, why);
  if (!e) return nullptr;
  e->cur_inode.data = static_cast<std::int64_t>(length);
  reader::fill_stat(e);
  e->buf = std::move(bytes);
  return e;
}

squashfs_entry* squashfs_add(squashfs_entry* root, const char* path, const char* filename) {
  if (!filename) return nullptr;
  auto bytes = host_fs::read_file(filename);
  if (!bytes) return nullptr;
  return squashfs_add_buffer(root, path, bytes->data(), bytes->size());
}

squashfs_entry* squashfs_mkdir(squashfs_entry* root, const char* path) {
  return add_node(root, path, kTypeDir, 0x41FD, false, nullptr);
}

int squashfs_rm(squashfs_entry* root, const char* path) {
  squashfs_entry* e = squashfs_find(root, path);
  if (!e || !e->parent || e == root->image->root_entry) return 0;
  remove_node(e);
  return 0;
}

int squashfs_dump(const squashfs_entry* node, const char* dir) {
  if (!node || !dir) return -1;
  if (!host_fs::make_dir(dir)) {
    // A link planted in place of the directory is not followed.
    console::err("squashfs error: [squashfs_dump] cannot use %s: %s\n", dir, std::strerror(errno));
    return -1;
  }
  int result = 0;
  for (const squashfs_entry* c = node->child; c; c = c->next) {
    if (!is_dir(c) && !is_reg(c)) continue;
    if (!is_plain_name(c->name)) {
      console::err("squashfs warning: [squashfs_dump] skipping unsafe name \"%s\" in %s\n",
                   c->name.c_str(), node->path.empty() ? "/" : node->path.c_str());
      continue;
    }
    std::string target = std::string(dir) + "/" + c->name;
    struct stat st {};
    bool present = ::lstat(target.c_str(), &st) == 0;
    if (present && S_ISLNK(st.st_mode)) {
      console::err("squashfs warning: [squashfs_dump] not following symbolic link %s\n",
                   target.c_str());
      continue;
    }
    if (is_dir(c)) {
      squashfs_dump(c, target.c_str());
      continue;
    }
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    bool ok = fd >= 0 && write_all(fd, c->buf.data(), c->buf.size());
    if (fd >= 0 && ::close(fd) != 0) ok = false;
    if (!ok) {
      console::err("squashfs error: [%s %d]\n", "squashfs_dump", 574);
      result = -1;
      break;
    }
  }
  return result;
}

int mkfs_squashfs() {
  console::out("error: unsupport mksquashfs now!\n");
  return -1;
}

}  // namespace romsmith::squashfs
