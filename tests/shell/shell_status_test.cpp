// Exit statuses a script can trust, through the real binary: a command that did not do
// what it was asked says why on standard error and ends non-zero, while standard output
// keeps the texts it always had.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/host_fs.h"
#include "flash/layout.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs the binary with `args` in `dir`, the two streams apart.
Outcome run(const std::string& args, const std::string& dir = ".") {
  Outcome r;
  const std::string err = dir + "/.stderr";
  r.status = run_command("cd '" + dir + "' && " + shell_binary() + " " + args +
                             " 2>.stderr </dev/null",
                         &r.out);
  const Bytes e = read_bytes(err);
  r.err.assign(e.begin(), e.end());
  ::unlink(err.c_str());
  return r;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The finding check gives for `file` under `label` ("table", "image", a partition),
// without the label: "WHAT (WHERE)".
std::string check_says(const std::string& file, const std::string& label) {
  const std::string out = run("check " + file).out;
  const std::size_t at = out.find(label + ": ");
  if (at == std::string::npos) return "<check says nothing of " + label + ">";
  const std::size_t from = at + label.size() + 2;
  return out.substr(from, out.find('\n', from) - from);
}

// A folder with a cramfs tree, a minifs volume and the image mkflash builds of them.
class TrustedStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_fs::make_dir("tree"));
    ASSERT_TRUE(host_fs::make_dir("tree/etc"));
    write_text("tree/etc/passwd", "root::0:0\n");
    write_text("tree/etc/empty", "");
    ASSERT_TRUE(host_fs::make_dir("datafs"));
    ASSERT_TRUE(host_fs::make_dir("datafs/sub"));
    write_text("datafs/sub/file", "data\n");
    write_bytes("boot.bin", noise(20000, 3));
    ASSERT_EQ(run("mkcramfs tree root.img").status, 0);
    ASSERT_EQ(run("mkminifs datafs data.img 0x40000").status, 0);
    const std::string parts =
        "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
        "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
        "ROOT root.img false CRAMFS ro 0 1 auto 0x20000 0\n"
        "DATA data.img false MINIFS rw 0 1 auto 0x40000 0\n";
    write_text("flash.conf", "flash_size auto\ntable_version 2\n" + parts);
    write_text("zlib.conf", "flash_size auto\ntable_version 2\nzlibmode true\n" + parts);
    const Outcome made = run("mkflash flash.conf image.bin");
    ASSERT_EQ(made.status, 0) << made.err;
    image_ = read_bytes("image.bin");
  }

  InScratchDir here_;
  Bytes image_;
};

TEST_F(TrustedStatus, CatPrintsAFileOrFailsSayingWhy) {
  struct Case {
    const char* path;
    std::string out;
    std::string err;
    int status;
  };
  const Case cases[] = {
      {"ROOT//etc/passwd", "root::0:0\n\n", "", 0},
      {"ROOT//etc/empty", "\n", "", 0},
      {"DATA//sub/file", "data\n\n", "", 0},
      {"ROOT//etc/missing", "\n", "error: cat: no file /etc/missing in partition ROOT\n", 1},
      {"DATA//nothing", "\n", "error: cat: no file /nothing in partition DATA\n", 1},
      {"ROOT//etc", "\n", "error: cat: ROOT//etc is a directory\n", 1},
      {"DATA//sub", "\n", "error: cat: DATA//sub is a directory\n", 1},
      {"KERNEL//x", "\n", "error: cat: no partition is named KERNEL\n", 1},
      {"BOOT//x", "\n", "error: cat: partition BOOT holds no file system whose files can be read\n", 1},
      {"ROOT", "\n", "error: cat: ROOT is no path into a partition (PARTITION//PATH)\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const Outcome r = run(std::string("-c 'open image.bin; cat ") + c.path + "'");
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 0) {
      EXPECT_EQ(r.err, c.err);
    } else {
      EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.err) << r.err;
    }
  }
}

