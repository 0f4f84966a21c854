// Helpers for the cramfs tests: host trees, images built and loaded in memory, and
// comparable snapshots of host directories and entry trees.
#pragma once

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/host_fs.h"
#include "cramfs/tree.h"
#include "cramfs/writer.h"
#include "support/test_support.h"

namespace romsmith::cramfs::test {

// One host node to create: 'f' file (content), 'd' directory, 'l' link (content is the
// target), 'c'/'b' device (rdev), 'p' fifo.
struct HostNode {
  // Relative to the root given to make_tree. Nodes are created in list order, so a directory has
  // to come before what it holds.
  std::string path;
  char type;
  std::string content = {};
  // Because 0 stands for "not given", a node with no permission bits at all cannot be asked for.
  // The value is ignored for links.
  unsigned mode = 0;  // permission bits; 0 keeps the default
  unsigned major = 0;
  unsigned minor = 0;
};

// The ASSERT and FAIL macros return from this function only. After a failure the remaining nodes
// are not created, while the calling test runs on with a partial tree.
inline void make_tree(const std::string& root, const std::vector<HostNode>& nodes) {
  host_fs::make_dir(root);
  for (const HostNode& n : nodes) {
    std::string p = root + "/" + n.path;
    switch (n.type) {
      case 'd': host_fs::make_dir(p); break;
      case 'f': romsmith::test::write_text(p, n.content); break;
      case 'l': ASSERT_EQ(::symlink(n.content.c_str(), p.c_str()), 0) << p; break;
      case 'c':
      case 'b':
        // Making device nodes normally needs elevated rights on the host. Without them the
        // assertion stops the tree at this node.
        ASSERT_EQ(::mknod(p.c_str(), (n.type == 'c' ? S_IFCHR : S_IFBLK) | 0600,
                          makedev(n.major, n.minor)),
                  0)
            << p;
        break;
      case 'p': ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p; break;
      default: FAIL() << "bad node type";
    }
    // chmod is not filtered by the umask, so the mode lands exactly as listed. It follows links,
    // so on bin/sh it would change busybox instead; that is why links are left out.
    if (n.mode && n.type != 'l') ::chmod(p.c_str(), n.mode);
  }
}

// Our writer's image of a host directory.
inline std::vector<std::uint8_t> build_image(const std::string& dir) {
  std::int64_t estimate = 0;
  Result<Tree> root = cramfs_parse_directory(dir.c_str(), &estimate);
  EXPECT_TRUE(root.ok());
  // EXPECT only records a failure and goes on, so this return keeps the failed result from being
  // dereferenced. The caller then gets an empty image.
  if (!root) return {};
  Result<std::vector<std::uint8_t>> img = cramfs_mmap(root->get());
  EXPECT_TRUE(img.ok());
  return img ? img.take() : std::vector<std::uint8_t>{};
}

// Loads image bytes; null on failure.
inline Tree load_bytes(const std::vector<std::uint8_t>& bytes) {
  Result<Tree> t = cramfs_load_memory(bytes.data(), bytes.size());
  return t ? t.take() : Tree();
}

// What is compared for one path. The defaulted equality takes in all four fields, so both
// snapshots must be made with the same `owners` choice; without it the ids stay 0 on both sides.
struct Item {
  std::uint32_t mode = 0;
  std::uint32_t uid = 0, gid = 0;
  std::string data;  // file content, link target or device number
  bool operator==(const Item&) const = default;
};
using Snapshot = std::map<std::string, Item>;

// GoogleTest finds this by argument-dependent lookup when it prints a mismatch. Data is cut at 40
// bytes so that a 70000-byte file does not flood the log.
inline void PrintTo(const Item& i, std::ostream* os) {
  *os << std::oct << i.mode << std::dec << " " << i.uid << ":" << i.gid << " ["
      << (i.data.size() > 40 ? i.data.substr(0, 40) + "..." : i.data) << "]";
}

// Host directory contents; owners only when `owners` is set.
inline void snapshot_host_into(const std::string& dir, const std::string& rel, Snapshot* out,
                               bool owners) {
  std::vector<host_fs::DirEntry> names;
  host_fs::scandir(dir.c_str(), &names, nullptr, host_fs::name_less);
  for (const auto& de : names) {
    // Following these two would make the recursion below walk the same directories again and
    // again.
    if (de.name == "." || de.name == "..") continue;
    std::string p = dir + "/" + de.name, r = rel + "/" + de.name;
    struct ::stat st {};
    // lstat reports a link itself, where stat would report its target and the link branch below
    // could not be reached.
    if (::lstat(p.c_str(), &st) != 0) continue;
    Item it;
    // Keeps type and permission bits in 16 bits, the same mask as in snapshot_tree_into, so that
    // both kinds of snapshot compare equal.
    it.mode = static_cast<std::uint32_t>(st.st_mode) & 0xFFFF;
    if (owners) {
      it.uid = st.st_uid;
      it.gid = st.st_gid;
    }
    if (S_ISREG(st.st_mode)) {
      auto b = host_fs::read_file(p);
      it.data.assign(b->begin(), b->end());
    } else if (S_ISLNK(st.st_mode)) {
      char t[4096];
      ssize_t n = ::readlink(p.c_str(), t, sizeof t);
      // readlink writes no terminating NUL, so the returned length decides how much is taken. A
      // failure gives -1 and leaves an empty target.
      it.data.assign(t, static_cast<std::size_t>(n > 0 ? n : 0));
    } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
      it.data = std::to_string(major(st.st_rdev)) + "," + std::to_string(minor(st.st_rdev));
    }
    (*out)[r] = it;
    if (S_ISDIR(st.st_mode)) snapshot_host_into(p, r, out, owners);
  }
}
// The relative path starts empty, so keys read like "/etc/init.d/rcS". The root directory itself
// gets no item.
inline Snapshot snapshot_host(const std::string& dir, bool owners = false) {
  Snapshot s;
  snapshot_host_into(dir, "", &s, owners);
  return s;
}

