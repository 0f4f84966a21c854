// The cramfs entry tree.
#include "cramfs/tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"

namespace romsmith::cramfs {

namespace {

constexpr std::uint32_t kNewFileMode = 0x81A4;  // regular, rw-r--r--
constexpr std::uint32_t kNewDirMode = 0x41ED;   // directory, rwxr-xr-x
// Deeper nesting than this is refused when loading: no real root file system comes
// near it, and every walk of the tree recurses by depth.
constexpr int kMaxLoadDepth = 256;
constexpr std::uint64_t kMaxLoadedContent = std::uint64_t{4} << 30;
// No block of the image expands to more than this many times the bytes that describe it
// (deflate's own limit is about 1032; a hole costs a 4-byte pointer for 4096 zero bytes).
constexpr std::uint64_t kMaxExpansion = 1032;

void free_subtree(entry* top) {
  std::vector<entry*> stack{top};
  while (!stack.empty()) {
    entry* n = stack.back();
    stack.pop_back();
    for (entry* c = n->child; c; c = c->next) stack.push_back(c);
    delete n;
  }
}

void append_child(entry* parent, entry* node) {
  node->parent = parent;
  node->next = nullptr;
  node->prev = parent->last_child;
  if (parent->last_child)
    parent->last_child->next = node;
  else
    parent->child = node;
  parent->last_child = node;
}

void unlink_child(entry* node) {
  entry* parent = node->parent;
  if (node->prev)
    node->prev->next = node->next;
  else if (parent)
    parent->child = node->next;
  if (node->next)
    node->next->prev = node->prev;
  else if (parent)
    parent->last_child = node->prev;
  node->parent = node->next = node->prev = nullptr;
}

std::atomic<unsigned> g_load_threads{0};

// In flight at once while loading: the decoded bytes of a file are held from its
// queueing until it takes its place in the tree.
constexpr std::size_t kJobsPerThread = 4;
constexpr std::uint64_t kWindowBytes = std::uint64_t{4} << 20;
constexpr std::size_t kWakeBatch = 4;

// One regular file decoded beside the walk, or (without a file) what the walk itself
// said meanwhile: both wait in walk order until everything before them is done.
struct Decode {
  entry* file = nullptr;
  std::string path;
  cramfs_inode ino;
  std::size_t room = 0;
  std::vector<std::uint8_t> decoded;
  int r = 0;
  bool whole = false;
  bool found = false;  // the lookup found a regular file: ino holds it
  bool done = false;   // under Decoder::mutex_ while queued
  console::Held said;
  std::exception_ptr failed;
};

// Decodes a load's files on several threads while one thread walks the directories.
// Everything observable happens on the walk thread in walk order: each file's messages
// are held where it was decoded and said, and its place in the tree set, only once all
// that came before it is done; the walk's own messages wait their turn the same way.
class Decoder {
 public:
  // `finish` sets a decoded file in the tree, on the walk thread.
  Decoder(const cramfs_data* d, unsigned threads, std::function<void(Decode&)> finish)
      : d_(d),
        threads_(std::max(1u, threads)),
        max_jobs_(threads_ > 1 ? kJobsPerThread * threads_ : 0),
        finish_(std::move(finish)) {}
  ~Decoder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      pending_.clear();
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // Queues a file whose lookup is done: decoded when found, otherwise only finished.
  void add(std::unique_ptr<Decode> job) {
    Decode* j = job.get();
    bytes_ += j->room;
    ++jobs_;
    items_.push_back(std::move(job));
    if (j->found) {
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        pending_.push_back(j);
        wake = pending_.size() % kWakeBatch == 0;
      }
      // A worker woken for each file would cost the walk more than the decoding saves;
      // one that is awake goes on while files wait, and the walk decodes one itself
      // rather than wait for it.
      if (wake) wake_.notify_one();
      if (jobs_ >= 2 && workers_.size() + 1 < threads_) spawn();
    } else {
      j->done = true;
    }
    while (!items_.empty() && (jobs_ > max_jobs_ || bytes_ > kWindowBytes || front_done()))
      finish_front();
  }

  // Runs a step of the walk that may print, its messages in their turn after what is
  // queued. Never while a step runs: a file finished then would print into its hold.
  void in_turn(const std::function<void()>& step) {
    console::Held said;
    std::exception_ptr failed;
    {
      console::HoldOutput hold(said);
      try {
        step();
      } catch (...) {
        failed = std::current_exception();
      }
    }
    if (!said.empty()) {
      if (items_.empty()) {
        said.replay();
      } else {
        auto later = std::make_unique<Decode>();
        later->said = std::move(said);
        later->done = true;
        items_.push_back(std::move(later));
      }
    }
    if (failed) {
      drain();
      std::rethrow_exception(failed);
    }
  }