// open gives the reason check gives for the same file, in the same words.
TEST_F(TrustedStatus, OpenThatFailsSaysWhatCheckSays) {
  Bytes crc = image_;
  crc[0x10000 + 20] ^= 0x01;  // a byte of the first table entry
  write_bytes("crc.bin", crc);
  write_bytes("cut_table.bin", Bytes(image_.begin(), image_.begin() + 0x10000 + 600));
  write_bytes("cut_root.bin", Bytes(image_.begin(), image_.begin() + 0x20000 + 0x1000));
  write_bytes("tiny.bin", Bytes(image_.begin(), image_.begin() + 1000));
  write_bytes("blank.bin", Bytes(0x20000, 0xFF));
  ASSERT_EQ(run("mkflash zlib.conf zlib.bin").status, 0);
  struct Case {
    const char* file;
    int status;
    std::string err;  // the first line of standard error
  };
  const std::string not_opened = " is not opened: ";
  const std::string ends = check_says("cut_root.bin", "ROOT");
  const Case cases[] = {
      {"crc.bin", 1, "error: crc.bin" + not_opened + check_says("crc.bin", "table")},
      {"cut_table.bin", 1, "error: cut_table.bin" + not_opened + check_says("cut_table.bin", "image")},
      {"tiny.bin", 1, "error: tiny.bin" + not_opened + "shorter than 1024 bytes"},
      {"blank.bin", 1, "error: blank.bin" + not_opened + "no partition table on the 512-byte grid"},
      {"zlib.bin", 1,
       "error: zlib.bin" + not_opened +
           "a zlib-mode image, which open does not read: check, diff and map read it as it is, "
           "and mkflash of its configuration with \"zlibmode false\" builds the plain image open "
           "reads"},
      // Opened all the same, its missing bytes erased flash; the same words as check's.
      {"cut_root.bin", 0,
       "warning: cut_root.bin: ROOT: " + ends.substr(0, ends.rfind(" (")) +
           "; the missing bytes read as erased flash (0xFF)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const Outcome r = run(std::string("-c 'open ") + c.file + "'");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.err) << r.err;
    EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out;
  }
  // The sound image says nothing.
  EXPECT_EQ(run("-c 'open image.bin'").err, "");
}

// The self-test inflates its own output whole at any ratio, or fails saying so.
TEST_F(TrustedStatus, TmpdebugGivesTheWholeFileBackAtAnyRatio) {
  std::string text;
  while (text.size() < 300000) text += "line " + std::to_string(text.size() % 97) + " of text\n";
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"noise", noise(100000, 9)},
      {"text", Bytes(text.begin(), text.end())},
      {"zeros, over 1000:1", Bytes(3000000, 0)},
      {"one byte", Bytes(1, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    write_bytes(dir.file("test.bin"), c.bytes);
    const Outcome r = run("tmpdebug", dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("decompress success, src_len="), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(", dst_len=" + std::to_string(c.bytes.size()) + ".\n"), std::string::npos)
        << r.out;
    const Bytes back = read_bytes(dir.file("a.bin"));
    EXPECT_TRUE(back == c.bytes) << "a.bin holds " << back.size() << " bytes";
  }
}

// A table that a save would put where a loader no longer finds it whole: refused before
// anything is written, the old file kept.
TEST_F(TrustedStatus, SaveRefusesALayoutThatWouldNotOpenAgain) {
  const auto plan_of = [](std::vector<PartPlan> extra, Bytes boot) {
    ImagePlan p;
    p.table_version = 2;
    p.table_offset = 0x10000;
    p.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = std::move(boot), .id = 0},
               {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1}};
    for (PartPlan& e : extra) p.parts.push_back(std::move(e));
    return p;
  };
  const PartPlan logo{.name = "LOGO", .start = 0x20000, .total = 0x10000, .data = noise(300, 4), .id = 2};
  write_bytes("sound.bin", build_image(plan_of({logo}, noise(700, 1))));
  // Its erased tail would be written over the table.
  write_bytes("inside.bin", build_image(plan_of(
      {{.name = "LOGO", .start = 0x10200, .total = 0x10000, .data = {}, .id = 2}}, noise(700, 1))));
  // Its data runs into the table: the table or the data would be lost.
  ImagePlan into = plan_of({logo}, noise(0x10100, 1));
  into.parts[0].total = 0x10400;
  write_bytes("into.bin", build_image(into));
  // A copy of the table inside BOOT, where the loader meets it first: saved unchanged it
  // opens the same, but once the table changes (a partition replaced) the saved table
  // would stand behind a stale one.
  const Bytes sound = read_bytes("sound.bin");
  Bytes boot = noise(0x1000, 1);
  boot.insert(boot.begin() + 0x400, sound.begin() + 0x10000, sound.begin() + 0x10400);
  write_bytes("copy.bin", build_image(plan_of({logo}, boot)));
  write_bytes("logo.bin", noise(500, 8));
  struct Case {
    const char* file;
    const char* edit;  // commands between open and save
    int status;
    std::string err;
  };
  const std::string never = "; a saved image could not be opened again, nothing written\n";
  const Case cases[] = {
      {"sound.bin", "", 0, ""},
      {"inside.bin", "", 1, "error: LOGO: partition overlaps the table at 0x10000" + never},
      {"into.bin", "", 1, "error: BOOT: partition overlaps the table at 0x10000" + never},
      {"copy.bin", "", 0, ""},
      {"copy.bin", "partition LOGO logo.bin; ", 1,
       "error: BOOT holds a partition table's magic at 0x400, before the table at 0x10000, "
       "which a loader would take instead" + never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.edit);
    ASSERT_EQ(run(std::string("-c 'open ") + c.file + "'").status, 0);
    write_text("out.bin", "old");
    const Outcome r = run(std::string("-c 'open ") + c.file + "; " + c.edit + "save out.bin'");
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    if (c.status == 0) {
      const Outcome again = run("-c 'open out.bin'");
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.err, "");
    } else {
      EXPECT_TRUE(text(read_bytes("out.bin")) == "old") << "the old file was replaced";
    }
  }
}

