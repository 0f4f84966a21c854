// The cramfs image writer.
#include "cramfs/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>

#include "common/bytes.h"
#include "common/checksum.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "common/md5.h"
#include "common/paths.h"
#include "cramfs/base.h"

namespace romsmith::cramfs {

namespace {

std::atomic<unsigned> g_threads{0};

unsigned thread_count() {
  unsigned n = g_threads.load();
  if (n == 0) n = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  return n;
}

std::uint32_t pad4(std::size_t n) { return static_cast<std::uint32_t>((n + 3) & ~std::size_t{3}); }

void append_child(entry* parent, entry* node) {
  node->parent = parent;
  node->prev = parent->last_child;
  node->next = nullptr;
  if (parent->last_child)
    parent->last_child->next = node;
  else
    parent->child = node;
  parent->last_child = node;
}

// Device numbers as the inode's 24-bit size holds them.
std::uint32_t encode_rdev(std::uint64_t rdev) {
  return static_cast<std::uint32_t>(rdev) & kMaxFileSize;
}

// A host entry or tree node the format cannot hold: named with the reason, nothing built.
Status refuse(const std::string& who, const EntryFacts& e) {
  console::err("error: %s: %s\n", who.c_str(), limit_refusal(kLimits, e).c_str());
  return Status::failed(1);
}

Result<std::uint32_t> parse_directory(cramfs_data* d, const std::string& host, entry* parent,
                                      std::int64_t* estimate) {
  std::vector<host_fs::DirEntry> names;
  auto skip_dots = [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; };
  if (host_fs::scandir(host.c_str(), &names, skip_dots, host_fs::name_less) < 0) {
    console::err("%s: %s\n", host.c_str(), std::strerror(errno));
    return Status::fatal(8);
  }
  std::uint32_t total = 0;
  for (const host_fs::DirEntry& de : names) {
    const std::string& name = de.name;
    if (name.size() > kMaxInputNameLen) {
      console::err(
          "Very long (%u bytes) filename `%s' found.\n Please increase MAX_INPUT_NAMELEN in "
          "mkcramfs and recompile.  Exiting.\n",
          static_cast<unsigned>(name.size()), name.c_str());
      return Status::fatal(8);
    }
    if (name.size() > kMaxNameLen) {
      console::err(
          "Filename `%s' is %u bytes long; a cramfs name holds at most %u bytes.  Exiting.\n",
          name.c_str(), static_cast<unsigned>(name.size()), static_cast<unsigned>(kMaxNameLen));
      return Status::fatal(8);
    }
    std::string full = host + "/" + name;
    host_fs::FileStatus st;
    if (host_fs::lstat(full.c_str(), &st) != 0) {
      console::err("%s: %s\n", full.c_str(), std::strerror(errno));
      continue;
    }
    entry* node = cramfs_node_new(d, name.c_str(), &st);
    node->uid = node->gid = 0;
    append_child(parent, node);
    if (is_dir(node->mode)) {
      Result<std::uint32_t> sub = parse_directory(d, full, node, estimate);
      if (!sub) return sub.status();
      node->size = *sub;
    } else if (is_reg(node->mode)) {
      node->path = full;
      // The status record's size has 32 bits: a file of 4 GiB and more must not pass.
      struct ::stat hs {};
      const std::uint64_t size = ::lstat(full.c_str(), &hs) == 0 ? static_cast<std::uint64_t>(hs.st_size) : st.st_size;
      if (size > kMaxFileSize) return refuse(full, EntryFacts{.size = size});
    } else if (is_link(node->mode)) {
      // Some file systems report no size for links; allow a path's worth then.
      std::vector<char> target(std::max<std::size_t>(st.st_size, 4095) + 1);
      const host_fs::AtPath at(full);
      ssize_t n = at.ok() ? ::readlinkat(at.dir(), at.name(), target.data(), target.size()) : -1;
      if (n < 0 || static_cast<std::size_t>(n) >= target.size()) {
        console::err("%s: %s\n", full.c_str(), std::strerror(n < 0 ? errno : ENAMETOOLONG));
        node->size = 0;
      } else {
        node->buf.emplace(target.data(), target.data() + n);
        node->size = static_cast<std::uint32_t>(n);
      }
    } else {
      node->size = encode_rdev(st.st_rdev);
    }
    if (estimate) {
      *estimate += dirent_size(name.size());
      if (is_reg(node->mode) && node->size > 0)
        *estimate += static_cast<std::int64_t>(node->size) + 3 +
                     30 * static_cast<std::int64_t>(block_count(node->size));
    }
    total += dirent_size(name.size());
  }
  return total;
}

// A node's content while it is being digested, compared or compressed: a host file
// mapped, or a tree's content (its own, or the loaded node's it borrows) read a block at
// a time, so that no more than a block of it is decoded at once.
class Content {
 public:
  explicit Content(const entry* e) {
    if (e->size == 0) return;
    if (const FileContent* fc = e->buf ? &e->buf : e->shared ? &e->shared->buf : nullptr) {
      tree_ = fc;
      size_ = *fc ? std::min<std::size_t>(e->size, fc->size()) : 0;
      ok_ = size_ > 0;
    } else if (is_reg(e->mode) && !e->path.empty()) {
      map_ = host_fs::MappedFile(e->path.c_str());
      if (map_.ok() && map_.data()) {
        data_ = map_.data();
        size_ = std::min<std::size_t>(e->size, map_.size());
        ok_ = true;
        whole_ = map_.size() == e->size;
      }
    }
  }
  bool ok() const { return ok_; }
  // False for a host file whose size is no longer the one read with the tree, or that
  // was cut short while its blocks were read (those read as zeros).
  bool whole() const { return whole_ && !map_.cut(); }
  std::size_t size() const { return size_; }
  std::size_t blocks() const { return size_ == 0 ? 0 : (size_ - 1) / kBlockSize + 1; }
  std::size_t block_size(std::size_t b) const {
    return std::min<std::size_t>(kBlockSize, size_ - b * kBlockSize);
  }
  // Block b's bytes (block_size(b) of them), in `scratch` (kBlockSize bytes) or mapped.
  const std::uint8_t* block(std::size_t b, std::uint8_t* scratch) const {
    if (data_) return data_ + b * kBlockSize;
    tree_->read(b * kBlockSize, scratch, block_size(b));
    return scratch;
  }

