// The listing, the directory loader, image writing, the exporter and the mkminifs /
// unminifs commands.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "common/host_fs.h"
#include "shell/commands.h"
#include "support/test_support.h"
#include "volume_util.h"

namespace romsmith::minifs {
namespace {

using test::Volume;
using Bytes = std::vector<std::uint8_t>;
namespace fs_test = romsmith::test;

// Builds argv as a command expects it: the pointers reach into the by-value `words`, which is not
// resized afterwards, so they stay valid and writable until `cmd` returns. The closing null
// pointer is not counted in argc, so three words give argc 3 and argv[3] null.
int run(std::vector<std::string> words, int (*cmd)(int, char**)) {
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  return cmd(static_cast<int>(words.size()), argv.data());
}

// Source tree shared by the load and command tests; parents are made before children. A failed
// ASSERT here returns from this helper alone, and the calling test carries on.
void make_tree(const std::string& root) {
  ASSERT_TRUE(host_fs::make_dir(root));
  ASSERT_TRUE(host_fs::make_dir(root + "/etc"));
  ASSERT_TRUE(host_fs::make_dir(root + "/etc/deep"));
  ASSERT_TRUE(host_fs::make_dir(root + "/empty"));
  fs_test::write_bytes(root + "/etc/x", test::text(12345, 1));
  fs_test::write_bytes(root + "/etc/deep/rnd", test::pattern(70000, 2));
  // The edge sizes: a file with no data, and one of exactly 8192 zero bytes, which is one full
  // data block (8 MiB makes 1024 blocks).
  fs_test::write_bytes(root + "/zero", Bytes(0));
  fs_test::write_bytes(root + "/block", Bytes(8192, 0));
}

// Host tree as path -> content ("/" for directories).
std::map<std::string, std::string> host_tree(const std::string& root, const std::string& rel = "") {
  // Keys are built from `rel` and leave `root` out, so trees under different roots compare equal
  // when their contents match: src/etc/x and out/etc/x both become "/etc/x".
  std::map<std::string, std::string> out;
  std::vector<host_fs::DirEntry> names;
  // Dropping "." and ".." is what lets the recursion end; otherwise the walk would enter the same
  // directory again and again.
  host_fs::scandir((root + rel).c_str(), &names,
                   [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; }, host_fs::name_less);
  for (const auto& e : names) {
    const std::string p = rel + "/" + e.name;
    if (host_fs::is_directory(root + p)) {
      out[p] = "/";
      auto sub = host_tree(root, p);
      // The recursive call got the full relative path, so its keys can be merged without a prefix
      // and cannot clash with the siblings' keys.
      out.insert(sub.begin(), sub.end());
    } else {
      Bytes b = fs_test::read_bytes(root + p);
      out[p] = std::string(b.begin(), b.end());
    }
  }
  return out;
}

TEST(MinifsTools, ListingFormat) {
  Volume v(8 * 65536);
  ASSERT_EQ(minifs_mkdir(v.dev, "/bin", 0775), 0);
  ASSERT_EQ(test::put_file(v.dev, "/bin/sh", test::text(1234, 1)), 1234);
  ASSERT_EQ(minifs_mkdir(v.dev, "/bin/sub", 0775), 0);
  ASSERT_EQ(minifs_symlink(v.dev, "/bin/sh", "/bin/sub/ln"), 0);
  // Made last but expected first: siblings are listed newest first. In /bin the same rule puts sub
  // before sh, where name order would put sh first.
  ASSERT_EQ(test::put_file(v.dev, "/a", test::text(10, 2)), 10);
  fs_test::CapturedConsole con;
  EXPECT_EQ(minifs_ls(v->root, 0), 0);
  // Files show their byte size and a link shows the length of its target, 7 for "/bin/sh";
  // directories show none. The "|   " prefix runs on under an entry that has a later sibling, and
  // becomes blanks under the last one.
  EXPECT_EQ(con.out(),
            "|-- a\t\t(10)\n"
            "`-- bin\n"
            "    |-- sub\n"
            "    |   `-- ln\t\t(7)\n"
            "    `-- sh\t\t(1234)\n");
}

TEST(MinifsTools, LoadPutsTheDirectoryContentsAtTheRoot) {
  fs_test::InScratchDir here;
  make_tree("in");
  // The target is relative and must come back as the same text, "etc/x", not resolved against the
  // host directory.
  ASSERT_EQ(::symlink("etc/x", "in/link"), 0);  // stored as a link
  ASSERT_EQ(::mkdir("top", 0755), 0);
  ASSERT_EQ(::mkdir("top/etc", 0755), 0);
  // top also holds etc/x, so one lookup serves the three sources, while the missing /top and /in
  // show that the source directory's own name is not stored.
  fs_test::write_bytes("top/etc/x", test::text(5, 3));
  // An absolute path with a trailing slash must load the same way as the plain relative name.
  const std::string abs = here.path() + "/in/";
  for (const std::string& dir : {std::string("top"), std::string("in"), abs}) {
    SCOPED_TRACE(dir);
    Volume v(32 * 65536);
    // Starts at -1 so that the 0 expected below has to be written by the load itself.
    int incomplete = -1;
    EXPECT_EQ(minifs_load(v.dev, dir.c_str(), 1, &incomplete), 0);
    EXPECT_EQ(incomplete, 0);
    EXPECT_TRUE(minifs_FindObjectByName(v.dev, "/etc/x"));
    EXPECT_FALSE(minifs_FindObjectByName(v.dev, "/top"));
    EXPECT_FALSE(minifs_FindObjectByName(v.dev, "/in"));
    // The link, the empty directory and the larger files exist in the "in" tree alone.
    if (dir != "top") {
      minifs_Object* link = minifs_FindObjectByName(v.dev, "/link");
      ASSERT_TRUE(link);
      EXPECT_EQ(link->Header.type, MINIFS_OBJECT_TYPE_SYMLINK);
      EXPECT_STREQ(reinterpret_cast<const char*>(link->Header.alias), "etc/x");
      EXPECT_EQ(test::get_file(v.dev, "/etc/deep/rnd"), test::pattern(70000, 2));
      minifs_Object* e = minifs_FindObjectByName(v.dev, "/empty");
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Header.yst_mode, 0775u);
      EXPECT_EQ(minifs_FindObjectByName(v.dev, "/zero")->Header.yst_mode, 0664u);
    }
  }
}

TEST(MinifsTools, LoadReportsWhatItCannotStore) {
  fs_test::InScratchDir here;
  ASSERT_TRUE(host_fs::make_dir("src"));
  fs_test::write_bytes("src/" + std::string(40, 'n'), test::text(5, 1));  // name too long
  // One byte past the limit: 0x800000 is 8388608, so this file has 8388609 bytes.
  fs_test::write_bytes("src/huge", Bytes(0x800000 + 1, 1));             // over 8 MiB
  fs_test::write_bytes("src/ok", test::text(5, 1));
  Volume v(64 * 65536);
  fs_test::CapturedConsole con;
  int incomplete = 0;
  minifs_load(v.dev, "src", 1, &incomplete);
  // Two refusals are counted, the long name and the oversized file. The load goes on after a
  // refusal, which is why /ok is still expected in the volume.
  EXPECT_EQ(incomplete, 2);
  EXPECT_NE(con.out().find("src/huge could not be stored"), std::string::npos);
  EXPECT_TRUE(minifs_FindObjectByName(v.dev, "/ok"));
}

TEST(MinifsTools, ImageHoldsOnlyInUseBlocksAndRemountsToTheSamePages) {
  fs_test::InScratchDir here;
  Volume empty(8 * 65536);
  // With no block in use, writing still succeeds and leaves a file of length zero; the mapping
  // call returns null for the same volume, as there are no bytes to map.
  ASSERT_EQ(minifs_mkimg(empty.dev, "empty.img"), 0);
  EXPECT_EQ(fs_test::read_bytes("empty.img").size(), 0u);
  std::size_t n = 1;
  EXPECT_EQ(minifs_mmap(empty.dev, &n), nullptr);

  Volume v(64 * 65536);
  // Sizes run from 3000 to 41883 bytes and add up to 897660, in a volume of 4194304. Many blocks
  // therefore stay unused, and the image can come out smaller than the volume.
  for (int i = 0; i < 40; ++i)
    ASSERT_GT(test::put_file(v.dev, std::string("/f") + std::to_string(i), test::pattern(3000 + 997 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(i))), 0);
  // Removes 0, 3, 6 up to 39, which is 14 files. The remount check below relies on the same rule:
  // a file must exist exactly when i % 3 is not 0.
  for (int i = 0; i < 40; i += 3) minifs_rmfile(v.dev, (std::string("/f") + std::to_string(i)).c_str());
  ASSERT_EQ(minifs_mkimg(v.dev, "a.img"), 0);
  Bytes image = fs_test::read_bytes("a.img");
  EXPECT_EQ(image.size(), minifs_image_size(v.dev));
  EXPECT_EQ(image.size() % 65536, 0u);
  EXPECT_LT(image.size(), v.buf.size());
  // The image leaves out unused blocks, so it cannot be compared with the volume byte for byte;
  // the live pages of both are compared instead.
  EXPECT_EQ(test::live_pages(image), test::live_pages(v.buf));

  // The mapping must hold the same bytes as the written file. The caller owns it and releases it
  // with the length returned in `n`.
  const std::uint8_t* m = minifs_mmap(v.dev, &n);
  ASSERT_TRUE(m);
  EXPECT_EQ(Bytes(m, m + n), image);
  host_fs::x_munmap(m, n);
  std::vector<host_fs::DirEntry> left;
  host_fs::scandir(".", &left, [](const host_fs::DirEntry& e) { return e.name.rfind("tmp_", 0) == 0; }, nullptr);
  EXPECT_TRUE(left.empty());  // the temporary image is gone

  // The image is shorter than the volume it came from. Filling up with 0xFF, the value of erased
  // flash, gives it back its 64 blocks before mounting.
  Bytes padded = image;
  padded.resize(64 * 65536, 0xFF);
  Volume again(std::move(padded));
  for (int i = 0; i < 40; ++i) {
    bool ok = false;
    Bytes got = test::get_file(again.dev, std::string("/f") + std::to_string(i), &ok);
    EXPECT_EQ(ok, i % 3 != 0) << i;
    if (ok) {
      EXPECT_EQ(got, test::pattern(3000 + 997 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)));
    }
  }
  ASSERT_EQ(minifs_mkimg(again.dev, "b.img"), 0);
  // Writing an image from the remounted volume must give the same live pages, so neither the mount
  // nor the reads above may have changed them.
  EXPECT_EQ(test::live_pages(fs_test::read_bytes("b.img")), test::live_pages(image));
}

