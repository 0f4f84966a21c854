// The threaded data stage and the temporary image file.
#include "squashfs/writer/pipeline.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "common/clock.h"
#include "common/content_hash.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "common/pieces.h"
#include "common/progress.h"
#include "squashfs/writer/queue.h"
#include "squashfs/v3/writer.h"
#include "squashfs/v4/writer.h"
#include "squashfs/tree.h"

namespace romsmith::squashfs::writer {

namespace {
std::atomic<int> g_deflators{0};
}

void set_deflator_threads(int n) { g_deflators = n < 0 ? 0 : n; }

int deflator_threads() {
  int n = g_deflators;
  if (n > 0) return n;
  // The processors this process may run on (a CPU mask set by the caller counts).
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<int>(online) : 1;
}

std::size_t reader_queue_size(int block_log) {
  int shift = 20 - std::clamp(block_log, 12, 20);
  return std::size_t{64} << shift;
}

std::size_t writer_queue_size(int block_log) {
  int shift = 20 - std::clamp(block_log, 12, 20);
  return std::size_t{512} << shift;
}

// ---------------------------------------------------------------------------
// Temporary image file

namespace {

// Closes descriptors on a thread of its own: the last close of a temporary image drops
// its cached pages, milliseconds the caller need not wait for. Pending ones are closed
// before the process ends.
class Closer {
 public:
  static void close_later(int fd) {
    static Closer closer;
    if (!closer.add(fd)) ::close(fd);
  }

  ~Closer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) ::close(fd);
  }

 private:
  bool add(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return false;
    try {
      if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
      fds_.push_back(fd);
    } catch (...) {  // no thread or no memory: the caller closes it
      return false;
    }
    cv_.notify_one();
    return true;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !fds_.empty(); });
      if (fds_.empty()) return;
      int fd = fds_.front();
      fds_.pop_front();
      lock.unlock();
      ::close(fd);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<int> fds_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

ImageFile::~ImageFile() {
  // The name goes at once (nothing is left behind), the descriptor a moment later.
  if (!path_.empty()) ::unlink(path_.c_str());
  if (fd_ >= 0 && owned_) Closer::close_later(fd_);
}

std::unique_ptr<ImageFile> ImageFile::in_memory(std::size_t room) {
  auto f = std::make_unique<ImageFile>();
  f->memory_ = true;
  f->bytes_.reserve(room);
  return f;
}

std::unique_ptr<ImageFile> make_image_file(const ImageTarget& target) {
  if (target.memory) return ImageFile::in_memory(target.room);
  return target.fd >= 0 ? std::make_unique<ImageFile>(target.fd) : std::make_unique<ImageFile>();
}

Status ImageFile::create(const char* suffix) {
  if (fd_ >= 0 || memory_) return Status::ok();  // the caller's, or none
  // An unnamed file first: a process killed part way leaves nothing behind. A working
  // folder that cannot hold it is no reason to fail a save: the system's temporary
  // folder serves as well.
  const char* tmpdir = std::getenv("TMPDIR");
  for (const char* dir : {".", tmpdir, "/tmp"}) {
    if (!dir || !*dir) continue;
    fd_ = ::open(dir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) return Status::ok();
  }
  std::string base = std::to_string(clock::now()) + "-squashfs-" + suffix;
  // Exclusive creation: a file that already exists under the name is never truncated.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = attempt == 0 ? base : base + "." + std::to_string(attempt);
    int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_ = fd;
      path_ = name;
      return Status::ok();
    }
    if (errno != EEXIST) break;
  }
  console::err("Could not create destination file: %s\n", std::strerror(errno));
  return Status::fatal(1);
}

Status ImageFile::write_at(std::uint64_t pos, const void* data, std::size_t n, bool reason) {
  if (memory_) {
    // Mostly appended: the data stage writes its blocks in order. A gap reads as zeros,
    // as it would in a file.
    const auto* p = static_cast<const std::uint8_t*>(data);
    const auto at = static_cast<std::size_t>(pos);
    if (at > bytes_.size()) bytes_.resize(at);
    const std::size_t over = std::min(n, bytes_.size() - at);
    std::memcpy(bytes_.data() + at, p, over);
    bytes_.insert(bytes_.end(), p + over, p + n);
    return Status::ok();
  }
  if (host_fs::pwrite_all(fd_, pos, data, n) == n) {
    send_to_disk(pos + n);
    return Status::ok();
  }
  const int e = errno != 0 ? errno : ENOSPC;
  if (reason)
    console::err("FATAL ERROR:Write on destination failed because %s\n", std::strerror(e));
  else
    console::err("FATAL ERROR:Write on destination failed\n");
  return Status::fatal(1);
}

void ImageFile::send_to_disk(std::uint64_t written) {
  // The caller's file is kept, and synced when it replaces one: what is sent now, while
  // the image is built, is not waited for then. Only a hint: a failure is the sync's.
  constexpr std::uint64_t kSendPiece = std::uint64_t{8} << 20;
  if (owned_ || memory_ || written < sent_ + kSendPiece) return;
  ::sync_file_range(fd_, static_cast<off_t>(sent_), static_cast<off_t>(written - sent_),
                    SYNC_FILE_RANGE_WRITE);
  sent_ = written;
}