 private:
  host_fs::MappedFile map_;
  const FileContent* tree_ = nullptr;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = false;
  bool whole_ = true;
};

bool may_have_content(const entry* e) {
  return e->size > 0 && (is_reg(e->mode) || is_link(e->mode)) &&
         (e->buf || (is_reg(e->mode) && (e->shared || !e->path.empty())));
}

// Digest on first need; flags bit 1 marks a node without content.
void mdfile(entry* e) {
  if (e->flags & 3) return;
  Content c(e);
  if (!c.ok()) {
    e->flags |= 2;
    return;
  }
  Md5 h;
  std::uint8_t scratch[kBlockSize];
  for (std::size_t b = 0; b < c.blocks(); ++b) h.update(c.block(b, scratch), c.block_size(b));
  auto dg = h.finish();
  std::memcpy(e->md5sum, dg.data(), 16);
  e->flags |= 1;
}

// The loaded content of a node: the same stored blocks are the same content.
const FileContent* borrowed(const entry* e) {
  return !e->buf && e->shared && e->shared->buf.stored() ? &e->shared->buf : nullptr;
}

bool identical(entry* a, entry* b) {
  // Files that share their data in the loaded image need no decoding to tell.
  const FileContent* fa = borrowed(a);
  const FileContent* fb = borrowed(b);
  if (fa && fb && a->size == b->size && fa->same_blocks(*fb)) return true;
  mdfile(a);
  mdfile(b);
  if ((a->flags & 2) || (b->flags & 2)) return false;
  if (std::memcmp(a->md5sum, b->md5sum, 16) != 0) return false;
  Content ca(a), cb(b);
  if (!ca.ok() || !cb.ok() || ca.size() != cb.size()) return false;
  std::uint8_t sa[kBlockSize], sb[kBlockSize];
  for (std::size_t k = 0; k < ca.blocks(); ++k)
    if (std::memcmp(ca.block(k, sa), cb.block(k, sb), ca.block_size(k)) != 0) return false;
  return true;
}

// Depth first: a node, everything below it, then its next sibling.
void preorder(entry* top, std::vector<entry*>* out) {
  std::vector<entry*> stack;
  for (entry* c = top->last_child; c; c = c->prev) stack.push_back(c);
  while (!stack.empty()) {
    entry* n = stack.back();
    stack.pop_back();
    out->push_back(n);
    for (entry* c = n->last_child; c; c = c->prev) stack.push_back(c);
  }
}

// The reading side knows a file by its data offset and takes mode and owner from the
// first inode it meets at that offset, so only files that store the same ones may share.
bool same_inode_fields(const entry* a, const entry* b) {
  return (a->mode & 0xFFFF) == (b->mode & 0xFFFF) && (a->uid & kMaxUid) == (b->uid & kMaxUid) &&
         (a->gid & kMaxGid) == (b->gid & kMaxGid);
}

// Each node's `same` becomes the first earlier node (depth first) of equal size,
// identical content and the same stored mode and owner. Only equal sizes are compared,
// digests come first.
void eliminate_doubles(entry* root) {
  std::vector<entry*> order;
  preorder(root, &order);
  std::unordered_map<std::uint32_t, std::vector<entry*>> by_size;
  for (entry* e : order) {
    e->same = nullptr;
    if (e->size == 0 || !may_have_content(e)) continue;
    std::vector<entry*>& earlier = by_size[e->size];
    for (entry* cand : earlier) {
      if (same_inode_fields(cand, e) && identical(cand, e)) {
        e->same = cand;
        break;
      }
    }
    if (!e->same) earlier.push_back(e);
  }
}

struct Overflow {
  std::uint64_t reached;
};

// Writing the scratch file failed; errno as the failing call left it.
struct ScratchFailed {
  int error;
};

// The image under construction: never written past its bound. In memory the bound is
// only reserved; the bytes below the furthest write are zeroed as it advances, so memory
// follows the image's real size rather than its guess. Streaming to a scratch file, only
// the directory region stays in memory: the data, laid out in ascending order from
// begin_data() on, passes through a small window to the file.
class ImageBuffer {
 public:
  ImageBuffer(std::vector<std::uint8_t>& b, std::size_t bound) : b_(b), bound_(bound) {
    b_.clear();
    b_.reserve(bound);
  }
  ImageBuffer(std::vector<std::uint8_t>& head, std::size_t bound, int fd)
      : b_(head), bound_(bound), fd_(fd) {
    b_.clear();
  }
  // Bytes of the directory region (in memory, the whole image).
  std::uint8_t* at(std::uint64_t pos, std::size_t n) {
    if (pos + n > bound_) throw Overflow{pos + n};
    if (pos + n > b_.size()) b_.resize(static_cast<std::size_t>(pos + n), 0);
    return b_.data() + pos;
  }
  std::size_t bound() const { return bound_; }
  // Everything from `pos` on is data, put in ascending order.
  void begin_data(std::uint64_t pos) { win_at_ = pos; }
  // Data bytes at `pos`, at or past the end of those put before; the gap reads as zeros.
  void put(std::uint64_t pos, const std::uint8_t* src, std::size_t n) {
    if (fd_ < 0) {
      if (n > 0) std::memcpy(at(pos, n), src, n);
      return;
    }
    if (pos + n > bound_) throw Overflow{pos + n};
    const std::uint64_t end = win_at_ + win_.size();
    if (pos > end) append(nullptr, static_cast<std::size_t>(pos - end));
    append(src, n);
  }
  // The image is `length` bytes: the padding after the data zeroed.
  void finish(std::uint64_t length) {
    if (fd_ < 0) {
      at(0, static_cast<std::size_t>(length));
      return;
    }
    flush();
    if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) throw ScratchFailed{errno};
  }

