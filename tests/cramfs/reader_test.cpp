// The cramfs reader against images made by mkfs.cramfs and damaged copies of ours.
#include "cramfs/reader.h"

#include <zlib.h>

#include <gtest/gtest.h>

#include "cramfs/layout.h"
#include "cramfs_test_util.h"
#include "support/test_support.h"

namespace romsmith::cramfs {
namespace {

using romsmith::test::CapturedConsole;
using romsmith::test::fixture;
using romsmith::test::InScratchDir;
using romsmith::test::write_bytes;

// Both fixtures carry the same superblock and differ only in where it lies: the root starts after
// 76 bytes, or after 512 + 76 = 588 with the pad.
TEST(CramfsReader, AcceptsSuperblockAtZeroAndBehindPad) {
  struct Case {
    const char* image;
    std::uint32_t root_offset;
  } cases[] = {{"cramfs/cramfs_plain.cramfs", 76}, {"cramfs/cramfs_pad.cramfs", 588}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    cramfs_data d;
    ASSERT_TRUE(cramfs_real_init(&d, fixture(c.image).c_str()).is_ok());
    EXPECT_EQ(d.error, 0);
    EXPECT_EQ(d.super.size, 28672u);
    EXPECT_EQ(d.super.flags, 3u);
    EXPECT_EQ(d.super.fsid.files, 17u);
    EXPECT_EQ(d.super.fsid.blocks, 24u);
    // The field counts 4-byte words, so 19 stands for byte 76.
    EXPECT_EQ(d.super.root.offset * 4, c.root_offset);
    EXPECT_EQ(d.super.root.size, 228u);
    EXPECT_EQ(d.last_node, 2);
    std::uint8_t buf[8192];
    // The buffer is larger than the file, so the count is the file's length. 4097 needs a second
    // block for a single byte, while 4096 fills exactly one.
    EXPECT_EQ(cramfs_real_read(&d, "/block4097.bin", buf, sizeof buf, 0), 4097);
    EXPECT_EQ(cramfs_real_read(&d, "/block4096.bin", buf, sizeof buf, 0), 4096);
    EXPECT_EQ(cramfs_real_read(&d, "/empty", buf, sizeof buf, 0), 0);
    // Starts at the second block, so the reader has to find a block in the middle of the file.
    EXPECT_EQ(cramfs_real_read(&d, "/usr/bin/app", buf, 4096, 4096), 4096);
  }
}

TEST(CramfsReader, ResolvesThroughListingsAndRemembersMisses) {
  CapturedConsole con;
  cramfs_data d;
  ASSERT_TRUE(cramfs_real_init(&d, fixture("cramfs/cramfs_plain.cramfs").c_str()).is_ok());
  // Only the root is known at first. Entries are added when a lookup lists the directories on its
  // way.
  EXPECT_EQ(hash_num_keys(d.lookup_table), 1);
  cramfs_inode_context* c = cramfs_lookup(&d, "/etc/init.d/rcS");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->inode.mode, 0100755u);
  EXPECT_EQ(c->inode.size, 2000u);
  // "/" (11 entries), then /etc (2), then /etc/init.d (1) were listed.
  EXPECT_EQ(hash_num_keys(d.lookup_table), 15);
  // The same pointer and an unchanged count show that the answer came from the table and no
  // directory was listed again.
  EXPECT_EQ(cramfs_lookup(&d, "/etc/init.d/rcS"), c);
  EXPECT_EQ(hash_num_keys(d.lookup_table), 15);

  EXPECT_EQ(cramfs_lookup(&d, "/etc/nope"), nullptr);
  EXPECT_EQ(hash_num_keys(d.negative_lookup_table), 1);
  // Listing a directory hands out new node numbers, so an unchanged counter shows that the second
  // miss was answered from the negative table.
  std::int32_t next = d.last_node;
  EXPECT_EQ(cramfs_lookup(&d, "/etc/nope"), nullptr);
  EXPECT_EQ(d.last_node, next);
  EXPECT_EQ(cramfs_lookup(&d, ""), nullptr);
  // Paths are absolute; a relative one names nothing (and must not list itself forever).
  EXPECT_EQ(cramfs_lookup(&d, "etc/inittab"), nullptr);
  EXPECT_EQ(cramfs_lookup(&d, "etc"), nullptr);

