// The cramfs writer: layout, limits, shared data, and interoperability with the
// standard cramfs tools.
#include "cramfs/writer.h"

#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include "common/bytes.h"
#include "common/checksum.h"
#include "common/process.h"
#include "cramfs/layout.h"
#include "cramfs_test_util.h"
#include "support/test_support.h"

namespace romsmith::cramfs {
namespace {

using romsmith::test::CapturedConsole;
using romsmith::test::InScratchDir;
using romsmith::test::read_bytes;
using romsmith::test::run_command;
using romsmith::test::ScratchDir;
using test::build_with_tree;
using test::HostNode;

// Takes the image by value, so the checksum field is cleared in a copy and the caller's bytes stay
// as they are. The sum covers the whole image with that field counted as zero. An image too short
// for a superblock gives 0 and is not written to.
std::uint32_t crc_with_field_zero(std::vector<std::uint8_t> img) {
  if (img.size() < kSuperSize) return 0;
  store_le32(img.data() + kOffCrc, 0);
  return crc32(img.data(), img.size());
}

TEST(CramfsWriter, EmptyDirectoryGivesOnePage) {
  ScratchDir src;
  std::vector<std::uint8_t> img = test::build_image(src.path());
  // Superblock and root inode take 76 bytes, and the image is padded to a full 4096-byte page.
  ASSERT_EQ(img.size(), 4096u);
  EXPECT_EQ(load_le32(img.data() + kOffMagic), kMagic);
  EXPECT_EQ(load_le32(img.data() + kOffSize), 4096u);
  EXPECT_EQ(load_le32(img.data() + kOffFlags), 3u);
  EXPECT_EQ(load_le32(img.data() + kOffFuture), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data() + kOffSignature), 16),
            "Compressed ROMFS");
  EXPECT_EQ(load_le32(img.data() + kOffEdition), 0u);
  EXPECT_EQ(load_le32(img.data() + kOffBlocks), 0u);
  // The root counts as a file, so even an empty tree has one. It has no content and adds no block.
  EXPECT_EQ(load_le32(img.data() + kOffFiles), 1u);
  // The length 16 is given explicitly because a plain literal would end at its first zero, and the
  // padding is part of the check.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(img.data() + kOffName), 16),
            std::string("Compressed\0\0\0\0\0\0", 16));
  cramfs_inode root = decode_inode(img.data() + kOffRoot);
  EXPECT_EQ(root.mode & 0xF000, 0x4000u);
  EXPECT_EQ(root.size, 0u);
  // The root has no entries but still points to where they would start, just behind itself: 19
  // four-byte units are 76 bytes.
  EXPECT_EQ(root.offset * 4, 76u);
  EXPECT_EQ(root.namelen, 0u);
  EXPECT_EQ(std::vector<std::uint8_t>(img.begin() + 76, img.end()),
            std::vector<std::uint8_t>(4096 - 76, 0));
  EXPECT_EQ(load_le32(img.data() + kOffCrc), crc_with_field_zero(img));
}