 private:
  static constexpr std::size_t kWindow = 1u << 20;
  void append(const std::uint8_t* src, std::size_t n) {
    while (n > 0) {
      if (win_.size() == kWindow) flush();
      const std::size_t k = std::min(n, kWindow - win_.size());
      if (src) {
        win_.insert(win_.end(), src, src + k);
        src += k;
      } else {
        win_.resize(win_.size() + k, 0);
      }
      n -= k;
    }
  }
  void flush() {
    if (host_fs::pwrite_all(fd_, win_at_, win_.data(), win_.size()) != win_.size())
      throw ScratchFailed{errno != 0 ? errno : EIO};
    win_at_ += win_.size();
    win_.clear();
  }

  std::vector<std::uint8_t>& b_;
  std::size_t bound_;
  int fd_ = -1;
  std::vector<std::uint8_t> win_;  // data bytes from win_at_ on, not yet in the file
  std::uint64_t win_at_ = 0;
};

void write_inode(ImageBuffer& img, std::uint64_t at, const entry* e, std::uint32_t offset,
                 std::uint32_t namelen_units) {
  cramfs_inode i;
  i.mode = e->mode & 0xFFFF;
  i.uid = e->uid & kMaxUid;
  i.size = e->size & kMaxFileSize;
  i.gid = e->gid & kMaxGid;
  i.namelen = namelen_units;
  i.offset = offset / 4;
  encode_inode(img.at(at, kInodeSize), i);
}

std::uint32_t namelen_units(const entry* e) {
  return pad4(std::min<std::size_t>(e->name.size(), kMaxNameLen)) / 4;
}

struct DataJob {
  entry* node;
  std::unique_ptr<Content> content;
  std::vector<std::vector<std::uint8_t>> blocks;  // compressed, in order
  int error = Z_OK;
};

// The loaded content a node takes unchanged, all of its blocks in the old image.
const FileContent* stored_source(const entry* e, std::size_t blocks) {
  const FileContent* fc = e->buf ? &e->buf : e->shared ? &e->shared->buf : nullptr;
  return fc && fc->stored_blocks() == blocks ? fc : nullptr;
}

// Compresses every block of the jobs, spread over the worker threads; with `copy`, the
// blocks an unchanged loaded file has in the old image are copied instead (they decoded
// when it was loaded, and coding the same bytes gives them back for an image built the
// same way).
std::uint64_t compress_jobs(std::vector<DataJob>& jobs, bool copy, const PageBase* base) {
  std::uint64_t copied = 0;
  std::atomic<std::uint64_t> found{0};  // pages taken from the base images
  std::vector<std::pair<std::size_t, std::size_t>> work;  // (job, block)
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    DataJob& job = jobs[j];
    std::size_t blocks = job.content->blocks();
    job.blocks.resize(blocks);
    const FileContent* from = copy ? stored_source(job.node, blocks) : nullptr;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::optional<ByteView> coded;
      if (from) coded = from->coded_block(static_cast<std::uint32_t>(b));
      if (coded) {
        job.blocks[b].assign(coded->data, coded->data + coded->size);
        ++copied;
      } else {
        work.emplace_back(j, b);
      }
    }
  }
  std::atomic<std::size_t> next{0};
  auto run = [&]() {
    std::uint8_t out[kMaxCompressedBlock];
    std::uint8_t scratch[kBlockSize];
    for (std::size_t k; (k = next.fetch_add(1)) < work.size();) {
      DataJob& job = jobs[work[k].first];
      std::size_t b = work[k].second;
      std::size_t len = job.content->block_size(b);
      const std::uint8_t* page = job.content->block(b, scratch);
      if (base) {
        if (std::optional<ByteView> coded = base->find(page, len)) {
          job.blocks[b].assign(coded->data, coded->data + coded->size);
          found.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
      }
      uLongf outlen = sizeof out;
      int z = ::compress(out, &outlen, page, static_cast<uLong>(len));
      if (z != Z_OK) {
        job.error = z;
        continue;
      }
      job.blocks[b].assign(out, out + outlen);
    }
  };
  std::size_t threads = std::min<std::size_t>(thread_count(), (work.size() + 15) / 16);
  if (threads <= 1) {
    run();
    return copied + found.load();
  }
  std::vector<std::thread> pool;
  for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(run);
  for (std::thread& t : pool) t.join();
  return copied + found.load();
}

