// The cramfs row of the file-system dispatch table, and the mkcramfs command.
#include <cstring>
#include <map>

#include <gtest/gtest.h>

#include "common/process.h"
#include "cramfs/cramfs_test_util.h"
#include "flash/build/save.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "shell/commands.h"
#include "support/test_support.h"

namespace romsmith::cramfs {
namespace {

using romsmith::test::CapturedConsole;
using romsmith::test::fixture;
using romsmith::test::InScratchDir;
using romsmith::test::read_bytes;
using romsmith::test::run_command;
using romsmith::test::ScratchDir;
namespace fl = romsmith::flash;

// A cramfs partition holding `img`.
struct Partition {
  partition_info info{};
  partition_data p;
  explicit Partition(const std::vector<std::uint8_t>& img) {
    std::strcpy(info.name, "ROOT");
    info.file_system_type = static_cast<std::int8_t>(fl::kFsCramfs);
    info.total_size = info.partition_size = 0x100000;
    info.used_size = static_cast<std::uint32_t>(img.size());
    // The pointer refers to this object's own info member, so a Partition has to stay where it was
    // built; a copy would still refer to the first one's info.
    p.info = &info;
    // The buffer is the full 1 MiB partition filled with 0xFF, and the image is laid over its
    // start. An image longer than 0x100000 bytes would be copied past the end, so fixtures must
    // stay below that.
    p.buf.emplace(info.total_size, 0xFF);
    std::copy(img.begin(), img.end(), p.buf->begin());
  }
  // Null until load has built a tree, and still null after a load that failed; the tests use this
  // to tell a mounted partition from a raw one.
  entry* tree() { return p.fs.get<entry>(); }
};

const std::uint8_t* bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

TEST(FsCramfs, ReadsWritesRemovesAndLists) {
  ScratchDir src;
  test::make_tree(src.path(), test::sample_nodes());
  InScratchDir scratch;
  Partition part(test::build_image(src.path()));
  const fl::FsOps& ops = fl::cramfs_ops();
  std::uint8_t buf[64];
  EXPECT_EQ(fl::read_file(ops, part.p, "/etc/passwd", buf, 16, 0), -1) << "no tree yet";
  {
    // The capture ends with this block, so messages from the load stay out of the listing compared
    // further down.
    CapturedConsole con;
    EXPECT_TRUE(ops.load(part.p).is_ok());
  }
  ASSERT_NE(part.tree(), nullptr);
  EXPECT_EQ(fl::read_file(ops, part.p, "/etc/passwd", buf, 16, 0), 16);
  // An offset past the end of the 22-byte file gives 0, as a missing path does. Only a partition
  // without a tree gives -1.
  EXPECT_EQ(fl::read_file(ops, part.p, "/etc/passwd", buf, 16, 4000), 0);
  EXPECT_EQ(fl::read_file(ops, part.p, "/etc/none", buf, 16, 0), 0);
  EXPECT_EQ(ops.write(part.p, "/none/x", bytes("x"), 1, nullptr), 0);
  // The write result is a flag and not a byte count: 1 for a stored file, 0 when the parent
  // directory is missing. A successful rm gives 0.
  EXPECT_EQ(ops.write(part.p, "/etc/new", bytes("fresh"), 5, nullptr), 1);
  EXPECT_EQ(fl::read_file(ops, part.p, "/etc/new", buf, sizeof buf, 0), 5);
  EXPECT_EQ(ops.rm(part.p, "/etc/new"), 0);
  EXPECT_EQ(fl::read_file(ops, part.p, "/etc/new", buf, sizeof buf, 0), 0);
  EXPECT_EQ(ops.exists(part.p, "etc"), 1);
  EXPECT_EQ(ops.exists(part.p, "nope"), 0);
  CapturedConsole con;
  ops.ls(part.p);
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test. B is expected ahead of a, as in byte order, where capitals come first.
  EXPECT_EQ(con.out().rfind("|-- B\t\t(5)\n|-- a\t\t(5)\n", 0), 0u) << con.out();
  ScratchDir out;
  EXPECT_EQ(ops.dump(part.p, out.path().c_str()), 0);
  EXPECT_EQ(read_bytes(out.file("etc/passwd")).size(), 22u);
}

// A save rebuilds through a host directory; what that directory cannot hold (modes,
// owners, links, devices) comes back from the loaded tree.
TEST(FsCramfs, RebuildKeepsModesOwnersLinksAndDevices) {
  InScratchDir scratch;
  for (const char* name : {"cramfs/cramfs_pad.cramfs", "cramfs/cramfs_nodes.cramfs"}) {
    SCOPED_TRACE(name);
    Partition part(read_bytes(fixture(name)));
    const fl::FsOps& ops = fl::cramfs_ops();
    CapturedConsole con;
    ASSERT_TRUE(ops.load(part.p).is_ok());
    ASSERT_NE(part.tree(), nullptr);
    EXPECT_EQ(ops.write(part.p, "/added", bytes("added"), 5, nullptr), 1);
    ops.rm(part.p, "/a");
    // Taken after the write and the removal but before the rebuild, so the image is held to the
    // edited tree and not to the fixture.
    test::Snapshot want = test::snapshot_tree(part.tree(), true);
    EXPECT_EQ(want["/added"].mode, 0100644u);

    auto rebuilt = ops.rebuild(part.p);
    ASSERT_TRUE(rebuilt.ok());
    // Two layers are checked: the outer result says whether the rebuild failed, the inner optional
    // whether there was a tree to build an image from.
    ASSERT_TRUE(rebuilt->has_value());
    std::vector<std::uint8_t> img = **rebuilt;
    EXPECT_EQ(img.size() % 4096, 0u);
    Tree back = test::load_bytes(img);
    ASSERT_TRUE(back);
    EXPECT_EQ(test::snapshot_tree(back.get(), true), want);
    // 0x41ED is octal 040755, a directory with mode 0755.
    EXPECT_EQ(back->mode, 0x41EDu);

    std::vector<host_fs::DirEntry> left;
    host_fs::scandir(".", &left, [](const host_fs::DirEntry& e) { return e.name[0] != '.'; },
                     nullptr);
    EXPECT_TRUE(left.empty()) << "temporary files left behind";

    if (test::have_tool("fsck.cramfs")) {
      romsmith::test::write_bytes("rebuilt.img", img);
      std::string out;
      EXPECT_EQ(run_command("fsck.cramfs rebuilt.img 2>&1", &out), 0) << out;
      // The next fixture's pass expects an empty working directory, so the image written for fsck
      // has to go before the loop comes round.
      std::remove("rebuilt.img");
    }
  }
}

// The image the rebuild made before it worked in memory: dump, read back, restore.
std::vector<std::uint8_t> image_through_directory(const entry* loaded) {
  ScratchDir dir;
  std::string where = dir.file("root");
  ::mkdir(where.c_str(), 0700);
  cramfs_dump(const_cast<entry*>(loaded), where.c_str());
  std::int64_t estimate = 0;
  Result<Tree> back = cramfs_parse_directory(where.c_str(), &estimate);
  EXPECT_TRUE(back.ok());
  if (!back) return {};
  // This has to come before cramfs_mmap packs the tree, because the nodes read back carry what the
  // host directory gave them, not the loaded modes and owners.
  cramfs_restore_from(back->get(), loaded);
  Result<std::vector<std::uint8_t>> img = cramfs_mmap(back->get());
  EXPECT_TRUE(img.ok());
  return img ? img.take() : std::vector<std::uint8_t>{};
}

// Appends a node after the children already there, as a damaged image may list it.
entry* append(entry* dir, const char* name, std::uint32_t mode, const std::string& content = "") {
  entry* n = cramfs_node_new(dir->image, name, nullptr);
  n->mode = mode;
  // Owner and group differ from each other and from 0, so an image that lost or swapped them would
  // not compare equal.
  n->uid = 7;
  n->gid = 9;
  // A regular file gets a buffer even for empty content, which keeps an empty file distinct from
  // one whose content is gone.
  if (is_reg(mode)) n->buf.emplace(content.begin(), content.end());
  if (is_link(mode)) n->link_target = content;
  n->size = static_cast<std::uint32_t>(content.size());
  n->parent = dir;
  // The old tail is read twice before last_child moves on: it becomes the new node's prev, and its
  // next, or dir->child in an empty directory, is pointed at the new node. No check for an equal
  // name is made, which is what lets the tests build duplicates.
  n->prev = dir->last_child;
  (dir->last_child ? dir->last_child->next : dir->child) = n;
  dir->last_child = n;
  return n;
}

// Built from the tree in memory, the image keeps every byte of the directory round
// trip, also for what only a damaged image or the umask brings.
TEST(FsCramfs, RebuildInMemoryGivesTheRoundTripsBytes) {
  InScratchDir scratch;
  for (const char* name : {"cramfs/cramfs_nodes.cramfs", "cramfs/cramfs_dup.cramfs",
                           "cramfs/cramfs_holes.cramfs"}) {
    // The directory route creates real files, whose modes depend on the process umask: one created
    // with 0666 becomes 0644 under 022 but 0600 under 077. The in-memory rebuild has to match
    // under both.
    for (mode_t mask : {mode_t{022}, mode_t{077}}) {
      SCOPED_TRACE(std::string(name) + " umask " + std::to_string(mask));
      const mode_t old_mask = ::umask(mask);
      Partition part(read_bytes(fixture(name)));
      const fl::FsOps& ops = fl::cramfs_ops();
      CapturedConsole con;
      ASSERT_TRUE(ops.load(part.p).is_ok());
      ASSERT_NE(part.tree(), nullptr);
      entry* root = part.tree();
      // Two directories of one name (merged, the later file of a name wins), a file and
      // a directory of one name in both orders, a link over a file, a file whose
      // content is gone, one past the size field, duplicate content.
      entry* d1 = append(root, "twice", 0x41C0);
      append(d1, "f", 0x8180, "first");
      append(d1, "only1", 0x8100, "one");
      // The second directory has mode 0777 against 0700 for the first, and its f holds "second",
      // so the bytes show which node supplied each part of the merged result.
      entry* d2 = append(root, "twice", 0x41FF);
      append(d2, "f", 0x81B6, "second");
      append(d2, "only2", 0x8124, "one");
      append(root, "fd", 0x81A4, "file before dir");
      append(append(root, "fd", 0x41ED), "lost", 0x81A4, "x");
      append(append(root, "df", 0x41ED), "kept", 0x81A4, "kept");
      append(root, "df", 0x81A4, "file after dir");
      append(root, "lf", 0x81A4, "file");
      append(root, "lf", 0xA1FF, "target");
      append(root, "ln", 0xA1FF, "../far/away");
      append(root, "pipe", 0x11A4);
      entry* gone = append(root, "gone", 0x81A4, "");
      gone->buf.reset();
      // The size still claims 5000 bytes although the buffer was just dropped, so both routes must
      // cope with a length that has no content behind it.
      gone->size = 5000;
      // A cramfs inode stores the size in 24 bits, at most 0xFFFFFF. This file has 0x1000010
      // bytes, and the low 24 bits of that are just 0x10.
      append(root, "big", 0x81A4, std::string(0x1000010, 'b'));
      cramfs_add_buffer(root, "/added", reinterpret_cast<const std::uint8_t*>("one"), 3);
      // Built under the same umask and from the same edited tree as the in-memory image below, so
      // a difference can only come from the route taken.
      std::vector<std::uint8_t> want = image_through_directory(root);
      auto rebuilt = ops.rebuild(part.p);
      ::umask(old_mask);
      ASSERT_TRUE(rebuilt.ok());
      ASSERT_TRUE(rebuilt->has_value());
      EXPECT_TRUE(**rebuilt == want) << (*rebuilt)->size() << " vs " << want.size();
    }
  }
}

// Every loaded file's content, by node.
std::map<const entry*, std::vector<std::uint8_t>> contents_of(const entry* dir) {
  // Keys are node addresses, so two of these maps are equal only if the same nodes are still in
  // the tree, not merely the same names and bytes.
  std::map<const entry*, std::vector<std::uint8_t>> out;
  for (const entry* c = dir->child; c; c = c->next) {
    if (is_dir(c->mode)) out.merge(contents_of(c));
    if (!is_reg(c->mode) || !c->buf) continue;
    // The length is the smaller of the recorded size and the buffer, so a node claiming more than
    // it holds is not read past its end.
    std::vector<std::uint8_t> bytes(std::min<std::size_t>(c->size, c->buf.size()));
    c->buf.read(0, bytes.data(), bytes.size());
    out[c] = bytes;
  }
  return out;
}

// A loaded tree reads its files from the partition's bytes; once a save has put the
// rebuilt image in their place, every file still reads as before, also one whose name
// the rebuild dropped, and the tree rebuilds to the same image again.
TEST(FsCramfs, FilesReadAlikeAfterTheRebuiltImageReplacesTheBytes) {
  ScratchDir src;
  test::make_tree(src.path(), test::sample_nodes());
  InScratchDir scratch;
  for (const char* extra : {"", "dropped"}) {
    SCOPED_TRACE(extra);
    Partition part(test::build_image(src.path()));
    const fl::FsOps& ops = fl::cramfs_ops();
    CapturedConsole con;
    ASSERT_TRUE(ops.load(part.p).is_ok());
    if (*extra) {
      // A later directory of one name wins the loaded /etc/passwd's place.
      append(append(part.tree(), "etc", 0x41ED), "passwd", 0x81A4, "theirs\n");
    }
    EXPECT_EQ(ops.write(part.p, "/added", bytes("added"), 5, nullptr), 1);
    const auto before = contents_of(part.tree());
    // Without a minimum, a tree that loaded with no readable files would make the comparison after
    // the save pass trivially.
    ASSERT_GE(before.size(), 10u);

    auto first = ops.rebuild(part.p);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->has_value());
    ASSERT_EQ(fl::partition_update(&part.p, (*first)->data(), (*first)->size()), 0);
    // Comes after partition_update has put the new bytes in place and before any read, since the
    // loaded files still refer to positions in the old image until then.
    ops.rebuilt(part.p);
    EXPECT_EQ(contents_of(part.tree()), before);
    std::uint8_t got[32] = {};
    // The lookup reaches the loaded etc first, so both passes read its 22 bytes, even where the
    // appended etc holds the 7-byte "theirs" file that wins in the image.
    EXPECT_EQ(fl::read_file(ops, part.p, "/etc/passwd", got, sizeof got, 0), 22);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 22), "root:x:0:0::/:/bin/sh\n");