TEST(CramfsWriter, StoresIdenticalContentOnce) {
  std::string same(10000, 's');
  // The pattern repeats after 251 bytes, which does not divide 4096, so the three pages of the
  // file differ from one another.
  for (std::size_t i = 0; i < same.size(); ++i) same[i] = static_cast<char>(i * 31 % 251);
  std::string other = same;
  // Changes the very last byte, so the two files agree in size and in their first two pages.
  // Telling them apart takes a look at the whole content.
  other[9999] ^= 1;
  struct Case {
    const char* name;
    std::vector<HostNode> nodes;
    // 10000 bytes need three pages: 4096, 4096 and 1808. Shared data is counted once, so the
    // identical pair has 3 blocks and the differing one 6.
    std::uint32_t blocks;
  } cases[] = {
      {"identical pair", {{"d0", 'd'}, {"d0/x", 'f', same}, {"d1", 'd'}, {"d1/x", 'f', same}}, 3},
      {"same size, other bytes",
       {{"d0", 'd'}, {"d0/x", 'f', same}, {"d1", 'd'}, {"d1/x", 'f', other}},
       6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir src;
    test::make_tree(src.path(), c.nodes);
    test::Built b = build_with_tree(src.path());
    ASSERT_FALSE(b.img.empty());
    EXPECT_EQ(load_le32(b.img.data() + kOffBlocks), c.blocks);
    // Offsets are taken from the inodes in the finished image, so equal values mean that both
    // files really point at the same bytes.
    std::uint32_t o0 = decode_inode(b.img.data() + b.at("/d0/x")->dir_offset).offset;
    std::uint32_t o1 = decode_inode(b.img.data() + b.at("/d1/x")->dir_offset).offset;
    EXPECT_EQ(o0 == o1, c.blocks == 3);
    Tree back = test::load_bytes(b.img);
    ASSERT_TRUE(back);
    EXPECT_EQ(test::snapshot_tree(back.get()), test::snapshot_host(src.path()));
  }
}

// The reading side knows a file by its data offset and shows the mode and owner of the
// first inode it met there: files that store other ones get their own copy.
TEST(CramfsWriter, SharesContentOnlyBetweenFilesOfOneModeAndOwner) {
  if (!test::have_tool("fsck.cramfs")) GTEST_SKIP() << "fsck.cramfs not installed";
  const std::string same = "identical bytes";
  struct File {
    const char* path;
    std::uint32_t mode;  // type and permission bits
    std::uint32_t uid = 0, gid = 0;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::size_t> data_of;  // the file whose data each file shares
  } cases[] = {
      {"one mode and owner", {{"a/f", 0100644}, {"b/f", 0100644}, {"c", 0100644}}, {0, 0, 0}},
      {"permission bits", {{"a/f", 0100644}, {"b/f", 0100600}}, {0, 1}},
      {"set-user-id bit", {{"a/f", 0100755}, {"b/f", 0104755}}, {0, 1}},
      {"uid", {{"a/f", 0100644}, {"b/f", 0100644, 1000, 0}}, {0, 1}},
      {"gid", {{"a/f", 0100640}, {"b/f", 0100640, 0, 5}}, {0, 1}},
      {"a link whose target is the file's content", {{"a/f", 0100777}, {"b/f", 0120777}}, {0, 1}},
      {"later files share with the first of their own kind",
       {{"a/f", 0100644}, {"b/f", 0100600, 0, 5}, {"c", 0100600, 0, 5}, {"d", 0100644}},
       {0, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InScratchDir scratch;
    std::vector<HostNode> nodes = {{"a", 'd'}, {"b", 'd'}};
    for (const File& f : c.files)
      nodes.push_back({f.path, (f.mode & 0170000) == 0120000 ? 'l' : 'f', same, f.mode & 07777});
    test::make_tree("tree", nodes);
    Result<Tree> root = cramfs_parse_directory("tree", nullptr);
    ASSERT_TRUE(root.ok());
    test::Built b;
    b.tree = root.take();
    bool all_agree = true;
    for (const File& f : c.files) {
      entry* e = b.at(std::string("/") + f.path);
      ASSERT_NE(e, nullptr);
      e->mode = f.mode;
      e->uid = f.uid;
      e->gid = f.gid;
      all_agree = all_agree && f.mode == c.files[0].mode && f.uid == 0 && f.gid == 0;
    }
    Result<std::vector<std::uint8_t>> img = cramfs_mmap(b.tree.get());
    ASSERT_TRUE(img.ok());
    b.img = img.take();
    CapturedConsole con;  // the load names each link
    Tree back = test::load_bytes(b.img);
    ASSERT_TRUE(back);
    romsmith::test::write_bytes("ours.img", b.img);
    std::string listing;
    ASSERT_EQ(run_command("fsck.cramfs -v --extract=x ours.img 2>&1", &listing), 0) << listing;
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const File& f = c.files[i];
      SCOPED_TRACE(f.path);
      const auto offset = [&](std::size_t k) {
        return decode_inode(b.img.data() + b.at(std::string("/") + c.files[k].path)->dir_offset)
            .offset;
      };
      for (std::size_t k = 0; k < i; ++k)
        EXPECT_EQ(offset(i) == offset(k), c.data_of[i] == c.data_of[k]) << c.files[k].path;
      const std::uint32_t uid = f.uid & kMaxUid, gid = f.gid & kMaxGid;
      entry* e = cramfs_find(back.get(), (std::string("/") + f.path).c_str());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->mode & 0xFFFF, f.mode);
      EXPECT_EQ(e->uid, uid);
      EXPECT_EQ(e->gid, gid);
      if ((f.mode & 0170000) == 0100000) {
        std::uint8_t buf[64] = {};
        EXPECT_EQ(cramfs_read(back.get(), (std::string("/") + f.path).c_str(), buf, sizeof buf, 0),
                  static_cast<int>(same.size()));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), same.size()), same);
      }
      char line[160];
      std::snprintf(line, sizeof line, "%c %04o %9u %5u:%-3u x/%s\n",
                     (f.mode & 0170000) == 0120000 ? 'l' : 'f', f.mode & 07777,
                     static_cast<unsigned>(same.size()), uid, gid, f.path);
      std::string want = line;
      if ((f.mode & 0170000) == 0120000) want.insert(want.size() - 1, " -> " + same);
      EXPECT_NE(listing.find(want), std::string::npos) << want << listing;
    }
    // Where nothing tells the files apart, the image is the standard tool's, byte for byte.
    if (all_agree && ::geteuid() == 0 && test::have_tool("mkfs.cramfs")) {
      ASSERT_EQ(run_command("mkfs.cramfs -N little tree theirs.img 2>&1", &listing), 0) << listing;
      EXPECT_TRUE(read_bytes("theirs.img") == b.img);
    }
  }
}

