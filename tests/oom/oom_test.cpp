// Running out of memory: for each large allocation a user can meet (an image, a
// configured partition, file contents and images of every file system, the shell's
// cat buffer) the allocation is made to fail and the exact message and result checked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/host_fs.h"
#include "cramfs/tree.h"
#include "cramfs/writer.h"
#include "flash/access.h"
#include "flash/build/config.h"
#include "flash/image.h"
#include "shell/commands.h"
#include "shell/state.h"
#include "squashfs/tree.h"
#include "squashfs/writer/pipeline.h"
#include "support/alloc_fail.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::test {
namespace {

// Makes n reproducible bytes, byte i being seed + 7i + i/251 cut to eight bits. The i/251 term
// keeps 256-byte runs from simply repeating: with seed 1, byte 0 is 1 and byte 256 is 2, where 7i
// alone would give 1 again.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
  return v;
}

// The three partitions lie back to back from 0 to 0x40000, and table_offset matches the start of
// TABLE. ROOT holds patterned bytes with no file system type set. The image is written inside
// `dir`, so the caller keeps that folder for as long as it uses the path.
std::string image_file(const ScratchDir& dir) {
  ImagePlan plan;
  plan.table_offset = 0x10000;
  plan.parts = {
      {.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(64, 1)},
      {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
      {.name = "ROOT", .start = 0x20000, .total = 0x20000, .data = pattern(5000, 2), .id = 2},
  };
  std::string path = dir.file("img.bin");
  write_bytes(path, build_image(plan));
  return path;
}

TEST(OutOfMemory, ImageRecord) {
  ScratchDir dir;
  std::string path = image_file(dir);
  CapturedConsole con;
  {
    // Both bounds are the size of the image record, so requests of other sizes go through. The
    // inner braces end the failures before the console text is compared and the image is loaded
    // again.
    FailAllocations fail(sizeof(::flash), sizeof(::flash));
    EXPECT_FALSE(flash::flash_load_bin(path.c_str()));
    EXPECT_FALSE(flash::flash_simple_load_bin(path.c_str()));
    EXPECT_EQ(fail.failures(), 2u);
  }
  EXPECT_EQ(con.out(), "memory calloc entry == NULL\nmemory calloc entry == NULL\n");
  // The same file loads once memory is available, which shows that the two refusals above came
  // from the allocation and not from the image.
  EXPECT_TRUE(flash::flash_load_bin(path.c_str()));
}

TEST(OutOfMemory, ConfiguredPartitionBuffers) {
  ScratchDir dir;
  write_bytes(dir.file("root.bin"), pattern(3000, 5));
  struct Case {
    const char* name;
    const char* line;  // the partition line whose buffer cannot be had
  } cases[] = {
      {"with data", "ROOT root.bin false RAW ro 0 1 auto 0x200000 0"},
      {"erased", "ROOT NULL false RAW ro 0 1 auto 0x200000 0"},
  };
  // Both lines must give the same message: the buffer is as large as the partition, not as the
  // 3000 bytes of root.bin, so having data or none makes no difference.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conf = dir.file("flash.conf");
    write_text(conf, std::string("flash_size auto\ntable_version 1\n"
                                 "BOOT NULL false RAW ro 0 1 0 0x10000 0\n"
                                 "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n") +
                         c.line + "\n");
    CapturedConsole con;
    {
      // 0x200000 is the size in the ROOT line and the 2097152 of the message. BOOT and TABLE are
      // 0x10000 each and fall outside the range.
      FailAllocations fail(0x200000, 0x200000);
      auto r = flash::flash_load_conf(conf.c_str());
      EXPECT_FALSE(r);
      EXPECT_TRUE(r.status().is_failed());
      EXPECT_EQ(fail.failures(), 1u);
    }
    EXPECT_EQ(con.out(), "\nerror: no memory for the 2097152 bytes of partition ROOT\n");
  }
}