// Produces the same keys and data format as the host walk. When siblings share a name, the later
// one replaces the earlier one's item, while the children of both directories are merged.
inline void snapshot_tree_into(const entry* dir, const std::string& rel, Snapshot* out,
                               bool owners) {
  for (const entry* c = dir->child; c; c = c->next) {
    std::string r = rel + "/" + c->name;
    Item it;
    it.mode = c->mode & 0xFFFF;
    if (owners) {
      it.uid = c->uid;
      it.gid = c->gid;
    }
    // A file whose content is missing ends up with empty data, just like an empty file. A device
    // keeps its number in the size field: 31 << 8 gives "31,0", the form the host walk writes.
    if (is_reg(c->mode) && c->buf)
      it.data.assign(c->buf->begin(), c->buf->begin() + c->size);
    else if (is_link(c->mode))
      it.data = c->link_target.value_or("");
    else if ((c->mode & kTypeMask) == 0x2000 || (c->mode & kTypeMask) == 0x6000)
      it.data = std::to_string((c->size >> 8) & 0xFF) + "," + std::to_string(c->size & 0xFF);
    (*out)[r] = it;
    if (is_dir(c->mode)) snapshot_tree_into(c, r, out, owners);
  }
}
inline Snapshot snapshot_tree(const entry* root, bool owners = false) {
  Snapshot s;
  snapshot_tree_into(root, "", &s, owners);
  return s;
}

// Asks the shell, whose exit status is 0 when the command exists. Lets a test skip a check that
// needs an optional tool.
inline bool have_tool(const std::string& name) {
  std::string out;
  return romsmith::test::run_command("command -v " + name + " >/dev/null 2>&1", &out) == 0;
}