  // Finishes everything queued, in order; nothing after a file whose finishing failed.
  void drain() {
    while (!failed_ && !items_.empty()) finish_front();
  }

 private:
  void run(Decode& j) {
    console::HoldOutput hold(j.said);
    try {
      j.r = cramfs_decode_whole(d_, j.ino, j.path.c_str(), j.decoded.data(), j.room, &j.whole);
    } catch (...) {
      j.failed = std::current_exception();
    }
  }

  // Without another thread the walk decodes the rest itself.
  void spawn() {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::exception&) {
      threads_ = static_cast<unsigned>(workers_.size()) + 1;
    }
  }

  void work() {
    for (;;) {
      Decode* j = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return stop_ || !pending_.empty(); });
        if (stop_) return;
        j = pending_.front();
        pending_.pop_front();
      }
      run(*j);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        j->done = true;
      }
      done_.notify_all();
    }
  }

  bool front_done() {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.front()->done;
  }

  // Finishes the oldest item. Until it is decoded the walk decodes what no worker took,
  // rather than wait.
  void finish_front() {
    Decode& j = *items_.front();
    for (;;) {
      Decode* mine = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (j.done) break;
        if (pending_.empty()) {
          done_.wait(lock, [&j] { return j.done; });
          break;
        }
        mine = pending_.front();
        pending_.pop_front();
      }
      run(*mine);
      std::lock_guard<std::mutex> lock(mutex_);
      mine->done = true;
    }
    std::unique_ptr<Decode> job = std::move(items_.front());
    items_.pop_front();
    if (job->file) {
      bytes_ -= job->room;
      --jobs_;
    }
    // A load on one thread would stop at a failure here: what comes after is never said.
    failed_ = true;
    job->said.replay();
    if (job->failed) std::rethrow_exception(job->failed);
    if (job->file) finish_(*job);
    failed_ = false;
  }

  const cramfs_data* d_;
  unsigned threads_;
  const std::size_t max_jobs_;
  std::function<void(Decode&)> finish_;
  std::deque<std::unique_ptr<Decode>> items_;  // the walk thread's alone
  std::size_t jobs_ = 0;                        // files among items_
  std::uint64_t bytes_ = 0;                     // their decoded bytes
  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Decode*> pending_;  // found files no thread took yet, oldest first
  bool stop_ = false;
  bool failed_ = false;
};

// State of one load: the image ranges of the directories read so far. In a sound
// image no two directories share entries, so an overlap means a directory that lists
// itself, an ancestor or another directory's entries; refusing it bounds the tree by
// the image's size.
struct Loader {
  cramfs_data* d;
  std::map<std::uint64_t, std::uint64_t> dir_ranges;  // start -> end
  // Content the files claim so far. Shared data lets a small image claim far more
  // content than memory could hold; past the budget the load fails and the partition
  // stays raw.
  std::uint64_t content = 0;
  std::uint64_t image_bytes = 0;  // length of the image file
  bool too_big = false;
  const ContentSink* sink = nullptr;
  Decoder* decoder = nullptr;

  // A file's block pointers must lie inside the image, and the content of all files
  // together cannot pass what the image's bytes expand to: a damaged image claiming
  // more is refused before anything is allocated for it.
  bool fits(const entry* file) {
    cramfs_inode_context* c = cramfs_lookup(d, file->path.c_str());
    if (!c) return true;  // the read reports it
    const std::uint64_t table_end = static_cast<std::uint64_t>(c->inode.offset) * 4 +
                                    static_cast<std::uint64_t>(block_count(c->inode.size)) * 4;
    if (table_end > image_bytes ||
        content > std::max<std::uint64_t>(image_bytes, kBlockSize) * kMaxExpansion) {
      console::out("error: %s claims %u bytes, more than the %llu-byte cramfs image can hold\n",
                   file->path.c_str(), static_cast<unsigned>(c->inode.size),
                   static_cast<unsigned long long>(image_bytes));
      return false;
    }
    return true;
  }

  bool claim(std::uint64_t start, std::uint64_t end) {
    auto it = dir_ranges.lower_bound(start);
    if (it != dir_ranges.end() && it->first < end) return false;
    if (it != dir_ranges.begin() && std::prev(it)->second > start) return false;
    dir_ranges.emplace(start, end);
    return true;
  }
};

struct FillContext {
  entry* dir;
};

