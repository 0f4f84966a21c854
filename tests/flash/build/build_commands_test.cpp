// The build commands run as a process: messages, exit statuses and files in place.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "build_support.h"
#include "common/host_fs.h"

namespace romsmith::test {
namespace {

using Commands = BuildTest;

// Drives the built binary as a child process and checks what a user would see: printed text, exit
// status and the files left behind. The tests prepare inputs in the fixture's scratch directory,
// run a command through sh() or directly through run_command(), then read the results back from
// disk. Arguments pass through a shell, so quoting, pipes and redirections in the strings matter.
// Where a command must fail, an output file is seeded or looked for afterwards, so a partial write
// would show up.
std::string sh(const std::string& args, int* status) {
  std::string out;
  *status = run_command(shell_binary() + " " + args, &out);
  return out;
}

TEST_F(Commands, ReleaseAndUnreleaseRewriteTheFileInPlace) {
  // The last 1024 bytes of A are set to 0xFF because the release block lies in the final 512 bytes
  // of the first 64 KiB, and random data there would not look erased.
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
  // Two partitions of 0x10000 bytes make a 131072-byte image; with the tail the file is 134072
  // bytes, so a command that rewrote just the partitions would lose the last 3000.
  built.insert(built.end(), tail.begin(), tail.end());
  write_bytes(img, built);

  EXPECT_EQ(sh("release " + img + " 'R 1.0'", &st), "");
  EXPECT_EQ(st, 0);
  std::vector<std::uint8_t> after = read_bytes(img);
  ASSERT_EQ(after.size(), built.size());
  // The text starts at 0x10000 - 512 + 4 = 65028, four bytes into the block. The string is built
  // from a bare pointer, so the comparison also needs a zero byte right after "R 1.0".
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.data()) + 0x10000 - 512 + 4), "R 1.0");

  EXPECT_EQ(sh("unrelease " + img, &st), "");
  EXPECT_EQ(st, 0);
  // The expectation starts from the image before the release, not after it. Unrelease zeroes 256
  // bytes from 65024 and does not bring back the 0xFF that was there; the upper 256 bytes of the
  // block stay 0xFF, and the rest must match byte for byte.
  std::vector<std::uint8_t> cleared = built;
  std::fill(cleared.begin() + 0x10000 - 512, cleared.begin() + 0x10000 - 256, 0);
  EXPECT_EQ(read_bytes(img), cleared);
}

TEST_F(Commands, FailuresEndWithStatusOne) {
  std::string junk = data("junk.bin", pattern(4096));
  struct Case {
    const char* name;
    std::string args;
    // Compared as a prefix, so a case can stop before text that varies, such as a path.
    std::string out_start;
    int status;
  };
  // The wrong fourth word is the exception to the test's name: it ends with 255, not 1. The two
  // cases that use the junk file are what the checks after the loop rely on.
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
  // Both release and split were given this file, and a refused input must be left as it was, with
  // no output created for the split.
  EXPECT_EQ(read_bytes(junk), pattern(4096));
  EXPECT_FALSE(host_fs::exists(dir_.file("o")));
}

TEST_F(Commands, SaveWritesTheTableFileBesideItsOutput) {
  data("a", pattern(1000));
  std::string c = conf("A a false RAW ro 0 1 0 0x10000 0\nTABLE NULL false RAW ro 0 1 auto 0x10000 0\n");
  // A second directory keeps the image apart from the configuration, so that the place of
  // table.bin tells which of the two paths it was derived from.
  ScratchDir out;
  int st = -1;
  sh("mkflash " + c + " " + out.file("f.bin"), &st);
  ASSERT_EQ(st, 0);
  EXPECT_TRUE(host_fs::exists(dir_.file("table.bin")));  // beside the configuration
  // The absence matters for the end of the test: a table.bin found here later can come from the
  // save command alone.
  EXPECT_FALSE(host_fs::exists(out.file("table.bin")));
  // The commands go in through standard input. The doubled backslashes leave \n for the shell's
  // printf to turn into line ends, giving one command per line.
  std::string cmds = "printf 'open " + out.file("f.bin") + "\\nsave " + out.file("g.bin") +
                     "\\n' | " + shell_binary();
  std::string printed;
  EXPECT_EQ(run_command(cmds, &printed), 0);
  EXPECT_EQ(read_bytes(out.file("g.bin")), read_bytes(out.file("f.bin")));
  EXPECT_EQ(read_bytes(out.file("table.bin")), read_bytes(dir_.file("table.bin")));
}