    auto second = ops.rebuild(part.p);
    ASSERT_TRUE(second.ok());
    ASSERT_TRUE(second->has_value());
    EXPECT_TRUE(**second == **first);
  }
}

TEST(FsCramfs, LeavesBytesThatAreNoCramfsRaw) {
  InScratchDir scratch;
  // No bytes at all, fewer than the 76 of a cramfs superblock, and a whole block without the magic
  // number.
  for (std::size_t n : {0u, 60u, 4096u}) {
    SCOPED_TRACE(n);
    Partition part(std::vector<std::uint8_t>(n, 0xFF));
    CapturedConsole con;
    EXPECT_TRUE(fl::cramfs_ops().load(part.p).is_failed());
    EXPECT_EQ(part.tree(), nullptr);
    // With no tree the rebuild succeeds but yields no image, so a caller can tell "keep the raw
    // bytes" from an error.
    auto r = fl::cramfs_ops().rebuild(part.p);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
  }
}

TEST(FsCramfs, BadRootOffsetIsFatal) {
  InScratchDir scratch;
  std::vector<std::uint8_t> img = read_bytes(fixture("cramfs/cramfs_plain.cramfs"));
  // The root inode sits at byte 64 of the superblock, after four 32-bit words and three 16-byte
  // fields. Its offset counts 4-byte units, so 100 is reported as 400.
  test::patch_inode(img, 64, [](cramfs_inode& i) { i.offset = 100; });
  Partition part(img);
  CapturedConsole con;
  Status st = fl::cramfs_ops().load(part.p);
  // Unlike bytes that are no cramfs, which merely fail to load, a recognised superblock with a bad
  // root gives a fatal status that carries an exit code.
  EXPECT_TRUE(st.is_fatal());
  EXPECT_EQ(st.exit_status(), 22);
  EXPECT_EQ(part.tree(), nullptr);
  EXPECT_EQ(con.err(), "init: bad root offset 400\n");
  std::vector<host_fs::DirEntry> left;
  host_fs::scandir(".", &left, [](const host_fs::DirEntry& e) { return e.name[0] != '.'; },
                   nullptr);
  EXPECT_TRUE(left.empty());
}