  FileStatus st;
  EXPECT_EQ(cramfs_real_getattr(&d, "/random10k.bin", &st), 0);
  EXPECT_EQ(st.st_mode, 0100600u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 100u);
  EXPECT_EQ(st.st_size, 10000u);
  // Errors come back as negative errno values: -22 for an invalid argument, -20 for not a
  // directory, -2 for no such entry.
  EXPECT_EQ(cramfs_real_open(&d, "/etc"), -22);
  EXPECT_EQ(cramfs_real_opendir(&d, "/etc/inittab"), -20);
  EXPECT_EQ(cramfs_real_opendir(&d, "/nothing"), -2);
  EXPECT_EQ(cramfs_real_readdir(&d, "", nullptr, nullptr), -22);
  // The capture has been open since the start of the test, so this exact text also shows that the
  // failed lookups above print nothing.
  EXPECT_EQ(con.err(),
            "read: /etc not a file\n"
            "opendir: /etc/inittab not a dir\n"
            "opendir: know nothing about /nothing\n"
            "readdir: attempt to read empty path name\n");
}

TEST(CramfsReader, ListsEmptyDirectoryAsDotsOnly) {
  cramfs_data d;
  ASSERT_TRUE(cramfs_real_init(&d, fixture("cramfs/cramfs_plain.cramfs").c_str()).is_ok());
  std::vector<std::string> names;
  // Without captures the lambda converts to a plain function pointer, so the vector travels
  // through the data argument. Returning 0 lets the listing go on.
  auto fill = [](void* data, const char* name, const FileStatus*, std::int64_t) {
    static_cast<std::vector<std::string>*>(data)->push_back(name);
    return 0;
  };
  EXPECT_EQ(cramfs_real_readdir(&d, "/empty_dir", &names, fill), 0);
  EXPECT_EQ(names, (std::vector<std::string>{".", ".."}));
  names.clear();
  EXPECT_EQ(cramfs_real_readdir(&d, "/etc", &names, fill), 0);
  // "init.d" precedes "inittab" because the dot sorts before the letter t.
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "init.d", "inittab"}));
}

TEST(CramfsReader, ReadsLinksAndDevices) {
  cramfs_data d;
  ASSERT_TRUE(cramfs_real_init(&d, fixture("cramfs/cramfs_nodes.cramfs").c_str()).is_ok());
  char t[64];
  // Success is 0, not the length of the target as with the system call.
  EXPECT_EQ(cramfs_real_readlink(&d, "/dev/log", t, sizeof t), 0);
  EXPECT_STREQ(t, "/var/run/log");
  // The size includes the terminating NUL, so 5 bytes leave room for four characters of
  // "bin_busybox". A cut target still counts as success.
  EXPECT_EQ(cramfs_real_readlink(&d, "/sh", t, 5), 0);
  EXPECT_STREQ(t, "bin_");
  FileStatus st;
  ASSERT_EQ(cramfs_real_getattr(&d, "/dev/mtdblock0", &st), 0);
  EXPECT_EQ(st.st_mode, 060640u);
  // For a device the size field carries its number, major 31 above minor 0, which makes 7936.
  EXPECT_EQ(st.st_size, (31u << 8) | 0u);
  EXPECT_EQ(st.st_gid, 6u);
  CapturedConsole con;
  EXPECT_EQ(cramfs_real_readlink(&d, "/bin_busybox", t, sizeof t), -22);
  EXPECT_EQ(con.err(), "readlink: /bin_busybox not a link\n");
}

TEST(CramfsReader, ReadsHolesAsZerosAndReportsTheirFlag) {
  CapturedConsole con;
  cramfs_data d;
  // The unsupported feature flag sets d.error but does not make the init fail, so the files can
  // still be read below.
  ASSERT_TRUE(cramfs_real_init(&d, fixture("cramfs/cramfs_holes.cramfs").c_str()).is_ok());
  EXPECT_EQ(d.error, 22);
  EXPECT_EQ(con.err(), "unsupported filesystem features, sorry :-(\n");
  // Filled with 0xAA beforehand, so zeros in the result must have been written by the reader and
  // were not just left there.
  std::vector<std::uint8_t> buf(12288, 0xAA);
  EXPECT_EQ(cramfs_real_read(&d, "/all_zero.bin", buf.data(), buf.size(), 0), 12288);
  EXPECT_EQ(buf, std::vector<std::uint8_t>(12288, 0));
  std::vector<std::uint8_t> h(16384);
  // The request for 16384 bytes stops at the file's end, three full blocks of 4096 plus 1000
  // bytes.
  EXPECT_EQ(cramfs_real_read(&d, "/holey.bin", h.data(), h.size(), 0), 13288);
}

// A small image of ours with one file, and the offset of that file's inode.
struct OneFile {
  std::vector<std::uint8_t> img;
  std::uint32_t inode_at = 0;
  std::uint32_t data_at = 0;
};
// On failure the image stays empty, which callers check before they use the offsets.
OneFile one_file_image(const std::string& content) {
  romsmith::test::ScratchDir dir;
  test::make_tree(dir.path(), {{"f", 'f', content}});
  Result<Tree> root = cramfs_parse_directory(dir.path().c_str(), nullptr);
  OneFile out;
  if (!root) return out;
  Result<std::vector<std::uint8_t>> img = cramfs_mmap(root->get());
  if (!img) return out;
  out.img = img.take();
  // Read only after cramfs_mmap has run, because laying out the image is what settles these
  // places.
  out.inode_at = (*root)->child->dir_offset;
  out.data_at = (*root)->child->offset;
  return out;
}