Status too_big() {
  console::err("filesystem too big.  Exiting.\n");
  return Status::fatal(8);
}

// Lays the data out depth first from `pos`; the inodes get their final offsets.
Status write_data(ImageBuffer& img, entry* root, std::uint64_t* pos, cramfs_data* d) {
  std::vector<entry*> order;
  preorder(root, &order);
  // Content in flight: enough blocks for every thread, little memory next to the image.
  constexpr std::size_t kBatchBytes = 8u << 20;
  constexpr std::size_t kBatchFiles = 1024;
  std::vector<std::uint8_t> pointers;
  std::size_t i = 0;
  while (i < order.size()) {
    // Gather a batch of nodes whose data is written here, mapping their content.
    std::vector<DataJob> jobs;
    std::size_t batch_bytes = 0;
    std::size_t end = i;
    for (; end < order.size() && batch_bytes < kBatchBytes && jobs.size() < kBatchFiles; ++end) {
      entry* e = order[end];
      if (is_dir(e->mode) || e->same || !may_have_content(e)) continue;
      auto c = std::make_unique<Content>(e);
      if (!c->ok()) {
        // A file of the tree that cannot be read is no empty file of the image.
        if (!is_reg(e->mode) || e->path.empty()) continue;
        console::err("error: %s: cannot be read, nothing built\n", e->path.c_str());
        return Status::failed(1);
      }
      batch_bytes += c->size();
      jobs.push_back(DataJob{e, std::move(c), {}, Z_OK});
    }
    d->copied_blocks += compress_jobs(jobs, d->copy_blocks, d->base);
    std::size_t next_job = 0;
    for (; i < end; ++i) {
      entry* e = order[i];
      if (is_dir(e->mode)) continue;
      std::uint32_t offset = 0;
      if (e->same) {
        offset = e->same->offset;
        e->size = e->same->size;
      } else if (next_job < jobs.size() && jobs[next_job].node == e) {
        DataJob& job = jobs[next_job++];
        if (!job.content->whole()) {
          console::err("error: %s: changed while it was read, nothing built\n", e->path.c_str());
          return Status::failed(1);
        }
        if (job.error != Z_OK) {
          console::out("AIEEE: block \"compressed\" to > 2*blocklength (%ld)\n",
                       static_cast<long>(kMaxCompressedBlock));
          return Status::fatal(8);
        }
        if (*pos > kMaxOffset) return too_big();
        offset = static_cast<std::uint32_t>(*pos);
        // The block pointers (each the end of its block), then the blocks. The first block
        // to pass the bound is the one an overflow reports.
        pointers.resize(4 * job.blocks.size());
        std::uint64_t cur = *pos + pointers.size();
        for (std::size_t b = 0; b < job.blocks.size(); ++b) {
          cur += job.blocks[b].size();
          if (cur > img.bound()) throw Overflow{cur};
          store_le32(pointers.data() + 4 * b, static_cast<std::uint32_t>(cur));
        }
        img.put(*pos, pointers.data(), pointers.size());
        cur = *pos + pointers.size();
        for (const std::vector<std::uint8_t>& blk : job.blocks) {
          img.put(cur, blk.data(), blk.size());
          cur += blk.size();
        }
        d->total_blocks += static_cast<std::int32_t>(job.blocks.size());
        *pos = (cur + 3) & ~std::uint64_t{3};
        e->size = static_cast<std::uint32_t>(job.content->size());
        job.content.reset();
      } else {
        // No content (empty file, device, fifo, socket, unreadable file): offset 0.
        if (is_reg(e->mode) || is_link(e->mode)) e->size = 0;
      }
      e->offset = offset;
      write_inode(img, e->dir_offset, e, offset, namelen_units(e));
    }
  }
  return Status::ok();
}