bool ImageFile::read_into(std::uint8_t* dst, std::uint64_t length) const {
  if (memory_) {
    std::memcpy(dst, bytes_.data(), static_cast<std::size_t>(length));
    return true;
  }
  if (host_fs::pread_exact(fd_, 0, dst, static_cast<std::size_t>(length))) return true;
  console::err("FATAL ERROR:Read on destination failed because %s\n",
               std::strerror(errno != 0 ? errno : EIO));
  return false;
}

bool BuiltImage::put(std::uint8_t* dst) const {
  if (!file_->read_into(dst, length_)) return false;
  std::memset(dst + length_, 0, static_cast<std::size_t>(padded() - length_));
  return true;
}

Result<std::vector<std::uint8_t>> BuiltImage::take() {
  if (std::vector<std::uint8_t>* held = file_->memory()) {
    std::vector<std::uint8_t> out = std::move(*held);
    out.resize(static_cast<std::size_t>(padded()));  // the reserve stays
    return out;
  }
  std::vector<std::uint8_t> out;
  try {
    out.reserve(static_cast<std::size_t>(padded()));
  } catch (const std::bad_alloc&) {
    console::err("FATAL ERROR:Out of memory in write_inode_table\n");
    return Status::fatal(1);
  }
  host_fs::populate(out);
  out.resize(static_cast<std::size_t>(padded()));
  if (!file_->read_into(out.data(), length_)) return Status::fatal(1);
  return out;
}

bool BuiltImage::write_to(int fd) const {
  if (const std::vector<std::uint8_t>* held = file_->memory()) {
    if (host_fs::pwrite_all(fd, 0, held->data(), static_cast<std::size_t>(length_)) != length_) return false;
  } else if (file_->fd() != fd && !copy_to(fd)) {
    return false;
  }
  const std::vector<std::uint8_t> zeros(static_cast<std::size_t>(padded() - length_), 0);
  return host_fs::pwrite_all(fd, length_, zeros.data(), zeros.size()) == zeros.size();
}

bool BuiltImage::copy_to(int fd) const {
  const int in = file_->fd();
  loff_t from = 0, to = 0;
  // The kernel copies between the files; where it cannot (another file system type, an
  // old kernel), the bytes go through a buffer.
  while (static_cast<std::uint64_t>(from) < length_) {
    const ssize_t n = ::copy_file_range(in, &from, fd, &to, static_cast<std::size_t>(length_ - from), 0);
    if (n > 0) continue;
    if (n == 0) {
      errno = EIO;  // the temporary file is shorter than the image it holds
      return false;
    }
    if (errno == EINTR) continue;
    if (from != 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP))
      return false;
    std::vector<std::uint8_t> buf(std::size_t{1} << 20);
    for (std::uint64_t at = 0; at < length_; at += buf.size()) {
      const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length_ - at));
      if (!host_fs::pread_exact(in, at, buf.data(), part) || host_fs::pwrite_all(fd, at, buf.data(), part) != part)
        return false;
    }
    break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Data stage

namespace {

// What the reader produces, in order: data blocks of files, and fragment blocks.
struct PlanItem {
  BuildInode* file = nullptr;  // data block of this file; null: fragment block
  std::uint32_t index = 0;     // block number, or fragment number
  ByteView stored;             // the block as an earlier image stored it, to copy
  std::uint32_t stored_word = 0;
};

struct Plan {
  std::vector<PlanItem> items;
  std::vector<std::vector<BuildInode*>> fragment_tails;  // tails of each fragment
  std::vector<std::uint64_t> fragment_bytes;              // and their length
  const std::vector<BuildInode*>* files = nullptr;
  std::vector<std::uint64_t> ready_at;  // per file: the items placed when it is complete
};

struct DeflateJob {
  std::uint64_t seq = 0;
  bool fragment = false;
  bool hole = false;    // a data block wholly in a hole of its file: sparse, never read
  ByteView in;          // a data block, borrowed from the tree
  // Or a data block of `in.size` bytes at `offset` of this host file, read by the
  // deflator that codes it: the reads then run on every deflator, not one thread.
  const BuildInode* read_from = nullptr;
  std::uint64_t offset = 0;
  std::uint32_t index = 0;  // a fragment block's number: its deflator assembles it
  ByteView stored;      // copied as it is, with its size word
  std::uint32_t stored_word = 0;
};

struct DeflateResult {
  std::uint64_t seq = 0;
  std::uint32_t word = 0;           // size word
  std::vector<std::uint8_t> bytes;  // what to write (compressed, or a stored fragment)
  ByteView view;                    // a stored data block, borrowed from the tree
};

struct WriteJob {
  std::uint64_t pos = 0;
  std::vector<std::uint8_t> bytes;
  ByteView view;
};

// The host file one thread reads from, kept open while it reads that file's blocks.
class OpenHost {
 public:
  OpenHost() = default;
  OpenHost(const OpenHost&) = delete;
  OpenHost& operator=(const OpenHost&) = delete;
  ~OpenHost() { close(); }
  // The descriptor of `h`, or -1 (errno set).
  int fd_of(const HostContent* h) {
    if (h == host_ && fd_ >= 0) return fd_;
    close();
    host_ = h;
    fd_ = ::open(h->path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return fd_;
  }

 private:
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const HostContent* host_ = nullptr;
  int fd_ = -1;
};

// Bytes [off, off + n) of a file's content: in memory, or read from its host file into
// `buf`. Null when the host file cannot give them all (errno set; 0: it ended early).
const std::uint8_t* content_at(const BuildInode& f, std::uint64_t off, std::size_t n,
                               std::vector<std::uint8_t>& buf, OpenHost& open) {
  if (!f.host) return f.content.data + off;
  buf.resize(n);
  const int fd = open.fd_of(f.host);
  if (fd < 0) return nullptr;
  errno = 0;
  return host_fs::pread_all(fd, off, buf.data(), n) == n ? buf.data() : nullptr;
}

constexpr std::size_t kComparePiece = std::size_t{1} << 20;

// content_hash of each piece, folded: the same for a file in memory and one read.
std::optional<std::uint64_t> piece_hash(const BuildInode& f) {
  std::vector<std::uint8_t> buf;
  OpenHost open;
  std::uint64_t h = f.content.size;
  for (std::uint64_t off = 0; off < f.content.size; off += kComparePiece) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kComparePiece, f.content.size - off));
    const std::uint8_t* p = content_at(f, off, n, buf, open);
    if (!p) return std::nullopt;
    h = (h ^ content_hash(ByteView(p, n))) * 0x9E3779B97F4A7C15u;
  }
  return h;
}