TEST(OutOfMemory, ShellCatBuffer) {
  ScratchDir dir;
  std::string path = image_file(dir);
  std::unique_ptr<::flash> img = loaded(flash::flash_load_bin(path.c_str()));
  ASSERT_TRUE(img);
  // The shell reads the image through this global pointer while `img` keeps ownership. It is
  // cleared again below, before `img` goes out of scope, or later tests in the process would find
  // a dangling pointer.
  shell::root_entry = img.get();
  char cmd[] = "cat";
  char arg[] = "ROOT//x";
  char* argv[] = {cmd, arg, nullptr};
  CapturedConsole con;
  int r = 0;
  {
    FailAllocations fail(4194304, 4194304);
    r = shell::cmd_flash_cat(2, argv);
  }
  shell::root_entry = nullptr;
  EXPECT_EQ(r, -1);
  EXPECT_EQ(con.out(), "malloc failed at main 149\n");
}

TEST(OutOfMemory, CramfsFileContent) {
  InScratchDir here;
  host_fs::make_dir("tree");
  write_bytes("tree/big", pattern(74 * 4096, 3));  // whole blocks: loaded in as many bytes
  write_text("tree/small", "small");
  ASSERT_TRUE(cramfs::mkfs_cramfs("tree", "root.img").is_ok());
  std::vector<std::uint8_t> image = read_bytes("root.img");
  CapturedConsole con;
  {
    // 74 * 4096 is 303104 bytes, the size of tree/big. The five bytes of tree/small are far from
    // it, so the message has to name /big.
    FailAllocations fail(74 * 4096, 74 * 4096);
    Result<cramfs::Tree> t = cramfs::cramfs_load_memory(image.data(), image.size());
    EXPECT_FALSE(t);
    EXPECT_EQ(fail.failures(), 1u);
  }
  EXPECT_EQ(con.out(), "not enough memory to load /big\n");
}

TEST(OutOfMemory, CramfsImage) {
  InScratchDir here;
  host_fs::make_dir("tree");
  write_bytes("tree/big", pattern(300001, 3));
  CapturedConsole con;
  Status st;
  {
    // The bound is one more than the 300001 bytes of the file, so reading the file still works.
    // The image takes 74 whole 4096-byte blocks, 303104 bytes, and is caught.
    FailAllocations fail(300002);  // the image buffer, larger than the one file
    st = cramfs::mkfs_cramfs("tree", "root.img");
  }
  EXPECT_TRUE(st.is_fatal());
  EXPECT_EQ(st.exit_status(), 8);
  EXPECT_EQ(con.err(), "not enough memory for a 303104-byte image.  Exiting.\n");
  EXPECT_FALSE(host_fs::exists("root.img"));
}

TEST(OutOfMemory, SquashfsContents) {
  struct Case {
    const char* fixture;
    const char* err;
  } cases[] = {
      {"squashfs4/v4_default.sqsh", "squashfs error aborting: [squashfs_dir_scan_4 725]\n"},
      {"squashfs3/v3_zlib.sqsh", "squashfs error aborting: [squashfs_dir_scan_3 663]\n"},
  };
  InScratchDir here;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    std::vector<std::uint8_t> image = read_bytes(fixture(c.fixture));
    CapturedConsole con;
    {
      FailAllocations fail(307200, 307200);
      auto r = squashfs::squashfs_load_memory(ByteView(image.data(), image.size()));
      EXPECT_FALSE(r);
      // A failure while file contents load is fatal and carries an exit status, unlike the table
      // failures in the next test, which are plain failures.
      EXPECT_TRUE(r.status().is_fatal());
      EXPECT_EQ(r.status().exit_status(), 1);
    }
    EXPECT_EQ(con.err(), c.err);
  }
}