// mkflash saves the same way: an image it could not open again is not written.
TEST_F(TrustedStatus, MkflashRefusesAnImageThatWouldNotOpen) {
  Bytes boot(4096, 0x11);
  store_be32(boot.data() + 0x200, flash::kMagicV2);
  write_bytes("magic.bin", boot);
  write_text("magic.conf", "flash_size auto\ntable_version 2\n"
                           "BOOT magic.bin false RAW ro 0 1 0 0x10000 0\n"
                           "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n");
  write_text("tiny.conf", "flash_size auto\ntable_version 1\nTABLE NULL false RAW ro 0 1 0 512 0\n");
  struct Case {
    const char* conf;
    std::string err;
  };
  const std::string never = "; a saved image could not be opened again, nothing written\n";
  const Case cases[] = {
      {"magic.conf", "error: BOOT holds a partition table's magic at 0x200, before the table at "
                     "0x10000, which a loader would take instead" + never},
      {"tiny.conf", "error: the image would be shorter than 1024 bytes" + never},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    const Outcome r = run(std::string("mkflash ") + c.conf + " out.bin");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(host_fs::exists("out.bin"));
  }
}

TEST_F(TrustedStatus, SmallTextsOfSplitInfoAndDump) {
  ASSERT_EQ(run("merge flash.conf m").status, 0);
  write_text("afile", "a file\n");
  ASSERT_TRUE(host_fs::make_dir("d"));
  ASSERT_EQ(run("-c 'open image.bin; dump d'").status, 0);
  struct Case {
    const char* name;
    std::string args;
    std::vector<std::string> out;  // lines standard output holds
    std::string err;               // a line standard error holds
    int status;
  };
  const Case cases[] = {
      {"split into a file", "split m.merge afile",
       {"Split output file list:\nerror: image_split(2113) fopen error, errno(Not a directory)\n"},
       "", 1},
      {"info's link", "info", {"\nlinker parameters: ", " -lz", " -llzma"}, "", 0},
      // minifs finds its directories there already: not every file is written again.
      {"a second dump", "-c 'open image.bin; dump d'", {},
       "error: the files of partition DATA were not all written to d/DATA\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    for (const std::string& line : c.out) EXPECT_NE(r.out.find(line), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("error: the files"), std::string::npos) << r.out;
  }
  EXPECT_EQ(text(read_bytes("afile")), "a file\n");
}

}  // namespace
}  // namespace romsmith::test