// Renames the stored header of `path` to `name` and remounts.
void rename_on_flash(Volume& v, const char* path, const std::string& name) {
  // Looks the object up in the mounted tree, which keeps the old name because this function
  // changes the buffer alone. Callers can patch several objects by their old paths, then have to
  // call remount() themselves for the new names to show.
  minifs_Object* o = minifs_FindObjectByName(v.dev, path);
  ASSERT_TRUE(o);
  // Chunk ids count from 1 and pages are 512 bytes, so chunk 5 starts at byte 4 * 512 = 2048; the
  // name begins one byte into the header.
  std::uint8_t* at = v.buf.data() + static_cast<std::size_t>(o->chunkId - 1) * 512 + 1;
  // Clearing the whole field first ends a shorter name with zeros and makes an empty `name` store
  // an empty one. `name` must fit in kNameBytes, since the copy below goes by its own length.
  std::memset(at, 0, kNameBytes);
  std::memcpy(at, name.data(), name.size());
}

TEST(MinifsTools, DumpStaysInsideItsTarget) {
  fs_test::InScratchDir here;
  Volume v(16 * 65536);
  ASSERT_EQ(minifs_mkdir(v.dev, "/d", 0775), 0);
  const char* bad[] = {"/b1", "/b2", "/b3", "/b4", "/d/b5"};
  for (const char* p : bad) ASSERT_EQ(test::put_file(v.dev, p, test::text(10, 1)), 10);
  ASSERT_EQ(test::put_file(v.dev, "/good", test::text(20, 2)), 20);
  ASSERT_EQ(test::put_file(v.dev, "/d/inner", test::text(30, 3)), 30);
  rename_on_flash(v, "/b1", "..");
  rename_on_flash(v, "/b2", ".");
  rename_on_flash(v, "/b3", "x/../../esc");
  rename_on_flash(v, "/b4", "");
  rename_on_flash(v, "/d/b5", "..");
  v.remount();
  ASSERT_TRUE(host_fs::make_dir("out"));
  // The target sits one level down so that an escape would land in out, which is scanned below:
  // "x/../../esc" under out/t would resolve to out/esc.
  ASSERT_TRUE(host_fs::make_dir("out/t"));
  fs_test::CapturedConsole con;
  EXPECT_EQ(minifs_dump(v.dev, "out/t", "/"), 3);  // good, d, d/inner
  const std::string log = con.out();
  EXPECT_NE(log.find("warning: unsafe name <..> in </> skipped\n"), std::string::npos);
  EXPECT_NE(log.find("warning: unsafe name <x/../../esc> in </> skipped\n"), std::string::npos);
  EXPECT_NE(log.find("warning: unsafe name <..> in </d> skipped\n"), std::string::npos);
  const auto tree = host_tree("out");
  // Only the keys of this map are compared; the values for inner and good are fillers, and inner's
  // content is checked separately below.
  const std::map<std::string, std::string> expected = {
      {"/t", "/"}, {"/t/d", "/"}, {"/t/d/inner", std::string(30, 'a')}, {"/t/good", ""}};
  // Equal sizes, together with each expected path being present, mean that no extra path was
  // created.
  ASSERT_EQ(tree.size(), expected.size());
  for (const auto& [p, c] : expected) EXPECT_TRUE(tree.count(p)) << p;
  EXPECT_EQ(tree.at("/t/d/inner"), [] { Bytes b = test::text(30, 3); return std::string(b.begin(), b.end()); }());
}