int dir_fill(void* data, const char* name, const FileStatus* st, std::int64_t) {
  auto* fc = static_cast<FillContext*>(data);
  // The listing's own "." and ".." come without a status record.
  if (!st && (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)) return 0;
  entry* dir = fc->dir;
  const std::string where = dir->path.empty() ? std::string("/") : dir->path;
  if (!cramfs_name_usable(name)) {
    console::out("warning: skipping entry \"%s\" in %s: not a usable file name\n", name,
                 where.c_str());
    return 0;
  }
  // Lookups go by path, so a second entry of a name would show the first one's content
  // under its own size and mode; a directory listing a name twice is damage anyway.
  std::string path = dir->path + "/" + name;
  if (hash_get(dir->image->entry_table, path.c_str())) {
    console::err("warning: skipping entry \"%s\" in %s: a second entry of that name\n", name,
                 where.c_str());
    return 0;
  }
  entry* node = cramfs_node_new(dir->image, name, st);
  node->path = std::move(path);
  node->key = node->path;
  append_child(dir, node);
  hash_add(dir->image->entry_table, node->key.c_str(), node);
  return 0;
}

// From the first coded block of a stored content to the end of its last.
void let_go_blocks(const FileContent& content, const std::function<void(ByteView)>& let_go) {
  const std::uint32_t n = content.stored_blocks();
  if (n == 0) return;
  const std::optional<ByteView> first = content.coded_block(0), last = content.coded_block(n - 1);
  if (first && last && last->data >= first->data)
    let_go(ByteView(first->data, static_cast<std::size_t>(last->data + last->size - first->data)));
}

// Sets a decoded file's content and unreadable mark, on the walk thread in walk order.
void finish_file(Loader& ld, Decode& job) {
  entry* ch = job.file;
  const int r = job.r;
  // A damaged file keeps what was read (nothing after a failed block); the reader
  // printed why.
  const auto span = static_cast<std::uint32_t>(job.room);
  // A read that got anything found the path.
  const cramfs_inode* c = r < 0 || !job.found ? nullptr : &job.ino;
  // Fewer bytes than the file holds: a block failed (the reader returns a failed
  // inflate's code as a count) or decoded short.
  if (r < 0 || static_cast<std::uint64_t>(r) < ch->size) ch->unreadable = true;
  if (ld.sink) ld.sink->take(*ch, ch->unreadable ? nullptr : job.decoded.data(), ch->size);
  if (!c) {
    ch->buf.set_stored(ld.d, 0, 0, 0, span);
  } else if (job.whole) {
    const std::uint32_t pointers = block_count(c->size);
    ch->buf.set_stored(ld.d, c->offset * 4, pointers,
                       std::min<std::uint32_t>(pointers, span / kBlockSize), span);
  } else {
    ch->buf.emplace(std::move(job.decoded));
  }
  if (ld.sink && ld.sink->let_go) let_go_blocks(ch->buf, ld.sink->let_go);
}

// Queues a regular file's decoding; false (said why) when the load must stop.
bool queue_file(Loader& ld, entry* ch) {
  Decoder& dec = *ld.decoder;
  std::size_t room = (static_cast<std::size_t>(ch->size) + kBlockSize - 1) / kBlockSize *
                     kBlockSize;
  ld.content += room;
  bool fits = true;
  dec.in_turn([&] {
    if (!ld.fits(ch)) {
      fits = false;
    } else if (ld.content > kMaxLoadedContent) {
      console::out("not enough memory to load %s\n", ch->path.c_str());
      fits = false;
    }
  });
  if (!fits) return false;
  // Each file is decoded once here, so that damage is reported while loading; the
  // tree then keeps only where the blocks are, unless they do not lie at their
  // blocks' places (a damaged image), when the decoded bytes are kept.
  auto job = std::make_unique<Decode>();
  job->file = ch;
  job->path = ch->path;
  job->room = room;
  try {
    job->decoded.assign(room, 0);
  } catch (const std::bad_alloc&) {
    dec.in_turn([&] { console::out("not enough memory to load %s\n", ch->path.c_str()); });
    return false;
  }
  dec.in_turn([&] {
    if (const cramfs_inode_context* c = cramfs_file_context(ld.d, job->path.c_str(), &job->r)) {
      job->ino = c->inode;
      job->found = true;
    }
  });
  dec.add(std::move(job));
  return true;
}