// What a dump makes of one name in a directory: a directory merging every loaded
// directory of that name, or the last regular file of that name.
struct Dumped {
  std::vector<const entry*> dirs;
  const entry* file = nullptr;
};

// Fills `parent` as reading back the dump of `sources` (in order, into one directory)
// would: only what the dump writes, sorted by name.
void add_dumped(cramfs_data* d, entry* parent, const std::vector<const entry*>& sources,
                std::uint32_t dir_mode, std::uint32_t file_mode) {
  std::map<std::string, Dumped> names;  // std::string orders by bytes, as the listing did
  for (const entry* src : sources) {
    for (const entry* c = src->child; c; c = c->next) {
      if (!cramfs_name_usable(c->name) || !(is_dir(c->mode) || is_reg(c->mode))) continue;
      auto [it, fresh] = names.try_emplace(c->name);
      Dumped& slot = it->second;
      if (is_dir(c->mode)) {
        if (fresh || !slot.dirs.empty()) slot.dirs.push_back(c);  // not over a file
      } else if (fresh || slot.file) {
        slot.file = c;  // rewritten in place; a directory of that name refuses it
      }
    }
  }
  for (const auto& [name, slot] : names) {
    FileStatus st;
    st.st_mode = slot.file ? file_mode : dir_mode;
    entry* node = cramfs_node_new(d, name.c_str(), &st);
    append_child(parent, node);
    if (!slot.file) {
      add_dumped(d, node, slot.dirs, dir_mode, file_mode);
      continue;
    }
    const entry* f = slot.file;
    if (f->buf) {
      node->shared = f;
      node->size = std::min<std::uint32_t>(
          {f->size, static_cast<std::uint32_t>(std::min<std::size_t>(f->buf.size(), UINT32_MAX)),
           kMaxFileSize});
    }
  }
}

}  // namespace

void cramfs_set_threads(unsigned n) { g_threads = n; }