TEST(MkcramfsCommand, BuildsRefusesAndEnds) {
  ScratchDir src;
  test::make_tree(src.path(), {{"etc", 'd'}, {"etc/passwd", 'f', "root"}});
  InScratchDir scratch;
  std::string dir = src.path();
  {
    CapturedConsole con;
    char* argv[] = {const_cast<char*>("mkcramfs"), dir.data()};
    // The command name and a source directory alone are refused before anything is written, and
    // the message goes to standard output, not to the error stream.
    EXPECT_EQ(shell::cmd_mkcramfs(2, argv), -1);
    EXPECT_EQ(con.out(), "mkcramfs: no image file name given; nothing written\n");
    std::vector<host_fs::DirEntry> left;
    host_fs::scandir(".", &left, [](const host_fs::DirEntry& e) { return e.name[0] != '.'; },
                     nullptr);
    EXPECT_TRUE(left.empty());
  }
  char out[] = "root.img";
  char* argv[] = {const_cast<char*>("mkcramfs"), dir.data(), out};
  EXPECT_EQ(shell::cmd_mkcramfs(3, argv), 0);
  Tree t = test::load_bytes(read_bytes("root.img"));
  ASSERT_TRUE(t);
  EXPECT_NE(cramfs_find(t.get(), "/etc/passwd"), nullptr);

  char missing[] = "missing_dir";
  char* bad[] = {const_cast<char*>("mkcramfs"), missing, out};
  {
    CapturedConsole con;
    EXPECT_EQ(shell::cmd_mkcramfs(3, bad), -1);
    EXPECT_EQ(con.err(), "missing_dir: No such file or directory\n");
  }

  ScratchDir longname;
  // A cramfs inode keeps the name length as 6 bits of 4-byte units, so 63 * 4 = 252 is the longest
  // name and 254 characters cannot be stored.
  test::make_tree(longname.path(), {{std::string(254, 'x'), 'f', "x"}});
  std::string ln = longname.path();
  char* fatal[] = {const_cast<char*>("mkcramfs"), ln.data(), out};
  // The hook throws ProcessEnded where the command would end the process, so the test survives and
  // can read the exit status.
  EndHook old = set_end_hook(throwing_end_hook);
  // Starts at a value other than the expected 8, so a command that returns normally fails the
  // check below.
  int status = -1;
  {
    CapturedConsole con;
    try {
      shell::cmd_mkcramfs(3, fatal);
    } catch (const ProcessEnded& e) {
      status = e.status;
    }
  }
  // The hook is shared by the whole process, so the earlier one goes back before the checks and
  // before other tests run.
  set_end_hook(old);
  EXPECT_EQ(status, 8);
  EXPECT_NE(read_bytes("root.img").size(), 0u) << "the earlier image stays";
}

}  // namespace
}  // namespace romsmith::cramfs