bool same_range(const BuildInode& a, const BuildInode& b, std::uint64_t from, std::uint64_t length) {
  std::vector<std::uint8_t> ba, bb;
  OpenHost oa, ob;
  for (std::uint64_t off = from; off < from + length; off += kComparePiece) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kComparePiece, from + length - off));
    const std::uint8_t* pa = content_at(a, off, n, ba, oa);
    const std::uint8_t* pb = content_at(b, off, n, bb, ob);
    if (!pa || !pb || std::memcmp(pa, pb, n) != 0) return false;
  }
  return true;
}

// Compared a stretch a thread: a duplicate may be a large file read twice.
bool same_content(const BuildInode& a, const BuildInode& b) {
  const auto size = static_cast<std::size_t>(a.content.size);
  return for_pieces_or_throw(size, piece_count(size, kComparePiece),
                             [&](std::size_t, std::size_t from, std::size_t length) {
                               return same_range(a, b, from, length);
                             });
}

// The piece_hash of every file that shares its size with two others or more (those
// duplicate checking compares; two alone are compared outright), on several threads:
// they may be large files read from the host.
std::unordered_map<const BuildInode*, std::optional<std::uint64_t>> same_size_sums(
    const std::vector<BuildInode*>& files) {
  std::unordered_map<std::uint64_t, std::size_t> sized;
  for (const BuildInode* f : files)
    if (f->content.size != 0) ++sized[f->content.size];
  std::vector<const BuildInode*> summed;
  for (const BuildInode* f : files)
    if (f->content.size != 0 && sized[f->content.size] > 2) summed.push_back(f);
  std::vector<std::optional<std::uint64_t>> sums(summed.size());
  parallel_for_or_throw(summed.size(), [&](std::size_t i) { sums[i] = piece_hash(*summed[i]); }, 16);
  std::unordered_map<const BuildInode*, std::optional<std::uint64_t>> out;
  for (std::size_t i = 0; i < summed.size(); ++i) out.emplace(summed[i], sums[i]);
  return out;
}

// Duplicate checking: a file matching an earlier one of the same size, byte for byte,
// takes that file's blocks and fragment. Identical content compresses identically, so
// this is the same as comparing the stored blocks after writing. A host file that cannot
// be read here matches nothing; reading its blocks then fails the build.
void find_duplicates(const std::vector<BuildInode*>& files) {
  std::unordered_map<std::uint64_t, std::vector<BuildInode*>> by_size;
  const std::unordered_map<const BuildInode*, std::optional<std::uint64_t>> sums = same_size_sums(files);
  auto may_match = [&](const BuildInode* a, const BuildInode* b) {
    auto x = sums.find(a), y = sums.find(b);
    if (x == sums.end() || y == sums.end()) return true;  // the only two of their size
    return x->second && y->second && *x->second == *y->second;
  };
  for (BuildInode* f : files) {
    if (f->content.size == 0) continue;
    std::vector<BuildInode*>& same = by_size[f->content.size];
    for (BuildInode* earlier : same) {
      if (may_match(earlier, f) && same_content(*earlier, *f)) {
        f->dup_of = earlier;
        break;
      }
    }
    if (!f->dup_of) same.push_back(f);
  }
}

Plan make_plan(const DataParams& p, const std::vector<BuildInode*>& files) {
  Plan plan;
  plan.files = &files;
  plan.ready_at.reserve(files.size());
  const std::uint64_t bs = p.block_size;
  std::uint64_t frag_used = 0;
  bool frag_open = false;
  std::uint64_t blocks_end = 0;  // items up to the last file block so far
  auto close_fragment = [&] {
    plan.items.push_back({nullptr, static_cast<std::uint32_t>(plan.fragment_tails.size() - 1), {}, 0});
    frag_open = false;
    frag_used = 0;
  };
  for (BuildInode* f : files) {
    f->blocks.clear();
    f->fragment = kNoFragment;
    f->frag_offset = 0;
    f->start = 0;
    f->sparse = 0;
    // A file's fields are final once its last block is placed; a file without blocks
    // (fragments are not its own) waits for no more than the files before it, a
    // duplicate's original among them.
    plan.ready_at.push_back(blocks_end);
    if (f->dup_of) continue;
    std::uint64_t size = f->content.size;
    if (size == 0) continue;
    std::uint64_t tail = size % bs;
    bool frag = !p.no_fragments && tail != 0 && (size < bs || p.always_fragments);
    std::uint64_t nblocks = frag ? size / bs : (size + bs - 1) / bs;
    f->blocks.assign(static_cast<std::size_t>(nblocks), 0);
    for (std::uint64_t b = 0; b < nblocks; ++b) {
      // A block in a hole is sparse (size word 0) without a trip through the stages; the
      // first block always makes one, as it places the file's start.
      const std::uint64_t len = std::min<std::uint64_t>(bs, size - b * bs);
      if (b > 0 && !f->holes.empty() && in_hole(f->holes, b * bs, len)) {
        f->sparse += len;
        continue;
      }
      plan.items.push_back({f, static_cast<std::uint32_t>(b), {}, 0});
    }
    if (nblocks > 0) blocks_end = plan.ready_at.back() = plan.items.size();
    if (frag) {
      if (frag_open && frag_used + tail > bs) close_fragment();
      if (!frag_open) {
        plan.fragment_tails.emplace_back();
        frag_open = true;
      }
      f->fragment = static_cast<std::uint32_t>(plan.fragment_tails.size() - 1);
      f->frag_offset = static_cast<std::uint32_t>(frag_used);
      plan.fragment_tails.back().push_back(f);
      frag_used += tail;
      plan.fragment_bytes.resize(plan.fragment_tails.size());
      plan.fragment_bytes.back() = frag_used;
    }
  }
  if (frag_open) close_fragment();
  return plan;
}

