// unpack: the image's trees written into a fresh directory through descriptors (no
// path is ever resolved through a link), with image.conf and the `.meta` files.
#include "flash/build/unpack.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "common/pieces.h"
#include "common/progress.h"
#include "cramfs/tree.h"
#include "flash/build/save.h"
#include "flash/host/build_options.h"
#include "flash/host/meta.h"
#include "minifs/file.h"
#include "minifs/objects.h"
#include "squashfs/tree.h"

namespace romsmith::flash {
namespace {

namespace mfs = minifs;

constexpr int kMaxDepth = 256;

// One node of a loaded tree, whatever its file system.
struct XNode {
  std::string name;
  char type = 'f';
  std::uint32_t mode = 0, uid = 0, gid = 0, mtime = 0, major = 0, minor = 0;
  std::string target;
  ByteView content;
  std::vector<std::uint8_t> owned;  // content read out of a minifs volume
  // A cramfs file's content, decoded as it is written: its first stored_size bytes.
  const cramfs::FileContent* stored = nullptr;
  std::size_t stored_size = 0;
  std::size_t content_size() const { return stored ? stored_size : content.size; }
  std::uint64_t link_id = 0;        // names of one inode share it (non-zero)
  std::vector<XNode> children;
};

// ---- trees of the three file systems ----

XNode from_cramfs(const cramfs::entry* e, int depth = 0) {
  XNode n;
  n.name = e->name;
  n.type = meta_type_of_mode(e->mode);
  n.mode = e->mode & 07777;
  n.uid = e->uid;
  n.gid = e->gid;
  // The loader keeps whole 4096-byte blocks; the file is its first `size` bytes.
  if (n.type == 'f' && e->buf) {
    n.stored = &e->buf;
    n.stored_size = std::min<std::size_t>(e->buf.size(), e->size);
  }
  if (n.type == 'l' && e->link_target) n.target = *e->link_target;
  if (n.type == 'c' || n.type == 'b') decode_dev(e->size, &n.major, &n.minor);
  // Deeper levels are not unpacked (the extractor warns), so they are not copied either.
  if (depth <= kMaxDepth)
    for (const cramfs::entry* c = e->child; c; c = c->next)
      n.children.push_back(from_cramfs(c, depth + 1));
  return n;
}

XNode from_squashfs(const squashfs::squashfs_entry* e, int depth = 0) {
  XNode n;
  n.name = e->name;
  n.type = meta_type_of_mode(e->stbuf.st_mode);
  n.mode = e->stbuf.st_mode & 07777;
  n.uid = e->stbuf.st_uid;
  n.gid = e->stbuf.st_gid;
  n.mtime = static_cast<std::uint32_t>(e->stbuf.st_mtime_);
  if (n.type == 'f') {
    n.content = ByteView(e->buf);
    n.link_id = std::uint64_t{e->stbuf.st_ino} + 1;
  } else if (n.type == 'l') {
    n.target = e->cur_inode.symlink;
  } else if (n.type == 'c' || n.type == 'b') {
    decode_dev(e->stbuf.st_rdev, &n.major, &n.minor);
  }
  if (depth <= kMaxDepth)
    for (const squashfs::squashfs_entry* c = e->child; c; c = c->next)
      n.children.push_back(from_squashfs(c, depth + 1));
  return n;
}

std::string minifs_name(const mfs::minifs_Object* o) {
  return std::string(reinterpret_cast<const char*>(o->Header.name), o->Header.name_length());
}

XNode from_minifs(mfs::minifs_device* dev, mfs::minifs_Object* o, const std::string& path,
                  int depth) {
  XNode n;
  n.name = o == dev->root ? std::string("/") : minifs_name(o);
  n.mode = o->Header.yst_mode & 07777;
  n.uid = o->Header.yst_uid;
  n.gid = o->Header.yst_gid;
  n.mtime = o->Header.yst_mtime;
  mfs::minifs_Object* data = o;
  if (o->Header.type == mfs::MINIFS_OBJECT_TYPE_HARDLINK) {
    data = mfs::minifs_FindObjectByIdFromRootTree(dev, static_cast<std::uint32_t>(o->Header.equiv_id));
    if (!data || !data->is_file()) data = nullptr;
  }
  if (o->is_directory()) {
    n.type = 'd';
    if (depth < kMaxDepth)
      for (mfs::minifs_Object* c : o->children)
        n.children.push_back(from_minifs(dev, c, path == "/" ? "/" + minifs_name(c)
                                                              : path + "/" + minifs_name(c),
                                         depth + 1));
  } else if (o->Header.type == mfs::MINIFS_OBJECT_TYPE_SYMLINK) {
    n.type = 'l';
    n.target.assign(reinterpret_cast<const char*>(o->Header.alias),
                    strnlen(reinterpret_cast<const char*>(o->Header.alias), mfs::kAliasBytes));
  } else if (data && data->is_file()) {
    n.type = 'f';
    // The link names the file by its own path: open the file the link stands for.
    char where[512];
    mfs::minifs_GetObjectPath(data, where, sizeof where);
    if (mfs::minifs_Handle* h = mfs::minifs_open(dev, where, mfs::kOpenReadWrite, 0664)) {
      n.owned.resize(mfs::minifs_size(h));
      const int got = n.owned.empty()
                          ? 0
                          : mfs::minifs_read(h, n.owned.data(),
                                             static_cast<std::uint32_t>(n.owned.size()), 0);
      n.owned.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
      mfs::minifs_close(h);
    } else {
      console::err("warning: minifs file %s could not be read\n", printable(path).c_str());
    }
    n.content = ByteView(n.owned);
  } else {
    n.type = 0;  // a kind of object a host directory cannot show: left out
  }
  return n;
}

// ---- writing on the host ----

// Writes a tree in four steps: the directories (in tree order, each kept open), the
// regular files' contents on several threads, then second names, links, fifos and
// devices, and last the directories' own attributes (so their times survive what was
// made in them). Every name is made with *at() calls relative to a directory this
// extractor made itself, never through a link.
class Extractor {
 public:
  explicit Extractor(int root_fd) : root_fd_(root_fd), root_user_(::geteuid() == 0) {
    struct ::rlimit lim {};
    // Half the descriptors the process may hold can keep directories open; the rest
    // are opened again, without following links, when a file is written in them.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      dir_budget_ = static_cast<std::size_t>(std::min<rlim_t>(lim.rlim_cur / 2, 4096));
  }
  ~Extractor() {
    for (const Dir& d : dirs_)
      if (d.fd >= 0) ::close(d.fd);
  }
  Extractor(const Extractor&) = delete;
  Extractor& operator=(const Extractor&) = delete;

