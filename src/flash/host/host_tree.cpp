// Reading a host directory into a HostNode tree.
#include "flash/host/host_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <unordered_set>
#include <utility>

#include "common/console.h"
#include "common/glob.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "flash/host/xattrs.h"

namespace romsmith::flash {
namespace {

// Walks a host directory depth first into a HostNode tree, settling a node's attributes as it is
// read. scan_host_tree reads the root, then scan lists a directory, has read_host fill in the
// entries that are not excluded, and recurses into directories. In read_host the host's values
// come first, the meta is laid over them, forced owners follow, and check tests the result against
// the limits. Paths seen, owners and hard links add up over the whole walk, so a Scanner serves
// one tree, and unused meta lines are known only at its end.
constexpr int kMaxDepth = 256;

// Holds the meta by pointer and the policy by reference, so both must outlive it; the limits are
// copied.
class Scanner {
 public:
  Scanner(const Meta* meta, const HostLimits& limits, const HostPolicy& policy)
      : meta_(meta), lim_(limits), policy_(policy) {
    if (!meta_) return;
    // Groups the device, fifo and socket lines by parent, so that scan finds a directory's with
    // one look-up: "/dev/console" is cut at 4 and filed under "/dev", "/fifo" is cut at 0 and
    // filed under "/".
    for (const std::string& p : meta_->order) {
      const MetaEntry& e = meta_->entries.at(p);
      if (p == "/" || !(e.type == 'c' || e.type == 'b' || e.type == 'p' || e.type == 's'))
        continue;
      const std::size_t cut = p.rfind('/');
      special_[cut == 0 ? std::string("/") : p.substr(0, cut)].push_back(p);
    }
  }

  // Fills in the children of `node`, whose path and host path must already be set; its own
  // attributes are read_host's work.
  Status scan(HostNode* node, int depth) {
    // The root is depth 0, so directories down to depth 256 are listed and one at 257 fails, which
    // bounds the recursion.
    if (depth > kMaxDepth) return fail(node->host, "directories nested too deeply");
    std::vector<host_fs::DirEntry> names;
    auto no_dots = [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; };
    if (host_fs::scandir(node->host.c_str(), &names, no_dots, host_fs::name_less) < 0)
      return fail(node->host, std::strerror(errno));
    for (const host_fs::DirEntry& de : names) {
      HostNode c;
      c.name = de.name;
      c.path = tree_child(node->path, de.name);
      // Tested before the entry is read, so an excluded file that cannot be read does not fail the
      // build, and nothing below an excluded directory is visited.
      if (excluded(c.path)) continue;
      c.host = node->host + "/" + de.name;
      ROMSMITH_TRY(read_host(&c));
      if (c.type == 'd') ROMSMITH_TRY(scan(&c, depth + 1));
      node->children.push_back(std::move(c));
    }
    auto it = special_.find(node->path);
    if (it != special_.end()) {
      // One look-up per meta node and one sort: a directory may list many thousands.
      std::unordered_set<std::string> present;
      for (const HostNode& c : node->children) present.insert(c.name);
      for (const std::string& p : it->second) {
        std::string name = p.substr(p.rfind('/') + 1);
        // A host entry of the same name wins, even one of another type.
        if (present.count(name) || excluded(p)) continue;
        HostNode c;
        c.name = std::move(name);
        c.path = p;
        c.type = meta_->entries.at(p).type;
        // `host` is still empty here, which makes apply_meta take the line's mode and time without
        // comparing stamps.
        apply_meta(&c);
        force_owners(&c);
        seen_.insert(p);
        ROMSMITH_TRY(check(c));
        node->children.push_back(std::move(c));
      }
      // The added nodes sit at the end, so the children are put back into byte order.
      std::sort(node->children.begin(), node->children.end(), [](const HostNode& a, const HostNode& b) {
        return std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
      });
    }
    return Status::ok();
  }