// The stored block of `word` at `pos` in the reused image, when it lies inside it.
std::optional<ByteView> stored_block(const BlockReuse& r, std::uint64_t pos, std::uint32_t word) {
  const std::uint32_t on_disk = word & ~kDataStoredBit;
  if ((word & 0xFE000000u) != 0 || on_disk == 0 || pos > r.image.size ||
      !r.image.contains(static_cast<std::size_t>(pos), on_disk))
    return std::nullopt;
  return ByteView(r.image.data + pos, on_disk);
}

// Marks the items whose bytes an earlier image already holds. A data block is copied
// when its file is unchanged and that image coded the same stretch of it as a block
// (same block size); a sparse block is left to the zero test. A fragment block is
// copied whole when its tails, end to end, are exactly the stored one's: every tail
// an unchanged file's, at the offset it had there, and the block as long as the stored
// one decodes (so no tail of a file since removed comes along).
void mark_reuse(Plan& plan, const DataParams& p) {
  const BlockReuse* r = p.reuse;
  if (!r || !r->image.data || r->block_size != p.block_size) return;
  const std::uint64_t bs = p.block_size;
  std::uint64_t file_pos = 0;  // where block at_block of at_file lies stored
  const BuildInode* at_file = nullptr;
  std::uint32_t at_block = 0;
  for (PlanItem& item : plan.items) {
    if (!item.file) continue;
    const BuildInode& f = *item.file;
    const StoredBlocks* sb = f.stored;
    if (!sb || item.index >= sb->words.size()) continue;
    if (at_file != &f) {
      at_file = &f;
      at_block = 0;
      file_pos = sb->start;
    }
    for (; at_block < item.index; ++at_block) file_pos += sb->words[at_block] & ~kDataStoredBit;
    const std::uint32_t word = sb->words[item.index];
    if (word == 0) continue;
    // Same content, same block size: stored block k holds the same stretch as block k.
    if (std::optional<ByteView> v = stored_block(*r, file_pos, word)) {
      item.stored = *v;
      item.stored_word = word;
    }
  }
  if (!r->fragments) return;
  for (PlanItem& item : plan.items) {
    if (item.file) continue;
    const std::vector<BuildInode*>& tails = plan.fragment_tails[item.index];
    if (tails.empty() || !tails.front()->stored) continue;
    const std::int64_t from = tails.front()->stored->fragment;
    if (from < 0 || static_cast<std::uint64_t>(from) >= r->fragments->size()) continue;
    const StoredFragment& sf = (*r->fragments)[static_cast<std::size_t>(from)];
    bool same = sf.length != 0 && sf.length == plan.fragment_bytes[item.index];
    for (const BuildInode* f : tails) {
      if (!same) break;
      const StoredBlocks* sb = f->stored;
      same = sb && sb->fragment == from && sb->frag_offset == f->frag_offset &&
             sb->words.size() == f->content.size / bs;
    }
    if (!same) continue;
    if (std::optional<ByteView> v = stored_block(*r, sf.start, sf.word)) {
      item.stored = *v;
      item.stored_word = sf.word;
    }
  }
}

// The new image's stored blocks, for the loaded nodes the files came from.
void refresh_reuse(BlockReuse& r, const Plan& plan, const std::vector<BuildInode*>& files,
                   const std::vector<FragmentEntry>& fragments) {
  r.refreshed.clear();
  for (const BuildInode* f : files) {
    if (f->origins.empty()) continue;
    StoredBlocks sb;
    sb.start = f->start;
    sb.words = f->blocks;
    if (f->fragment != kNoFragment) {
      sb.fragment = f->fragment;
      sb.frag_offset = f->frag_offset;
    }
    for (const squashfs_entry* e : f->origins) r.refreshed.emplace_back(e, sb);
  }
  r.new_fragments.clear();
  r.new_fragments.reserve(fragments.size());
  for (std::size_t i = 0; i < fragments.size(); ++i)
    r.new_fragments.push_back({fragments[i].start, fragments[i].size,
                               static_cast<std::uint32_t>(plan.fragment_bytes[i])});
}

