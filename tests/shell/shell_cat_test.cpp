// The shell's cat prints a file unchanged, but no more than its 4 MiB buffer holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host_fs.h"
#include "cramfs/writer.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::test {
namespace {

TEST(ShellCat, PrintsAtMostFourMebibytes) {
  InScratchDir here;
  ASSERT_TRUE(host_fs::make_dir("tree"));
  // 5 MiB + 77 bytes lie well past the 4194304 that cat may print, and the repeating letters
  // compress enough for the file to fit a 1 MiB partition.
  std::string big(5 * 1024 * 1024 + 77, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i / 4096 + i) % 26);
  write_text("tree/big", big);
  // The length is given because the text starts with a NUL, at which a plain string literal would
  // end.
  write_text("tree/small", std::string("\0\x01\xff\n", 4));  // bytes pass unchanged
  ASSERT_TRUE(cramfs::mkfs_cramfs("tree", "root.cramfs").is_ok());

  ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = {1, 2, 3}, .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "ROOT", .start = 0x20000, .total = 0x100000,
              .data = read_bytes("root.cramfs"), .fs_type = 2, .id = 2}};
  write_bytes("image.bin", build_image(s));
  write_text("big.in", "open image.bin\ncat ROOT//big\n");
  write_text("small.in", "open image.bin\ncat ROOT//small\n");

  std::string out;
  ASSERT_EQ(run_command(shell_binary() + " < big.in 2>/dev/null", &out), 0);
  // One prompt precedes each of the two commands and a third waits when the input ends. The
  // newline before it is added by cat, after exactly 4194304 bytes of the file.
  EXPECT_EQ(out, ">> >> " + big.substr(0, 4194304) + "\n>> ");
  ASSERT_EQ(run_command(shell_binary() + " < small.in 2>/dev/null", &out), 0);
  EXPECT_EQ(out, ">> >> " + std::string("\0\x01\xff\n", 4) + "\n>> ");
}

}  // namespace
}  // namespace romsmith::test
