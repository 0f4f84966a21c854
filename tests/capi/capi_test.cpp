// The C interface as a C caller meets it: failure values for unusable arguments, and a
// file system whose reader finds fatal damage ending the process with its status (on a
// full load, on flash_update, and through the shell binary).
#include "romsmith/romsmith.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/process.h"
#include "flash/image.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith {
namespace {

using test::CapturedConsole;
using test::ImagePlan;

// An image whose ROOT partition holds `fs` as file system `type`.
std::vector<std::uint8_t> image_with(int type, const std::vector<std::uint8_t>& fs) {
  ImagePlan plan;
  plan.table_offset = 0x10000;
  plan.parts = {
      {.name = "BOOT", .start = 0, .total = 0x10000, .data = std::vector<std::uint8_t>(64, 1)},
      {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
      {.name = "ROOT", .start = 0x20000, .total = 0x80000, .data = fs, .fs_type = type, .id = 2},
  };
  return test::build_image(plan);
}

// Runs `fn` with the end hook throwing; the exit status it ended with, or -1.
template <typename Fn>
int ended_with(Fn&& fn) {
  EndHook old = set_end_hook(throwing_end_hook);
  int status = -1;
  try {
    fn();
  } catch (const ProcessEnded& e) {
    status = e.status;
  }
  set_end_hook(old);
  return status;
}

TEST(CInterface, UnusableArgumentsGiveTheFailureValues) {
  test::ScratchDir dir;
  CapturedConsole con;
  EXPECT_EQ(flash_load_bin(nullptr), nullptr);
  EXPECT_EQ(flash_simple_load_bin(nullptr), nullptr);
  EXPECT_EQ(flash_load_bin(dir.file("missing.bin").c_str()), nullptr);
  test::write_bytes(dir.file("short.bin"), std::vector<std::uint8_t>(100, 0xFF));
  EXPECT_EQ(flash_load_bin(dir.file("short.bin").c_str()), nullptr);
  EXPECT_EQ(flash_free(nullptr), 0);
  EXPECT_EQ(flash_partition_dump(nullptr, "ROOT", dir.file("out").c_str()), -1);
  EXPECT_TRUE(test::read_bytes(dir.file("out")).empty());
}

// A file system whose reader ends the process, with the status and messages it gives.
struct Damaged {
  const char* name;
  int type;
  std::vector<std::uint8_t> fs;
  int status;
  const char* err;
};

std::vector<Damaged> damaged_file_systems() {
  std::vector<std::uint8_t> cram = test::read_bytes(test::fixture("cramfs/cramfs_plain.cramfs"));
  // Root inode offset (bits 6.. of its third word) pointing into the superblock.
  std::uint32_t w = load_le32(cram.data() + 64 + 8);
  store_le32(cram.data() + 64 + 8, (w & 0x3F) | (100u << 6));
  std::vector<std::uint8_t> sq = test::read_bytes(test::fixture("squashfs3/v3_zlib.sqsh"));
  std::uint64_t dir_start = load_le64(sq.data() + 95);
  sq[dir_start] = sq[dir_start + 1] = 0xFF;
  return {{"cramfs", flash::kFsCramfs, cram, 22, "init: bad root offset 400\n"},
          {"squashfs", flash::kFsSquashfs, sq, 1,
           "squashfs error: [read_block 102] read_block: failed to read block @0x52aca\n"
           "squashfs error aborting: uncompress_directory_table: failed to read block\n"}};
}

TEST(CInterface, DamagedFileSystemEndsAFullLoadOnly) {
  test::ScratchDir dir;
  for (const Damaged& c : damaged_file_systems()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".bin");
    test::write_bytes(path, image_with(c.type, c.fs));
    {
      CapturedConsole con;
      EXPECT_EQ(ended_with([&] { flash_free(flash_load_bin(path.c_str())); }), c.status);
      EXPECT_EQ(con.err(), c.err);
    }
    // Without file systems the same image loads, and its bytes are there to fix.
    ::flash* img = flash_simple_load_bin(path.c_str());
    ASSERT_NE(img, nullptr);
    partition_data* root = flash_get_partition(img, "ROOT");
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(0, std::memcmp(root->data(), c.fs.data(), c.fs.size()));
    EXPECT_EQ(flash_free(img), 0);
  }
}

TEST(CInterface, DamagedFileSystemEndsAnUpdate) {
  test::ScratchDir dir;
  for (const Damaged& c : damaged_file_systems()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".bin");
    test::write_bytes(path, image_with(c.type, {}));
    std::string update = dir.file(std::string(c.name) + ".fs");
    test::write_bytes(update, c.fs);
    ::flash* img = nullptr;
    {
      CapturedConsole quiet;  // the empty file system's refusal
      img = flash_load_bin(path.c_str());
    }
    ASSERT_NE(img, nullptr);
    {
      CapturedConsole con;
      EXPECT_EQ(ended_with([&] { (void)flash_update_f(img, "ROOT", update.c_str()); }),
                c.status);
      EXPECT_EQ(con.err(), c.err);
    }
    EXPECT_FALSE(flash_get_partition(img, "ROOT")->fs);
    flash_free(img);
  }
}

// The shell is the other place a process ends: `open` of such an image exits with the
// reader's status after its message.
TEST(CInterface, ShellExitsWithTheReadersStatus) {
  test::ScratchDir dir;
  for (const Damaged& c : damaged_file_systems()) {
    SCOPED_TRACE(c.name);
    std::string path = dir.file(std::string(c.name) + ".bin");
    test::write_bytes(path, image_with(c.type, c.fs));
    std::string err = dir.file(std::string(c.name) + ".err");
    std::string out;
    std::string cmd = "printf 'open " + path + "\\nls\\n' | " + test::shell_binary() + " 2>" + err;
    EXPECT_EQ(test::run_command(cmd, &out), c.status);
    std::vector<std::uint8_t> printed = test::read_bytes(err);
    EXPECT_EQ(std::string(printed.begin(), printed.end()), c.err);
  }
}

}  // namespace
}  // namespace romsmith