TEST(MinifsTools, DumpDoesNotFollowLinksInTheTarget) {
  fs_test::InScratchDir here;
  Volume v(8 * 65536);
  ASSERT_EQ(test::put_file(v.dev, "/victim", test::text(10, 1)), 10);
  ASSERT_EQ(test::put_file(v.dev, "/plain", test::text(10, 2)), 10);
  ASSERT_EQ(minifs_symlink(v.dev, "/victim", "/ln"), 0);
  ASSERT_TRUE(host_fs::make_dir("t"));
  fs_test::write_text("outside", "keep me");
  // The link's target is relative to t, so it names the "outside" file next to t. Writing through
  // the link would overwrite "keep me".
  ASSERT_EQ(::symlink("../outside", "t/victim"), 0);
  fs_test::write_text("t/plain", std::string(100, '#'));  // an older, longer file
  fs_test::CapturedConsole con;
  // The count takes in the three objects of the volume, including /ln, for which the export prints
  // a warning and creates nothing.
  EXPECT_EQ(minifs_dump(v.dev, "t", "/"), 3);
  EXPECT_NE(con.out().find("t/victim is a symbolic link, not followed"), std::string::npos);
  EXPECT_NE(con.out().find("warning: unminifs tool for windows unsupport create symlink now, <path: "
                           "t/ln                >, <link path: /victim             >\n"),
            std::string::npos);
  EXPECT_FALSE(host_fs::exists("t/ln"));
  Bytes o = fs_test::read_bytes("outside");
  EXPECT_EQ(std::string(o.begin(), o.end()), "keep me");
  // The old file had 100 bytes and the new content has 10, so a leftover tail would show here.
  EXPECT_EQ(fs_test::read_bytes("t/plain"), test::text(10, 2));  // replaced whole
}