void fill_directory(Loader& ld, entry* dir, int depth) {
  cramfs_data* d = ld.d;
  Decoder& dec = *ld.decoder;
  const std::string path = dir->path.empty() ? std::string("/") : dir->path;
  bool reused = false;
  dec.in_turn([&] {
    cramfs_inode_context* c = cramfs_lookup(d, path.c_str());
    if (!c || !is_dir(c->inode.mode) || c->inode.size == 0) return;
    std::uint64_t start = static_cast<std::uint64_t>(c->inode.offset) * 4;
    if (!ld.claim(start, start + c->inode.size)) {
      console::out("warning: directory %s reuses entries already read; left empty\n",
                   path.c_str());
      reused = true;
    }
  });
  if (reused) return;
  FillContext fc{dir};
  dec.in_turn([&] {
    d->listing_cut = false;
    if (cramfs_real_readdir(d, path.c_str(), &fc, dir_fill) < 0 || d->listing_cut)
      dir->unreadable = true;
  });
  for (entry* ch = dir->child; ch; ch = ch->next) {
    dir->size += dirent_size(ch->name.size());
    if (is_dir(ch->mode)) {
      if (depth + 1 >= kMaxLoadDepth) {
        dec.in_turn([&] {
          console::out("warning: directory %s is nested too deeply; left empty\n",
                       ch->path.c_str());
        });
        continue;
      }
      fill_directory(ld, ch, depth + 1);
      if (ld.too_big) return;
    } else if (is_reg(ch->mode)) {
      if (!queue_file(ld, ch)) {
        ld.too_big = true;
        return;
      }
    } else {
      dec.in_turn([&] {
        console::note("other %s\n", ch->name.c_str());
        if (is_link(ch->mode)) {
          std::vector<char> target(static_cast<std::size_t>(ch->size) + 1, '\0');
          if (cramfs_real_readlink(d, ch->path.c_str(), target.data(), target.size()) == 0)
            ch->link_target = std::string(target.data(), ch->size);
        }
      });
    }
  }
}

using host_fs::write_all;

// Stored content is decoded and written this much at a time.
constexpr std::size_t kDumpChunk = 64 * kBlockSize;

// A write that fails (a full disk, a file-size limit) must not leave a shortened file
// that passes for the content: the first one is reported and fails the dump.
struct DumpState {
  bool failed = false;
  void write_failed(const std::string& path) {
    if (!failed) console::out("error: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
    failed = true;
  }
  void unreadable(const std::string& path) {
    console::err("error: cramfs file %s could not be read whole; not written\n", path.c_str());
    failed = true;
  }
  void unlisted(const std::string& path) {
    console::err("error: cramfs directory %s could not be read whole; written as far as it "
                 "was read\n", path.c_str());
    failed = true;
  }
};

// What stays out of a dump because a link lies in its place is said, so that a dump
// that looks complete is one.
void warn_if_link(int dirfd, const char* name, const std::string& where) {
  struct ::stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
    console::err("warning: not following symbolic link %s/%s\n", where.c_str(), name);
}

void dump_into(int dirfd, const entry* node, const std::string& where, DumpState& ds) {
  if (node->unreadable) ds.unlisted(where);
  for (const entry* c = node->child; c; c = c->next) {
    if (!cramfs_name_usable(c->name)) {
      console::out("warning: not dumping \"%s\" into %s: not a usable file name\n",
                   c->name.c_str(), where.c_str());
      continue;
    }
    const char* name = c->name.c_str();
    if (is_dir(c->mode)) {
      ::mkdirat(dirfd, name, 0755);
      // O_NOFOLLOW: a link planted under this name must not lead outside.
      int sub = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) {
        warn_if_link(dirfd, name, where);
        continue;
      }
      dump_into(sub, c, where + "/" + c->name, ds);
      ::close(sub);
    } else if (is_reg(c->mode)) {
      if (c->unreadable) {  // its failed blocks would come out as zeros
        ds.unreadable(where + "/" + c->name);
        continue;
      }
      int f = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                       0644);
      if (f < 0) {
        warn_if_link(dirfd, name, where);
        continue;
      }
      struct ::stat st {};
      if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(f, 0) != 0) {
        ::close(f);
        continue;
      }
      bool good = true;
      if (c->buf) {
        const std::size_t n = std::min<std::size_t>(c->size, c->buf.size());
        std::vector<std::uint8_t> chunk(std::min(n, kDumpChunk));
        for (std::size_t at = 0; good && at < n; at += chunk.size()) {
          const std::size_t k = std::min(chunk.size(), n - at);
          c->buf.read(at, chunk.data(), k);
          good = write_all(f, chunk.data(), k);
        }
      }
      if (::close(f) != 0) good = false;
      if (!good) ds.write_failed(where + "/" + c->name);
    }
  }
}

