// Tree operations on a loaded SquashFS tree: add, mkdir, remove, read, cat, listing,
// dumping into a host directory (with hostile names), and the dispatch row.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/clock.h"
#include "common/host_fs.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "squashfs/tree.h"
#include "support/test_support.h"
#include "support/tree_lines.h"

namespace romsmith::squashfs {
namespace {

using test::CapturedConsole;
using test::InScratchDir;

// Loads the version 4 fixture again for every test, because gtest makes a new fixture object per
// test. Tests can therefore rename, remove and add nodes freely without affecting one another.
class SquashfsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // This capture ends with SetUp, so output printed while loading does not reach the consoles
    // the tests open later and compare word for word.
    CapturedConsole quiet;
    auto r = squashfs_load_memory(ByteView(test::read_bytes(test::fixture("squashfs4/v4_default.sqsh"))));
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use root_ without
    // checking it again.
    ASSERT_TRUE(r.ok());
    data_ = r.take();
    root_ = data_->root_entry;
  }
  // Walks the sibling list from the first child and returns the names in list order, so a
  // comparison also checks the sorting. The path must exist, since the result of the lookup is
  // dereferenced directly.
  std::vector<std::string> child_names(const char* path) {
    std::vector<std::string> names;
    for (const squashfs_entry* c = squashfs_find(root_, path)->child; c; c = c->next)
      names.push_back(c->name);
    return names;
  }
  // The length is passed separately at the call, so the literal's closing zero does not become
  // part of the file content.
  const std::uint8_t* bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

  // Relative host names in the tests, such as "out" and "host.txt", land in this directory. It is
  // declared before data_, so it is destroyed after the tree.
  InScratchDir here_;
  std::unique_ptr<squashfs_data> data_;
  // Borrowed from data_->root_entry and usable only while data_ lives.
  squashfs_entry* root_ = nullptr;
};