// Spent block buffers, handed back by the writer to the deflators: a block's bytes then
// go into memory the stage already has, not into pages fresh from the system (and given
// back) each time.
class BufferPool {
 public:
  explicit BufferPool(std::size_t most) : most_(most) {}
  std::vector<std::uint8_t> get() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.empty()) return {};
    std::vector<std::uint8_t> b = std::move(free_.back());
    free_.pop_back();
    return b;
  }
  void put(std::vector<std::uint8_t> b) {
    if (b.capacity() == 0) return;
    b.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (free_.size() < most_) free_.push_back(std::move(b));
  }

 private:
  const std::size_t most_;
  std::mutex mutex_;
  std::vector<std::vector<std::uint8_t>> free_;
};

// Files whose data fields are final, published by placement.
class FileProgress final : public Placement {
 public:
  bool wait(const BuildInode& file) override {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] { return stopped_ || ready_ > file.data_index; });
    return ready_ > file.data_index;
  }
  void publish(std::size_t ready) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ready_ = ready;
    }
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::size_t ready_ = 0;
  bool stopped_ = false;
};

void take_data_fields(BuildInode& f, const BuildInode& from) {
  f.start = from.start;
  f.blocks = from.blocks;
  f.fragment = from.fragment;
  f.frag_offset = from.frag_offset;
  f.sparse = from.sparse;
}

class DataStage {
 public:
  DataStage(const DataParams& params, int block_log, const EncoderFactory& codec, ImageFile& file,
            const Plan& plan, FileProgress& progress)
      : params_(params),
        codec_(codec),
        file_(file),
        plan_(plan),
        progress_(progress),
        window_(reader_queue_size(block_log)),
        deflators_(deflator_threads()),
        from_reader_(reader_queue_size(block_log)),
        from_deflate_(reader_queue_size(block_log)),
        to_writer_(writer_queue_size(block_log)),
        from_writer_(1),
        spent_(reader_queue_size(block_log)),
        base_(params.reuse && params.reuse->base && params.reuse->base->has(params.coding)
                  ? params.reuse->base
                  : nullptr) {}

  ~DataStage() { stop(); }

  std::uint64_t copied() const { return copied_.load(); }

  // The writer and the deflators, which wait for blocks: they may start before the
  // plan is made. The reader, which hands the blocks out, once it is.
  Status start_workers() {
    return spawn([this] {
      threads_.emplace_back([this] { guarded([this] { writer(); }); });
      // One pool for data and fragment blocks, taking them in plan order: blocks are
      // then done about in the order they are placed, and the files' fields, which the
      // tables beside wait for, are final soon after their blocks are coded.
      for (int i = 0; i < deflators_; ++i)
        threads_.emplace_back([this] { guarded([this] { deflator(); }); });
    });
  }
  Status start_reader() {
    return spawn([this] { threads_.emplace_back([this] { guarded([this] { reader(); }); }); });
  }

  // Places every block in plan order; positions are decided here alone, so the image
  // does not depend on which deflator finished first.
  Result<std::uint64_t> place(std::uint64_t pos, std::vector<FragmentEntry>* fragments) {
    fragments->assign(plan_.fragment_tails.size(), FragmentEntry{});
    std::map<std::uint64_t, DeflateResult> early;
    const std::uint64_t total = plan_.items.size();
    progress::Progress bar;
    bar.start("building SquashFS", total);
    std::size_t released = 0;  // files whose fields are final
    auto release = [&](std::uint64_t placed) {
      const std::size_t before = released;
      while (released < plan_.ready_at.size() && plan_.ready_at[released] <= placed) {
        BuildInode& f = *(*plan_.files)[released];
        if (f.dup_of) take_data_fields(f, *f.dup_of);
        ++released;
      }
      if (released != before) progress_.publish(released);
    };
    release(0);
    for (std::uint64_t next = 0; next < total; ++next) {
      auto it = early.find(next);
      while (it == early.end()) {
        std::optional<DeflateResult> r = from_deflate_.pop();
        if (!r) return failure();
        std::uint64_t seq = r->seq;
        it = early.emplace(seq, std::move(*r)).first;
        if (seq != next) it = early.find(next);
      }
      DeflateResult res = std::move(it->second);
      early.erase(it);
      advance(next + 1);
      bar.advance(1);

      const PlanItem& item = plan_.items[next];
      std::uint32_t on_disk = res.word & ~kDataStoredBit;
      if (item.file) {
        if (item.index == 0) item.file->start = pos;
        item.file->blocks[item.index] = res.word;
        if (res.word == 0) item.file->sparse += block_length(item);
      } else {
        (*fragments)[item.index] = {pos, res.word};
      }
      if (on_disk > 0 && !to_writer_.push({pos, std::move(res.bytes), res.view}))
        return failure();
      pos += on_disk;
      release(next + 1);
    }
    to_writer_.close();
    std::optional<Status> done = from_writer_.pop();
    if (!done) return failure();
    if (!done->is_ok()) return *done;
    return pos;
  }

 private:
  std::uint64_t block_length(const PlanItem& item) const {
    std::uint64_t off = std::uint64_t{item.index} * params_.block_size;
    return std::min<std::uint64_t>(params_.block_size, item.file->content.size - off);
  }

  Status failure() {
    std::lock_guard<std::mutex> lock(error_mutex_);
    return error_.is_ok() ? Status::fatal(1) : error_;
  }

