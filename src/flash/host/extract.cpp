// The host writer of a partition's tree: a fresh directory filled through descriptors,
// no path ever resolved through a link, with the meta lines of what it made.
#include "flash/host/extract.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "common/pieces.h"
#include "flash/fs/ops.h"
#include "flash/host/xattrs.h"

namespace romsmith::flash {
namespace {

// The meta letter of a node's type; 0 for one a host directory cannot show.
char type_letter(const FsNode& n) {
  switch (n.entry.type) {
    case EntryType::dir: return 'd';
    case EntryType::file: return 'f';
    case EntryType::symlink: return 'l';
    case EntryType::chardev: return 'c';
    case EntryType::blockdev: return 'b';
    case EntryType::fifo: return 'p';
    case EntryType::socket: return 's';
    default: return 0;
  }
}

// The four steps of extract_tree over one tree; every name is made relative to a
// directory this extractor made itself.
class Extractor {
 public:
  Extractor(int root_fd, const FileOpener& open, const ExtractSettings& settings)
      : open_(open), settings_(settings), root_fd_(root_fd), root_user_(::geteuid() == 0) {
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
  // Files and directories that could not be read whole (each one reported).
  std::size_t unread() const { return unread_; }

  Status extract(const FsNode& top, const std::string& name, Meta* meta) {
    meta_ = meta;
    tree_name_ = name;
    if (::mkdirat(root_fd_, name.c_str(), 0700) != 0) return fail(name);
    const int fd = ::openat(root_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(name);
    add_meta("/", top, type_letter(top));
    add_dir(fd, "", &top);
    if (top.unreadable) not_listed("/");
    ROMSMITH_TRY(scan(0, top, "/", name, 0));
    ROMSMITH_TRY(write_contents());
    report_unread();
    for (const Later& l : later_) ROMSMITH_TRY(make_later(l));
    // Deepest first, though a child's times never touch its parent's.
    for (std::size_t d = dirs_.size(); d-- > 0;) {
      const int dfd = dir_fd(d);
      if (dfd < 0) return fail(name + dirs_[d].path);
      set_attributes_fd(dfd, *dirs_[d].node, name + dirs_[d].path);
      release_dir_fd(d, dfd);
    }
    return Status::ok();
  }

 private:
  struct Dir {
    int fd;                // -1 when not kept open
    std::string path;      // in the tree; "" for its root
    const FsNode* node;
  };
  struct Job {
    std::size_t dir;
    const FsNode* node;
    std::string host;
    std::optional<FileReader> content;  // null: nothing to read (an empty file)
    int err = 0;           // errno of a failed write
    bool unread = false;   // its content could not all be read
    console::Held said{};  // what writing it said, on whichever thread
    std::uint64_t size() const { return content ? content->size() : 0; }
  };
  // What is made after the contents: a second name of a file (`first` is the tree path
  // of the name written) or a link, fifo or device node.
  struct Later {
    std::size_t dir;
    const FsNode* node;
    std::string host;
    std::string first;
  };

  void add_dir(int fd, const std::string& path, const FsNode* node) {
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
  Status scan(std::size_t d, const FsNode& dir, const std::string& path, const std::string& host,
              int depth) {
    std::set<std::string> seen;
    std::vector<Later> specials;  // links, nodes, fifos: after everything in this directory
    for (const FsNode& c : dir.children) {
      const char type = type_letter(c);
      if (type == 0) continue;
      if (!settings_.special_nodes && type != 'd' && type != 'f' && type != 'l') {
        console::err("warning: <%s> is a kind of node %s cannot hold, skipped\n",
                     printable(tree_child(path, c.name)).c_str(), settings_.format.c_str());
        continue;
      }
      if (!is_plain_name(c.name) || c.name.size() > 255 || !seen.insert(c.name).second) {
        console::err("warning: unusable or repeated name <%s> in <%s> skipped\n",
                     printable(c.name).c_str(), printable(path).c_str());
        continue;
      }
      const std::string p = tree_child(path, c.name);
      const std::string h = host + "/" + c.name;
      if (type == 'l' && c.entry.target.empty()) {
        console::err("warning: link <%s> without a target skipped\n", printable(p).c_str());
        continue;
      }
      if (type == 'd' && depth >= kMaxTreeDepth) {
        console::err("warning: <%s> nested too deeply, skipped\n", printable(p).c_str());
        continue;
      }
      add_meta(p, c, type);
      if (type == 'f') {
        if (c.link_id) {
          auto [it, first] = first_name_.emplace(c.link_id, p);
          if (!first) {
            later_.push_back({d, &c, h, it->second});
            continue;
          }
        }
        jobs_.push_back({d, &c, h, open_(p)});
      } else if (type == 'd') {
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
        if (c.unreadable) not_listed(p);
        ROMSMITH_TRY(scan(sub, c, p, h, depth + 1));
      } else {
        specials.push_back({d, &c, h, {}});
      }
    }
    for (Later& l : specials) later_.push_back(std::move(l));
    return Status::ok();
  }

  // The regular files, largest first so that no thread is left with a big one at the
  // end; the first failure (in tree order) is the one reported, and what the writing
  // said is said in tree order on this thread.
  Status write_contents() {
    std::vector<std::size_t> order(jobs_.size());
    for (std::size_t i = 0; i < jobs_.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [this](std::size_t a, std::size_t b) {
      return jobs_[a].size() > jobs_[b].size();
    });
    std::atomic<bool> failed{false};
    parallel_for(order.size(), [&](std::size_t k) {
      if (failed.load(std::memory_order_relaxed)) return;
      Job& j = jobs_[order[k]];
      console::HoldOutput hold(j.said);
      if (!write_file(j)) failed = true;
      if (settings_.bar) settings_.bar->advance(j.size());
    });
    for (Job& j : jobs_) j.said.replay();
    for (const Job& j : jobs_) {
      if (j.err == 0) continue;
      errno = j.err;
      return fail(j.host);
    }
    return Status::ok();
  }

  // Written a piece at a time as it is read; a piece that cannot be read leaves the
  // rest unwritten and the job marked.
  static bool write_content(int fd, Job& j) {
    if (!j.content) return true;
    bool wrote = true;
    const bool read = j.content->read_all([&](const std::uint8_t* data, std::size_t n) {
      wrote = host_fs::write_all(fd, data, n);
      return wrote;
    });
    if (!read && wrote) j.unread = true;
    return wrote;
  }

  // The files whose content could not all be read, in tree order: none is left under
  // its name with other content.
  void report_unread() {
    for (const Job& j : jobs_)
      if (j.unread) not_read(j);
  }
  void not_read(const Job& j) {
    ++unread_;
    const int dfd = dir_fd(j.dir);
    if (dfd >= 0) (void)::unlinkat(dfd, j.node->name.c_str(), 0);
    release_dir_fd(j.dir, dfd);
    console::err("error: partition %s: %s file %s could not be read whole from the image; not "
                 "written\n",
                 tree_name_.c_str(), settings_.format.c_str(), printable(j.node->entry.path).c_str());
  }
  // A directory whose entries could not all be listed: what was is written.
  void not_listed(const std::string& path) {
    ++unread_;
    console::err("error: partition %s: %s directory %s could not be listed whole; what was read "
                 "of it is written\n",
                 tree_name_.c_str(), settings_.format.c_str(), printable(path).c_str());
  }

  // Safe on several threads: it only reads the extractor's directory list.
  bool write_file(Job& j) {
    const int dfd = dir_fd(j.dir);
    int fd = dfd < 0 ? -1
                     : ::openat(dfd, j.node->name.c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && write_content(fd, j);
    int e = errno;
    if (ok) set_attributes_fd(fd, *j.node, j.host);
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
    if (type_letter(*l.node) == 'f') {
      // A second name; written again when the first cannot be reached (a directory
      // without search permission).
      if (!hard_link(l.first, dfd, l.node->name)) {
        Job j{l.dir, l.node, l.host, open_(l.node->entry.path)};
        if (!write_file(j)) {
          errno = j.err;
          st = fail(l.host);
        }
        if (j.unread) not_read(j);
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

  Status make_special(int dfd, const FsNode& c, const std::string& h) {
    const char* name = c.name.c_str();
    const char type = type_letter(c);
    int rc = 0;
    switch (type) {
      case 'l':
        rc = ::symlinkat(c.entry.target.c_str(), dfd, name);
        break;
      case 'p':
        rc = ::mkfifoat(dfd, name, 0600);
        break;
      case 'c':
      case 'b':
        if (!root_user_) return Status::ok();  // kept by the meta alone
        rc = ::mknodat(dfd, name, (type == 'c' ? S_IFCHR : S_IFBLK) | 0600,
                       ::makedev(c.entry.major, c.entry.minor));
        break;
      case 's':
        // A socket node binds nothing; it stands for the entry as a fifo does.
        rc = ::mknodat(dfd, name, S_IFSOCK | 0600, 0);
        break;
      default:
        return Status::ok();
    }
    if (rc != 0) {
      if (errno == EEXIST)
        console::err("warning: <%s> already made under that name, skipped\n", printable(h).c_str());
      if (errno == EPERM || errno == EOPNOTSUPP || errno == EEXIST) return Status::ok();
      return fail(h);
    }
    struct ::stat st {};
    if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(h);
    if (root_user_) (void)::fchownat(dfd, name, c.entry.uid, c.entry.gid, AT_SYMLINK_NOFOLLOW);
    if (c.entry.xattrs) xattrs_.set_at(dfd, c.name, *c.entry.xattrs, h);
    if (!S_ISLNK(st.st_mode)) (void)::fchmodat(dfd, name, c.entry.mode, 0);
    if (c.entry.mtime) {
      const struct timespec times[2] = {{*c.entry.mtime, 0}, {*c.entry.mtime, 0}};
      (void)::utimensat(dfd, name, times, AT_SYMLINK_NOFOLLOW);
    }
    return Status::ok();
  }

  // The meta keeps the exact bits; on the host the owner keeps what it needs to edit
  // and rebuild the tree unless the process is root (which needs no permission).
  std::uint32_t host_mode(const FsNode& c) const {
    if (root_user_) return c.entry.mode;
    return c.entry.mode | (c.entry.type == EntryType::dir ? 0700u : 0600u);
  }

  // Owner first: a change of owner drops file capabilities set before it.
  void set_attributes_fd(int fd, const FsNode& c, const std::string& shown) {
    if (root_user_) (void)::fchown(fd, c.entry.uid, c.entry.gid);
    if (c.entry.xattrs) xattrs_.set_fd(fd, *c.entry.xattrs, shown);
    (void)::fchmod(fd, host_mode(c));
    if (c.entry.mtime) {
      const struct timespec times[2] = {{*c.entry.mtime, 0}, {*c.entry.mtime, 0}};
      (void)::futimens(fd, times);
    }
  }

  void add_meta(const std::string& p, const FsNode& c, char type) {
    MetaEntry e;
    e.type = type;
    e.mode = c.entry.mode;
    e.uid = c.entry.uid;
    e.gid = c.entry.gid;
    e.mtime = static_cast<std::uint32_t>(c.entry.mtime.value_or(0));
    e.target = c.entry.target;
    e.major = c.entry.major;
    e.minor = c.entry.minor;
    if (c.entry.xattrs) e.xattrs = *c.entry.xattrs;
    e.host = host_stamp(c, type);
    if (meta_->entries.emplace(p, e).second) meta_->order.push_back(p);
  }

  // The bits and time the host copy is given, as the later steps give them; none for
  // what has no host copy of its own (links, devices made by no root).
  std::optional<HostStamp> host_stamp(const FsNode& c, char type) const {
    const auto mtime = static_cast<std::uint32_t>(c.entry.mtime.value_or(0));
    switch (type) {
      case 'f':
      case 'd':
        return HostStamp{host_mode(c), mtime};
      case 'p':
      case 's':
        return HostStamp{c.entry.mode, mtime};
      case 'c':
      case 'b':
        if (root_user_) return HostStamp{c.entry.mode, mtime};
        return std::nullopt;
      default:
        return std::nullopt;
    }
  }

  static Status fail(const std::string& what) {
    console::out("error: cannot write %s: %s\n", what.c_str(), std::strerror(errno));
    return Status::failed();
  }

  const FileOpener& open_;
  const ExtractSettings& settings_;
  std::string tree_name_;
  int root_fd_;
  bool root_user_;
  std::size_t dir_budget_ = 4096;
  std::size_t unread_ = 0;
  Meta* meta_ = nullptr;
  std::vector<Dir> dirs_;
  std::vector<Job> jobs_;
  std::vector<Later> later_;
  std::map<std::uint64_t, std::string> first_name_;
  HostXattrs xattrs_;
};

}  // namespace

Status extract_tree(int root_fd, const FsNode& top, const std::string& name,
                    const FileOpener& open, const ExtractSettings& settings, Meta* meta,
                    std::size_t* unread) {
  Extractor x(root_fd, open, settings);
  Status st = x.extract(top, name, meta);
  if (unread) *unread = x.unread();
  return st;
}

}  // namespace romsmith::flash