TEST_F(SquashfsTree, AddsFilesInNameOrderWithTheNextInodeNumber) {
  // The new file's modification time comes from this clock, which is why the exact value can be
  // compared below.
  clock::pin(1700000000);
  // last_node is the next free number, not the last one used. Starting at 42, b, a and c take 42,
  // 43 and 44, the second b takes 45, and last_node is then 46.
  std::int32_t next = data_->last_node;
  EXPECT_EQ(next, 42);  // 41 inodes in the image
  // The names go in as b, a, c, so the sorted listing checked later cannot be a by-product of
  // insertion order.
  squashfs_entry* b = squashfs_add_buffer(root_, "/empty_dir/b", bytes("bee"), 3);
  ASSERT_NE(b, nullptr);
  ASSERT_NE(squashfs_add_buffer(root_, "/empty_dir/a", bytes("a"), 1), nullptr);
  ASSERT_NE(squashfs_add_buffer(root_, "/empty_dir/c", bytes("c"), 1), nullptr);
  EXPECT_EQ(b->cur_inode.inode_number, next);
  EXPECT_EQ(b->stbuf.st_mode, 0100644u);
  EXPECT_EQ(b->stbuf.st_ino, static_cast<std::uint32_t>(next));
  EXPECT_EQ(b->stbuf.st_size, 3u);
  EXPECT_EQ(b->stbuf.st_mtime_, 1700000000);
  EXPECT_EQ(b->cur_inode.type, kTypeFile);
  // The -1 in fragment and start means the file has no fragment and no data position in an image;
  // its bytes are held in the entry's buffer.
  EXPECT_EQ(b->cur_inode.fragment, -1);
  EXPECT_EQ(b->cur_inode.start, -1);
  EXPECT_EQ(b->path, "/empty_dir/b");
  EXPECT_EQ(b->parent, squashfs_find(root_, "/empty_dir"));

  // A second add of the path replaces the file: one name in the directory, the new
  // content, the next inode number.
  AddFault why = AddFault::not_stored;
  // why starts as not_stored, so finding none afterwards shows that the call writes the reason on
  // success too. From here on the test uses b2 and leaves the old pointer b alone.
  squashfs_entry* b2 = squashfs_add_buffer(root_, "/empty_dir/b", bytes("second"), 6, &why);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(why, AddFault::none);
  EXPECT_EQ(child_names("/empty_dir"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(squashfs_find(root_, "/empty_dir/b"), b2);
  EXPECT_EQ(b2->cur_inode.inode_number, next + 3);
  EXPECT_EQ(b2->stbuf.st_size, 6u);
  EXPECT_EQ(data_->last_node, next + 4);

  // The digit 0 (0x30) sorts before the R (0x52) of README.txt, so this entry has to become the
  // head of the root's list.
  squashfs_entry* top = squashfs_add_buffer(root_, "/0first", bytes("x"), 1);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(root_->child, top);

  squashfs_entry* dir = squashfs_mkdir(root_, "/empty_dir/sub");
  ASSERT_NE(dir, nullptr);
  EXPECT_EQ(dir->stbuf.st_mode, 040775u);
  // /0first took next + 4, so files and directories draw their numbers from the same counter.
  EXPECT_EQ(dir->cur_inode.inode_number, next + 5);
  EXPECT_NE(squashfs_add_buffer(root_, "/empty_dir/sub/x", bytes("x"), 1), nullptr);
  clock::unpin();
}

TEST_F(SquashfsTree, ReplacingAFileKeepsItsModeAndOwnerButNeverADirectory) {
  squashfs_entry* old = squashfs_find(root_, "/README.txt");
  ASSERT_NE(old, nullptr);
  // The old values are set in cur_inode while the checks below read stbuf of the new entry, so the
  // replacement has to carry them from one to the other.
  old->cur_inode.mode = 0100755;
  old->cur_inode.uid = 7;
  old->cur_inode.gid = 8;
  squashfs_entry* e = squashfs_add_buffer(root_, "/README.txt", bytes("new"), 3);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->stbuf.st_mode, 0100755u);
  EXPECT_EQ(e->stbuf.st_uid, 7u);
  EXPECT_EQ(e->stbuf.st_gid, 8u);
  const std::vector<std::string> names = child_names("/");
  EXPECT_EQ(std::count(names.begin(), names.end(), "README.txt"), 1);
  // A link in the way becomes a plain new file.
  squashfs_entry* link = squashfs_add_buffer(root_, "/links/to_readme", bytes("x"), 1);
  ASSERT_NE(link, nullptr);
  // The mode is the default for a new file: the permissions of a replaced link are not carried
  // over, unlike those of a replaced regular file.
  EXPECT_EQ(link->stbuf.st_mode, 0100644u);
  AddFault why = AddFault::none;
  // Kept so that the lookup after the refused calls can show that the very same directory node is
  // still in place.
  squashfs_entry* etc = squashfs_find(root_, "/etc");
  EXPECT_EQ(squashfs_add_buffer(root_, "/etc", bytes("x"), 1, &why), nullptr);
  EXPECT_EQ(why, AddFault::is_directory);
  // Making a directory that already exists is a refusal, not a silent success, so callers have to
  // look first if they accept an existing one.
  EXPECT_EQ(squashfs_mkdir(root_, "/etc"), nullptr);
  EXPECT_EQ(squashfs_mkdir(root_, "/README.txt"), nullptr);
  EXPECT_EQ(squashfs_find(root_, "/etc"), etc);
  EXPECT_EQ(squashfs_add_buffer(root_, "etc/x", bytes("x"), 1, &why), nullptr);
  EXPECT_EQ(why, AddFault::relative_path);
  EXPECT_EQ(squashfs_add_buffer(root_, "/etc/..", bytes("x"), 1, &why), nullptr);
  EXPECT_EQ(why, AddFault::bad_name);
  // SquashFS names hold at most 256 bytes, so 257 is the shortest length that must be refused.
  EXPECT_EQ(squashfs_add_buffer(root_, ("/" + std::string(257, 'n')).c_str(), bytes("x"), 1, &why),
            nullptr);
  EXPECT_EQ(why, AddFault::bad_name);
}

TEST_F(SquashfsTree, RefusesParentsThatAreMissingOrNotDirectories) {
  // Compared again at the end: a refused call must not use up an inode number.
  std::int32_t next = data_->last_node;
  EXPECT_EQ(squashfs_add_buffer(root_, "/README.txt/x", bytes("x"), 1), nullptr);
  EXPECT_EQ(squashfs_add_buffer(root_, "/links/to_readme/x", bytes("x"), 1), nullptr);
  EXPECT_EQ(squashfs_add_buffer(root_, "/nowhere/x", bytes("x"), 1), nullptr);
  EXPECT_EQ(squashfs_mkdir(root_, "/nowhere/x"), nullptr);
  EXPECT_EQ(squashfs_mkdir(root_, "/README.txt/x"), nullptr);
  // The target path is fine here; it is the host file that cannot be read, and no empty entry is
  // left in its place.
  EXPECT_EQ(squashfs_add(root_, "/new", "no-such-host-file"), nullptr);
  // The root path has no last component to create, and the next call shows that a trailing slash
  // is refused as well.
  EXPECT_EQ(squashfs_add_buffer(root_, "/", bytes("x"), 1), nullptr);
  EXPECT_EQ(squashfs_mkdir(root_, "/etc/"), nullptr);
  EXPECT_EQ(squashfs_find(root_, "/"), root_);
  EXPECT_EQ(data_->last_node, next);
}

TEST_F(SquashfsTree, AddsHostFiles) {
  test::write_text("host.txt", "from the host");
  squashfs_entry* e = squashfs_add(root_, "/etc/host.txt", "host.txt");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->buf.begin(), e->buf.end()), "from the host");
  test::write_text("empty.txt", "");
  // An empty host file is valid content and gives an entry with an empty buffer, in contrast to a
  // missing host file, which gives null.
  squashfs_entry* empty = squashfs_add(root_, "/etc/empty.txt", "empty.txt");
  ASSERT_NE(empty, nullptr);
  EXPECT_TRUE(empty->buf.empty());
}

