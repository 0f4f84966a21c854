// Directory builds that take coded blocks from a base image (base=FILE), and saves that
// copy the blocks of unchanged files, through the real binary: the same bytes as
// coding everything for images this tool made, refusals said and ended with 1.
#include <gtest/gtest.h>

#include <random>

#include "support/test_support.h"

namespace romsmith::flash {
namespace {

using test::run_command;
using test::shell_binary;

struct Ran {
  int status = 0;
  std::string out;
};

Ran romsmith(const std::string& args) {
  Ran r;
  r.status = run_command("SOURCE_DATE_EPOCH=1700000000 " + shell_binary() + " " + args + " 2>&1",
                         &r.out);
  return r;
}

std::string noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + gen() % 11);
  return s;
}

// A tree with files of several blocks, tails and small ones.
void make_tree(const std::string& dir, unsigned seed) {
  ASSERT_EQ(run_command("mkdir -p " + dir + "/etc " + dir + "/bin", nullptr), 0);
  for (unsigned i = 0; i < 12; ++i)
    test::write_text(dir + "/etc/f" + std::to_string(i), noise(1000 + i * 23000, seed + i));
  test::write_text(dir + "/bin/big", noise(400000, seed + 100));
}

// A configuration's settings and first two partitions; the test adds the rest.
const std::string kConfHead =
    "flash_size 8M\nblock_size 64K\ntable_enable true\nwrite_protect false\ncrc32 true\n"
    "zlibmode false\ntable_version 2\n"
    "BOOT NULL false RAW ro 0 1 0 0x40000 0\nTABLE NULL false RAW ro 0 1 auto 0x10000 0\n";

bool same_file(const std::string& a, const std::string& b) {
  return test::read_bytes(a) == test::read_bytes(b);
}

TEST(BuildBase, ABaseOfOurOwnGivesTheBytesOfABuildWithoutIt) {
  test::InScratchDir here;
  make_tree("t", 1);
  ASSERT_EQ(romsmith("mksquashfs t old.sqsh").status, 0);
  ASSERT_EQ(romsmith("mkcramfs t old.cramfs").status, 0);
  // 1% of the files changed, one added.
  test::write_text("t/etc/f3", noise(50000, 77));
  test::write_text("t/etc/new", noise(3000, 78));
  ASSERT_EQ(romsmith("mksquashfs t plain.sqsh").status, 0);
  ASSERT_EQ(romsmith("mkcramfs t plain.cramfs").status, 0);
  for (const char* opts : {"base=old.sqsh", "base=old.sqsh block_size=131072"}) {
    SCOPED_TRACE(opts);
    Ran r = romsmith(std::string("mksquashfs t based.sqsh ") + opts);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    EXPECT_TRUE(same_file("based.sqsh", "plain.sqsh"));
  }
  Ran c = romsmith("mkcramfs t based.cramfs base=old.cramfs");
  ASSERT_EQ(c.status, 0) << c.out;
  EXPECT_TRUE(same_file("based.cramfs", "plain.cramfs"));

  // A flash image holding the old file systems serves as well, from a configuration
  // (looked up beside it) as from the command line.
  test::write_text("old.conf", kConfHead + "ROOT old.sqsh true SQUASHFS ro 1 3 auto 3M 0\n"
                                      "APP old.cramfs true CRAMFS ro 1 3 auto 3M 0\n");
  ASSERT_EQ(romsmith("mkflash old.conf old.bin unchanged_fs").status, 0);
  test::write_text("new.conf", kConfHead + "ROOT t true SQUASHFS ro 1 3 auto 3M 0\n"
                                      "APP t true CRAMFS ro 1 3 auto 3M 0\n");
  test::write_text("based.conf", kConfHead + "ROOT t true SQUASHFS ro 1 3 auto 3M 0 base=old.bin\n"
                                        "APP t true CRAMFS ro 1 3 auto 3M 0 base=old.bin\n");
  ASSERT_EQ(romsmith("mkflash new.conf new.bin").status, 0);
  Ran f = romsmith("mkflash based.conf based.bin");
  ASSERT_EQ(f.status, 0) << f.out;
  EXPECT_TRUE(same_file("based.bin", "new.bin"));
  ASSERT_EQ(romsmith("mksquashfs t flashbased.sqsh base=old.bin").status, 0);
  EXPECT_TRUE(same_file("flashbased.sqsh", "plain.sqsh"));
}