// Parent directory node and last component of a path to add; null when the parent
// is missing or no directory, or when no image could hold the name (it would be lost
// when the tree is next rebuilt).
void set_fault(AddFault* why, AddFault fault) {
  if (why) *why = fault;
}

// The directory a new node at `path` goes into, with the node's name; null, with the
// reason in *why, when there is none or the name cannot be stored.
entry* parent_of(entry* root, const char* path, std::string* name, AddFault* why) {
  set_fault(why, AddFault::not_stored);
  if (!root || !root->image || !path) return nullptr;
  if (path[0] != '/') {
    set_fault(why, AddFault::relative_path);
    return nullptr;
  }
  entry* parent = cramfs_find(root, dirname(path).c_str());
  if (!parent || !is_dir(parent->mode)) {
    set_fault(why, parent ? AddFault::parent_not_dir : AddFault::no_parent);
    return nullptr;
  }
  *name = basename(path);
  if (!cramfs_name_usable(*name) || name->size() > kMaxNameLen) {
    set_fault(why, AddFault::bad_name);
    return nullptr;
  }
  set_fault(why, AddFault::none);
  return parent;
}

entry* child_named(entry* parent, const std::string& name) {
  for (entry* c = parent->child; c; c = c->next)
    if (c->name == name) return c;
  return nullptr;
}

// Unlinks `n` (not the root) with everything below it and frees it.
void remove_node(entry* root, entry* n) {
  entry* parent = n->parent;
  const std::string key = n->key;
  unlink_child(n);
  hash_t* table = root->image->entry_table;
  std::vector<entry*> stack{n};
  while (!stack.empty()) {
    entry* x = stack.back();
    stack.pop_back();
    // Drop a key only while it still names this node: a later add may own it now.
    if (hash_get(table, x->key.c_str()) == x) hash_drop(table, x->key.c_str());
    for (entry* c = x->child; c; c = c->next) stack.push_back(c);
  }
  std::uint32_t dsz = dirent_size(n->name.size());
  parent->size = parent->size >= dsz ? parent->size - dsz : 0;
  free_subtree(n);
  root->size = cramfs_resize(root);
  if (root->image->lookup_table && !key.empty()) hash_drop(root->image->lookup_table, key.c_str());
}

void add_bound(std::int64_t& ub, std::uint32_t size) {
  ub += static_cast<std::int64_t>(size) + 3 + 30 * static_cast<std::int64_t>(block_count(size));
}

}  // namespace

bool cramfs_name_usable(const std::string& name) { return is_plain_name(name); }

void cramfs_free(entry* root) {
  if (!root) return;
  cramfs_data* image = root->image;
  free_subtree(root);
  delete image;
}

entry* cramfs_node_new(cramfs_data* image, const char* name, const FileStatus* st) {
  auto* n = new entry;
  n->name = name ? name : "";
  n->image = image;
  if (st) {
    n->mode = st->st_mode;
    n->size = is_dir(st->st_mode) ? 0 : st->st_size;
    n->uid = st->st_uid;
    n->gid = st->st_gid;
  }
  return n;
}

namespace {

// Where a load finds the bytes its files are read from later.
struct Source {
  const std::uint8_t* data = nullptr;  // null: the image file itself, read into memory
  std::size_t len = 0;
  bool borrowed = false;
  const ContentSink* sink = nullptr;
};

// Copies `len` bytes into d->buffer, from `data` or, without it, from the open image;
// false (said why) when they cannot be had.
bool hold_image(cramfs_data* d, const std::uint8_t* data, std::uint64_t len) {
  try {
    d->buffer.resize(static_cast<std::size_t>(len));
  } catch (const std::bad_alloc&) {
    console::out("not enough memory to load the cramfs image\n");
    return false;
  }
  if (data) {
    if (len > 0) std::memcpy(d->buffer.data(), data, d->buffer.size());
    return true;
  }
  if (host_fs::pread_all(d->fd, 0, d->buffer.data(), d->buffer.size()) != d->buffer.size()) {
    console::out("error: cannot read the cramfs image: %s\n",
                 errno != 0 ? std::strerror(errno) : "it is shorter than it was");
    return false;
  }
  return true;
}

Result<Tree> load_image(const char* filename, const Source& src) {
  auto image = std::make_unique<cramfs_data>();
  entry* root_raw = cramfs_node_new(image.get(), "/", nullptr);
  root_raw->mode = kNewDirMode;
  Tree root(root_raw);
  cramfs_data* d = image.release();  // owned by the root from here on

  Status st = filename ? cramfs_real_init(d, filename)
                      : cramfs_real_init_memory(d, src.data, src.len);
  if (!st.is_ok()) return st;
  // Without the magic or a directory at the root nothing of the image can be read; a
  // tree here would be empty and a save would replace the bytes with an empty image.
  if (d->super.magic != kMagic || !is_dir(d->super.root.mode)) return Status::failed();
  root->key.push_back('/');
  hash_add(d->entry_table, "/", root.get());
  Loader ld{d, {}};
  ld.sink = src.sink;
  struct ::stat file_st {};
  if (!filename) {
    ld.image_bytes = src.len;
  } else if (::fstat(d->fd, &file_st) == 0) {
    ld.image_bytes = static_cast<std::uint64_t>(file_st.st_size);
  }
  if (src.borrowed) {
    d->bytes = src.data;
    d->bytes_len = src.len;
  } else {
    if (!hold_image(d, src.data, src.data ? src.len : ld.image_bytes)) return Status::failed();
    d->bytes = d->buffer.data();
    d->bytes_len = d->buffer.size();
  }
  {
    // Only an image in memory can be read on several threads at once.
    Decoder decoder(d, d->mem ? cramfs_load_threads() : 1,
                    [&ld](Decode& job) { finish_file(ld, job); });
    ld.decoder = &decoder;
    try {
      fill_directory(ld, root.get(), 0);
    } catch (...) {
      decoder.drain();  // what was said before it, as a load on one thread would
      throw;
    }
    decoder.drain();
  }
  d->close_image();
  if (ld.too_big) return Status::failed();
  root->size = cramfs_resize(root.get());
  return root;
}

}  // namespace