TEST(MinifsTools, ExportStopsAtExistingDirectoriesAndOtherTypes) {
  fs_test::InScratchDir here;
  Volume v(8 * 65536);
  ASSERT_EQ(minifs_mkdir(v.dev, "/d", 0775), 0);
  ASSERT_TRUE(host_fs::make_dir("t"));
  // t/d already exists, and that alone makes the export of /d fail with -1.
  ASSERT_TRUE(host_fs::make_dir("t/d"));
  EXPECT_EQ(minifs_dump(v.dev, "t", "/"), -1);
  EXPECT_EQ(minifs_dump(v.dev, "t", "/missing"), -1);
  // A hard link is a type the exporter does not handle; the dump is expected to print one message
  // and return -1.
  ASSERT_TRUE(minifs_CreateNewObjectByName(v.dev, "/hard", MINIFS_OBJECT_TYPE_HARDLINK, 0, 0, 0644,
                                           minifs_FindObjectByName(v.dev, "/d"), nullptr));
  // A fresh target, so the failure cannot come from the existing t/d. The console capture also
  // starts after the earlier dumps, leaving their output out of the exact match.
  ASSERT_TRUE(host_fs::make_dir("u"));
  fs_test::CapturedConsole con;
  EXPECT_EQ(minifs_dump(v.dev, "u", "/"), -1);
  EXPECT_EQ(con.out(), "minifs unsupport type now!\n");
}