using test::patch_inode;

TEST(CramfsReader, RefusesBlocksLongerThanTwoPagesOrOutOfOrder) {
  InScratchDir scratch;
  // 5000 bytes make two blocks, 4096 and 904, so the file's data begins with two 4-byte pointers.
  OneFile f = one_file_image(std::string(5000, 'q'));
  ASSERT_FALSE(f.img.empty());
  // A pointer says where its block ends. The first one is therefore also where block 1 begins, and
  // block 1's length is the second pointer minus this value.
  std::uint32_t p0 = load_le32(f.img.data() + f.data_at);
  struct Case {
    const char* name;
    // The limit is two pages, 8192 bytes, so p0 + 8193 exceeds it by one. With p0 - 1 the length
    // becomes -1, which must be refused as a signed value and not taken for a huge one.
    std::uint32_t second_end;  // where block 1 is said to end
    int len;
  } cases[] = {{"8193 bytes", p0 + 8193, 8193}, {"ends before it starts", p0 - 1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> img = f.img;
    store_le32(img.data() + f.data_at + 4, c.second_end);
    write_bytes("img", img);
    cramfs_data d;
    ASSERT_TRUE(cramfs_real_init(&d, "img").is_ok());
    std::vector<std::uint8_t> buf(8192);
    CapturedConsole con;
    // Block 0 is intact, yet the whole read fails with -5 and does not return the part before the
    // damage.
    EXPECT_EQ(cramfs_real_read(&d, "/f", buf.data(), buf.size(), 0), -5);
    // foffset is where the file's data begins, past its two block pointers.
    EXPECT_EQ(con.err(),
              "read: block size bigger than PAGE_CACHE_SIZE * 2 while reading block 1 from /f, "
              "bsize " + std::to_string(c.len) + ", foffset " + std::to_string(f.data_at + 8) +
                  ", block " +
                  std::to_string(c.second_end) + ", boffset " + std::to_string(p0) + "\n");
  }
}

TEST(CramfsReader, RootOffsetOutsideTheTwoPlacesIsFatal) {
  InScratchDir scratch;
  OneFile f = one_file_image("x");
  ASSERT_FALSE(f.img.empty());
  // 80 is neither 76 nor 588, the two places a root may start at. It is divided by 4 because the
  // field counts words.
  patch_inode(f.img, kOffRoot, [](cramfs_inode& i) { i.offset = 80 / 4; });
  write_bytes("bad", f.img);
  {
    CapturedConsole con;
    cramfs_data d;
    Status st = cramfs_real_init(&d, "bad");
    EXPECT_TRUE(st.is_fatal());
    EXPECT_EQ(st.exit_status(), 22);
    EXPECT_EQ(con.err(), "init: bad root offset 80\n");
  }
  // The shifted-root flag lifts the check (and is itself an unsupported feature).
  store_le32(f.img.data() + kOffFlags, 3 | kFlagShiftedRootOffset);
  write_bytes("shifted", f.img);
  cramfs_data d;
  EXPECT_TRUE(cramfs_real_init(&d, "shifted").is_ok());
  // Here the error is only recorded, where the same offset without the flag was fatal.
  EXPECT_EQ(d.error, 22);
}

TEST(CramfsReader, ReportsWrongMagicAndShortFiles) {
  InScratchDir scratch;
  // 1024 bytes leave room for a superblock at 0 and behind the 512-byte pad, so both places are
  // read in full and rejected for their magic.
  write_bytes("zeros", std::vector<std::uint8_t>(1024, 0));
  {
    CapturedConsole con;
    cramfs_data d;
    // A wrong magic sets d.error while the status stays ok, so a caller has to look at both.
    EXPECT_TRUE(cramfs_real_init(&d, "zeros").is_ok());
    EXPECT_EQ(d.error, 22);
    EXPECT_EQ(con.err(),
              "wrong magic! is it really cramfs image file?\n"
              "init: root is not a directory\n"
              "warning: empty filesystem\n");
  }
  // One byte less than the 76-byte superblock, so reading it comes up short. Unlike the wrong
  // magic, this fails the init, with 5 as the error.
  write_bytes("short", std::vector<std::uint8_t>(75, 0));
  {
    CapturedConsole con;
    cramfs_data d;
    EXPECT_TRUE(cramfs_real_init(&d, "short").is_failed());
    EXPECT_EQ(d.error, 5);
    EXPECT_EQ(con.out().rfind("error:", 0), 0u);
  }
  {
    CapturedConsole con;
    cramfs_data d;
    EXPECT_TRUE(cramfs_real_init(&d, "missing").is_failed());
    // The error is 22 although the message gives the system's reason, that the file does not
    // exist.
    EXPECT_EQ(d.error, 22);
    EXPECT_EQ(con.err(), "open image file: No such file or directory\n");
  }
}

}  // namespace
}  // namespace romsmith::cramfs
