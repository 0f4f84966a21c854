// Turns a tree into the builder's directory structure and inode set.
#include "squashfs/writer/scan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "common/console.h"
#include "squashfs/layout.h"
#include "squashfs/tree.h"

namespace romsmith::squashfs::writer {

// Bytes compare as unsigned values, so 0x80 and above sort after ASCII. When the common prefix is
// equal the shorter name goes first: "ab" comes before "abc", and an empty name before everything
// else.
bool name_bytes_less(const std::string& a, const std::string& b) {
  std::size_t n = std::min(a.size(), b.size());
  int c = n ? std::memcmp(a.data(), b.data(), n) : 0;
  return c != 0 ? c < 0 : a.size() < b.size();
}

namespace {

// Returns 0 for a mode with no known file type; scan_dir relies on that to report the entry and
// leave it out.
int type_of_mode(std::uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000: return kDirType;
    case 0100000: return kFileType;
    case 0120000: return kSymlinkType;
    case 0060000: return kBlkdevType;
    case 0020000: return kChrdevType;
    case 0010000: return kFifoType;
    case 0140000: return kSocketType;
    default: return 0;
  }
}

// Takes in every field of the status record, so a difference in any one of them keeps two nodes
// apart in by_stat_, even when their inode numbers agree.
struct StatLess {
  bool operator()(const NodeStat& a, const NodeStat& b) const {
    return std::tie(a.ino, a.mode, a.uid, a.gid, a.rdev, a.size, a.mtime) <
           std::tie(b.ino, b.mode, b.uid, b.gid, b.rdev, b.size, b.mtime);
  }
};

class Scanner {
 public:
  explicit Scanner(BuildTree& tree) : tree_(tree) {}

  // Recurses once per directory level. A directory takes its number before its children are
  // visited, so the root is 1 and a parent's number is lower than that of any directory below it.
  BuildDir* scan_dir(const SourceNode& node, BuildDir* parent) {
    BuildInode* inode = new_inode(node, kDirType);
    auto dir = std::make_unique<BuildDir>();
    BuildDir* d = dir.get();
    tree_.dirs.push_back(std::move(dir));
    d->inode = inode;
    d->parent = parent;
    inode->dir = d;
    // Two links to begin with; the loop below adds one for each subdirectory.
    inode->nlink = 2;
    inode->number = ++dir_numbers_;

    // Names first, so that the entries can be sorted before anything below is numbered.
    struct Pending {
      std::string name;
      const SourceNode* node;
      int type;
    };
    std::vector<Pending> pending;
    for (const SourceNode& child : node.children) {
      // A nameless entry cannot be listed (names are 1 to 256 bytes).
      if (child.name.empty() || child.name == "." || child.name == "..") continue;
      int type = type_of_mode(child.st.mode);
      if (type == 0) {
        console::err("squashfs error: File %s has unrecognised filetype %d, ignoring\n",
                     child.path.c_str(), static_cast<int>(child.st.mode & 0170000));
        continue;
      }
      std::string name = child.name;
      if (name.size() > kMaxNameLength) {
        console::err("squashfs error: Filename is greater than %d characters, truncating! ...\n",
                     static_cast<int>(kMaxNameLength));
        // Cutting before the sort keeps the entries ordered by the names actually stored.
        name.resize(kMaxNameLength);
      }
      pending.push_back({std::move(name), &child, type});
    }
    // Stable, so entries whose names are equal, for instance after truncation, stay in source
    // order.
    std::stable_sort(pending.begin(), pending.end(), [](const Pending& a, const Pending& b) {
      return name_bytes_less(a.name, b.name);
    });
    for (Pending& p : pending) {
      BuildInode* child_inode;
      if (p.type == kDirType) {
        child_inode = scan_dir(*p.node, d)->inode;
        ++inode->nlink;
      } else {
        child_inode = leaf_inode(*p.node, p.type);
      }
      d->entries.push_back({std::move(p.name), child_inode});
    }
    return d;
  }

  // Continues from the last directory number: with three directories and two other inodes, the
  // directories hold 1 to 3, the others 4 and 5, and inode_count is 5.
  void number_others() {
    std::uint32_t next = dir_numbers_;
    for (BuildInode* i : others_) i->number = ++next;
    tree_.inode_count = next;
  }

 private:
  BuildInode* new_inode(const SourceNode& node, int type) {
    auto inode = std::make_unique<BuildInode>();
    BuildInode* i = inode.get();
    tree_.inodes.push_back(std::move(inode));
    i->type = type;
    i->mode = node.st.mode & 07777;
    i->uid = node.st.uid;
    i->gid = node.st.gid;
    i->mtime = static_cast<std::uint32_t>(node.st.mtime);
    i->rdev = node.st.rdev;
    i->content = node.content;
    i->holes = node.holes;
    i->host = node.host;
    i->xattrs = node.xattrs;
    i->path = node.path;
    i->stored = node.stored;
    if (node.origin) i->origins.push_back(node.origin);
    return i;
  }

  // Nodes with identical status records are one inode with several names.
  BuildInode* leaf_inode(const SourceNode& node, int type) {
    auto it = by_stat_.find(node.st);
    if (it != by_stat_.end()) {
      ++it->second->nlink;
      if (node.origin) it->second->origins.push_back(node.origin);
      return it->second;
    }
    BuildInode* i = new_inode(node, type);
    i->nlink = 1;
    by_stat_.emplace(node.st, i);
    others_.push_back(i);
    if (type == kFileType) tree_.files.push_back(i);
    return i;
  }