TEST(MinifsCommands, MkminifsThenUnminifsReproducesTheTree) {
  fs_test::InScratchDir here;
  make_tree("src");
  ASSERT_EQ(::symlink("etc/x", "src/link"), 0);
  fs_test::CapturedConsole con;
  // 0x200000 is 2 MiB, or 32 blocks of 64K.
  EXPECT_EQ(run({"mkminifs", "src", "img.minifs", "0x200000"}, shell::cmd_mkminifs), 0);
  EXPECT_EQ(fs_test::read_bytes("img.minifs").size() % 65536, 0u);
  EXPECT_EQ(run({"unminifs", "img.minifs", "out"}, shell::cmd_unminifs), 0);
  auto want = host_tree("src");
  // The export makes no host link, so the link has to leave the expected tree before the two are
  // compared.
  want.erase("/link");
  EXPECT_EQ(host_tree("out"), want);
  // The link is stored; exporting makes no host link, and says so.
  const std::string link_warning =
      "warning: unminifs tool for windows unsupport create symlink now, <path: out/link            "
      ">, <link path: etc/x               >\n";
  EXPECT_EQ(con.out(), link_warning);
  // The second run must refuse because out now exists. The capture still holds the first run's
  // output, so the link warning comes first in the expected text.
  EXPECT_EQ(run({"unminifs", "img.minifs", "out"}, shell::cmd_unminifs), -1);
  EXPECT_EQ(con.out(), link_warning + "error: dir [out] already exist!\n");
}

