// The C functions that enumerate an image: partition descriptors, a partition's nodes,
// one path's node (missing told from empty), and messages sent to caller streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/host_fs.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "romsmith/romsmith.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith {
namespace {

using test::CapturedConsole;
using test::ImagePlan;

// BOOT (raw), TABLE, ROOT (the cramfs fixture with device nodes and links), APP (a
// SquashFS 4 fixture), DATA (an empty minifs volume).
class ListApi : public ::testing::Test {
 protected:
  // Each test gets its own image: a plan of five partitions is turned into bytes, written to the
  // scratch directory and opened through flash_load_bin, so the tests work on a handle obtained
  // the way a C caller obtains one.
  void SetUp() override {
    ImagePlan s;
    s.table_version = 2;
    s.table_offset = 0x10000;
    // The partitions lie back to back, each start being the previous start plus total: APP at
    // 0x30000 with 0x50000 ends at 0x80000, where DATA begins. TABLE must start at table_offset.
    // The ids follow the list order, and the tests below use the same numbers as partition
    // indexes.
    s.parts = {
        {.name = "BOOT", .start = 0, .total = 0x10000, .data = std::vector<std::uint8_t>(321, 4), .id = 0},
        {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
        {.name = "ROOT", .start = 0x20000, .total = 0x10000,
         .data = test::read_bytes(test::fixture("cramfs/cramfs_nodes.cramfs")), .fs_type = 2, .id = 2,
         .crc_enable = true},
        {.name = "APP", .start = 0x30000, .total = 0x50000,
         .data = test::read_bytes(test::fixture("squashfs4/v4_default.sqsh")), .fs_type = 6, .id = 3},
        {.name = "DATA", .start = 0x80000, .total = 0x20000, .data = {}, .fs_type = 127, .mode = 1, .id = 4}};
    test::write_bytes(here_.path() + "/img.bin", test::build_image(s));
    CapturedConsole quiet;
    image_ = ::flash_load_bin((here_.path() + "/img.bin").c_str());
    // A fatal failure here makes gtest skip the test body but still run TearDown, which then
    // passes the null image_ to flash_free.
    ASSERT_NE(image_, nullptr);
  }
  void TearDown() override { ::flash_free(image_); }

  // Members are destroyed after TearDown, so the scratch directory and its img.bin still exist
  // while the image is being freed.
  test::InScratchDir here_;
  ::flash* image_ = nullptr;
};

TEST_F(ListApi, PartitionDescriptors) {
  ASSERT_EQ(::flash_partition_count(image_), 5);
  EXPECT_EQ(::flash_partition_count(nullptr), -1);
  flash_partition_desc d{};
  ASSERT_EQ(::flash_partition_get(image_, 2, &d), 0);
  EXPECT_STREQ(d.name, "ROOT");
  EXPECT_EQ(d.fs_type, 2);
  EXPECT_STREQ(d.fs_name, "CRAMFS");
  EXPECT_EQ(d.start_addr, 0x20000u);
  EXPECT_EQ(d.total_size, 0x10000u);
  // ROOT's used size is the length of its fixture, 12288 of the 0x10000 bytes reserved; BOOT's
  // below is likewise its 321 data bytes, not its total.
  EXPECT_EQ(d.used_size, 12288u);
  EXPECT_EQ(d.crc32_ok, 1);
  EXPECT_EQ(d.fs_loaded, 1);
  ASSERT_EQ(::flash_partition_get(image_, 0, &d), 0);
  EXPECT_STREQ(d.name, "BOOT");
  EXPECT_EQ(d.used_size, 321u);
  EXPECT_EQ(d.fs_loaded, 0);
  ASSERT_EQ(::flash_partition_get(image_, 4, &d), 0);
  EXPECT_STREQ(d.name, "DATA");
  EXPECT_EQ(d.mode, 1);
  // With five partitions the valid indexes are 0 to 4, so 5 is the first one past the end.
  for (int bad : {-1, 5, 1000}) EXPECT_EQ(::flash_partition_get(image_, bad, &d), -1) << bad;
  EXPECT_EQ(::flash_partition_get(image_, 0, nullptr), -1);
}

// The context that collect receives through its void pointer. The default stop_after of -1 never
// equals a line count, so such a listing runs to its end.
struct Seen {
  std::vector<std::string> lines;
  int stop_after = -1;
};

// Flattens an entry to one line of text, so that a whole listing can be compared as a vector of
// strings. The text is copied during the call, and no pointer into the entry is kept.
int collect(const flash_entry_info* e, void* ctx) {
  auto* seen = static_cast<Seen*>(ctx);
  char line[512];
  // The string made by std::to_string lives until the end of this full expression, so its c_str()
  // is still valid while snprintf reads it. A missing time prints as "-", which keeps it distinct
  // from a time of 0.
  std::snprintf(line, sizeof line, "%s %d %04o %u:%u %llu %u,%u %s %s", e->path, e->type, e->mode,
                e->uid, e->gid, static_cast<unsigned long long>(e->size), e->major, e->minor,
                e->has_mtime ? std::to_string(e->mtime).c_str() : "-", e->target);
  seen->lines.push_back(line);
  // A nonzero return asks flash_list to stop. The current entry is already recorded by then and is
  // counted: stop_after = 2 gives two lines and a result of 2.
  return static_cast<int>(seen->lines.size()) == seen->stop_after ? 1 : 0;
}

TEST_F(ListApi, ListsEveryNodeWithItsAttributes) {
  Seen seen;
  // The lower-case "root" has to find the partition named ROOT. The result is the number of
  // entries handed to the callback.
  ASSERT_EQ(::flash_list(image_, "root", collect, &seen), 11);
  // A link's size is the length of its target: "bin_busybox" gives 11. Device nodes have size 0
  // and carry their numbers in the major,minor column. Entries without a target end in a space,
  // because the format puts one before the empty string.
  const std::vector<std::string> want = {
      "/ 1 0755 0:0 0 0,0 - ",
      "/bin_busybox 2 0755 0:0 30000 0,0 - ",
      "/dev 1 0755 0:0 0 0,0 - ",
      "/dev/console 5 0600 0:0 0 5,1 - ",
      "/dev/initctl 7 0600 0:0 0 0,0 - ",
      "/dev/log 3 0777 0:0 12 0,0 - /var/run/log",
      "/dev/mtdblock0 6 0640 0:6 0 31,0 - ",
      "/lib 1 0755 0:0 0 0,0 - ",
      "/lib/libc-2.31.so 2 0755 0:0 9000 0,0 - ",
      "/lib/libc.so.6 3 0777 0:0 12 0,0 - libc-2.31.so",
      "/sh 3 0777 0:0 11 0,0 - bin_busybox"};
  EXPECT_EQ(seen.lines, want);

  Seen two;
  two.stop_after = 2;
  EXPECT_EQ(::flash_list(image_, "APP", collect, &two), 2);
  EXPECT_EQ(two.lines[1], "/README.txt 2 0644 0:0 1500 0,0 1262304001 ");

  // One Seen serves all four calls, so the single line at the end also shows that the three
  // failing calls delivered no entry.
  Seen none;
  EXPECT_EQ(::flash_list(image_, "BOOT", collect, &none), -1);
  EXPECT_EQ(::flash_list(image_, "NOSUCH", collect, &none), -1);
  EXPECT_EQ(::flash_list(image_, "ROOT", nullptr, &none), -1);
  EXPECT_EQ(::flash_list(image_, "DATA", collect, &none), 1);  // the empty volume's root
  EXPECT_EQ(none.lines.size(), 1u);
}

TEST_F(ListApi, StatTellsMissingFromEmpty) {
  flash_entry_info e{};
  // The first slash ends the partition name and the rest is the path inside it: "APP//empty.bin"
  // means "/empty.bin" in APP.
  ASSERT_EQ(::flash_stat(image_, "APP//empty.bin", &e), 0);
  EXPECT_EQ(e.type, FLASH_ENTRY_FILE);
  EXPECT_EQ(e.size, 0u);
  EXPECT_STREQ(e.path, "/empty.bin");
  char buf[8];
  EXPECT_EQ(::flash_read(image_, "APP//empty.bin", buf, sizeof buf, 0), 0);
  EXPECT_EQ(::flash_read(image_, "APP//missing.bin", buf, sizeof buf, 0), 0);  // the same 0...
  EXPECT_EQ(::flash_stat(image_, "APP//missing.bin", &e), -1);                // ...told apart here

  ASSERT_EQ(::flash_stat(image_, "APP//dev/wide", &e), 0);
  EXPECT_EQ(e.type, FLASH_ENTRY_CHARDEV);
  // Both device numbers exceed 255, so they come back right only if neither is cut to eight bits.
  EXPECT_EQ(e.major, 259u);
  EXPECT_EQ(e.minor, 300u);
  EXPECT_EQ(e.has_mtime, 1);
  EXPECT_EQ(e.mtime, 1262304045);
  ASSERT_EQ(::flash_stat(image_, "root//dev/log", &e), 0);
  EXPECT_STREQ(e.target, "/var/run/log");
  EXPECT_EQ(e.has_mtime, 0);
  // Nothing follows the slash, which means the root directory, reported as "/".
  ASSERT_EQ(::flash_stat(image_, "ROOT/", &e), 0);
  EXPECT_EQ(e.type, FLASH_ENTRY_DIR);
  EXPECT_STREQ(e.path, "/");
  EXPECT_EQ(::flash_stat(image_, "DATA/sat.db", &e), -1);

  // Here the question cannot be put to a file system at all: BOOT holds raw data, NOSUCH does not
  // exist, and the last string has no slash. That gives -2, whereas a node missing from a readable
  // partition gives -1.
  for (const char* undecidable : {"BOOT/x", "NOSUCH//x", "no partition part"}) {
    SCOPED_TRACE(undecidable);
    EXPECT_EQ(::flash_stat(image_, undecidable, &e), -2);
  }
  EXPECT_EQ(::flash_stat(nullptr, "ROOT//sh", &e), -2);
  EXPECT_EQ(::flash_stat(image_, "ROOT//sh", nullptr), -2);
}

// A minifs volume made from a host tree: names without a leading slash in partition
// paths, times kept, sizes exact.
TEST(ListApiMinifs, ListsAndStatsAVolume) {
  test::InScratchDir here;
  ASSERT_TRUE(host_fs::make_dir("tree"));
  ASSERT_TRUE(host_fs::make_dir("tree/sub"));
  test::write_text("tree/a.txt", std::string(10000, 'a'));
  test::write_text("tree/sub/empty", "");
  namespace mfs = romsmith::minifs;
  mfs::minifs_device* dev = mfs::minifs_mount("", "/", nullptr, 0x20000);
  ASSERT_NE(dev, nullptr);
  mfs::minifs_load(dev, "tree", 1);
  std::size_t n = 0;
  const std::uint8_t* m = mfs::minifs_mmap(dev, &n);
  ASSERT_NE(m, nullptr);
  // The bytes are copied out first, since the mapping is gone after x_munmap.
  std::vector<std::uint8_t> volume(m, m + n);
  host_fs::x_munmap(m, n);
  mfs::minifs_umount(dev);
  // Pads the volume with 0xFF to exactly the total of the DATA partition below.
  volume.resize(0x20000, 0xFF);

  ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = {1}, .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "DATA", .start = 0x20000, .total = 0x20000, .data = volume, .fs_type = 127,
              .mode = 1, .id = 2}};
  test::write_bytes("img.bin", test::build_image(s));
  ::flash* img = nullptr;
  {
    CapturedConsole quiet;
    img = ::flash_load_bin("img.bin");
  }
  ASSERT_NE(img, nullptr);
  Seen seen;
  EXPECT_EQ(::flash_list(img, "DATA", collect, &seen), 4);
  ASSERT_EQ(seen.lines.size(), 4u);
  // rfind with position 0 is a prefix test. Only path and type are compared, as the time comes
  // from the host tree.
  EXPECT_EQ(seen.lines[0].rfind("/ 1 ", 0), 0u) << seen.lines[0];
  std::vector<std::string> paths;
  for (const std::string& l : seen.lines) paths.push_back(l.substr(0, l.find(' ')));
  // The root must come first, so it is left out of the sort; the other entries may arrive in any
  // order.
  std::sort(paths.begin() + 1, paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"/", "/a.txt", "/sub", "/sub/empty"}));
  flash_entry_info e{};
  ASSERT_EQ(::flash_stat(img, "DATA/a.txt", &e), 0);
  EXPECT_EQ(e.type, FLASH_ENTRY_FILE);
  EXPECT_EQ(e.size, 10000u);
  EXPECT_EQ(e.has_mtime, 1);
  EXPECT_STREQ(e.path, "/a.txt");
  ASSERT_EQ(::flash_stat(img, "DATA/sub/empty", &e), 0);
  EXPECT_EQ(e.size, 0u);
  ASSERT_EQ(::flash_stat(img, "DATA/sub", &e), 0);
  EXPECT_EQ(e.type, FLASH_ENTRY_DIR);
  EXPECT_EQ(::flash_stat(img, "DATA/sub/missing", &e), -1);
  ::flash_free(img);
}