  // True when `st` is the first error (the one the stage returns).
  bool fail(Status st) {
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(error_mutex_);
      first = error_.is_ok();
      if (first) error_ = st;
    }
    abort_all();
    return first;
  }

  void abort_all() {
    {
      std::lock_guard<std::mutex> lock(window_mutex_);
      stopping_ = true;
    }
    window_cv_.notify_all();
    from_reader_.abort();
    from_deflate_.abort();
    to_writer_.abort();
    from_writer_.abort();
  }

  void stop() {
    abort_all();
    for (std::thread& t : threads_)
      if (t.joinable()) t.join();
    threads_.clear();
  }

  template <typename Fn>
  Status spawn(Fn fn) {
    try {
      fn();
    } catch (const std::system_error&) {
      console::err("FATAL ERROR:Failed to create thread\n");
      return Status::fatal(1);
    }
    return Status::ok();
  }

  // A worker that runs out of memory stops the whole stage instead of the process.
  template <typename Fn>
  void guarded(Fn fn) {
    try {
      fn();
    } catch (const std::bad_alloc&) {
      // Said once: the workers that fail after the first are stopping anyway.
      if (fail(Status::fatal(1))) console::err("FATAL ERROR:Out of memory\n");
    }
  }

  void advance(std::uint64_t placed) {
    {
      std::lock_guard<std::mutex> lock(window_mutex_);
      placed_ = placed;
    }
    window_cv_.notify_all();
  }

  // Keeps the reader at most one queue's worth of blocks ahead of placement, so the
  // blocks held out of order stay bounded.
  bool wait_window(std::uint64_t seq) {
    std::unique_lock<std::mutex> lock(window_mutex_);
    window_cv_.wait(lock, [&] { return stopping_ || seq < placed_ + window_; });
    return !stopping_;
  }

  // Plan order, but for the last few blocks per deflator: there the data blocks come
  // first and the fragment blocks (no inode waits for them) longest first, so that the
  // deflators run out of work about together instead of idling while the last long
  // blocks are coded. Kept within half the window, so that the reader never waits for
  // blocks it has not handed out.
  std::vector<std::uint64_t> dispatch_order() const {
    const std::uint64_t total = plan_.items.size();
    std::vector<std::uint64_t> order(static_cast<std::size_t>(total));
    for (std::uint64_t s = 0; s < total; ++s) order[s] = s;
    const std::uint64_t k =
        std::min<std::uint64_t>(total, std::min<std::uint64_t>(4 * std::uint64_t(deflators_), window_ / 2));
    const auto tail = order.end() - static_cast<std::ptrdiff_t>(k);
    const auto fragments = std::stable_partition(
        tail, order.end(), [&](std::uint64_t s) { return plan_.items[s].file != nullptr; });
    std::stable_sort(fragments, order.end(), [&](std::uint64_t a, std::uint64_t b) {
      return plan_.fragment_bytes[plan_.items[a].index] > plan_.fragment_bytes[plan_.items[b].index];
    });
    return order;
  }

  void reader() {
    const std::uint64_t bs = params_.block_size;
    for (std::uint64_t seq : dispatch_order()) {
      if (!wait_window(seq)) return;
      const PlanItem& item = plan_.items[seq];
      DeflateJob job;
      job.seq = seq;
      job.stored = item.stored;
      job.stored_word = item.stored_word;
      if (job.stored.data) {
        job.fragment = item.file == nullptr;  // copied, not assembled
      } else if (item.file) {
        std::uint64_t off = std::uint64_t{item.index} * bs;
        std::uint64_t n = std::min<std::uint64_t>(bs, item.file->content.size - off);
        job.hole = !item.file->holes.empty() && in_hole(item.file->holes, off, n);
        if (!item.file->host) {
          job.in = ByteView(item.file->content.data + off, static_cast<std::size_t>(n));
        } else if (!job.hole) {
          job.read_from = item.file;
          job.offset = off;
          job.in = ByteView(nullptr, static_cast<std::size_t>(n));
        }
      } else {
        job.fragment = true;
        job.index = item.index;
      }
      if (!from_reader_.push(std::move(job))) return;
    }
    from_reader_.close();
  }

  // A host file that fails while it is read stops the build, named; said once.
  void read_failed(const BuildInode& f) {
    const int e = errno;
    if (fail(Status::failed()))
      console::err("error: %s: %s while it was read, nothing built\n", f.host->path.c_str(),
                   e != 0 ? std::strerror(e) : "cut short");
  }

  // The tails of a fragment block, end to end, into `out`; false after read_failed.
  bool assemble_fragment(std::uint32_t index, std::vector<std::uint8_t>& out) {
    const std::uint64_t bs = params_.block_size;
    out.clear();
    std::vector<std::uint8_t> buf;
    OpenHost open;
    for (const BuildInode* f : plan_.fragment_tails[index]) {
      std::uint64_t tail = f->content.size % bs;
      const std::uint8_t* p =
          content_at(*f, f->content.size - tail, static_cast<std::size_t>(tail), buf, open);
      if (!p) {
        read_failed(*f);
        return false;
      }
      out.insert(out.end(), p, p + tail);
    }
    return true;
  }

  // A host file's data block into `buf`, and `job.in` onto it; false after read_failed.
  bool read_block(DeflateJob& job, std::vector<std::uint8_t>& buf, OpenHost& open) {
    const std::uint8_t* p = content_at(*job.read_from, job.offset, job.in.size, buf, open);
    if (!p) {
      read_failed(*job.read_from);
      return false;
    }
    job.in = ByteView(p, job.in.size);
    return true;
  }

  void deflator() {
    // Made at the first block that needs it, and released when this thread ends: the
    // first deflators to run out of blocks free theirs while the last blocks are coded.
    std::unique_ptr<BlockEncoder> codec;
    std::vector<std::uint8_t> fragment;
    std::vector<std::uint8_t> block;  // a host file's block, read here
    OpenHost open;  // a deflator mostly takes blocks of one file in turn
    while (std::optional<DeflateJob> job = from_reader_.pop()) {
      DeflateResult res;
      res.seq = job->seq;
      if (job->stored.data) {
        res.word = job->stored_word;
        res.view = job->stored;
        copied_.fetch_add(1, std::memory_order_relaxed);
        if (!from_deflate_.push(std::move(res))) return;
        continue;
      }
      if (job->fragment && !assemble_fragment(job->index, fragment)) return;
      if (job->read_from && !read_block(*job, block, open)) return;
      ByteView data = job->fragment ? ByteView(fragment) : job->in;
      const bool stored = job->fragment ? params_.fragments_uncompressed : params_.data_uncompressed;
      std::optional<CodedBlock> earlier;
      if (!job->fragment && (job->hole || all_zero(data.data, data.size))) {
        res.word = 0;  // sparse
      } else if (base_ && (earlier = base_->find(params_.coding, data))) {
        res.word = earlier->word;
        res.view = earlier->bytes;
        copied_.fetch_add(1, std::memory_order_relaxed);
      } else {
        bool compressed = false;
        res.bytes = spent_.get();
        if (!stored) {
          if (!codec) codec = codec_();
          Result<bool> r = codec->compress(data, res.bytes);
          if (!r.ok()) {
            fail(r.status());
            return;
          }
          compressed = *r;
        }
        if (compressed) {
          res.word = static_cast<std::uint32_t>(res.bytes.size());
        } else {
          res.word = static_cast<std::uint32_t>(data.size) | kDataStoredBit;
          if (job->fragment)
            res.bytes.assign(fragment.begin(), fragment.end());
          else if (job->read_from)
            res.bytes.assign(data.data, data.data + data.size);  // read, not borrowed
          else
            res.view = data;
        }
      }
      if (!from_deflate_.push(std::move(res))) return;
    }
  }

  void writer() {
    Status st = Status::ok();
    while (std::optional<WriteJob> job = to_writer_.pop()) {
      if (!st.is_ok()) continue;  // keep draining so the producer never blocks
      ByteView v = job->view.data ? job->view : ByteView(job->bytes);
      st = file_.write_at(job->pos, v.data, v.size, params_.error_reason);
      spent_.put(std::move(job->bytes));
    }
    from_writer_.push(st);
  }

  const DataParams& params_;
  const EncoderFactory& codec_;
  ImageFile& file_;
  const Plan& plan_;
  FileProgress& progress_;
  const std::uint64_t window_;
  const int deflators_;

  BoundedQueue<DeflateJob> from_reader_;
  BoundedQueue<DeflateResult> from_deflate_;
  BoundedQueue<WriteJob> to_writer_;
  BoundedQueue<Status> from_writer_;
  BufferPool spent_;

  std::mutex window_mutex_;
  std::condition_variable window_cv_;
  std::uint64_t placed_ = 0;
  bool stopping_ = false;

  std::mutex error_mutex_;
  Status error_ = Status::ok();
  std::vector<std::thread> threads_;
  const BaseBlocks* base_;                 // earlier images coded the same way, or null
  std::atomic<std::uint64_t> copied_{0};  // blocks copied instead of coded
};