TEST_F(SquashfsTree, ReadsWithinTheContent) {
  std::vector<std::uint8_t> readme = squashfs_find(root_, "/README.txt")->buf;
  // The offsets in the table depend on this size: a 10-byte read at 1495 may return just 1500 -
  // 1495 = 5 bytes.
  ASSERT_EQ(readme.size(), 1500u);
  struct Case {
    const char* path;
    std::size_t size;
    std::uint32_t offset;
    std::size_t want;
  };
  // The offset 0xFFFFFFFF guards against a wrapped bound: in 32 bits, 0xFFFFFFFF + 100 is 99,
  // which would look like a valid end. The link target "../README.txt" has 13 characters, so
  // offset 3 leaves 10 and offset 13 leaves none. Directories, devices and missing paths return 0
  // just as an empty file does, so 0 alone does not tell them apart.
  const Case cases[] = {
      {"/README.txt", 16, 0, 16},       {"/README.txt", 10, 1495, 5},
      {"/README.txt", 100, 1500, 0},    {"/README.txt", 100, 0xFFFFFFFF, 0},
      {"/README.txt", 5000, 0, 1500},   {"/missing", 10, 0, 0},
      {"/links/to_readme", 10, 0, 10},  {"/links/to_readme", 100, 3, 10},
      {"/links/to_readme", 100, 13, 0}, {"/bin", 10, 0, 0},
      {"/dev/null", 10, 0, 0},
      {"/empty.bin", 10, 0, 0},         {"/one_block.bin", 131072, 0, 131072},
  };
  // Sized for the largest read in the table, 131072 bytes.
  std::vector<std::uint8_t> out(131072);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " @" + std::to_string(c.offset));
    std::size_t n = squashfs_read(root_, c.path, out.data(), c.size, c.offset);
    ASSERT_EQ(n, c.want);
    // The test for n > 0 comes first because the offset may lie far beyond readme, where forming
    // the pointer would be invalid.
    if (n > 0 && std::strcmp(c.path, "/README.txt") == 0) {
      EXPECT_EQ(0, std::memcmp(out.data(), readme.data() + c.offset, n));
    }
    // A link's content is its target, without the buffer's closing zero.
    if (n > 0 && std::strcmp(c.path, "/links/to_readme") == 0) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(out.data()), n),
                std::string("../README.txt").substr(c.offset, n));
    }
  }
  // A link keeps its target as content.
  const squashfs_entry* link = squashfs_find(root_, "/links/to_readme");
  // Comparing as a C string works because the stored buffer of a link ends with a zero, which
  // squashfs_read leaves out of its count.
  EXPECT_STREQ(reinterpret_cast<const char*>(link->buf.data()), "../README.txt");
  EXPECT_EQ(link->cur_inode.symlink, "../README.txt");
}