// `prefix` followed by the decimal number.
inline std::string numbered(const char* prefix, std::size_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// `dirs` directories, each holding one small file.
inline std::vector<HostNode> dirs_with_a_file(std::size_t dirs) {
  std::vector<HostNode> nodes;
  for (std::size_t i = 0; i < dirs; ++i) {
    // Starting at 1000 gives each name four digits for up to 9000 directories, so name order
    // equals number order; d9 and d10 would sort the other way round.
    std::string d = numbered("d", 1000 + i);
    nodes.push_back({d, 'd'});
    d += "/f";
    nodes.push_back({d, 'f', "x"});
  }
  return nodes;
}

// A firmware-like tree with every kind of node.
inline std::vector<HostNode> sample_nodes() {
  // Spans 18 blocks of 4096 bytes, the last holding 368. Two files below share this content, which
  // gives the writer duplicate data to deal with.
  std::string big(70000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  return {
      {"bin", 'd', "", 0755},
      {"bin/busybox", 'f', big, 0755},
      {"bin/sh", 'l', "busybox"},
      {"dev", 'd', "", 0755},
      {"dev/console", 'c', "", 0600, 5, 1},
      {"dev/mtdblock0", 'b', "", 0640, 31, 0},
      {"dev/initctl", 'p', "", 0600},
      {"etc", 'd', "", 0755},
      {"etc/init.d", 'd', "", 0755},
      {"etc/init.d/rcS", 'f', "#!/bin/sh\necho up\n", 0755},
      {"etc/passwd", 'f', "root:x:0:0::/:/bin/sh\n", 0644},
      {"etc/shadow", 'f', "root::0:0:99999:7:::\n", 0600},
      {"etc/copy", 'f', big, 0644},
      {"empty", 'f', "", 0644},
      {"empty_dir", 'd', "", 0700},
      {"B", 'f', "upper", 0644},
      {"a", 'f', "lower", 0644},
      {"a.txt", 'f', std::string(4097, 'x'), 0644},
      {"var", 'd', "", 01777},
  };
}

}  // namespace romsmith::cramfs::test

namespace romsmith::cramfs::test {

// A writer's tree kept beside its image, so tests can find where nodes were laid.
struct Built {
  // Must be the same tree that cramfs_mmap was given, since the layout offsets are read from its
  // nodes.
  Tree tree;
  std::vector<std::uint8_t> img;
  // The writer's node at a path such as "/a/b".
  entry* at(const std::string& path) const {
    // Walks one name at a time. For "/a/b" the first round takes "a" from position 1, the second
    // "b" from position 3, and position 5 ends the loop. A missing name makes n null and ends it
    // too. An empty path returns the root, while "/" looks for a child with an empty name.
    entry* n = tree.get();
    std::size_t pos = 1;
    while (n && pos <= path.size()) {
      std::size_t end = path.find('/', pos);
      if (end == std::string::npos) end = path.size();
      std::string name = path.substr(pos, end - pos);
      entry* c = n->child;
      while (c && c->name != name) c = c->next;
      n = c;
      pos = end + 1;
    }
    return n;
  }
};

// On a failed parse both members stay empty; if only the image fails, the tree is there without
// it.
inline Built build_with_tree(const std::string& dir) {
  Built b;
  Result<Tree> root = cramfs_parse_directory(dir.c_str(), nullptr);
  EXPECT_TRUE(root.ok());
  if (!root) return b;
  b.tree = root.take();
  Result<std::vector<std::uint8_t>> img = cramfs_mmap(b.tree.get());
  EXPECT_TRUE(img.ok());
  if (img) b.img = img.take();
  return b;
}

// `at` is the byte offset of the encoded inode, which must lie wholly inside the image. Nothing
// else in the image is adjusted to match the change.
inline void patch_inode(std::vector<std::uint8_t>& img, std::size_t at,
                        const std::function<void(cramfs_inode&)>& f) {
  cramfs_inode i = decode_inode(img.data() + at);
  f(i);
  encode_inode(img.data() + at, i);
}

}  // namespace romsmith::cramfs::test