// The table writer's thread: its messages held until the data stage is known to have
// succeeded, dropped otherwise.
class TableThread {
 public:
  TableThread(const TableWriter& tables, FileProgress& progress)
      : tables_(tables), progress_(progress) {}
  ~TableThread() {
    progress_.stop();
    if (thread_.joinable()) thread_.join();
  }
  TableThread(const TableThread&) = delete;
  TableThread& operator=(const TableThread&) = delete;

  // False when no thread could be had: the caller then runs the tables itself.
  bool start() {
    try {
      thread_ = std::thread([this] {
        console::HoldOutput hold(held_);
        try {
          status_ = tables_(progress_);
        } catch (...) {
          error_ = std::current_exception();
        }
      });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  // After the data stage succeeded: waits for the tables, says what they said.
  Status finish() {
    thread_.join();
    held_.replay();
    if (error_) std::rethrow_exception(error_);
    return status_;
  }

 private:
  const TableWriter& tables_;
  FileProgress& progress_;
  std::thread thread_;
  console::Held held_;
  Status status_ = Status::ok();
  std::exception_ptr error_;
};

}  // namespace

Result<std::uint64_t> write_data(const DataParams& params, int block_log,
                                 const EncoderFactory& codec, ImageFile& file, std::uint64_t start,
                                 const std::vector<BuildInode*>& files,
                                 std::vector<FragmentEntry>* fragments,
                                 const TableWriter& tables) {
  for (std::size_t k = 0; k < files.size(); ++k) {
    files[k]->dup_of = nullptr;
    files[k]->data_index = static_cast<std::uint32_t>(k);
  }
  Plan plan;
  FileProgress progress;
  std::optional<TableThread> beside;
  std::uint64_t end = start;
  {
    DataStage stage(params, block_log, codec, file, plan, progress);
    // Threads take a while to start: the duplicate check and the plan meanwhile.
    ROMSMITH_TRY(stage.start_workers());
    if (params.duplicates) find_duplicates(files);
    plan = make_plan(params, files);
    mark_reuse(plan, params);
    if (params.reuse && params.reuse->base)
      params.reuse->base_unusable = !params.reuse->base->has(params.coding);
    ROMSMITH_TRY(stage.start_reader());
    if (tables) {
      beside.emplace(tables, progress);
      if (!beside->start()) beside.reset();
    }
    Result<std::uint64_t> r = stage.place(start, fragments);
    if (!r.ok()) return r.status();
    end = *r;
    if (params.reuse) params.reuse->copied = stage.copied();
  }  // every worker of the stage joined here
  if (beside) {
    ROMSMITH_TRY(beside->finish());
  } else if (tables) {
    ROMSMITH_TRY(tables(progress));  // every file is complete: nothing waits
  }
  if (params.reuse) refresh_reuse(*params.reuse, plan, files, *fragments);
  return end;
}

std::vector<std::uint8_t> encode_fragment_entries(const std::vector<FragmentEntry>& fragments) {
  std::vector<std::uint8_t> entries;
  ByteWriter w(entries, Endian::little);
  for (const FragmentEntry& f : fragments) {
    w.u64(f.start);
    w.u32(f.size);
    w.u32(0);  // unused
  }
  return entries;
}

}  // namespace romsmith::squashfs::writer