TEST_F(SquashfsTree, CatPrintsTextUpToTheFirstZero) {
  // The zero is at index 2, so "hi" is printed and the x after it is not.
  const std::uint8_t content[] = {'h', 'i', 0, 'x'};
  ASSERT_NE(squashfs_add_buffer(root_, "/z", content, sizeof content), nullptr);
  CapturedConsole console;
  EXPECT_EQ(squashfs_cat(root_, "/z"), 0);
  EXPECT_EQ(squashfs_cat(root_, "/missing"), 1);
  EXPECT_EQ(squashfs_cat(root_, "/deep/a/b/c/leaf.txt"), 0);
  EXPECT_EQ(squashfs_cat(root_, "/links/to_readme"), 0);
  EXPECT_EQ(squashfs_cat(root_, "/bin"), 0);
  std::string leaf(squashfs_find(root_, "/deep/a/b/c/leaf.txt")->buf.begin(),
                   squashfs_find(root_, "/deep/a/b/c/leaf.txt")->buf.end());
  // Each successful call ends its output with a newline. The missing path adds nothing to standard
  // output, and the directory /bin contributes the empty line at the end.
  EXPECT_EQ(console.out(), "hi\n" + leaf + "\n../README.txt\n\n");
}

TEST_F(SquashfsTree, RemovesWholeSubtrees) {
  EXPECT_EQ(squashfs_rm(root_, "/etc"), 0);
  std::uint8_t buf[16];
  EXPECT_EQ(squashfs_read(root_, "/etc/config.txt", buf, sizeof buf, 0), 0u);
  EXPECT_EQ(squashfs_find(root_, "/etc/dup_a/same.txt"), nullptr);
  // The parent has gone with its subtree, and adding a file does not create it again.
  EXPECT_EQ(squashfs_add_buffer(root_, "/etc/config.txt", bytes("x"), 1), nullptr);
  // Removing a path that is no longer there also returns 0, as does removing the root, which stays
  // in place. The return value therefore does not prove that something was removed.
  EXPECT_EQ(squashfs_rm(root_, "/etc"), 0);
  EXPECT_EQ(squashfs_rm(root_, "/"), 0);
  EXPECT_EQ(squashfs_find(root_, "/"), root_);
  // Removing the first, a middle and the last child keeps the list whole.
  EXPECT_EQ(squashfs_rm(root_, "/README.txt"), 0);
  EXPECT_EQ(squashfs_rm(root_, "/zeros_sparse.bin"), 0);
  EXPECT_EQ(squashfs_rm(root_, "/links"), 0);
  EXPECT_EQ(child_names("/"), (std::vector<std::string>{"bin", "deep", "dev", "empty.bin", "empty_dir",
                                                       "home", "one_block.bin", "one_block_plus1.bin",
                                                       "random.bin", "tmp"}));
  // The forward walk above does not use last_child or prev, so both are checked here after the old
  // tail, zeros_sparse.bin, was removed.
  EXPECT_EQ(root_->last_child->name, "tmp");
  EXPECT_EQ(root_->last_child->prev->name, "random.bin");
  // Replacing a file: remove, then add.
  EXPECT_EQ(squashfs_rm(root_, "/bin/tool"), 0);
  ASSERT_NE(squashfs_add_buffer(root_, "/bin/tool", bytes("new"), 3), nullptr);
  EXPECT_EQ(squashfs_read(root_, "/bin/tool", buf, sizeof buf, 0), 3u);
}