// What a configuration does not give is said with its line, and nothing is written; the
// warnings of values read as something else build the image unless --strict is given.
TEST_F(Commands, MkflashNamesTheLineOfWhatItDidNotTake) {
  data("k", pattern(100));
  host_fs::make_dir(dir_.file("tree"));
  write_text(dir_.file("tree/f"), "x");
  const std::string table = "TABLE NULL false RAW ro 0 1 0 0x10000 0\n";
  struct Case {
    const char* name;
    const char* options;
    std::string text;
    int status;
    std::string err;  // the last line of standard error
  };
  // The missing TABLE warning does not count under --strict: that case still exits with 0. Keep
  // the links case last, because the listing after the loop reads the image it leaves in out.bin.
  const Case cases[] = {
      {"missing data file", "", table + "KERNEL nofile.bin false RAW ro 0 1 auto 0x10000 0\n", 1,
       "f.conf:2: KERNEL: nofile.bin: No such file or directory\n"},
      {"missing directory", "", table + "DATA nodir false MINIFS rw 0 1 0x10000 0x40000 0\n", 1,
       "f.conf:2: DATA: nodir: No such file or directory\n"},
      {"misspelt setting", "", "flash_sise 16M\n" + table, 1,
       "f.conf:1: flash_sise: 16M: No such file or directory\n"},
      {"warning only", "", table + "KERNEL k false RAW wr 0 1 auto 0x10000 0\n", 0,
       "f.conf:2: mode wr is neither ro nor rw, read as ro\n"},
      {"warning under --strict", "--strict ", table + "KERNEL k false RAW wr 0 1 auto 0x10000 0\n",
       1, "f.conf:2: --strict: a warning is an error; nothing built\n"},
      {"no TABLE partition", "--strict ", "KERNEL k false RAW ro 0 1 0 0x10000 0\n", 0,
       "f.conf: warning: no TABLE partition: the image written holds no partition table and "
       "cannot be opened again (only the separate table file holds it)\n"},
      {"links of a minifs tree kept", "--strict ",
       table + "DATA tree false MINIFS rw 0 1 0x10000 0x40000 0\n", 0, ""},
  };
  ::symlink("f", dir_.file("tree/l").c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conf(c.text, "f.conf");
    // Rewritten for every case, since an earlier success would have replaced it. The three bytes
    // of "old" are the mark of an untouched output.
    write_text(dir_.file("out.bin"), "old");
    std::string err;
    // Changing directory first makes the messages name plain f.conf. The redirection order
    // matters: standard error is joined to the captured output before standard output is
    // discarded, so the string holds errors alone.
    const int st = run_command("cd " + dir_.path() + " && " + shell_binary() + " " + c.options +
                                   "mkflash f.conf out.bin 2>&1 >/dev/null",
                               &err);
    EXPECT_EQ(st, c.status) << err;
    // The search starts before the final line end, so for "a\nb\n" it begins at index 2, finds the
    // break at index 1 and yields "b\n". Text of one line or none has no earlier break and is
    // compared whole.
    const std::size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    EXPECT_EQ(last == std::string::npos ? err : err.substr(last + 1), c.err) << err;
    EXPECT_EQ(read_bytes(dir_.file("out.bin")).size() == 3, c.status != 0);
  }
  std::string listing;
  ASSERT_EQ(run_command(shell_binary() + " -c 'open " + dir_.file("out.bin") + "; ls DATA'", &listing), 0);
  EXPECT_NE(listing.find("l\t\t(1)"), std::string::npos) << listing;
}