Result<Tree> cramfs_parse_directory(const char* dirname, std::int64_t* estimate) {
  struct ::stat hs {};
  if (!dirname || ::stat(dirname, &hs) != 0) {
    console::err("%s: %s\n", dirname ? dirname : "", std::strerror(errno));
    return Status::failed();
  }
  auto image = std::make_unique<cramfs_data>();
  cramfs_data_init(image.get());
  FileStatus st;
  st.st_mode = static_cast<std::uint32_t>(hs.st_mode) & (S_IFMT | 07777);
  Tree root(cramfs_node_new(image.get(), "/", &st));
  image.release();  // owned by the root from here on
  root->size = 0;
  Result<std::uint32_t> size = parse_directory(root->image, dirname, root.get(), estimate);
  if (!size) return size.status();
  root->size = *size;
  return root;
}

namespace {

// Every node against the inode's fields, before anything is laid out: a value cut to
// its field would be a different file.
Status check_limits(const entry* root) {
  std::vector<std::pair<const entry*, std::string>> stack{{root, ""}};
  while (!stack.empty()) {
    auto [e, p] = stack.back();
    stack.pop_back();
    const char type = is_dir(e->mode) ? 'd' : is_reg(e->mode) ? 'f' : is_link(e->mode) ? 'l' : 'c';
    const bool has_content = type == 'f' || type == 'l';
    EntryFacts facts{.type = type,
                     .name = e == root ? 0 : e->name.size(),
                     .size = has_content ? e->size : 0,
                     .uid = e->uid,
                     .gid = e->gid,
                     .target = type == 'l' ? std::max<std::size_t>(e->size, 1) : 0};
    if (!limit_refusal(kLimits, facts).empty()) return refuse(e->path.empty() ? (p.empty() ? "/" : p) : e->path, facts);
    for (const entry* c = e->child; c; c = c->next) stack.emplace_back(c, p + "/" + c->name);
  }
  return Status::ok();
}

// What both builds do before writing: sizes, shared contents, and the bound the image
// may not pass (as messages give it; at least 1 for the buffer).
std::int64_t prepare(entry* root) {
  cramfs_data* d = root->image;
  d->total_blocks = 0;
  d->copied_blocks = 0;
  d->total_nodes = 1;
  d->image_length = 0;
  root->size = cramfs_resize(root);
  // Here rather than when the tree is read: callers may still change modes and owners.
  eliminate_doubles(root);
  std::int64_t bound = d->fslen_ub;
  if (bound > static_cast<std::int64_t>(kMaxImageSize)) {
    console::err(
        "warning: guestimate of required size (upper bound) is %dMB, but maximum image size is "
        "%uMB.  We might die prematurely.\n",
        static_cast<int>(bound / 1048576), 272u);
    bound = kMaxImageSize;
  }
  return bound;
}

std::size_t room(std::int64_t bound) {
  return static_cast<std::size_t>(std::max<std::int64_t>(bound, 1));
}

// Lays out the whole image, the superblock with a zero CRC-32; its length in *length.
// Throws Overflow past the bound (and ScratchFailed when the scratch file fails).
Status lay_out(ImageBuffer& img, entry* root, std::uint64_t* length) {
  cramfs_data* d = root->image;
  std::uint64_t pos = kSuperSize;
  // Directory structure: each directory's entries together, directories depth first.
  std::vector<entry*> stack;
  entry* list = root->child;
  for (;;) {
    std::size_t pushed_from = stack.size();
    for (entry* e = list; e; e = e->next) {
      e->dir_offset = static_cast<std::uint32_t>(pos);
      std::uint32_t units = namelen_units(e);
      write_inode(img, pos, e, 0, units);
      std::size_t nlen = std::min<std::size_t>(e->name.size(), kMaxNameLen);
      std::uint8_t* name = img.at(pos + kInodeSize, units * 4);
      std::memcpy(name, e->name.data(), nlen);
      pos += kInodeSize + units * 4;
      ++d->total_nodes;
      if (e->child) {
        if (stack.size() >= kMaxEntries) {
          console::err(
              "Exceeded MAXENTRIES.  Raise this value in mkcramfs and recompile.  Exiting.\n");
          return Status::fatal(8);
        }
        stack.push_back(e);
      }
    }
    std::reverse(stack.begin() + static_cast<std::ptrdiff_t>(pushed_from), stack.end());
    if (stack.empty()) break;
    entry* dir = stack.back();
    stack.pop_back();
    if (pos > kMaxOffset) return too_big();
    dir->offset = static_cast<std::uint32_t>(pos);
    write_inode(img, dir->dir_offset, dir, dir->offset, namelen_units(dir));
    list = dir->child;
  }
  img.begin_data(pos);
  ROMSMITH_TRY(write_data(img, root, &pos, d));
  *length = (pos + kBlockSize - 1) / kBlockSize * kBlockSize;
  if (*length > img.bound()) throw Overflow{*length};
  img.finish(*length);

  std::uint8_t* sb = img.at(0, kSuperSize);
  store_le32(sb + kOffMagic, kMagic);
  store_le32(sb + kOffSize, static_cast<std::uint32_t>(*length));
  store_le32(sb + kOffFlags, kFlagFsidVersion2 | kFlagSortedDirs);
  store_le32(sb + kOffFuture, 0);
  std::memcpy(sb + kOffSignature, kSignature, 16);
  store_le32(sb + kOffCrc, 0);
  store_le32(sb + kOffEdition, 0);
  store_le32(sb + kOffBlocks, static_cast<std::uint32_t>(d->total_blocks));
  store_le32(sb + kOffFiles, static_cast<std::uint32_t>(d->total_nodes));
  std::memset(sb + kOffName, 0, 16);
  std::memcpy(sb + kOffName, kVolumeName, sizeof kVolumeName - 1);
  cramfs_inode ri;
  ri.mode = root->mode & 0xFFFF;
  ri.uid = root->uid & kMaxUid;
  ri.size = root->size & kMaxFileSize;
  ri.gid = root->gid & kMaxGid;
  ri.namelen = 0;
  ri.offset = kSuperSize / 4;
  encode_inode(sb + kOffRoot, ri);
  return Status::ok();
}

Status overflowed(std::int64_t bound, const Overflow& o) {
  console::err("not enough space allocated for ROM image (%d allocated, %d used)\n",
               static_cast<int>(bound), static_cast<int>(o.reached));
  return Status::failed();
}

}  // namespace