TEST_F(SquashfsTree, ListsLikeTheCramfsTreeWithSixtyFourBitSizes) {
  for (const char* p : {"/README.txt", "/bin", "/deep", "/dev", "/empty.bin", "/empty_dir", "/etc",
                        "/home", "/links", "/one_block.bin", "/one_block_plus1.bin", "/random.bin",
                        "/tmp", "/zeros_sparse.bin"})
    ASSERT_EQ(squashfs_rm(root_, p), 0) << p;
  // squashfs_rm returns 0 for missing paths as well, so this check, not the loop, shows that the
  // list above covers the whole root.
  ASSERT_EQ(root_->child, nullptr);
  std::vector<std::uint8_t> big(4096);
  ASSERT_NE(squashfs_mkdir(root_, "/bin"), nullptr);
  ASSERT_NE(squashfs_add_buffer(root_, "/bin/ls", big.data(), 4096), nullptr);
  ASSERT_NE(squashfs_add_buffer(root_, "/bin/sh", big.data(), 120), nullptr);
  ASSERT_NE(squashfs_mkdir(root_, "/bin/sub"), nullptr);
  ASSERT_NE(squashfs_add_buffer(root_, "/bin/sub/x", big.data(), 1), nullptr);
  ASSERT_NE(squashfs_add_buffer(root_, "/init", big.data(), 900), nullptr);
  squashfs_entry* huge = squashfs_add_buffer(root_, "/zz", big.data(), 0);
  // 5 << 30 is 5368709120, more than 32 bits can hold; the LL suffix keeps the shift itself from
  // overflowing int.
  huge->cur_inode.data = 5LL << 30;  // content not held; the listing prints the inode's size
  CapturedConsole console;
  EXPECT_EQ(squashfs_ls(root_, 0), 0);
  EXPECT_EQ(console.out(),
            "|-- bin\n"
            "|   |-- ls\t\t(4096)\n"
            "|   |-- sh\t\t(120)\n"
            "|   `-- sub\n"
            "|       `-- x\t\t(1)\n"
            "|-- init\t\t(900)\n"
            "`-- zz\t\t(5368709120)\n");
  // Listing a directory from inside: one column per enclosing level, as many as asked.
  CapturedConsole inner;
  // /bin has a later sibling, so its one enclosing column is drawn as a bar.
  squashfs_ls(squashfs_find(root_, "/bin"), 1);
  // Columns are filled from the innermost level on the right: sub is a last child and gives
  // blanks, /bin has a sibling and gives a bar, and the root has none and gives blanks again.
  squashfs_ls(squashfs_find(root_, "/bin/sub"), 3);
  EXPECT_EQ(inner.out(),
            "|   |-- ls\t\t(4096)\n"
            "|   |-- sh\t\t(120)\n"
            "|   `-- sub\n"
            "|       `-- x\t\t(1)\n"
            "    |       `-- x\t\t(1)\n");
}