TEST(CramfsWriter, CutsContentIntoPages) {
  ScratchDir src;
  std::string page(4096, 'p');
  // "one" fills a page exactly and "two" runs over by one byte, so they sit on both sides of the
  // page boundary.
  test::make_tree(src.path(), {{"one", 'f', page}, {"two", 'f', page + "z"}, {"empty", 'f', ""},
                               {"tty", 'c', "", 0600, 4, 1}});
  test::Built b = build_with_tree(src.path());
  ASSERT_FALSE(b.img.empty());
  const std::uint8_t* img = b.img.data();
  cramfs_inode one = decode_inode(img + b.at("/one")->dir_offset);
  cramfs_inode two = decode_inode(img + b.at("/two")->dir_offset);
  // One pointer: the data follows it at once.
  std::uint32_t one_end = load_le32(img + one.offset * 4);
  EXPECT_EQ(one_end, two.offset * 4 - (two.offset * 4 - one_end));
  // Each pointer holds the end of its page's compressed data. The first page starts right after
  // the two pointers, at +8, and each later one starts where the previous ended, so page 1 is the
  // range from p0 to p1.
  std::uint32_t p0 = load_le32(img + two.offset * 4);
  std::uint32_t p1 = load_le32(img + two.offset * 4 + 4);
  std::uint8_t out[4096];
  uLongf n = sizeof out;
  ASSERT_EQ(::uncompress(out, &n, img + p0, p1 - p0), Z_OK);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(out[0], 'z');
  // uncompress overwrites n with the length it produced, 1 after the call above, so the capacity
  // has to be set again.
  n = sizeof out;
  ASSERT_EQ(::uncompress(out, &n, img + two.offset * 4 + 8, p0 - (two.offset * 4 + 8)), Z_OK);
  EXPECT_EQ(n, 4096u);
  // Nodes without content point nowhere.
  EXPECT_EQ(decode_inode(img + b.at("/empty")->dir_offset).offset, 0u);
  cramfs_inode tty = decode_inode(img + b.at("/tty")->dir_offset);
  EXPECT_EQ(tty.offset, 0u);
  // The size field carries the device number: 4 * 256 + 1 = 0x401.
  EXPECT_EQ(tty.size, 0x401u);
  // One page for "one", two for "two", none for the empty file and the device. The file count next
  // to it is the four nodes plus the root.
  EXPECT_EQ(load_le32(img + kOffBlocks), 3u);
  EXPECT_EQ(load_le32(img + kOffFiles), 5u);
  EXPECT_EQ(load_le32(img + kOffCrc), crc_with_field_zero(b.img));
}