Result<std::vector<std::uint8_t>> cramfs_mmap(entry* root) {
  ROMSMITH_TRY(check_limits(root));
  const std::int64_t bound = prepare(root);
  std::vector<std::uint8_t> buf;
  std::optional<ImageBuffer> reserved;
  try {
    reserved.emplace(buf, room(bound));
  } catch (const std::bad_alloc&) {
    console::err("not enough memory for a %lld-byte image.  Exiting.\n",
                 static_cast<long long>(bound));
    return Status::fatal(8);
  }
  try {
    std::uint64_t length = 0;
    ROMSMITH_TRY(lay_out(*reserved, root, &length));
    buf.resize(static_cast<std::size_t>(length));
    store_le32(buf.data() + kOffCrc, crc32(buf.data(), buf.size()));
    return buf;
  } catch (const Overflow& o) {
    return overflowed(bound, o);
  }
}

Result<ScratchImage> cramfs_build_scratch(entry* root, int* scratch_error) {
  *scratch_error = 0;
  ROMSMITH_TRY(check_limits(root));
  const std::int64_t bound = prepare(root);
  ScratchImage out;
  out.file_ = std::make_unique<host_fs::TempFile>("tmp_XXXXXX");
  try {
    if (!out.file_->ok()) throw ScratchFailed{errno};
    ImageBuffer img(out.head_, room(bound), out.file_->fd());
    std::uint64_t length = 0;
    ROMSMITH_TRY(lay_out(img, root, &length));
    out.size_ = static_cast<std::size_t>(length);
    return out;
  } catch (const Overflow& o) {
    return overflowed(bound, o);
  } catch (const ScratchFailed& f) {
    *scratch_error = f.error != 0 ? f.error : EIO;
    return Status::failed();
  }
}

bool ScratchImage::read_into(std::uint8_t* dst) const {
  // The directory region is in memory; the file holds the rest (and a hole below it).
  const std::size_t head = std::min(head_.size(), size_);
  std::memcpy(dst, head_.data(), head);
  if (!host_fs::pread_exact(file_->fd(), head, dst + head, size_ - head)) {
    if (errno == 0) errno = EIO;
    return false;
  }
  store_le32(dst + kOffCrc, crc32(dst, size_));
  return true;
}