// A file cut short while a builder reads it (its pages mapped) fails the build naming the
// file, or the build finished before the cut: never a process killed by SIGBUS. When the
// cut lands is up to the machine; either outcome is checked.
TEST_F(Commands, FileCutShortWhileBuildingIsNamedNeverACrash) {
  host_fs::make_dir(dir_.file("src"));
  const std::string big = dir_.file("src/big");
  struct Case {
    const char* name;
    const char* command;
    std::size_t size;
  };
  // The cramfs input stays at 15 MiB because that format cannot hold a file of 16 MiB or more.
  const Case cases[] = {{"SquashFS", "mksquashfs", 24u << 20}, {"cramfs", "mkcramfs", 15u << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int delay_ms : {50, 200, 600}) {
      // The previous round cut the file to 4096 bytes, so it is written in full again, with the
      // delay as seed.
      write_bytes(big, pattern(c.size, static_cast<std::uint32_t>(delay_ms)));
      write_text(dir_.file("out.img"), "old");
      std::string out;
      // The builder runs in the background while the shell sleeps, cuts the file and collects the
      // exit status with wait. The final echo succeeds whatever the builder did, hence the outer
      // status of 0.
      const int st = run_command(
          "cd " + dir_.path() + " && { " + shell_binary() + " " + c.command +
              " src out.img 2>&1 & pid=$!; sleep " + std::to_string(delay_ms / 1000.0) +
              "; truncate -s 4096 src/big; wait $pid; echo \"status $?\"; }",
          &out);
      ASSERT_EQ(st, 0);
      // The line end in the pattern is needed: a shell reports death by signal as 128 plus its
      // number, such as 135 for SIGBUS on x86 Linux, which "status 1" alone would match.
      const bool failed = out.find("status 1\n") != std::string::npos;
      EXPECT_TRUE(failed || out.find("status 0\n") != std::string::npos) << out;
      if (failed) {
        EXPECT_NE(out.find("src/big"), std::string::npos) << out;
        EXPECT_EQ(read_bytes(dir_.file("out.img")).size(), 3u);
      }
    }
  }
}