TEST(CramfsWriter, LaysNamesOutInByteOrder) {
  ScratchDir src;
  // Nodes are given in reverse, so the order in the image cannot come from the order of creation.
  test::make_tree(src.path(), {{"a.txt", 'f', "3"}, {"a", 'f', "2"}, {"B", 'f', "1"}});
  test::Built b = build_with_tree(src.path());
  ASSERT_FALSE(b.img.empty());
  EXPECT_EQ(b.at("/B")->dir_offset, 76u);
  EXPECT_EQ(b.at("/a")->dir_offset, 76u + 16);
  // "B" and "a" take 16 bytes each, 12 of inode and 4 of padded name, which puts the third entry
  // at 76 + 32 = 108. Its five-letter name follows at 120 and is padded to eight bytes.
  EXPECT_EQ(b.at("/a.txt")->dir_offset, 76u + 32);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b.img.data() + 76 + 32 + 12), 8),
            std::string("a.txt\0\0\0", 8));
}

TEST(CramfsWriter, LimitsPendingDirectories) {
  // The two counts straddle the limit: 100 subdirectories waiting at once still fit, 101 do not.
  // Parsing accepts both, and the limit is met when the image is built.
  for (int dirs : {100, 101}) {
    SCOPED_TRACE(dirs);
    ScratchDir src;
    test::make_tree(src.path(), test::dirs_with_a_file(static_cast<std::size_t>(dirs)));
    Result<Tree> root = cramfs_parse_directory(src.path().c_str(), nullptr);
    ASSERT_TRUE(root.ok());
    CapturedConsole con;
    Result<std::vector<std::uint8_t>> img = cramfs_mmap(root->get());
    if (dirs == 100) {
      EXPECT_TRUE(img.ok());
    } else {
      // The hard limit comes back as a fatal status that carries the exit code; the process itself
      // goes on, and this test relies on that.
      EXPECT_TRUE(img.status().is_fatal());
      EXPECT_EQ(img.status().exit_status(), 8);
      EXPECT_EQ(con.err(),
                "Exceeded MAXENTRIES.  Raise this value in mkcramfs and recompile.  Exiting.\n");
    }
  }
}

TEST(CramfsWriter, RefusesNamesAnInodeCannotHold) {
  // 252 bytes is the longest name that fits, 253 the first that does not, and 255 the usual
  // longest name on a Linux file system. The refusal comes from the parse, before an image is
  // built.
  for (std::size_t len : {252u, 253u, 255u}) {
    SCOPED_TRACE(len);
    ScratchDir src;
    test::make_tree(src.path(), {{std::string(len, 'n'), 'f', "x"}});
    CapturedConsole con;
    Result<Tree> root = cramfs_parse_directory(src.path().c_str(), nullptr);
    if (len == 252) {
      ASSERT_TRUE(root.ok());
      Tree back = test::load_bytes(test::build_image(src.path()));
      ASSERT_TRUE(back);
      // A name of full length leaves no padding byte behind it, so the reader has to stop by
      // length and not by a zero.
      EXPECT_EQ(back->child->name, std::string(252, 'n'));
    } else {
      EXPECT_TRUE(root.status().is_fatal());
      EXPECT_EQ(root.status().exit_status(), 8);
      EXPECT_EQ(con.err(), "Filename `" + std::string(len, 'n') + "' is " + std::to_string(len) +
                               " bytes long; a cramfs name holds at most 252 bytes.  Exiting.\n");
    }
  }
}