Status mkfs_cramfs_image(entry* root, const char* filename) {
  Result<std::vector<std::uint8_t>> img = cramfs_mmap(root);
  // Fatal, or a node refused by name (status 1): said, nothing to write.
  if (img.status().is_fatal() || img.status().c_value() == 1) return img.status();
  if (!img || !filename) {
    console::err("ROM image write failed (%d %d)\n", -1, img ? static_cast<int>(img->size()) : 0);
    return Status::failed();
  }
  // An existing image is replaced only once the new one is complete.
  host_fs::AtomicFile out(filename);
  long written = -1;
  bool ok = false;
  if (out.ok()) {
    written = static_cast<long>(std::fwrite(img->data(), 1, img->size(), out.file()));
    ok = static_cast<std::size_t>(written) == img->size() && out.commit();
  }
  if (!ok) {
    console::err("ROM image write failed (%ld %d)\n", written, static_cast<int>(img->size()));
    return Status::failed();
  }
  return Status::ok();
}

Status mkfs_cramfs(const char* dirname, const char* filename, const PageBase* base) {
  std::int64_t estimate = 0;
  Result<Tree> root = cramfs_parse_directory(dirname, &estimate);
  if (!root) return root.status();
  (*root)->image->base = base;
  return mkfs_cramfs_image(root->get(), filename);
}

Result<Tree> cramfs_rebuild_tree(const entry* loaded) {
  if (!loaded) return Status::failed();
  auto image = std::make_unique<cramfs_data>();
  cramfs_data_init(image.get());
  FileStatus st;
  st.st_mode = S_IFDIR | 0700;  // a fresh temporary directory's
  Tree root(cramfs_node_new(image.get(), "/", &st));
  image.release();  // owned by the root from here on
  const mode_t mask = ::umask(0);
  ::umask(mask);
  add_dumped(root->image, root.get(), {loaded}, S_IFDIR | (0755 & ~mask), S_IFREG | (0644 & ~mask));
  cramfs_restore_from(root.get(), loaded);
  return root;
}

void cramfs_restore_from(entry* built, const entry* loaded) {
  if (!built || !loaded) return;
  // Canonical paths of the loaded tree; of two nodes with one name the later wins, as
  // it did in the dump.
  std::unordered_map<std::string, const entry*> old_nodes;
  {
    std::vector<std::pair<const entry*, std::string>> stack{{loaded, "/"}};
    while (!stack.empty()) {
      auto [n, p] = stack.back();
      stack.pop_back();
      old_nodes[p] = n;
      std::vector<std::pair<const entry*, std::string>> kids;
      for (const entry* c = n->child; c; c = c->next) kids.emplace_back(c, tree_child(p, c->name));
      for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
  }
  std::unordered_map<std::string, entry*> new_dirs;
  {
    std::vector<std::pair<entry*, std::string>> stack{{built, "/"}};
    while (!stack.empty()) {
      auto [n, p] = stack.back();
      stack.pop_back();
      auto it = old_nodes.find(p);
      if (it != old_nodes.end() && (it->second->mode & kTypeMask) == (n->mode & kTypeMask)) {
        n->mode = it->second->mode;
        n->uid = it->second->uid;
        n->gid = it->second->gid;
      }
      if (is_dir(n->mode)) new_dirs[p] = n;
      for (entry* c = n->child; c; c = c->next) stack.emplace_back(c, tree_child(p, c->name));
    }
  }
  for (const auto& [p, old] : old_nodes) {
    if (is_dir(old->mode) || is_reg(old->mode) || !old->parent) continue;
    if (!cramfs_name_usable(old->name)) continue;
    std::size_t cut = p.rfind('/');
    std::string parent_path = cut == 0 ? std::string("/") : p.substr(0, cut);
    auto dir = new_dirs.find(parent_path);
    if (dir == new_dirs.end()) continue;
    bool taken = false;
    for (entry* c = dir->second->child; c && !taken; c = c->next) taken = c->name == old->name;
    if (taken) continue;
    entry* n = cramfs_node_new(built->image, old->name.c_str(), nullptr);
    n->mode = old->mode;
    n->uid = old->uid;
    n->gid = old->gid;
    n->size = old->size;
    if (is_link(old->mode)) {
      if (old->link_target) {
        n->buf.emplace(old->link_target->begin(), old->link_target->end());
        n->size = static_cast<std::uint32_t>(old->link_target->size());
      } else {
        n->size = 0;
      }
    }
    cramfs_insert_sorted(dir->second, n);
  }
  built->size = cramfs_resize(built);
}

}  // namespace romsmith::cramfs