void cramfs_set_load_threads(unsigned n) { g_load_threads = n; }

unsigned cramfs_load_threads() {
  const unsigned n = g_load_threads.load();
  // Past eight the walk, not the decoding, sets the pace.
  return n != 0 ? n : std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
}

Result<Tree> cramfs_load(const char* filename) { return load_image(filename, Source{}); }

// Read where they lie: a copy in a file would cost the image's size twice, and could
// not be made in a full working folder.
Result<Tree> cramfs_load_memory(const std::uint8_t* data, std::size_t len) {
  return load_image(nullptr, Source{data, len, false});
}

Result<Tree> cramfs_load_borrowed(const std::uint8_t* data, std::size_t len,
                                  const ContentSink* sink) {
  return load_image(nullptr, Source{data, len, true, sink});
}

void cramfs_rebase(entry* root, const std::uint8_t* bytes, std::size_t len,
                   const std::unordered_map<const entry*, std::uint32_t>& moved) {
  if (!root || !root->image) return;
  cramfs_data* d = root->image;
  d->bytes = bytes;
  d->bytes_len = len;
  std::vector<entry*> stack{root};
  while (!stack.empty()) {
    entry* n = stack.back();
    stack.pop_back();
    for (entry* c = n->child; c; c = c->next) stack.push_back(c);
    if (!n->buf.stored()) continue;
    auto it = moved.find(n);
    if (it == moved.end()) continue;  // held by cramfs_hold before
    const std::uint32_t pointers = block_count(n->size);
    const auto span = static_cast<std::uint32_t>(n->buf.size());
    n->buf.set_stored(d, it->second, pointers,
                      std::min<std::uint32_t>(pointers, span / kBlockSize), span);
  }
}

void cramfs_hold(entry* root, const std::unordered_map<const entry*, std::uint32_t>& moved) {
  if (!root) return;
  std::vector<const entry*> stack{root};
  while (!stack.empty()) {
    const entry* n = stack.back();
    stack.pop_back();
    for (const entry* c = n->child; c; c = c->next) stack.push_back(c);
    if (n->buf.stored() && !moved.count(n)) (void)*n->buf;
  }
}

void FileContent::set_stored(const cramfs_data* image, std::uint32_t table,
                             std::uint32_t pointers, std::uint32_t blocks, std::uint32_t span) {
  held_.reset();
  image_ = image;
  table_ = table;
  pointers_ = pointers;
  blocks_ = blocks;
  span_ = span;
}

std::optional<ByteView> FileContent::block_bytes(std::uint32_t i) const {
  const std::uint8_t* bytes = image_->bytes;
  const std::uint64_t len = image_->bytes_len;
  const std::uint64_t table_end = static_cast<std::uint64_t>(table_) + 4ull * pointers_;
  const std::uint64_t at = static_cast<std::uint64_t>(table_) + 4ull * i;
  if (at + 4 > len) return std::nullopt;
  const std::uint64_t end = load_le32(bytes + at);
  const std::uint64_t start = i == 0 ? table_end : load_le32(bytes + at - 4);
  // Checked when loading; bytes changed since then must still not be read out of place.
  if (end < start || end - start > kMaxCompressedBlock || end > len) return std::nullopt;
  return ByteView(bytes + start, static_cast<std::size_t>(end - start));
}