  // Fills in a node whose `path` and `host` are set. `follow` is for the root alone; for other
  // nodes a symbolic link is described itself.
  Status read_host(HostNode* n, bool follow = false) {
    struct ::stat st {};
    // Relative to a directory where the path is longer than the system takes.
    const host_fs::AtPath at(n->host);
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    const int rc = at.ok() ? ::fstatat(at.dir(), at.name(), &st, flags) : -1;
    if (rc != 0) return fail(n->host, std::strerror(errno));
    n->type = meta_type_of_mode(static_cast<std::uint32_t>(st.st_mode));
    if (n->type == 0) return fail(n->host, "unknown file type");
    if (policy_.host_owners) {
      n->uid = static_cast<std::uint32_t>(st.st_uid);
      n->gid = static_cast<std::uint32_t>(st.st_gid);
    }
    n->mode = static_cast<std::uint32_t>(st.st_mode) & 07777;
    // Image times are unsigned 32-bit: a time before 1970 becomes 0, one past 0xFFFFFFFF stays at
    // that maximum instead of wrapping.
    n->mtime = static_cast<std::uint32_t>(std::clamp<std::int64_t>(st.st_mtime, 0, 0xFFFFFFFFll));
    if (n->type == 'f') {
      n->size = static_cast<std::uint64_t>(st.st_size);
      if (st.st_nlink > 1) {
        auto key = std::make_pair(static_cast<std::uint64_t>(st.st_dev),
                                  static_cast<std::uint64_t>(st.st_ino));
        // emplace keeps the key already stored for this device and inode, so a second name of the
        // first linked file gets 1 again, while the next linked file gets 2. Starting at 1 leaves
        // 0 for files without hard links.
        auto [it, fresh] = links_.emplace(key, links_.size() + 1);
        n->link_key = it->second;
        (void)fresh;
      }
    } else if (n->type == 'l') {
      // st_size can be 0 or out of date, so the buffer has at least 4097 bytes. readlinkat cuts a
      // long target without an error; a completely filled buffer is therefore taken as too long.
      std::vector<char> buf(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 4095) + 2);
      const ssize_t got = ::readlinkat(at.dir(), at.name(), buf.data(), buf.size());
      if (got < 0 || static_cast<std::size_t>(got) >= buf.size())
        return fail(n->host, got < 0 ? std::strerror(errno) : "link target too long");
      n->target.assign(buf.data(), static_cast<std::size_t>(got));
    } else if (n->type == 'c' || n->type == 'b') {
      n->major = ::major(st.st_rdev);
      n->minor = ::minor(st.st_rdev);
    }
    std::optional<squashfs::XattrList> xattrs = read_host_xattrs(n->host, follow);
    if (!xattrs) return fail(n->host, std::strerror(errno));
    n->xattrs = std::move(*xattrs);
    // The order matters: forced owners must override the meta's, and check must see the values
    // that go into the image.
    apply_meta(n);
    force_owners(n);
    seen_.insert(n->path);
    return check(*n);
  }

  // Patterns have no leading slash, so the path's is cut off: "/etc/passwd" is matched as
  // "etc/passwd". `path` must not be empty, or substr throws.
  bool excluded(const std::string& path) const {
    for (const std::string& p : policy_.excludes)
      if (glob_match(p, std::string_view(path).substr(1))) return true;
    return false;
  }

  void force_owners(HostNode* n) const {
    // The single ids come after all_root and override it: all_root with uid 1000 gives 1000:0.
    if (policy_.all_root) n->uid = n->gid = 0;
    if (policy_.uid) n->uid = *policy_.uid;
    if (policy_.gid) n->gid = *policy_.gid;
  }

  // Meta lines of entries with a host copy that the directory no longer holds (renamed
  // or removed there): their attributes are lost, so they are named.
  void warn_unused_meta() const {
    // Must run after the whole scan, since a path not yet visited would look unused. Device, fifo
    // and socket lines are passed over because they need no host copy.
    if (!meta_) return;
    constexpr std::size_t kNamed = 5;
    std::vector<std::string> unused;
    for (const std::string& p : meta_->order) {
      const char type = meta_->entries.at(p).type;
      const bool has_host_copy = type == 'd' || type == 'f' || type == 'l';
      if (has_host_copy && !seen_.count(p) && !below_excluded(p)) unused.push_back(p);
    }
    if (unused.empty()) return;
    std::string named;
    for (std::size_t i = 0; i < unused.size() && i < kNamed; ++i) named += (i ? ", " : "") + unused[i];
    if (unused.size() > kNamed) named += ", ...";
    console::err("warning: %s: %zu lines name paths the directory does not hold (renamed or removed?); "
                 "their attributes are not used: %s\n",
                 policy_.meta_source.c_str(), unused.size(), named.c_str());
  }

  // An excluded path or one below it: left out on purpose.
  bool below_excluded(const std::string& path) const {
    // Tries the path, then its parents: "/a/b" is tested at cut 4, "/a" at cut 2, and cut 0 ends
    // the loop before the root.
    for (std::size_t cut = path.size(); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1))
      if (excluded(path.substr(0, cut))) return true;
    return false;
  }