  // Makes `top` (the tree's root) as directory `name` under the unpack directory and
  // fills it; the meta lines go to *meta in tree order.
  Status extract(const XNode& top, const std::string& name, Meta* meta) {
    meta_ = meta;
    if (::mkdirat(root_fd_, name.c_str(), 0700) != 0) return fail(name);
    const int fd = ::openat(root_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(name);
    add_meta("/", top);
    add_dir(fd, "", &top);
    ROMSMITH_TRY(scan(0, top, "/", name, 0));
    ROMSMITH_TRY(write_contents());
    for (const Later& l : later_) ROMSMITH_TRY(make_later(l));
    // Deepest first, though a child's times never touch its parent's.
    for (std::size_t d = dirs_.size(); d-- > 0;) {
      const int dfd = dir_fd(d);
      if (dfd < 0) return fail(name + dirs_[d].path);
      set_attributes_fd(dfd, *dirs_[d].node);
      release_dir_fd(d, dfd);
    }
    return Status::ok();
  }

 private:
  struct Dir {
    int fd;                // -1 when not kept open
    std::string path;      // in the tree; "" for its root
    const XNode* node;
  };
  struct Job {
    std::size_t dir;
    const XNode* node;
    std::string host;
    int err = 0;           // errno of a failed write
  };
  // What is made after the contents: a second name of a file (`first` is the tree path
  // of the name written) or a link, fifo or device node.
  struct Later {
    std::size_t dir;
    const XNode* node;
    std::string host;
    std::string first;
  };

  void add_dir(int fd, const std::string& path, const XNode* node) {
    if (dirs_.size() >= dir_budget_) {
      ::close(fd);
      fd = -1;
    }
    dirs_.push_back({fd, path, node});
  }

  int dir_fd(std::size_t d) { return dirs_[d].fd >= 0 ? dirs_[d].fd : open_dir(dirs_[d].path); }
  void release_dir_fd(std::size_t d, int fd) {
    if (dirs_[d].fd < 0 && fd >= 0) ::close(fd);
  }

  // Directories now, in tree order, with every warning and meta line in that order;
  // the rest is recorded for the later steps.
  Status scan(std::size_t d, const XNode& dir, const std::string& path, const std::string& host,
              int depth) {
    std::set<std::string> seen;
    std::vector<Later> specials;  // links, nodes, fifos: after everything in this directory
    for (const XNode& c : dir.children) {
      if (c.type == 0) continue;
      if (!is_plain_name(c.name) || c.name.size() > 255 || !seen.insert(c.name).second) {
        console::err("warning: unusable or repeated name <%s> in <%s> skipped\n",
                     printable(c.name).c_str(), printable(path).c_str());
        continue;
      }
      const std::string p = path == "/" ? "/" + c.name : path + "/" + c.name;
      const std::string h = host + "/" + c.name;
      if (c.type == 'l' && c.target.empty()) {
        console::err("warning: link <%s> without a target skipped\n", printable(p).c_str());
        continue;
      }
      if (c.type == 'd' && depth >= kMaxDepth) {
        console::err("warning: <%s> nested too deeply, skipped\n", printable(p).c_str());
        continue;
      }
      add_meta(p, c);
      if (c.type == 'f') {
        if (c.link_id) {
          auto [it, first] = first_name_.emplace(c.link_id, p);
          if (!first) {
            later_.push_back({d, &c, h, it->second});
            continue;
          }
        }
        jobs_.push_back({d, &c, h});
      } else if (c.type == 'd') {
        const int pfd = dir_fd(d);
        if (pfd < 0) return fail(host);
        const bool made = ::mkdirat(pfd, c.name.c_str(), 0700) == 0;
        const int fd = made ? ::openat(pfd, c.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)
                            : -1;
        const int e = errno;
        release_dir_fd(d, pfd);
        errno = e;
        if (fd < 0) return fail(h);
        const std::size_t sub = dirs_.size();
        add_dir(fd, p, &c);
        ROMSMITH_TRY(scan(sub, c, p, h, depth + 1));
      } else {
        specials.push_back({d, &c, h, {}});
      }
    }
    for (Later& l : specials) later_.push_back(std::move(l));
    return Status::ok();
  }

  // The regular files, largest first so that no thread is left with a big one at the
  // end; the first failure (in tree order) is the one reported.
  Status write_contents() {
    std::vector<std::size_t> order(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return jobs_[a].node->content_size() > jobs_[b].node->content_size();
    });
    std::atomic<bool> failed{false};
    parallel_for(order.size(), [&](std::size_t k) {
      if (failed.load(std::memory_order_relaxed)) return;
      Job& j = jobs_[order[k]];
      if (!write_file(j)) failed = true;
      if (bar_) bar_->advance(j.node->content_size());
    });
    for (const Job& j : jobs_) {
      if (j.err == 0) continue;
      errno = j.err;
      return fail(j.host);
    }
    return Status::ok();
  }