  BuildTree& tree_;
  std::uint32_t dir_numbers_ = 0;
  std::vector<BuildInode*> others_;
  std::map<NodeStat, BuildInode*, StatLess> by_stat_;
};

}  // namespace

bool in_hole(const Holes& holes, std::uint64_t offset, std::uint64_t n) {
  auto it = std::upper_bound(holes.begin(), holes.end(), offset,
                             [](std::uint64_t at, const auto& h) { return at < h.first; });
  if (it == holes.begin()) return false;
  --it;
  return offset >= it->first && offset + n <= it->second;
}

DeviceNumber split_device(const BuildInode& i) {
  std::uint64_t dev = i.rdev;
  // The low 12 bits of the major sit at bits 8 to 19, and the minor is split around them: its low
  // 8 bits at the bottom, the rest from bit 20 up. For example, 0x100801 gives major 8 and minor
  // 0x101.
  std::uint64_t major = ((dev >> 8) & 0xfff) | ((dev >> 32) & ~std::uint64_t{0xfff});
  std::uint64_t minor = (dev & 0xff) | ((dev >> 12) & ~std::uint64_t{0xff});
  if (major > 0xfff) {
    console::err("squashfs error: Major %d out of range in device node %s, truncating to %d\n",
                 static_cast<int>(major), i.path.c_str(), static_cast<int>(major & 0xfff));
    major &= 0xfff;
  }
  return {major, minor};
}

// Groups consecutive entries under shared headers. Every entry's inode must already have its
// number and ref, since both decide where a run ends.
std::vector<DirRun> split_runs(const BuildDir& dir, std::size_t header_size,
                               std::size_t entry_size) {
  std::vector<DirRun> runs;
  std::size_t listed = 0;      // listing bytes so far
  std::size_t index_mark = 0;  // listing offset of the last indexed header
  for (std::size_t k = 0; k < dir.entries.size(); ++k) {
    const BuildEntry& e = dir.entries[k];
    std::uint32_t block = static_cast<std::uint32_t>(e.inode->ref >> 16);
    std::int64_t number = e.inode->number;
    std::size_t need = entry_size + e.name.size();
    // Measured from the last indexed header, or from the start of the listing before there is one.
    // The first run is therefore never marked indexed.
    bool crosses = !runs.empty() && listed + need - index_mark > kMetadataSize;
    // An entry stores its inode number as a signed 16-bit difference from the run's base: with
    // base 100, number 32867 still fits and 32868 opens a new run. The subtraction is done in 64
    // bits so that a number below the base gives a negative result instead of wrapping.
    if (runs.empty() || runs.back().count == 256 || runs.back().inode_block != block ||
        number - std::int64_t{runs.back().base} > 32767 ||
        number - std::int64_t{runs.back().base} < -32768 || crosses) {
      DirRun run;
      run.first = k;
      run.inode_block = block;
      run.base = e.inode->number;
      if (crosses) {
        run.indexed = true;
        // Taken before the header size is added, so the mark is the offset of the new header
        // itself.
        index_mark = listed;
      }
      runs.push_back(run);
      listed += header_size;
    }
    ++runs.back().count;
    listed += need;
  }
  return runs;
}

BuildTree scan_tree(const SourceNode& root) {
  BuildTree tree;
  Scanner scanner(tree);
  tree.root = scanner.scan_dir(root, nullptr);
  scanner.number_others();
  return tree;
}

}  // namespace romsmith::squashfs::writer

namespace romsmith::squashfs::writer {

namespace {

SourceNode source_node(const squashfs_entry* e) {
  SourceNode n;
  n.name = e->name;
  n.path = e->path.empty() ? std::string("/") : e->path;
  n.st.ino = e->stbuf.st_ino;
  n.st.mode = e->stbuf.st_mode;
  n.st.uid = e->stbuf.st_uid;
  n.st.gid = e->stbuf.st_gid;
  n.st.rdev = e->stbuf.st_rdev;
  n.st.size = e->stbuf.st_size;
  n.st.mtime = e->stbuf.st_mtime_;
  n.xattrs = e->cur_inode.xattrs.get();
  switch (e->stbuf.st_mode & 0170000) {
    case 0100000:
      n.content = ByteView(e->buf);
      if (e->stored) n.stored = &*e->stored;
      n.origin = e;
      break;
    case 0120000:
      // The buffer holds the target and one zero byte.
      if (!e->buf.empty())
        n.content = ByteView(e->buf.data(), e->buf.size() - (e->buf.back() == 0 ? 1 : 0));
      else
        n.content = ByteView(reinterpret_cast<const std::uint8_t*>(e->cur_inode.symlink.data()),
                             e->cur_inode.symlink.size());
      break;
    case 0040000:
      for (const squashfs_entry* c = e->child; c; c = c->next) n.children.push_back(source_node(c));
      break;
    default:
      break;
  }
  return n;
}

}  // namespace

// The root must not be null; it is dereferenced at once.
SourceNode source_from_entry(const squashfs_entry* root) { return source_node(root); }

}  // namespace romsmith::squashfs::writer