std::optional<ByteView> FileContent::coded_block(std::uint32_t i) const {
  if (i >= stored_blocks() || !image_->bytes) return std::nullopt;
  std::optional<ByteView> coded = block_bytes(i);
  if (!coded || coded->size == 0) return std::nullopt;  // a hole is coded afresh
  return coded;
}

bool FileContent::decode_block(std::uint32_t i, std::uint8_t* out) const {
  std::memset(out, 0, kBlockSize);
  if (i >= blocks_ || !image_ || !image_->bytes) return true;
  std::optional<ByteView> coded = block_bytes(i);
  if (!coded) return false;
  if (coded->size == 0) return true;  // a hole
  uLongf n = kBlockSize;
  if (::uncompress(out, &n, coded->data, static_cast<uLong>(coded->size)) != Z_OK) {
    std::memset(out, 0, kBlockSize);
    return false;
  }
  return true;
}

bool FileContent::read(std::size_t offset, std::uint8_t* dest, std::size_t n) const {
  if (n == 0) return true;
  if (held_) {
    std::memcpy(dest, held_->data() + offset, n);
    return true;
  }
  bool ok = true;
  std::uint8_t block[kBlockSize];
  while (n > 0) {
    const auto i = static_cast<std::uint32_t>(offset / kBlockSize);
    const std::size_t skip = offset % kBlockSize;
    const std::size_t k = std::min(n, kBlockSize - skip);
    if (i >= blocks_) {
      std::memset(dest, 0, k);
    } else if (skip == 0 && k == kBlockSize) {
      ok = decode_block(i, dest) && ok;
    } else {
      ok = decode_block(i, block) && ok;
      std::memcpy(dest, block + skip, k);
    }
    dest += k;
    offset += k;
    n -= k;
  }
  return ok;
}

const std::vector<std::uint8_t>& FileContent::operator*() const {
  if (!held_) {
    std::vector<std::uint8_t> all(span_);
    read(0, all.data(), all.size());
    held_.emplace(std::move(all));
    image_ = nullptr;
  }
  return *held_;
}

int cramfs_ls(entry* dir, int level) {
  if (!dir) return 0;
  std::vector<const entry*> columns(static_cast<std::size_t>(level > 0 ? level : 0));
  const entry* a = dir;
  for (std::size_t k = columns.size(); k-- > 0 && a;) {
    columns[k] = a;
    a = a->parent;
  }
  for (entry* c = dir->child; c; c = c->next) {
    for (const entry* col : columns) console::out("%s", col && col->next ? "|   " : "    ");
    if (c->next)
      console::out("|-- %s", c->name.c_str());
    else
      console::out("`-- %s", c->name.c_str());
    if (is_reg(c->mode))
      console::out("\t\t(%d)\n", static_cast<int>(c->size));
    else
      console::out("\n");
    if (is_dir(c->mode)) cramfs_ls(c, level + 1);
  }
  cramfs_resize(dir);
  return 0;
}

entry* cramfs_find(entry* root, const char* path) {
  if (!root || !root->image || !path) return nullptr;
  return static_cast<entry*>(hash_get(root->image->entry_table, path));
}

int cramfs_read(entry* root, const char* path, std::uint8_t* dest, std::size_t size,
                std::size_t offset) {
  entry* n = cramfs_find(root, path);
  if (!n || !n->buf || !is_reg(n->mode)) return 0;
  std::size_t have = std::min<std::size_t>(n->size, n->buf.size());
  if (offset >= have) return 0;
  std::size_t count = std::min(size, have - offset);
  n->buf.read(offset, dest, count);
  return static_cast<int>(count);
}

int cramfs_cat(entry* root, const char* path) {
  entry* n = cramfs_find(root, path);
  if (!n) return 1;
  if (n->buf) {
    // The text ends at the first zero byte.
    const std::size_t have = std::min<std::size_t>(n->size, n->buf.size());
    std::uint8_t chunk[kBlockSize];
    for (std::size_t at = 0; at < have; at += kBlockSize) {
      const std::size_t k = std::min<std::size_t>(kBlockSize, have - at);
      n->buf.read(at, chunk, k);
      const void* z = std::memchr(chunk, 0, k);
      const std::size_t len = z ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(z) - chunk) : k;
      console::out_bytes(chunk, len);
      if (z) break;
    }
  }
  console::out("\n");
  return 0;
}