  // A cramfs file is decoded a piece at a time as it is written.
  static bool write_content(int fd, const XNode& n) {
    if (!n.stored) return host_fs::write_all(fd, n.content.data, n.content.size);
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(n.stored_size, 64 * cramfs::kBlockSize));
    bool ok = true;
    for (std::size_t at = 0; ok && at < n.stored_size; at += chunk.size()) {
      const std::size_t k = std::min(chunk.size(), n.stored_size - at);
      n.stored->read(at, chunk.data(), k);
      ok = host_fs::write_all(fd, chunk.data(), k);
    }
    return ok;
  }

  // Safe on several threads: it only reads the extractor's directory list.
  bool write_file(Job& j) {
    const int dfd = dir_fd(j.dir);
    int fd = dfd < 0 ? -1
                     : ::openat(dfd, j.node->name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write_content(fd, *j.node);
    int e = errno;
    if (ok) set_attributes_fd(fd, *j.node);
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      e = errno;
    }
    release_dir_fd(j.dir, dfd);
    if (!ok) j.err = e ? e : EIO;
    return ok;
  }

  Status make_later(const Later& l) {
    const int dfd = dir_fd(l.dir);
    if (dfd < 0) return fail(l.host);
    Status st = Status::ok();
    if (l.node->type == 'f') {
      // A second name; written again when the first cannot be reached (a directory
      // without search permission).
      if (!hard_link(l.first, dfd, l.node->name)) {
        Job j{l.dir, l.node, l.host};
        if (!write_file(j)) {
          errno = j.err;
          st = fail(l.host);
        }
      }
    } else {
      st = make_special(dfd, *l.node, l.host);
    }
    release_dir_fd(l.dir, dfd);
    return st;
  }