TEST(BuildBase, BasesThatCannotServeAreSaid) {
  test::InScratchDir here;
  make_tree("t", 2);
  ASSERT_EQ(romsmith("mksquashfs t old.sqsh").status, 0);
  ASSERT_EQ(romsmith("mkcramfs t old.cramfs").status, 0);
  test::write_text("junk", "neither an image nor a table");
  struct Case {
    const char* args;
    int status;
    const char* said;
    const char* unsaid = nullptr;
  } cases[] = {
      {"mksquashfs t o.sqsh base=missing", 1, "error: mksquashfs: base missing: No such file"},
      {"mksquashfs t o.sqsh base=junk", 1, "is neither a flash image nor a SquashFS image"},
      {"mksquashfs t o.sqsh base=t", 1, "error: mksquashfs: base t: is not a regular file"},
      {"mksquashfs t o.sqsh base=old.cramfs", 1, "is neither a flash image nor a SquashFS image"},
      {"mkcramfs t o.cramfs base=old.sqsh", 1, "is neither a flash image nor a cramfs image"},
      {"mkcramfs t o.cramfs base=", 1, "base names an image file"},
      {"mkcramfs t o.cramfs colour=red", 1, "unknown build option colour"},
      // Coded another way: built all the same, every block coded, and said.
      {"mksquashfs t o.sqsh base=old.sqsh block_size=65536", 0, "was coded with another"},
      // The base is read while the tree is: a tree that cannot be read is all that is said.
      {"mksquashfs missing o.sqsh base=junk", 1, "error: missing: No such file", "base junk"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Ran r = romsmith(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    if (c.unsaid) {
      EXPECT_EQ(r.out.find(c.unsaid), std::string::npos) << r.out;
    }
  }
}

// save copies the unchanged files' blocks; save --full codes them all again: for an
// image this tool made, with edits that leave the fragments as they were, both give
// the same bytes, and the saved image holds the edits.
TEST(SaveReuse, SaveAndSaveFullAgreeOnOurOwnImages) {
  test::InScratchDir here;
  make_tree("t", 3);
  test::write_text("f.conf", kConfHead + "ROOT t true SQUASHFS ro 1 3 auto 3M 0\n"
                                    "APP t true CRAMFS ro 1 3 auto 3M 0\n");
  ASSERT_EQ(romsmith("mkflash f.conf a.bin").status, 0);
  test::write_text("added", noise(262144, 9));  // whole blocks: no fragment changes
  const std::string edits = "open a.bin; add ROOT//etc/added added; add APP//etc/added added; "
                            "rm APP//etc/f2; ";
  for (const char* save : {"save b.bin", "save c.bin --full"}) {
    Ran r = romsmith("-c '" + edits + save + "'");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  EXPECT_TRUE(same_file("b.bin", "c.bin"));
  Ran unedited = romsmith("-c 'open a.bin; save d.bin'");
  ASSERT_EQ(unedited.status, 0) << unedited.out;
  EXPECT_TRUE(same_file("d.bin", "a.bin"));
  // A second save of the session copies out of what the first wrote.
  Ran twice = romsmith("-c '" + edits + "save e.bin; add ROOT//etc/more added; save f.bin'");
  ASSERT_EQ(twice.status, 0) << twice.out;
  Ran once = romsmith("-c '" + edits + "add ROOT//etc/more added; save g.bin --full'");
  ASSERT_EQ(once.status, 0) << once.out;
  EXPECT_TRUE(same_file("f.bin", "g.bin"));
  ASSERT_EQ(romsmith("-c 'open f.bin; get ROOT//etc/more m; get APP//etc/added n'").status, 0);
  EXPECT_TRUE(same_file("m", "added"));
  EXPECT_TRUE(same_file("n", "added"));
}

}  // namespace
}  // namespace romsmith::flash
