// The build commands run as a process: messages, exit statuses and files in place.
#include "build_support.h"
#include "common/host_fs.h"

namespace romsmith::test {
namespace {

using Commands = BuildTest;

std::string sh(const std::string& args, int* status) {
  std::string out;
  *status = run_command(shell_binary() + " " + args, &out);
  return out;
}

TEST_F(Commands, ReleaseAndUnreleaseRewriteTheFileInPlace) {
  std::vector<std::uint8_t> a = pattern(0x10000, 5);
  std::fill(a.end() - 1024, a.end(), 0xFF);  // erased where the block goes
  data("a", a);
  std::string c = conf("A a false RAW ro 0 1 0 0x10000 0\nTABLE NULL false RAW ro 0 1 auto 0x10000 0\n");
  std::string img = dir_.file("f.bin");
  int st = -1;
  sh("mkflash " + c + " " + img, &st);
  ASSERT_EQ(st, 0);
  // Bytes after the last partition belong to no partition and must survive.
  std::vector<std::uint8_t> built = read_bytes(img);
  std::vector<std::uint8_t> tail = pattern(3000, 6);
  built.insert(built.end(), tail.begin(), tail.end());
  write_bytes(img, built);

  EXPECT_EQ(sh("release " + img + " 'R 1.0'", &st), "");
  EXPECT_EQ(st, 0);
  std::vector<std::uint8_t> after = read_bytes(img);
  ASSERT_EQ(after.size(), built.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data()) + 0x10000 - 512 + 4), "R 1.0");

  EXPECT_EQ(sh("unrelease " + img, &st), "");
  EXPECT_EQ(st, 0);
  std::vector<std::uint8_t> cleared = built;
  std::fill(cleared.begin() + 0x10000 - 512, cleared.begin() + 0x10000 - 256, 0);
  EXPECT_EQ(read_bytes(img), cleared);
}

TEST_F(Commands, FailuresEndWithStatusOne) {
  std::string junk = data("junk.bin", pattern(4096));
  struct Case {
    const char* name;
    std::string args;
    std::string out_start;
    int status;
  };
  const Case cases[] = {
      {"release without string", "release x.bin",
       "error: arguments not enough, please check\nex. ./romsmith release flash.bin \"", 1},
      {"unrelease without file", "unrelease",
       "error: arguments not enough, please check\nex. ./romsmith unrelease flash.bin\"\n", 1},
      {"release of a file that is no image", "release " + junk + " r", "error: ", 1},
      {"mkflash of a missing configuration", "mkflash " + dir_.file("none.conf") + " o.bin",
       "error: can't open file", 1},
      {"merge of a missing configuration", "merge " + dir_.file("none.conf") + " o",
       "error: can't open file", 1},
      {"split of a file that is no merged file", "split " + junk + " " + dir_.file("o"),
       "error: image_split(2121) file(", 1},
      {"mkflash with a wrong fourth word", "mkflash a b unchanged",
       "Don't want to change filesystem data must using string \"unchanged_fs\" \n", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int st = -1;
    std::string out = sh(c.args, &st);
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(out.rfind(c.out_start, 0), 0u) << out;
  }
  EXPECT_EQ(read_bytes(junk), pattern(4096));
  EXPECT_FALSE(host_fs::exists(dir_.file("o")));
}

TEST_F(Commands, SaveWritesTheTableFileBesideItsOutput) {
  data("a", pattern(1000));
  std::string c = conf("A a false RAW ro 0 1 0 0x10000 0\nTABLE NULL false RAW ro 0 1 auto 0x10000 0\n");
  ScratchDir out;
  int st = -1;
  sh("mkflash " + c + " " + out.file("f.bin"), &st);
  ASSERT_EQ(st, 0);
  EXPECT_TRUE(host_fs::exists(dir_.file("table.bin")));  // beside the configuration
  EXPECT_FALSE(host_fs::exists(out.file("table.bin")));
  std::string cmds = "printf 'open " + out.file("f.bin") + "\\nsave " + out.file("g.bin") +
                     "\\n' | " + shell_binary();
  std::string printed;
  EXPECT_EQ(run_command(cmds, &printed), 0);
  EXPECT_EQ(read_bytes(out.file("g.bin")), read_bytes(out.file("f.bin")));
  EXPECT_EQ(read_bytes(out.file("table.bin")), read_bytes(dir_.file("table.bin")));
}

}  // namespace
}  // namespace romsmith::test