TEST_F(SquashfsTree, DumpsDirectoriesAndFilesOnly) {
  ASSERT_EQ(squashfs_dump(root_, "out"), 0);
  for (const char* p : {"README.txt", "one_block_plus1.bin", "etc/dup_b/same_big.bin", "random.bin",
                        "zeros_sparse.bin", "deep/a/b/c/leaf.txt", "links/hard_b"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(test::read_bytes(std::string("out/") + p), squashfs_find(root_, (std::string("/") + p).c_str())->buf);
  }
  EXPECT_TRUE(host_fs::is_directory("out/empty_dir"));
  EXPECT_TRUE(host_fs::is_directory("out/tmp"));
  // lstat does not follow links, so a created link would be noticed even if its target did not
  // exist.
  struct stat st {};
  EXPECT_EQ(::lstat("out/empty.bin", &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_NE(::lstat("out/links/to_readme", &st), 0);
  EXPECT_NE(::lstat("out/dev/null", &st), 0);
  EXPECT_NE(::lstat("out/dev/fifo", &st), 0);
}

TEST_F(SquashfsTree, DumpSkipsHostileNamesAndNeverFollowsLinks) {
  ASSERT_NE(squashfs_mkdir(root_, "/evil"), nullptr);
  // The add call refuses names such as "..", so the nodes are made under harmless names and
  // renamed in the tree afterwards.
  for (const char* name : {"dotdot", "dot", "empty", "slash"})
    ASSERT_NE(squashfs_add_buffer(root_, (std::string("/evil/") + name).c_str(), bytes("pwned"), 5), nullptr);
  ASSERT_NE(squashfs_mkdir(root_, "/evil/updir"), nullptr);
  ASSERT_NE(squashfs_add_buffer(root_, "/evil/updir/escaped", bytes("pwned"), 5), nullptr);
  squashfs_entry* evil = squashfs_find(root_, "/evil");
  const char* names[] = {"..", "..", ".", "", "x/../../outside_file"};
  int i = 0;
  // Names are handed out in list order: dot, dotdot, empty, slash, updir. The directory updir
  // therefore receives the name containing slashes. Only name changes; path keeps its old value.
  for (squashfs_entry* c = evil->child; c; c = c->next) c->name = names[i++];

  ASSERT_TRUE(host_fs::make_dir("outside"));
  ASSERT_TRUE(host_fs::make_dir("out"));
  test::write_text("outside/secret", "keep");
  // The target is resolved from inside out, so the link leads to outside/secret. Writing
  // README.txt through it would overwrite that file.
  ASSERT_EQ(::symlink("../outside/secret", "out/README.txt"), 0);
  ASSERT_EQ(::symlink("../outside", "out/etc"), 0);

  CapturedConsole console;
  squashfs_dump(root_, "out");
  std::string err = console.err();
  EXPECT_NE(err.find("skipping unsafe name \"..\""), std::string::npos);
  EXPECT_NE(err.find("skipping unsafe name \".\""), std::string::npos);
  EXPECT_NE(err.find("skipping unsafe name \"\""), std::string::npos);
  EXPECT_NE(err.find("skipping unsafe name \"x/../../outside_file\""), std::string::npos);
  EXPECT_NE(err.find("not following symbolic link out/README.txt"), std::string::npos);
  EXPECT_NE(err.find("not following symbolic link out/etc"), std::string::npos);
  EXPECT_EQ(test::read_bytes("outside/secret"), std::vector<std::uint8_t>({'k', 'e', 'e', 'p'}));
  struct stat st {};
  // /etc/config.txt would appear here if the dump went through the planted link out/etc.
  EXPECT_NE(::lstat("outside/config.txt", &st), 0);
  EXPECT_NE(::lstat("escaped", &st), 0);
  EXPECT_NE(::lstat("outside_file", &st), 0);
  EXPECT_NE(::lstat("dotdot", &st), 0);
  // Skipped entries do not end the dump; ordinary files are still written.
  EXPECT_TRUE(host_fs::exists("out/bin/tool"));
}

TEST_F(SquashfsTree, DumpReportsAFileItCannotWrite) {
  ASSERT_TRUE(host_fs::make_dir("out"));
  ASSERT_TRUE(host_fs::make_dir("out/bin"));
  ASSERT_TRUE(host_fs::make_dir("out/bin/suid_tool"));  // a directory where the file goes
  CapturedConsole console;
  EXPECT_EQ(squashfs_dump(squashfs_find(root_, "/bin"), "out/bin"), -1);
  EXPECT_EQ(console.err(), "squashfs error: [squashfs_dump 574]\n");
  // The parent's dump goes on with its next child.
  EXPECT_EQ(squashfs_dump(root_, "out"), 0);
  // tmp comes after bin in the root's list, so it is reached after the failure. The child's -1
  // does not show in the root's result, so a 0 there does not mean that everything was written.
  EXPECT_TRUE(host_fs::exists("out/tmp"));
}

TEST(SquashfsTreeMisc, MkfsRefuses) {
  CapturedConsole console;
  EXPECT_EQ(mkfs_squashfs(), -1);
  EXPECT_EQ(console.out(), "error: unsupport mksquashfs now!\n");
}

TEST(SquashfsDispatch, RowLoadsReadsWritesAndEndsTheProcessOnFatalErrors) {
  InScratchDir here;
  std::vector<std::uint8_t> image = test::read_bytes(test::fixture("squashfs3/v3_zlib.sqsh"));
  partition_info info{};
  // used_size covers the image alone, while the buffer is enlarged further down.
  info.used_size = static_cast<std::uint32_t>(image.size());
  info.file_system_type = flash::kFsSquashfs;
  partition_data p;
  p.info = &info;
  p.buf = image;
  p.buf->resize(image.size() + 4096, 0xFF);  // the partition is larger than the image
  const flash::FsOps& ops = flash::squashfs_ops();
  EXPECT_NE(ops.rebuild, nullptr);
  CapturedConsole console;
  ASSERT_TRUE(ops.load(p).is_ok());
  ASSERT_TRUE(p.fs);
  std::uint8_t buf[8];
  EXPECT_EQ(flash::read_file(ops, p, "/README.txt", buf, 8, 0), 8);
  // 0 means that the tree is loaded but the path yields nothing; with no tree at all, the same
  // call returns -1, as the end of this test shows.
  EXPECT_EQ(flash::read_file(ops, p, "/missing", buf, 8, 0), 0);
  EXPECT_EQ(ops.write(p, "/new.txt", buf, 8, nullptr), 1);
  EXPECT_EQ(ops.write(p, "/missing/new.txt", buf, 8, nullptr), 0);
  // exists is given the path without its leading slash here, while write and rm are given it with
  // one.
  EXPECT_EQ(ops.exists(p, "new.txt"), 1);
  EXPECT_EQ(ops.rm(p, "/new.txt"), 0);
  EXPECT_EQ(ops.exists(p, "new.txt"), 0);

  // A directory listing pointing outside its table is fatal: the row says so, leaving
  // the end of the process to its caller.
  std::vector<std::uint8_t> bad = image;
  // Byte 95 of a version 3 superblock holds the start of the directory table.
  std::uint64_t dir_start = load_le64(bad.data() + 95);
  // The first two bytes of the table are its first block's header. 0xFFFF reads as a stored block
  // of 32767 bytes, far more than the 8192 a metadata block may hold.
  std::fill(bad.begin() + static_cast<std::ptrdiff_t>(dir_start), bad.begin() + static_cast<std::ptrdiff_t>(dir_start) + 2, 0xFF);
  p.buf = bad;
  // p still carries the tree from the first load, so the check on p.fs below also shows that a
  // failing load drops the old tree.
  Status st = ops.load(p);
  EXPECT_TRUE(st.is_fatal());
  EXPECT_EQ(st.exit_status(), 1);
  EXPECT_FALSE(p.fs);

  // A refused image leaves the partition without a tree.
  p.buf = std::vector<std::uint8_t>(8192, 0);
  // An image that is not recognised is an ordinary failure, kept apart from the fatal status of a
  // damaged one.
  EXPECT_TRUE(ops.load(p).is_failed());
  EXPECT_FALSE(p.fs);
  EXPECT_EQ(flash::read_file(ops, p, "/README.txt", buf, 8, 0), -1);
}

}  // namespace
}  // namespace romsmith::squashfs
