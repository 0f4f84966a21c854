// The format-neutral tree the rows give (tree, open): every node as the standard tools'
// manifests describe it, files read in pieces at any offset, hard links by link id, and
// the C interface's read over open.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <set>

#include "common/md5.h"
#include "common/paths.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "support/test_support.h"
#include "support/tree_lines.h"

namespace romsmith::flash {
namespace {

const char* type_name(EntryType t) {
  switch (t) {
    case EntryType::dir: return "dir";
    case EntryType::file: return "file";
    case EntryType::symlink: return "symlink";
    case EntryType::blockdev: return "blockdev";
    case EntryType::chardev: return "chardev";
    case EntryType::fifo: return "fifo";
    default: return "socket";
  }
}

// The file's bytes read in pieces of 1000 from the end backwards, each checked against
// the reader's bounds.
std::vector<std::uint8_t> read_backwards(const FileReader& r) {
  std::vector<std::uint8_t> all(static_cast<std::size_t>(r.size()));
  for (std::uint64_t end = r.size(); end > 0;) {
    const std::uint64_t at = end > 1000 ? end - 1000 : 0;
    EXPECT_TRUE(r.read(at, all.data() + at, static_cast<std::size_t>(end - at)));
    end = at;
  }
  std::uint8_t one = 0;
  EXPECT_FALSE(r.read(r.size(), &one, 1)) << "past the end";
  return all;
}

// The lines of the fixtures' .tree files, from the row's tree and its reader.
void lines_of(partition_data& p, const FsOps& ops, const FsNode& n, std::vector<std::string>& out) {
  const EntryInfo& e = n.entry;
  std::string detail = "-";
  if (e.type == EntryType::file) {
    std::optional<FileReader> r = ops.open(p, e.path.c_str());
    EXPECT_TRUE(r) << e.path;
    if (!r) return;
    std::vector<std::uint8_t> bytes = read_backwards(*r);
    std::vector<std::uint8_t> whole;
    EXPECT_TRUE(r->read_all([&](const std::uint8_t* d, std::size_t k) {
      whole.insert(whole.end(), d, d + k);
      return true;
    }, 4096));
    EXPECT_EQ(whole, bytes) << e.path;
    detail = std::to_string(e.size) + ":" + test::sha256_hex(bytes.data(), bytes.size());
  } else if (e.type == EntryType::symlink) {
    detail = e.target;
  } else if (e.type == EntryType::chardev || e.type == EntryType::blockdev) {
    detail = std::to_string(e.major) + ":" + std::to_string(e.minor);
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", e.mode);
  out.push_back((e.path == "/" ? "." : e.path.substr(1)) + "\t" + type_name(e.type) + "\t" + mode + "\t" +
                std::to_string(e.uid) + "\t" + std::to_string(e.gid) + "\t" +
                std::to_string(e.mtime.value_or(-1)) + "\t" + detail + test::xattr_field(e.xattrs.get()));
  for (const FsNode& c : n.children) {
    EXPECT_EQ(c.entry.path, tree_child(e.path, c.name));
    lines_of(p, ops, c, out);
  }
}

struct Loaded {
  std::vector<std::uint8_t> bytes;
  partition_info info{};
  partition_data p;
  explicit Loaded(const std::string& fixture, int type) : bytes(test::read_bytes(fixture)) {
    info.used_size = static_cast<std::uint32_t>(bytes.size());
    info.total_size = info.used_size;
    info.file_system_type = static_cast<std::int8_t>(type);
    p.info = &info;
    p.buf = bytes;
  }
};

TEST(FsTree, EveryNodeAsTheManifestsHaveItWithFilesReadInPieces) {
  test::InScratchDir here;
  const FsOps& ops = squashfs_ops();
  for (const std::string& name : test::kAcceptedSquashfs) {
    SCOPED_TRACE(name);
    Loaded l(test::fixture(name + ".sqsh"), kFsSquashfs);
    EXPECT_FALSE(ops.tree(l.p)) << "nothing loaded yet";
    ASSERT_TRUE(ops.load(l.p).is_ok());
    std::optional<FsNode> root = ops.tree(l.p);
    ASSERT_TRUE(root);
    std::vector<std::string> lines;
    lines_of(l.p, ops, *root, lines);
    std::vector<std::string> want = test::read_lines(test::fixture(name + ".tree"));
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
  }
}

void link_ids(const FsNode& n, std::map<std::string, std::uint64_t>& out) {
  if (n.entry.type == EntryType::file) out[n.entry.path] = n.link_id;
  for (const FsNode& c : n.children) link_ids(c, out);
}

TEST(FsTree, TheNamesOfOneInodeShareALinkId) {
  test::InScratchDir here;
  Loaded l(test::fixture("squashfs4/v4_default.sqsh"), kFsSquashfs);
  ASSERT_TRUE(squashfs_ops().load(l.p).is_ok());
  std::map<std::string, std::uint64_t> ids;
  link_ids(*squashfs_ops().tree(l.p), ids);
  ASSERT_TRUE(ids.count("/links/hard_a") && ids.count("/links/hard_b"));
  EXPECT_NE(ids["/links/hard_a"], 0u);
  EXPECT_EQ(ids["/links/hard_a"], ids["/links/hard_b"]);
  std::set<std::uint64_t> distinct;
  for (const auto& [path, id] : ids) distinct.insert(id);
  EXPECT_EQ(distinct.size(), ids.size() - 1);  // the only shared id is theirs

  // A SquashFS link reads as its target, as the C interface has always given it.
  std::uint8_t buf[32] = {};
  EXPECT_EQ(read_file(squashfs_ops(), l.p, "/links/to_readme", buf, sizeof buf, 0), 13);
  EXPECT_STREQ(reinterpret_cast<const char*>(buf), "../README.txt");
}

TEST(FsTree, CramfsFilesReadInPiecesAndTheCInterfaceReadsThroughOpen) {
  test::InScratchDir here;
  const FsOps& ops = cramfs_ops();
  Loaded l(test::fixture("cramfs/cramfs_holes.cramfs"), kFsCramfs);
  std::uint8_t buf[16];
  EXPECT_EQ(read_file(ops, l.p, "/x", buf, 16, 0), -1) << "nothing loaded";
  ASSERT_TRUE(ops.load(l.p).is_ok());
  std::optional<FsNode> root = ops.tree(l.p);
  ASSERT_TRUE(root);
  int files = 0;
  for (const FsNode& c : root->children) {
    if (c.entry.type != EntryType::file) continue;
    ++files;
    std::optional<FileReader> r = ops.open(l.p, c.entry.path.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), c.entry.size);
    const std::vector<std::uint8_t> bytes = read_backwards(*r);
    // The int form: a count, clipped at the end of the file.
    std::vector<std::uint8_t> got(bytes.size() + 10);
    const int off = static_cast<int>(bytes.size() / 3);
    EXPECT_EQ(read_file(ops, l.p, c.entry.path.c_str(), got.data(), static_cast<int>(got.size()), off),
              static_cast<int>(bytes.size()) - off);
    EXPECT_TRUE(std::equal(bytes.begin() + off, bytes.end(), got.begin()));
  }
  EXPECT_GT(files, 0);
  EXPECT_FALSE(ops.open(l.p, "/"));
  EXPECT_FALSE(ops.open(l.p, "/missing"));
  EXPECT_EQ(read_file(ops, l.p, "/missing", buf, 16, 0), 0);
  EXPECT_EQ(read_file(ops, l.p, "/", buf, 16, 0), 0);
}

// What a listing reads of a loaded file system: each node's path and type, a file's
// digest (zeros where it cannot be read whole), and what the load said.
struct Listed {
  bool loaded = false;
  std::string said;
  std::vector<std::string> lines;
};

std::string hex(const std::array<std::uint8_t, 16>& d) {
  std::string h;
  for (std::uint8_t b : d) h += "0123456789abcdef"[b >> 4], h += "0123456789abcdef"[b & 15];
  return h;
}

void list(const FsNode& n, const std::function<std::string(const EntryInfo&)>& digest,
          std::vector<std::string>& out) {
  out.push_back(n.entry.path + " " + type_name(n.entry.type) +
                (n.entry.type == EntryType::file ? " " + digest(n.entry) : ""));
  for (const FsNode& c : n.children) list(c, digest, out);
}

partition_info info_of(const std::vector<std::uint8_t>& bytes, int type) {
  partition_info info{};
  info.used_size = info.total_size = static_cast<std::uint32_t>(bytes.size());
  info.file_system_type = static_cast<std::int8_t>(type);
  return info;
}

// Through load, then open for each file, as listings read before there was load_digests.
Listed through_open(const FsOps& ops, const std::vector<std::uint8_t>& bytes, int type) {
  partition_info info = info_of(bytes, type);
  partition_data p;
  p.info = &info;
  p.buf = bytes;
  Listed l;
  test::CapturedConsole said;
  l.loaded = ops.load(p).is_ok();
  l.said = said.out() + said.err();
  if (!l.loaded) return l;
  list(*ops.tree(p), [&](const EntryInfo& e) {
    std::optional<FileReader> r = ops.open(p, e.path.c_str());
    Md5 m;
    const bool whole = r && r->read_all([&m](const std::uint8_t* d, std::size_t k) {
      m.update(d, k);
      return true;
    });
    return hex(whole ? m.finish() : std::array<std::uint8_t, 16>{});
  }, l.lines);
  return l;
}

// Through load_digests, from the bytes where they lie; what it lets go of lies in them.
Listed through_digests(const FsOps& ops, const std::vector<std::uint8_t>& bytes, int type) {
  partition_info info = info_of(bytes, type);
  partition_data p;
  p.info = &info;
  FileDigests digests;
  const ByteView used(bytes.data(), bytes.size());
  std::atomic<bool> outside{false};
  auto let_go = [&](ByteView v) {
    if (v.data < used.data || !used.contains(static_cast<std::size_t>(v.data - used.data), v.size)) outside = true;
  };
  Listed l;
  test::CapturedConsole said;
  l.loaded = ops.load_digests(p, {used, let_go}, digests).is_ok();
  l.said = said.out() + said.err();
  EXPECT_FALSE(outside) << "let go of bytes outside the image";
  EXPECT_FALSE(p.buf) << "no copy of the partition";
  if (!l.loaded) return l;
  list(*ops.tree(p), [&](const EntryInfo& e) {
    auto it = digests.find(e.path);
    return it == digests.end() ? std::string("no digest") : hex(it->second);
  }, l.lines);
  return l;
}

// A listing's load sees what load and open see, on every fixture whole and with a byte
// changed at places across it (in data blocks, fragment blocks, tables): the same
// status, messages, tree and file contents. Hard links, sparse blocks, fragments, xattrs
// and files that cannot be read are among them.
TEST(FsTree, ListingLoadsDigestWhatOpenReads) {
  test::InScratchDir here;
  struct Image {
    std::string fixture;
    int type;
  };
  std::vector<Image> images;
  for (const std::string& name : test::kAcceptedSquashfs) images.push_back({name + ".sqsh", kFsSquashfs});
  for (const char* name : {"cramfs_plain", "cramfs_pad", "cramfs_dup", "cramfs_nodes", "cramfs_holes"})
    images.push_back({std::string("cramfs/") + name + ".cramfs", kFsCramfs});
  for (const Image& im : images) {
    const std::vector<std::uint8_t> whole = test::read_bytes(test::fixture(im.fixture));
    const FsOps& ops = *fs_ops_for(im.type);
    for (int at = 0; at < 8; ++at) {
      SCOPED_TRACE(im.fixture + " changed at eighth " + std::to_string(at));
      std::vector<std::uint8_t> bytes = whole;
      if (at > 0) bytes[bytes.size() * static_cast<std::size_t>(at) / 8] ^= 0x5A;
      const Listed want = through_open(ops, bytes, im.type);
      const Listed got = through_digests(ops, bytes, im.type);
      EXPECT_EQ(got.loaded, want.loaded);
      EXPECT_EQ(got.said, want.said);
      EXPECT_EQ(got.lines, want.lines);
      EXPECT_TRUE(want.loaded || at > 0) << "every fixture loads whole";
    }
  }
}

}  // namespace
}  // namespace romsmith::flash