TEST(OutOfMemory, SquashfsTables) {
  // Both tables ask for the same 131072 bytes, so size alone cannot tell them apart. A skip of 0
  // fails the first such request, the inode table; a skip of 1 lets that one pass and fails the
  // directory table.
  struct Case {
    std::size_t skip;
    const char* err;
  } cases[] = {
      {0, "squashfs error: [uncompress_inode_table 618]\nsquashfs error: [squashfs_load 363]\n"},
      {1, "squashfs error: [uncompress_directory_table 653]\n"
          "squashfs error: [squashfs_load 363]\n"},
  };
  InScratchDir here;
  std::vector<std::uint8_t> image = read_bytes(fixture("squashfs4/v4_default.sqsh"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    CapturedConsole con;
    {
      FailAllocations fail(16 * 8192, 16 * 8192, c.skip);
      auto r = squashfs::squashfs_load_memory(ByteView(image.data(), image.size()));
      EXPECT_FALSE(r);
      EXPECT_TRUE(r.status().is_failed());
    }
    EXPECT_EQ(con.err(), c.err);
  }
}

// A rebuild on save: a data-stage worker stops the stage; the image read back stops the
// build itself.
TEST(OutOfMemory, SquashfsRebuild) {
  InScratchDir here;
  std::vector<std::uint8_t> image = read_bytes(fixture("squashfs4/v4_default.sqsh"));
  std::unique_ptr<squashfs::squashfs_data> d;
  {
    CapturedConsole quiet;
    auto r = squashfs::squashfs_load_memory(ByteView(image.data(), image.size()));
    ASSERT_TRUE(r);
    // The tree is loaded once, with memory available, and kept outside the block so that both
    // cases rebuild from the same entries.
    d = r.take();
  }
  struct Case {
    std::size_t bytes;
    const char* err;
  } cases[] = {
      {131072 - 1, "FATAL ERROR:Out of memory\n"},  // a block's compressed bytes
      {319488, "FATAL ERROR:Out of memory in write_inode_table\n"},  // the padded image
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    CapturedConsole con;
    {
      FailAllocations fail(c.bytes, c.bytes);
      auto built = squashfs::squashfs_mmap(d->root_entry);
      EXPECT_TRUE(built.status().is_fatal());
      EXPECT_EQ(built.status().exit_status(), 1);
      // More than one request of this size may fail before the stage stops, so the count is only a
      // lower bound, while the error text must still be a single line.
      EXPECT_GE(fail.failures(), 1u);
    }
    EXPECT_EQ(con.err(), c.err);
  }
  std::vector<host_fs::DirEntry> left;
  // The filter drops names that start with a dot, \".\" and \"..\" among them. The test itself
  // writes nothing into this folder, so any name left came from the rebuild.
  host_fs::scandir(".", &left, [](const host_fs::DirEntry& e) { return e.name[0] != '.'; },
                   nullptr);
  EXPECT_TRUE(left.empty()) << "temporary image files are removed";
}

TEST(OutOfMemory, ReplacingAFileKeepsTheOldOne) {
  InScratchDir here;
  host_fs::make_dir("tree");
  host_fs::make_dir("tree/etc");
  write_text("tree/etc/motd", "welcome\n");
  ASSERT_TRUE(cramfs::mkfs_cramfs("tree", "root.img").is_ok());
  ImagePlan plan;
  plan.table_offset = 0x10000;
  plan.parts = {
      {.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(64, 1)},
      {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
      {.name = "ROOT", .start = 0x20000, .total = 0x20000, .data = read_bytes("root.img"),
       .fs_type = 2, .id = 2},
      {.name = "APP", .start = 0x40000, .total = 0x60000,
       .data = read_bytes(fixture("squashfs4/v4_default.sqsh")), .fs_type = 6, .id = 3},
  };
  write_bytes("img.bin", build_image(plan));
  auto img = loaded(flash::flash_load_bin("img.bin"));
  ASSERT_TRUE(img);
  // The length is an uncommon one on purpose of the size filter: a request of exactly 123457 bytes
  // is the copy of this content and hardly anything else.
  const std::vector<std::uint8_t> fresh = pattern(123457, 9);
  for (const char* path : {"ROOT//etc/motd", "APP//README.txt"}) {
    SCOPED_TRACE(path);
    std::vector<std::uint8_t> before(4096);
    // `had` is the number of bytes read. Both 4096-byte buffers start as zeros, so comparing them
    // whole further down also covers the part behind the content.
    const int had = flash::flash_read(img.get(), path, before.data(), 4096, 0);
    ASSERT_GT(had, 0);
    flash::WriteOutcome w;
    {
      FailAllocations fail(fresh.size(), fresh.size());  // the copy of the new content
      w = flash::write_file(img.get(), path, fresh.data(), static_cast<int>(fresh.size()));
      EXPECT_GE(fail.failures(), 1u);
    }
    EXPECT_EQ(w.result, 0);
    EXPECT_EQ(w.fault, AddFault::not_stored);
    std::vector<std::uint8_t> after(4096);
    EXPECT_EQ(flash::flash_read(img.get(), path, after.data(), 4096, 0), had);
    EXPECT_EQ(after, before);
    // A replacement that was not stored must not mark the image as changed. The second path also
    // relies on this, since it works on the same loaded image.
    EXPECT_FALSE(img->modified);
  }
}

}  // namespace
}  // namespace romsmith::test