  void apply_meta(HostNode* n) {
    if (!meta_) return;
    auto it = meta_->entries.find(n->path);
    // A line of another type describes something else that once had this path, so the host's
    // attributes stand.
    if (it == meta_->entries.end() || it->second.type != n->type) return;
    const MetaEntry& e = it->second;
    // The stamp tells an edit from what unpack could set. With mode 4755 in the line and 0755 in
    // the stamp, a host mode of 0755 is unchanged and gives 4755; a host mode of 0700 was edited
    // and stays. Mode and time are judged separately.
    const bool stamped = !n->host.empty() && e.host;
    if (!stamped || n->mode == e.host->mode) n->mode = e.mode;
    if (!stamped || n->mtime == e.host->mtime) n->mtime = e.mtime;
    n->uid = e.uid;
    n->gid = e.gid;
    n->xattrs = merged_xattrs(e.xattrs, n->xattrs);
    if (n->type == 'c' || n->type == 'b') {
      n->major = e.major;
      n->minor = e.minor;
    }
  }

  // Keeps the meta's order, replacing values in place and appending names the meta lacks.
  static squashfs::XattrList merged_xattrs(const squashfs::XattrList& meta, const squashfs::XattrList& host) {
    squashfs::XattrList out = meta;
    for (const squashfs::Xattr& h : host) {
      auto same = std::find_if(out.begin(), out.end(),
                               [&h](const squashfs::Xattr& x) { return x.name == h.name; });
      if (same != out.end())
        same->value = h.value;
      else
        out.push_back(h);
    }
    return out;
  }

  Status check(const HostNode& n) {
    const std::string& who = n.host.empty() ? n.path : n.host;
    const std::string why = limit_refusal(
        lim_, EntryFacts{n.type, n.name.size(), n.path.size(), n.size, n.uid, n.gid, n.target.size()});
    if (!why.empty()) return fail(who, why.c_str());
    // The id tables count distinct values; the node that adds one too many is named.
    uids_.insert(n.uid);
    // A gid equal to the node's uid takes no place among the gids: 0:0 adds to `uids_` and `ids_`
    // but not to `gids_`.
    if (n.gid != n.uid) gids_.insert(n.gid);
    ids_.insert(n.uid);
    ids_.insert(n.gid);
    // The first limit exceeded is reported, the combined one before the separate ones; the first
    // letter of `what` then picks the matching maximum.
    const char* what = ids_.size() > lim_.max_ids     ? "ids"
                       : uids_.size() > lim_.max_uids ? "uids"
                       : gids_.size() > lim_.max_gids ? "gids"
                                                      : nullptr;
    if (what) {
      char count[160];
      std::snprintf(count, sizeof count, "owner %u:%u, one more than the %zu distinct %s %s holds",
                    n.uid, n.gid,
                    what[0] == 'i' ? lim_.max_ids : what[0] == 'u' ? lim_.max_uids : lim_.max_gids,
                    what, lim_.format);
      return fail(who, count);
    }
    return Status::ok();
  }

  static Status fail(const std::string& who, const char* why) {
    console::out("error: %s: %s\n", who.c_str(), why);
    return Status::failed();
  }

 private:
  const Meta* meta_;
  HostLimits lim_;
  const HostPolicy& policy_;
  std::set<std::string> seen_;  // tree paths taken
  std::map<std::string, std::vector<std::string>> special_;  // parent path -> meta paths
  // (device, inode) -> link key
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> links_;
  std::set<std::uint32_t> uids_, gids_, ids_;
};

}  // namespace

Result<HostNode> scan_host_tree(const std::string& dir, const Meta* meta, const HostLimits& limits,
                                const HostPolicy& policy) {
  Scanner s(meta, limits, policy);
  HostNode root;
  root.path = "/";
  root.host = dir;
  while (root.host.size() > 1 && root.host.back() == '/') root.host.pop_back();
  // The directory named by the caller may itself be reached through a link; nothing
  // inside it is.
  ROMSMITH_TRY(s.read_host(&root, true));
  if (root.type != 'd') {
    console::out("error: %s is not a directory\n", dir.c_str());
    return Status::failed();
  }
  ROMSMITH_TRY(s.scan(&root, 0));
  s.warn_unused_meta();
  return root;
}

}  // namespace romsmith::flash