// Holes of a host file are sparse blocks, found without reading them: the image is the
// one its dense copy gives, and a terabyte of holes is neither mapped nor read through.
TEST_F(Commands, MksquashfsStoresHolesAsTheirZerosWouldBe) {
  for (const char* dir : {"sparse", "dense", "huge"}) host_fs::make_dir(dir_.file(dir));
  const std::string sparse = dir_.file("sparse/f");
  write_text(sparse, "");
  ASSERT_EQ(::truncate(sparse.c_str(), 10 << 20), 0);
  const std::vector<std::uint8_t> data = pattern(300000, 9);
  std::vector<std::uint8_t> dense(10 << 20, 0);
  // The data begins 728 bytes before the 3 MiB mark, so it does not start on a block boundary, and
  // one block holds both zeros from the hole and real bytes.
  std::copy(data.begin(), data.end(), dense.begin() + 3145000);
  write_bytes(dir_.file("dense/f"), dense);
  {
    // Mode r+b keeps the 10 MiB length that truncate set; opening with w would drop it. Closing
    // the file flushes the data before the builder reads it.
    std::FILE* f = std::fopen(sparse.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, 3145000, SEEK_SET);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
  }
  // SquashFS inodes record modification times, so files and directories get one common stamp,
  // after the last write to them. Otherwise the two images would differ for reasons unrelated to
  // holes.
  const std::string stamp = "touch -d 2020-01-01 " + sparse + " " + dir_.file("dense/f") + " " +
                            dir_.file("sparse") + " " + dir_.file("dense");
  std::string out;
  ASSERT_EQ(run_command(stamp, &out), 0);
  // The leading space separates the option from the output path it is appended to.
  for (const char* options : {"", " version=3"}) {
    SCOPED_TRACE(options);
    for (const char* dir : {"sparse", "dense"}) {
      EXPECT_EQ(run_command("SOURCE_DATE_EPOCH=1000 " + shell_binary() + " mksquashfs " +
                                dir_.file(dir) + " " + dir_.file(std::string(dir) + ".sq") + options,
                            &out),
                0);
    }
    EXPECT_EQ(read_bytes(dir_.file("sparse.sq")), read_bytes(dir_.file("dense.sq")));
  }
  const std::string huge = dir_.file("huge/f");
  write_text(huge, "");
  // The shift is done in off_t because 1 TiB does not fit in an int.
  ASSERT_EQ(::truncate(huge.c_str(), off_t{1} << 40), 0);
  int st = -1;
  out = sh("mksquashfs " + dir_.file("huge") + " " + dir_.file("huge.sq"), &st);
  EXPECT_EQ(st, 0) << out;
  // The bound leaves room for the block list: at 128 KiB blocks, for example, 1 TiB needs 8388608
  // entries of four bytes, 32 MiB before compression.
  EXPECT_LT(read_bytes(dir_.file("huge.sq")).size(), 64u << 20);
  // The outside check runs where unsquashfs is installed and is passed over elsewhere;
  // 1099511627776 is 2 to the power 40, the full length of the file.
  if (run_command("command -v unsquashfs >/dev/null", &out) == 0) {
    ASSERT_EQ(run_command("unsquashfs -lls " + dir_.file("huge.sq"), &out), 0);
    EXPECT_NE(out.find(" 1099511627776 "), std::string::npos) << out;
  }
}

// A .meta listing many nodes the tree lacks adds every one, in name order, among the
// tree's own entries (one look-up and one sort per directory, not one scan each).
TEST_F(Commands, MetaNodesTheTreeLacksAreAllAddedInOrder) {
  host_fs::make_dir(dir_.file("tree"));
  write_text(dir_.file("tree/p05000x"), "host file between the fifos");
  std::string meta = "/ d 0755 0 0 0\n";
  constexpr int kFifos = 20000;
  char name[32];
  for (int i = kFifos - 1; i >= 0; --i) {  // not in name order
    std::snprintf(name, sizeof name, "/p%05d p 0644 0 0 0\n", i);
    meta += name;
  }
  // The list sits beside the tree under the tree's name plus .meta, not inside it, where it would
  // be an ordinary file.
  write_text(dir_.file("tree.meta"), meta);
  for (const char* type : {"CRAMFS", "SQUASHFS"}) {
    SCOPED_TRACE(type);
    conf(std::string("TABLE NULL false RAW ro 0 1 0 0x10000 0\nROOT tree false ") + type +
             " ro 0 1 auto auto 0\n",
         "f.conf");
    int st = -1;
    sh("mkflash " + dir_.file("f.conf") + " " + dir_.file("f.bin"), &st);
    ASSERT_EQ(st, 0);
    std::string listing;
    ASSERT_EQ(run_command(shell_binary() + " --quiet -c 'open " + dir_.file("f.bin") + "; ls ROOT'",
                          &listing),
              0);
    std::vector<std::string> names;
    // The name begins three characters after each match, at the p, and runs to the next tab or
    // line end. The search resumes one character further on, so no match is counted twice.
    for (std::size_t at = listing.find("-- p"); at != std::string::npos; at = listing.find("-- p", at + 1))
      names.push_back(listing.substr(at + 3, listing.find_first_of("\t\n", at) - at - 3));
    ASSERT_EQ(names.size(), kFifos + 1u) << listing.substr(0, 500);
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // The names p00000 to p05000 take indexes 0 to 5000, so the host file, which sorts after
    // p05000 and before p05001, lands at 5001.
    EXPECT_EQ(names[5001], "p05000x");
  }
}

}  // namespace
}  // namespace romsmith::test