void cramfs_insert_sorted(entry* parent, entry* node) {
  entry* after = parent->child;
  while (after && std::strcmp(after->name.c_str(), node->name.c_str()) <= 0) after = after->next;
  node->parent = parent;
  if (!after) {
    append_child(parent, node);
    return;
  }
  node->next = after;
  node->prev = after->prev;
  if (after->prev)
    after->prev->next = node;
  else
    parent->child = node;
  after->prev = node;
}

entry* cramfs_add_buffer(entry* root, const char* path, const std::uint8_t* data,
                         std::size_t len, AddFault* why) {
  std::string name;
  entry* parent = parent_of(root, path, &name, why);
  if (!parent) return nullptr;
  // A directory holds each name once: an existing file is replaced, keeping its
  // permission bits and owner; a directory in the way is never replaced by a file.
  entry* old = child_named(parent, name);
  if (old && is_dir(old->mode)) {
    set_fault(why, AddFault::is_directory);
    return nullptr;
  }
  // The content is copied before anything changes: running out of memory leaves the
  // tree, and the file being replaced, as they were.
  std::unique_ptr<entry> n(cramfs_node_new(root->image, name.c_str(), nullptr));
  n->mode = kNewFileMode;
  n->size = static_cast<std::uint32_t>(std::min<std::size_t>(len, 0xFFFFFFFFu));
  n->buf.emplace(data, data + len);
  n->key = path;
  if (old) {
    if (is_reg(old->mode)) {
      n->mode = old->mode;
      n->uid = old->uid;
      n->gid = old->gid;
    }
    remove_node(root, old);
  }
  entry* added = n.release();
  cramfs_insert_sorted(parent, added);
  hash_add(root->image->entry_table, path, added);
  parent->size += dirent_size(name.size());
  root->size = cramfs_resize(root);
  return added;
}

entry* cramfs_add(entry* root, const char* path, const char* host_file) {
  host_fs::MappedFile f(host_file);
  if (!f.ok()) return nullptr;
  return cramfs_add_buffer(root, path, f.data(), f.size());
}

entry* cramfs_mkdir(entry* root, const char* path) {
  std::string name;
  entry* parent = parent_of(root, path, &name, nullptr);
  if (!parent || child_named(parent, name)) return nullptr;
  entry* n = cramfs_node_new(root->image, name.c_str(), nullptr);
  n->mode = kNewDirMode;
  n->uid = parent->uid;
  n->gid = parent->gid;
  n->path = path;
  n->key = path;
  cramfs_insert_sorted(parent, n);
  hash_add(root->image->entry_table, path, n);
  root->size = cramfs_resize(root);
  return n;
}

void cramfs_remove(entry* root, entry* n) {
  if (root && n && n != root && n->parent) remove_node(root, n);
}

int cramfs_rm(entry* root, const char* path) {
  entry* n = cramfs_find(root, path);
  if (!n || n == root || !n->parent) return 0;
  remove_node(root, n);
  if (root->image->lookup_table) hash_drop(root->image->lookup_table, path);
  return 0;
}

int cramfs_dump(entry* node, const char* dir) {
  if (!node || !dir) return 0;
  host_fs::make_dir(dir);
  int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    console::out("error: cannot dump into %s: %s\n", dir, std::strerror(errno));
    return -1;
  }
  DumpState ds;
  dump_into(fd, node, dir, ds);
  ::close(fd);
  return ds.failed ? -1 : 0;
}

std::uint32_t cramfs_resize(entry* dir) {
  if (!dir) return 0;
  cramfs_data* d = dir->image;
  const bool top = dir->name == "/";
  std::int64_t ub = top ? static_cast<std::int64_t>(kSuperSize) : (d ? d->fslen_ub : 0);
  if (d) d->fslen_ub = ub;
  std::uint32_t total = 0;
  for (entry* c = dir->child; c; c = c->next) {
    std::uint32_t e = dirent_size(c->name.size());
    total += e;
    if (d) d->fslen_ub += e;
    if (is_dir(c->mode)) {
      c->size = cramfs_resize(c);
    } else if (is_reg(c->mode) && c->size > 0) {
      if (c->size > kMaxFileSize) c->size = kMaxFileSize;
      if (d) add_bound(d->fslen_ub, c->size);
    } else if (is_link(c->mode) && c->size > 0 && d) {
      // A link's target is stored like file content.
      add_bound(d->fslen_ub, std::min(c->size, kMaxFileSize));
    }
  }
  if (top && d) d->fslen_ub = (d->fslen_ub + kBlockSize - 1) / kBlockSize * kBlockSize;
  return total;
}

}  // namespace romsmith::cramfs