  bool hard_link(const std::string& first, int dfd, const std::string& name) {
    std::size_t cut = first.rfind('/');
    int from = open_dir(first.substr(0, cut));
    if (from < 0) return false;
    const bool ok = ::linkat(from, first.substr(cut + 1).c_str(), dfd, name.c_str(), 0) == 0;
    ::close(from);
    return ok;
  }

  // The tree directory at `path` ("" the tree's root), opened component by component
  // without following links.
  int open_dir(const std::string& path) const {
    int fd = ::openat(root_fd_, tree_name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::size_t at = 1;
    while (fd >= 0 && at < path.size()) {
      std::size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      const std::string comp = path.substr(at, end - at);
      const int next = ::openat(fd, comp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      ::close(fd);
      fd = next;
      at = end + 1;
    }
    return fd;
  }

  Status make_special(int dfd, const XNode& c, const std::string& h) {
    const char* name = c.name.c_str();
    int rc = 0;
    switch (c.type) {
      case 'l':
        rc = ::symlinkat(c.target.c_str(), dfd, name);
        break;
      case 'p':
        rc = ::mkfifoat(dfd, name, 0600);
        break;
      case 'c':
      case 'b':
        if (!root_user_) return Status::ok();  // kept by the meta alone
        rc = ::mknodat(dfd, name, (c.type == 'c' ? S_IFCHR : S_IFBLK) | 0600,
                       ::makedev(c.major, c.minor));
        break;
      default:
        return Status::ok();  // sockets: the meta keeps them
    }
    if (rc != 0) {
      if (errno == EEXIST)
        console::err("warning: <%s> already made under that name, skipped\n", printable(h).c_str());
      if (errno == EPERM || errno == EOPNOTSUPP || errno == EEXIST) return Status::ok();
      return fail(h);
    }
    struct ::stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(h);
    if (root_user_) (void)::fchownat(dfd, name, c.uid, c.gid, AT_SYMLINK_NOFOLLOW);
    if (!S_ISLNK(st.st_mode)) (void)::fchmodat(dfd, name, c.mode, 0);
    const struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    if (set_times_) (void)::utimensat(dfd, name, times, AT_SYMLINK_NOFOLLOW);
    return Status::ok();
  }

  // The meta keeps the exact bits; on the host the owner keeps what it needs to edit
  // and rebuild the tree unless the process is root (which needs no permission).
  std::uint32_t host_mode(const XNode& c) const {
    if (root_user_) return c.mode;
    return c.mode | (c.type == 'd' ? 0700u : 0600u);
  }

  void set_attributes_fd(int fd, const XNode& c) const {
    if (root_user_) (void)::fchown(fd, c.uid, c.gid);
    (void)::fchmod(fd, host_mode(c));
    const struct timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    if (set_times_) (void)::futimens(fd, times);
  }

  void add_meta(const std::string& p, const XNode& c) {
    MetaEntry e;
    e.type = c.type;
    e.mode = c.mode;
    e.uid = c.uid;
    e.gid = c.gid;
    e.mtime = c.mtime;
    e.target = c.target;
    e.major = c.major;
    e.minor = c.minor;
    if (meta_->entries.emplace(p, e).second) meta_->order.push_back(p);
  }

  static Status fail(const std::string& what) {
    console::out("error: cannot write %s: %s\n", what.c_str(), std::strerror(errno));
    return Status::failed();
  }

 public:
  std::string tree_name_;
  bool set_times_ = true;  // false for a file system without times (cramfs)
  progress::Progress* bar_ = nullptr;  // advanced by the bytes of each file written

 private:
  int root_fd_;
  bool root_user_;
  std::size_t dir_budget_ = 4096;
  Meta* meta_ = nullptr;
  std::vector<Dir> dirs_;
  std::vector<Job> jobs_;
  std::vector<Later> later_;
  std::map<std::uint64_t, std::string> first_name_;
};

// ---- the partitions ----

struct FsDump {
  bool tree = false;
  XNode root;
  std::vector<std::string> options;
};

std::vector<std::string> squashfs_options(const squashfs::squashfs_data& d) {
  BuildOptions o;
  if (d.version == 4) {
    o.version = 4;
    o.block_size = d.super4.block_size;
    o.flags = d.super4.flags;
    o.mkfs_time = d.super4.mkfs_time;
    const std::uint8_t* opt = nullptr;
    if (d.buffer_length == 8) opt = d.buffer.data();
    else if (d.buffer_length >= 10 && (load_le16(d.buffer.data()) & 0x7FFF) == 8)
      opt = d.buffer.data() + 2;
    if (opt && (d.super4.flags & 0x0400)) {
      const std::uint32_t dict = load_le32(opt);
      // 8192 is how the builder writes the block size of 4096-byte blocks.
      if (dict != o.block_size && !(o.block_size < 8192 && dict == 8192)) o.dict_size = dict;
      o.bcj = load_le32(opt + 4) & 0x3F;
    }
  } else {
    o.version = 3;
    o.minor = d.super3.s_minor == 0 ? 0 : 1;
    o.block_size = d.super3.block_size;
    o.flags = d.super3.flags;
    o.mkfs_time = d.super3.mkfs_time;
  }
  return format_build_options(o, kFsSquashfs);
}

FsDump dump_of(partition_data& p) {
  FsDump f;
  if (!p.fs) return f;
  switch (p.info->file_system_type) {
    case kFsCramfs:
      f.root = from_cramfs(p.fs.get<cramfs::entry>());
      f.tree = true;
      break;
    case kFsSquashfs: {
      auto* d = p.fs.get<squashfs::squashfs_data>();
      if (!d->root_entry || (d->version != 3 && d->version != 4)) break;
      f.root = from_squashfs(d->root_entry);
      f.options = squashfs_options(*d);
      f.tree = true;
      break;
    }
    case kFsMinifs: {
      auto* dev = p.fs.get<mfs::minifs_device>();
      if (!dev->root) break;
      f.root = from_minifs(dev, dev->root, "/", 0);
      BuildOptions o;
      // A volume's own size is not stored; the mkminifs default holds what fits in it.
      o.volume_size = mfs::kDefaultVolumeSize;
      if (used_bytes(p) > o.volume_size)
        o.volume_size = (std::uint64_t{p.info->total_size} + 0xFFFF) & ~std::uint64_t{0xFFFF};
      f.options = format_build_options(o, kFsMinifs);
      f.tree = true;
      break;
    }
    default:
      break;
  }
  return f;
}

std::uint64_t content_bytes(const XNode& n) {
  std::uint64_t sum = n.type == 'f' ? n.content_size() : 0;
  for (const XNode& c : n.children) sum += content_bytes(c);
  return sum;
}

// A partition name that can stand as a host file name and as a configuration token.
bool usable_partition_name(const std::string& n) {
  if (!is_plain_name(n) || n == "image.conf") return false;
  for (char c : n)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '#') return false;
  return true;
}

// The configuration's name of a type code: the listing's, but for RAMFS, which
// listings call UNKNOWN; null for a code no configuration names.
const char* conf_type_name(int type) {
  if (type == kFsRamfs) return "RAMFS";
  const char* n = get_fstype(type);
  return std::strcmp(n, "UNKNOWN") == 0 ? nullptr : n;
}

bool write_at(int dfd, const std::string& name, const void* data, std::size_t n) {
  const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
  if (fd < 0) return false;
  bool ok = host_fs::write_all(fd, data, n);
  if (::close(fd) != 0) ok = false;
  return ok;
}

Status write_fail(const std::string& what) {
  console::out("error: cannot write %s: %s\n", what.c_str(), std::strerror(errno));
  return Status::failed();
}

// An existing directory that is empty, or a new one.
Status prepare_dir(const char* dir) {
  struct ::stat st {};
  if (::lstat(dir, &st) == 0) {
    std::vector<host_fs::DirEntry> names;
    auto no_dots = [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; };
    if (!S_ISDIR(st.st_mode) || host_fs::scandir(dir, &names, no_dots, nullptr) != 0) {
      console::out("error: %s exists and is not an empty directory, nothing written\n", dir);
      return Status::failed();
    }
    return Status::ok();
  }
  if (::mkdir(dir, 0755) != 0) {
    console::out("error: cannot create %s: %s\n", dir, std::strerror(errno));
    return Status::failed();
  }
  return Status::ok();
}

}  // namespace

std::string image_conf_text(const ::flash& img, const char* source,
                            const std::vector<std::string>& fs_dirs,
                            const std::vector<std::vector<std::string>>& fs_options) {
  const partition_table& t = img.flash_table;
  std::string out;
  char line[512];
  auto add = [&out](const char* s) { out += s; };
  std::snprintf(line, sizeof line,
                "# Written by romsmith unpack from %s; mkflash builds the same image from it.\n",
                source);
  add(line);
  add("# From the partition table: its version, write-protect and checksum flags.\n");
  std::snprintf(line, sizeof line, "table_version  %d\n", img.table_version);
  add(line);
  // table_enable and the TABLE line only matter to a configuration with a table.
  std::snprintf(line, sizeof line, "table_enable   %s\n", img.table_enable ? "true" : "false");
  add(line);
  std::snprintf(line, sizeof line, "write_protect  %s\ncrc32          %s\n",
                t.write_protect ? "true" : "false", t.crc32_enable ? "true" : "false");
  add(line);
  add("# The image file's length, and the erase block (an image does not store one).\n");
  std::snprintf(line, sizeof line, "flash_size     0x%x\nblock_size     0x%x\n", img.flash_size,
                img.block_size);
  add(line);
  add("# A loaded image is in the plain layout; a device tree is already in KERNEL.bin.\n");
  add("zlibmode       false\n\n");
  add("# name  file  crc  type  mode  update  version  start  total  reserved  [options]\n");
  for (int i = 0; i < t.count && i < kMaxPartitions; ++i) {
    const partition_info& in = t.tables[i];
    const std::string name = partition_name(in);
    const char* type = conf_type_name(in.file_system_type);
    if (!type) {
      console::err("warning: partition %s has file-system type %d, which a configuration "
                   "cannot name; written as RAW\n", name.c_str(), in.file_system_type);
      type = "RAW";
    }
    const bool is_table = name_equals(name.c_str(), "TABLE");
    const std::size_t k = static_cast<std::size_t>(i);
    std::string file = "NULL";
    const char* from = "";
    if (!is_table && k < fs_dirs.size() && !fs_dirs[k].empty()) {
      file = fs_dirs[k];
      from = ", built from its directory";
    } else if (!is_table && in.used_size > 0) {
      file = name + ".bin";
      from = ", data from its .bin";
    }
    std::snprintf(line, sizeof line,
                  "# table entry %d: %s, id %u, %u bytes used, CRC-32 0x%08x%s\n", i,
                  get_fstype(in.file_system_type), in.id, in.used_size, in.crc32, from);
    add(line);
    std::snprintf(line, sizeof line, "%-7s %-10s %-5s %-8s %s %3u %5u 0x%08x 0x%08x 0x%08x",
                  name.c_str(), file.c_str(), in.crc32_enable ? "true" : "false", type,
                  in.mode == 1 ? "rw" : "ro", in.update_tags & 3u, in.version, in.start_addr,
                  in.total_size, in.reserved_size);
    add(line);
    if (k < fs_options.size())
      for (const std::string& o : fs_options[k]) out += " " + o;
    add("\n");
    if (in.write_protect)
      console::err("warning: partition %s is write-protected in its table; a configuration "
                   "cannot say so\n", name.c_str());
    const std::uint64_t end = std::uint64_t{in.start_addr} + in.total_size;
    if (i + 1 < t.count && t.tables[i + 1].start_addr != end)
      console::err("warning: partition %s does not end where the next one starts; mkflash "
                   "sizes it to the next start\n", name.c_str());
    if (i + 1 == t.count && end != img.flash_size)
      console::err("warning: partition %s does not end with the image; mkflash sizes it to "
                   "the end\n", name.c_str());
  }
  return out;
}

Status unpack_image(const char* image, const char* dir) {
  Result<std::unique_ptr<::flash>> loaded = flash_load_bin(image);
  if (!loaded.ok()) {
    if (loaded.status().is_fatal()) return loaded.status();
    console::out("error: %s is not a flash image that can be loaded, nothing written\n", image);
    return Status::failed();
  }
  std::unique_ptr<::flash> img = loaded.take();
  const partition_table& t = img->flash_table;
  std::set<std::string> names;
  for (int i = 0; i < t.count && i < kMaxPartitions; ++i) {
    const std::string n = partition_name(t.tables[i]);
    if (!usable_partition_name(n) || !names.insert(n).second) {
      console::out("error: partition name <%s> cannot be unpacked, nothing written\n",
                   printable(n).c_str());
      return Status::failed();
    }
  }
  ROMSMITH_TRY(prepare_dir(dir));
  const int root_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return write_fail(dir);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{root_fd};

  std::vector<std::string> fs_dirs(static_cast<std::size_t>(t.count));
  std::vector<std::vector<std::string>> fs_options(static_cast<std::size_t>(t.count));
  std::vector<FsDump> dumps(static_cast<std::size_t>(std::max(img->count, 0)));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    partition_data& p = img->list[i];
    if (!name_equals(partition_name(*p.info).c_str(), "TABLE")) total += used_bytes(p);
    // A minifs tree is read out (with its warnings) in turn below; its volume's size
    // stands for its files in the progress total.
    if (p.info->file_system_type == kFsMinifs) {
      if (p.fs) total += used_bytes(p);
      continue;
    }
    dumps[i] = dump_of(p);
    if (dumps[i].tree) total += content_bytes(dumps[i].root);
  }
  progress::Progress bar;
  bar.start("unpacking", total);
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    partition_data& p = img->list[i];
    const std::string name = partition_name(*p.info);
    const std::size_t k = static_cast<std::size_t>(p.info - t.tables);
    const std::size_t used = used_bytes(p);
    if (!name_equals(name.c_str(), "TABLE") && used > 0) {
      if (!write_at(root_fd, name + ".bin", p.data(), used))
        return write_fail(std::string(dir) + "/" + name + ".bin");
      bar.advance(used);
    }
    if (p.info->file_system_type == kFsMinifs) dumps[i] = dump_of(p);
    const FsDump& f = dumps[i];
    if (!f.tree) continue;
    Meta meta;
    meta.options = f.options;
    Extractor x(root_fd);
    x.tree_name_ = name;
    x.set_times_ = p.info->file_system_type != kFsCramfs;
    x.bar_ = &bar;
    ROMSMITH_TRY(x.extract(f.root, name, &meta));
    const std::string text = format_meta(meta);
    if (!write_at(root_fd, name + ".meta", text.data(), text.size()))
      return write_fail(std::string(dir) + "/" + name + ".meta");
    fs_dirs[k] = name;
    fs_options[k] = f.options;
  }
  const std::string conf = image_conf_text(*img, basename(image).c_str(), fs_dirs, fs_options);
  if (!write_at(root_fd, "image.conf", conf.data(), conf.size()))
    return write_fail(std::string(dir) + "/image.conf");
  return Status::ok();
}

}  // namespace romsmith::flash