// SquashFS 4 of every compressor through the C functions: listed, read, written and
// saved, and read back from the saved image.
TEST(ListApiSquashfs, EveryCompressorReadsAndSaves) {
  for (const char* c : {"gzip", "lzma", "lzo", "lzo1", "lz4", "zstd"}) {
    SCOPED_TRACE(c);
    test::InScratchDir here;
    ImagePlan s;
    s.table_version = 2;
    s.table_offset = 0x10000;
    s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = {1}, .id = 0},
               {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
               {.name = "APP", .start = 0x20000, .total = 0x20000,
                .data = test::read_bytes(test::fixture(std::string("squashfs4/v4_comp_") + c + ".sqsh")),
                .fs_type = 6, .id = 2}};
    test::write_bytes("img.bin", test::build_image(s));
    CapturedConsole quiet;
    ::flash* img = ::flash_load_bin("img.bin");
    ASSERT_NE(img, nullptr);
    Seen seen;
    EXPECT_EQ(::flash_list(img, "APP", collect, &seen), 14);
    char buf[1600];
    ASSERT_EQ(::flash_read(img, "APP//README.txt", buf, sizeof buf, 0), 1500);
    EXPECT_EQ(std::string(buf, 10), "line 0 of ");
    ASSERT_GT(::flash_write(img, "APP//new.txt", "fresh\n", 6), 0);
    ASSERT_EQ(::flash_save(img, "saved.bin", 0), 0);
    ::flash_free(img);
    img = ::flash_load_bin("saved.bin");
    ASSERT_NE(img, nullptr);
    ASSERT_EQ(::flash_read(img, "APP//new.txt", buf, sizeof buf, 0), 6);
    // The tree's text, as the fixtures' maker writes it.
    std::string text;
    for (int i = 0; i < 600; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
    ASSERT_EQ(::flash_read(img, "APP//bin/tool", buf, sizeof buf, 19000), 1000);
    EXPECT_EQ(std::string(buf, 1000), text.substr(19000, 1000));
    ::flash_free(img);
  }
}

TEST_F(ListApi, MessagesGoToTheCallersStreams) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  ::flash_set_streams(out, nullptr);
  ::flash_printf(image_);
  ::flash_set_streams(nullptr, nullptr);
  // The flush comes before the position is taken, and ftell must run before rewind, because the
  // end position serves as the length of the text.
  std::fflush(out);
  const long n = std::ftell(out);
  std::rewind(out);
  std::string got(static_cast<std::size_t>(n), '\0');
  ASSERT_EQ(std::fread(got.data(), 1, got.size(), out), got.size());
  std::fclose(out);
  EXPECT_NE(got.find("Partition Count     :  5\n"), std::string::npos) << got;
  // The leading newline ties the match to the start of a line, so the 2 is the whole first column.
  EXPECT_NE(got.find("\n2  ROOT    RO CRAMFS "), std::string::npos) << got;
}

}  // namespace
}  // namespace romsmith