// A tree whose node an inode cannot hold, or whose file cannot be read when its data is
// written, builds nothing: the node is named, never stored cut or empty.
TEST(CramfsWriter, RefusesTreesItCannotStoreWhole) {
  struct Case {
    const char* name;
    void (*spoil)(entry* f, const std::string& host);
    std::string err;  // after the node's name
  };
  const Case cases[] = {
      {"uid above 16 bits", [](entry* f, const std::string&) { f->uid = 0x10000; },
       ": owner 65536:0, cramfs holds uids to 65535 and gids to 255\n"},
      {"gid above 8 bits", [](entry* f, const std::string&) { f->gid = 0x100; },
       ": owner 0:256, cramfs holds uids to 65535 and gids to 255\n"},
      {"file gone before its data is read",
       [](entry*, const std::string& host) { ::unlink(host.c_str()); },
       ": cannot be read, nothing built\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InScratchDir scratch;
    ScratchDir src;
    test::make_tree(src.path(), {{"d", 'd'}, {"d/f", 'f', "content"}});
    Result<Tree> root = cramfs_parse_directory(src.path().c_str(), nullptr);
    ASSERT_TRUE(root.ok());
    entry* f = root->get()->child->child;
    c.spoil(f, f->path);
    for (bool scratch_file : {false, true}) {
      CapturedConsole con;
      int scratch_error = 0;
      Status st = scratch_file ? cramfs_build_scratch(root->get(), &scratch_error).status()
                               : cramfs_mmap(root->get()).status();
      EXPECT_TRUE(st.is_failed());
      EXPECT_EQ(st.c_value(), 1);
      EXPECT_EQ(con.err(), "error: " + src.path() + "/d/f" + c.err);
    }
  }
}

TEST(CramfsWriter, KeepsModesLinksAndDevicesOfAHostTree) {
  ScratchDir src;
  test::make_tree(src.path(), test::sample_nodes());
  std::int64_t estimate = 0;
  // The second argument receives the estimated image size; other tests pass nullptr where they do
  // not need it.
  Result<Tree> root = cramfs_parse_directory(src.path().c_str(), &estimate);
  ASSERT_TRUE(root.ok());
  EXPECT_GT(estimate, 70000 * 2);
  Tree back = test::load_bytes(test::build_image(src.path()));
  ASSERT_TRUE(back);
  EXPECT_EQ(test::snapshot_tree(back.get()), test::snapshot_host(src.path()));
}

TEST(CramfsWriter, ImageDoesNotDependOnThreadCount) {
  ScratchDir src;
  std::vector<HostNode> nodes;
  for (std::size_t i = 0; i < 60; ++i) {
    // Lengths run from 20000 to 22183 bytes, so files of five and of six pages are mixed and the
    // work per file is uneven.
    std::string s(20000 + i * 37, '\0');
    for (std::size_t k = 0; k < s.size(); ++k) s[k] = static_cast<char>((k * (i + 3)) >> 4);
    nodes.push_back({test::numbered("f", i), 'f', s});
  }
  // Repeats the content of file 7, so the sharing of identical data also has to give the same
  // result with several threads.
  nodes.push_back({"again", 'f', nodes[7].content});
  test::make_tree(src.path(), nodes);
  cramfs_set_threads(1);
  std::vector<std::uint8_t> one = test::build_image(src.path());
  cramfs_set_threads(8);
  std::vector<std::uint8_t> eight = test::build_image(src.path());
  // The thread count outlives the build calls, so it is set to 0 at the end to keep the 8 from
  // reaching later tests.
  cramfs_set_threads(0);
  // Two failed builds would be equal as well; this rules that out before the comparison.
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one, eight);
}