// ---------------------------------------------------------------------------
// Entry points

namespace romsmith::squashfs {

namespace {

using writer::SourceNode;

// The builder's view of the tree (no contents copied).
Result<SourceNode> source_of(const squashfs_entry* root) {
  try {
    return writer::source_from_entry(root);
  } catch (const std::bad_alloc&) {
    console::err("FATAL ERROR:Out of memory in dir_scan\n");
    return Status::fatal(1);
  }
}

template <typename T>
Result<std::optional<T>> finish(Result<T> r) {
  if (!r.ok()) return r.status();
  return std::optional<T>(r.take());
}

// The build parameters of the image the tree was loaded from.
writer::V4Params v4_params(const squashfs_data& d) {
  writer::V4Params p;
  p.block_size = d.super4.block_size;
  p.flags = d.super4.flags;
  p.compression = d.super4.compression;
  p.options = d.comp_options;  // as the reader decoded the options block
  return p;
}

writer::V3Params v3_params(const squashfs_data& d) {
  writer::V3Params p;
  p.s_magic = d.super3.s_magic;
  p.s_major = d.super3.s_major;
  p.s_minor = d.super3.s_minor;
  p.block_size = d.super3.block_size;
  p.flags = d.super3.flags;
  p.source_name = d.imagefile;
  return p;
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> squashfs_mmap_4(const squashfs_entry* root) {
  if (!root || !root->image) return std::optional<std::vector<std::uint8_t>>();
  Result<SourceNode> src = source_of(root);
  if (!src.ok()) return src.status();
  return finish(writer::build_v4(v4_params(*root->image), *src));
}

Result<std::optional<std::vector<std::uint8_t>>> squashfs_mmap_3(const squashfs_entry* root) {
  if (!root || !root->image) return std::optional<std::vector<std::uint8_t>>();
  Result<SourceNode> src = source_of(root);
  if (!src.ok()) return src.status();
  return finish(writer::build_v3(v3_params(*root->image), *src));
}

Result<std::optional<std::vector<std::uint8_t>>> squashfs_mmap(const squashfs_entry* root) {
  Result<std::optional<writer::BuiltImage>> built = squashfs_build(root);
  if (!built.ok()) return built.status();
  if (!built->has_value()) return std::optional<std::vector<std::uint8_t>>();
  return finish((*built)->take());
}

Result<std::optional<writer::BuiltImage>> squashfs_build(const squashfs_entry* root,
                                                         writer::BlockReuse* reuse) {
  const int version = root && root->image ? root->image->version : 0;
  if (version != 3 && version != 4) return std::optional<writer::BuiltImage>();
  Result<SourceNode> src = source_of(root);
  if (!src.ok()) return src.status();
  if (version == 4) {
    writer::V4Params p = v4_params(*root->image);
    p.reuse = reuse;
    return finish(writer::build_v4_image(p, *src));
  }
  writer::V3Params p = v3_params(*root->image);
  p.reuse = reuse;
  return finish(writer::build_v3_image(p, *src));
}

bool squashfs_reuse_from(const squashfs_data& d, ByteView image, writer::BlockReuse& r) {
  r = writer::BlockReuse{};
  if (!image.data || image.size != d.stored_size || image_fingerprint(image) != d.stored_fingerprint)
    return false;
  r.image = image;
  r.block_size = d.version == 4 ? d.super4.block_size : d.super3.block_size;
  r.fragments = &d.stored_fragments;
  return true;
}

void squashfs_take_over(squashfs_data& d, const writer::BlockReuse& r, ByteView image) {
  std::vector<squashfs_entry*> pending;
  if (d.root_entry) pending.push_back(d.root_entry);
  while (!pending.empty()) {
    squashfs_entry* e = pending.back();
    pending.pop_back();
    e->stored.reset();
    for (squashfs_entry* c = e->child; c; c = c->next) pending.push_back(c);
  }
  for (const auto& [node, blocks] : r.refreshed)
    if (squashfs_entry* e = d.mutable_node(node)) e->stored = blocks;
  d.stored_fragments = r.new_fragments;
  d.stored_size = image.size;
  d.stored_fingerprint = image_fingerprint(image);
}

}  // namespace romsmith::squashfs