TEST(MinifsCommands, MessagesAndRefusals) {
  fs_test::InScratchDir here;
  make_tree("src");
  // `words` includes the command name as argv[0], `out` is the complete console output, and
  // `not_written` is a path that must not exist afterwards, or null when the words name no output.
  struct Case {
    const char* name;
    std::vector<std::string> words;
    int (*cmd)(int, char**);
    int result;
    std::string out;
    const char* not_written;
  };
  fs_test::write_bytes("empty.img", Bytes());
  // 100K is 102400 bytes, not a multiple of 65536, and counts as a usage error (-2). 64K is
  // aligned but gives a single block, so it passes that check and fails the later one with 1.
  const Case cases[] = {
      {"size not aligned", {"mkminifs", "src", "a.img", "100K"}, shell::cmd_mkminifs, -2,
       "the size must align in 64K!!!\n\tusage not right, please see help\n", "a.img"},
      {"one block", {"mkminifs", "src", "b.img", "64K"}, shell::cmd_mkminifs, 1,
       "error: a minifs volume needs at least two 64K blocks (128K)\n", "b.img"},
      {"no directory", {"mkminifs", "nodir", "c.img"}, shell::cmd_mkminifs, 1,
       "error: nodir is not a directory\n", "c.img"},
      {"too few words", {"mkminifs", "src"}, shell::cmd_mkminifs, -2,
       "\tusage not right, please see help\n", nullptr},
      {"missing image", {"unminifs", "nothere.img", "o1"}, shell::cmd_unminifs, -1,
       "error: cmd_unminifs 369\n", "o1"},
      {"empty image", {"unminifs", "empty.img", "o2"}, shell::cmd_unminifs, -1,
       "error: cmd_unminifs 380\n", "o2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps earlier messages out of the exact comparison.
    fs_test::CapturedConsole con;
    EXPECT_EQ(run(c.words, c.cmd), c.result);
    EXPECT_EQ(con.out(), c.out);
    if (c.not_written) {
      EXPECT_FALSE(host_fs::exists(c.not_written));
    }
  }
  {
    // An image path that cannot be read (a directory opens but does not read) is an
    // error, not an empty volume.
    fs_test::CapturedConsole con;
    EXPECT_NE(run({"unminifs", "src", "o5"}, shell::cmd_unminifs), 0);
    EXPECT_NE(con.out().find("error: "), std::string::npos);
    EXPECT_FALSE(host_fs::exists("o5"));
  }
  // Two blocks is enough for a small tree; a short image is padded and warned about.
  ASSERT_TRUE(host_fs::make_dir("small"));
  fs_test::write_bytes("small/a", test::text(100, 1));
  EXPECT_EQ(run({"mkminifs", "small", "s.img", "128K"}, shell::cmd_mkminifs), 0);
  Bytes s = fs_test::read_bytes("s.img");
  // Cutting 100 bytes leaves a length that is not a multiple of 64K; unpacking must still succeed,
  // with a warning.
  s.resize(s.size() - 100);
  fs_test::write_bytes("cut.img", s);
  // Capturing starts here, after mkminifs has run, so the expected text holds the unminifs warning
  // alone.
  fs_test::CapturedConsole con;
  EXPECT_EQ(run({"unminifs", "cut.img", "o4"}, shell::cmd_unminifs), 0);
  EXPECT_EQ(con.out(), "warning: minfis image file ought to be align in 64K\n");
}

TEST(MinifsCommands, MkminifsRefusesToWriteAnIncompleteImage) {
  fs_test::InScratchDir here;
  ASSERT_TRUE(host_fs::make_dir("src"));
  // Three files of 60000 bytes make 180000, more than the 131072 bytes of a 128K volume, so the
  // load cannot be complete and no image may appear.
  for (int i = 0; i < 3; ++i) fs_test::write_bytes(std::string("src/f") + std::to_string(i), test::pattern(60000, static_cast<std::uint32_t>(i)));
  fs_test::CapturedConsole con;
  EXPECT_EQ(run({"mkminifs", "src", "x.img", "128K"}, shell::cmd_mkminifs), 1);
  EXPECT_NE(con.out().find("not written"), std::string::npos);
  EXPECT_FALSE(host_fs::exists("x.img"));
}

// An image path that names something the command cannot open for writing (here a
// socket; for most users also a read-only file) is reported and left alone.
TEST(MinifsCommands, MkminifsKeepsAnImagePathItCannotOpen) {
  fs_test::InScratchDir here;
  make_tree("src");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, "sock.img");
  // Binding creates the socket's entry in the scratch directory. Opening such an entry for writing
  // fails with ENXIO, the error text expected below.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs_test::CapturedConsole con;
  EXPECT_EQ(run({"mkminifs", "src", "sock.img"}, shell::cmd_mkminifs), 1);
  EXPECT_EQ(con.out(), std::string("error: cannot write sock.img: ") + std::strerror(ENXIO) + "\n");
  // The entry must survive the failed command: it is neither removed nor replaced by an image.
  EXPECT_TRUE(host_fs::exists("sock.img"));
  ::close(sock);
}

}  // namespace
}  // namespace romsmith::minifs