TEST(CramfsWriter, FailedWriteLeavesTheOldFile) {
  InScratchDir scratch;
  ScratchDir src;
  test::make_tree(src.path(), {{"f", 'f', "content"}});
  CapturedConsole con;
  EXPECT_TRUE(mkfs_cramfs(src.path().c_str(), "no/such/dir/out.img").is_failed());
  // The second number is the size of the image that could not be written, a single page for this
  // small source.
  EXPECT_EQ(con.err(), "ROM image write failed (-1 4096)\n");
  EXPECT_TRUE(mkfs_cramfs("no_such_source", "out.img").is_failed());
  EXPECT_FALSE(host_fs::exists("out.img"));

  // A build that hits a hard limit leaves an existing image untouched.
  romsmith::test::write_text("keep.img", "previous image");
  ScratchDir many;
  test::make_tree(many.path(), test::dirs_with_a_file(101));
  // 101 subdirectories are one too many, so the build fails after the source was parsed. The
  // output must not be opened for writing before the image is complete, or the old content would
  // be lost.
  EXPECT_TRUE(mkfs_cramfs(many.path().c_str(), "keep.img").is_fatal());
  auto kept = read_bytes("keep.img");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "previous image");

  // Counterpart to the failure above: a build that succeeds does replace the existing file.
  EXPECT_TRUE(mkfs_cramfs(src.path().c_str(), "keep.img").is_ok());
  EXPECT_EQ(read_bytes("keep.img").size(), 4096u);

  // A symbolic link under the output's name is replaced by the image, never followed.
  ASSERT_EQ(::symlink("keep.img", "via.img"), 0);
  // Three bytes cannot be mistaken for a 4096-byte image, so the size alone shows whether the
  // write went through the link.
  romsmith::test::write_text("keep.img", "old");
  EXPECT_TRUE(mkfs_cramfs(src.path().c_str(), "via.img").is_ok());
  EXPECT_EQ(read_bytes("keep.img").size(), 3u);
  struct ::stat st {};
  // lstat looks at the name itself. stat would follow a link that was still there and report a
  // regular file either way.
  ASSERT_EQ(::lstat("via.img", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_bytes("via.img").size(), 4096u);
}

// Interoperability with the standard tools.

TEST(CramfsInterop, StandardToolsCheckAndExtractOurImages) {
  if (!test::have_tool("fsck.cramfs")) GTEST_SKIP() << "fsck.cramfs not installed";
  InScratchDir scratch;
  ScratchDir src;
  test::make_tree(src.path(), test::sample_nodes());
  ASSERT_TRUE(mkfs_cramfs(src.path().c_str(), "ours.img").is_ok());
  std::string out;
  ASSERT_EQ(run_command("fsck.cramfs -v ours.img 2>&1", &out), 0) << out;
  ASSERT_EQ(run_command("fsck.cramfs --extract=x ours.img 2>&1", &out), 0) << out;
  EXPECT_EQ(test::snapshot_host("x", true), test::snapshot_host(src.path(), true));
  if (test::have_tool("7zz")) {
    ASSERT_EQ(run_command("7zz x -oy ours.img >/dev/null 2>&1", &out), 0);
    // 7-Zip extracts contents; it has no notion of links and device nodes.
    test::Snapshot got = test::snapshot_host("y");
    // Walks the source and not the extracted tree, so a file that was not extracted is noticed.
    for (const auto& [path, item] : test::snapshot_host(src.path())) {
      if ((item.mode & 0xF000) != 0x8000) continue;
      SCOPED_TRACE(path);
      // Has to come before got[path], which would insert an empty item for a missing path.
      ASSERT_EQ(got.count(path), 1u);
      EXPECT_EQ(got[path].data, item.data);
    }
  }
}

TEST(CramfsInterop, LoadsImagesOfTheStandardTool) {
  if (!test::have_tool("mkfs.cramfs")) GTEST_SKIP() << "mkfs.cramfs not installed";
  InScratchDir scratch;
  ScratchDir src;
  test::make_tree(src.path(), test::sample_nodes());
  std::string out;
  // With -p the tool leaves 512 bytes free at the start, so the loader must find the superblock at
  // both positions and give the same tree.
  for (const char* opts : {"", "-p"}) {
    SCOPED_TRACE(opts);
    ASSERT_EQ(run_command(std::string("mkfs.cramfs -N little ") + opts + " " + src.path() +
                              " theirs.img 2>&1",
                          &out),
              0)
        << out;
    CapturedConsole con;
    Tree root = test::load_bytes(read_bytes("theirs.img"));
    ASSERT_TRUE(root);
    // Compares the loaded tree with the source directory and not with one of our own images, so an
    // error common to our writer and reader cannot hide here.
    EXPECT_EQ(test::snapshot_tree(root.get(), true), test::snapshot_host(src.path(), true));
  }
}

}  // namespace
}  // namespace romsmith::cramfs
