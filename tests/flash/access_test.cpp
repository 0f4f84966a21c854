// Files inside partitions by partition path: splitting, dispatch to cramfs and SquashFS
// trees of configured and reopened images, whole-partition updates and dumps.
#include "flash/access.h"
#include "flash/build/unpack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "cramfs/tree.h"
#include "cramfs/writer.h"
#include "flash/build/build_support.h"
#include "flash/build/save.h"
#include "flash/fs/ops.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::flash {
namespace {

using test::pattern;

// Only the first slash separates the two parts, so "ROOT//dvb/theme/keymap.xml" keeps a leading
// slash on its file part, while "DATA/sat.db" yields a bare name. The result is 0 for a split and
// -1 for a path that cannot be split.
TEST(PartitionPath, SplitsAtFirstSlash) {
  std::string part, file;
  EXPECT_EQ(parse_filename("ROOT//dvb/theme/keymap.xml", &part, &file), 0);
  EXPECT_EQ(part, "ROOT");
  EXPECT_EQ(file, "/dvb/theme/keymap.xml");
  EXPECT_EQ(parse_filename("DATA/sat.db", &part, &file), 0);
  EXPECT_EQ(file, "sat.db");
  EXPECT_EQ(parse_filename("ROOT", &part, &file), -1);
  // Overlong parts are refused rather than cut short: here a partition name of 64 characters, and
  // below a file part of 256.
  EXPECT_EQ(parse_filename((std::string(64, 0x41) + "/x").c_str(), &part, &file), -1);
  EXPECT_EQ(parse_filename(("R/" + std::string(256, 0x61)).c_str(), &part, &file), -1);
}

TEST(PartitionPath, SafeComponents) {
  // The dot names must match exactly to be refused, which is why "..." passes further down.
  for (const char* bad : {"", ".", "..", "a/b", "/"}) EXPECT_FALSE(is_plain_name(bad)) << bad;
  // The explicit length of 3 keeps the NUL byte inside the string. Built from the plain literal it
  // would be just "a", which is a good name.
  EXPECT_FALSE(is_plain_name(std::string("a\0b", 3)));
  for (const char* good : {"ROOT", "...", "a.b", "BIN.x"}) EXPECT_TRUE(is_plain_name(good)) << good;
}

// The read tests do their arithmetic on this length of 300: an offset of 290 leaves 10 bytes, an
// offset of 300 leaves none.
const std::vector<std::uint8_t> kKeymap = pattern(300, 7);
const std::string kPasswd = "root::0:0:root:/root:/bin/sh\n";

std::vector<std::uint8_t> text_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A read's result and the bytes it delivered.
struct ReadBack {
  // A positive value is the number of bytes read, and only then is bytes filled. The tests tell 0,
  // where the tree has nothing to deliver, from -1, where there is no such partition, no tree or
  // no partition path.
  int rc = 0;
  std::vector<std::uint8_t> bytes;
};
// The default size of 65536 exceeds nearly every file in these tests, so a whole file comes back
// in one call and surplus bytes would show in a comparison. A larger file needs an explicit size.
ReadBack read_back(::flash* img, const char* path, int size = 1 << 16, int offset = 0) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(size));
  ReadBack r;
  r.rc = flash_read(img, path, buf.data(), size, offset);
  // A result of -1 must not reach assign, since the end of the range would then lie before its
  // beginning.
  if (r.rc > 0) r.bytes.assign(buf.begin(), buf.begin() + r.rc);
  return r;
}

// Images with BOOT (raw), TABLE and ROOT holding a tree built from a host directory.
class Access : public test::BuildTest {
 protected:
  // /etc/passwd, /dvb/theme/keymap.xml and the empty directory /empty.
  std::string source_tree(const std::string& name = "tree") {
    std::string root = dir_.file(name);
    // Parents come before their children, beginning with the empty string, which stands for the
    // root of the tree itself.
    for (const char* d : {"", "/etc", "/dvb", "/dvb/theme", "/empty"})
      EXPECT_TRUE(host_fs::make_dir(root + d));
    test::write_text(root + "/etc/passwd", kPasswd);
    test::write_bytes(root + "/dvb/theme/keymap.xml", kKeymap);
    return root;
  }

  // The image is put in dir_, where conf() also writes the configuration, so a configuration line
  // can name it by its bare file name.
  std::string cramfs_image(const std::string& tree, const std::string& name = "root.cramfs") {
    std::string out = dir_.file(name);
    EXPECT_TRUE(cramfs::mkfs_cramfs(tree.c_str(), out.c_str()).is_ok());
    return out;
  }

  // root_file: a file name in the configuration's directory; `more`: further lines.
  std::unique_ptr<::flash> configured(const std::string& fs, const std::string& root_file,
                                      const std::string& more = "") {
    // The data is shorter than the 0x10000 bytes of the BOOT partition, which lets the dump test
    // tell used bytes from partition size.
    data("boot.bin", pattern(0x1234, 1));
    // The partitions lie end to end: BOOT at 0, TABLE at 0x10000, ROOT from 0x20000 to 0x60000. A
    // partition line passed in `more` has to start at 0x60000 or later to stay clear of them.
    std::string path = conf(
        "table_version 2\n"
        "write_protect TRUE\n"
        "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
        "TABLE NULL false RAW ro 0 1 0x10000 0x10000 0\n"
        "ROOT " + root_file + " true " + fs + " rw 0 1 0x20000 0x40000 0\n" + more);
    test::CapturedConsole quiet;
    return load(path);
  }

  // Configured, saved and loaded again from the saved file.
  std::unique_ptr<::flash> reopened_cramfs() {
    // The cramfs file has to exist before the configuration that names it is loaded.
    cramfs_image(source_tree());
    auto img = configured("CRAMFS", "root.cramfs");
    // load() has already recorded the failure, so the null only keeps the save from using a
    // missing image. Callers stop on it with ASSERT_TRUE.
    if (!img) return nullptr;
    return save_and_reopen(img.get());
  }

  // The output name is the same on every call, so a second save within one test replaces the file
  // of the first.
  std::unique_ptr<::flash> save_and_reopen(::flash* img) {
    std::string out = dir_.file("flash.bin");
    test::CapturedConsole quiet;
    EXPECT_TRUE(flash_save(img, out.c_str(), 0).is_ok());
    return test::loaded(flash_load_bin(out.c_str()));
  }

  test::InScratchDir here_;  // the trees' temporary files go to the current directory
};

TEST_F(Access, ReadsByPartitionPathWithSizeAndOffset) {
  auto img = reopened_cramfs();
  ASSERT_TRUE(img);
  // Without a mounted tree every ROOT row below would fail with -1, so the test stops here with
  // the real cause.
  ASSERT_TRUE(flash_get_partition(img.get(), "ROOT")->fs);

  struct Case {
    const char* path;
    int size, offset, rc;
    std::size_t from;  // where in kKeymap the bytes read start
  };
  // A read delivers the smaller of the size asked for and what is left after the offset: 16 bytes
  // at 290 of 300 give 10. At or beyond the end the result is 0, as it is for a missing file,
  // whereas an unusable partition or path gives -1.
  const Case cases[] = {
      {"ROOT//dvb/theme/keymap.xml", 16, 0, 16, 0},
      {"ROOT//dvb/theme/keymap.xml", 1000, 0, 300, 0},
      {"ROOT//dvb/theme/keymap.xml", 16, 290, 10, 290},
      {"ROOT//dvb/theme/keymap.xml", 16, 300, 0, 0},
      {"ROOT//dvb/theme/keymap.xml", 16, 100000, 0, 0},
      {"root//dvb/theme/keymap.xml", 16, 8, 16, 8},  // names match in any case
      {"RoOt//dvb/theme/keymap.xml", 300, 0, 300, 0},
      {"ROOT//dvb/theme/missing.xml", 16, 0, 0, 0},
      {"ROOT//dvb", 16, 0, 0, 0},  // a directory has no content
      {"ROOT", 16, 0, -1, 0},      // no slash: no partition path
      {"NOPE//dvb/theme/keymap.xml", 16, 0, -1, 0},
      {"BOOT/anything", 16, 0, -1, 0},  // a raw partition has no files
      {"TABLE//x", 16, 0, -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " size " + std::to_string(c.size) + " offset " +
                 std::to_string(c.offset));
    ReadBack r = read_back(img.get(), c.path, c.size, c.offset);
    ASSERT_EQ(r.rc, c.rc);
    // Rows that expect 0 or -1 deliver no bytes, so their `from` value is not used.
    if (c.rc > 0) {
      EXPECT_EQ(r.bytes, test::slice(kKeymap, c.from, static_cast<std::size_t>(c.rc)));
    }
  }
  EXPECT_EQ(read_back(img.get(), "ROOT//etc/passwd").bytes, text_bytes(kPasswd));
}

// On a cramfs tree flash_write returns 1 for a file added and 0 for one refused, and flash_rm
// returns 0 whether or not the file was there. Both return -1 when the partition is unknown or has
// no tree. The edits are checked first in memory, then again after a save and reload.
TEST_F(Access, WriteRemoveAndAddSurviveSaveAndReopen) {
  auto img = reopened_cramfs();
  ASSERT_TRUE(img);
  ::flash* f = img.get();
  const std::vector<std::uint8_t> fresh = pattern(5000, 3);

  // A missing parent directory refuses the file and adds nothing.
  EXPECT_EQ(flash_write(f, "ROOT//nodir/file", fresh.data(), 5000), 0);
  EXPECT_EQ(read_back(f, "ROOT//nodir/file").rc, 0);
  EXPECT_EQ(flash_write(f, "NOPE//etc/x", fresh.data(), 5000), -1);
  EXPECT_EQ(flash_write(f, "BOOT/x", fresh.data(), 5000), -1);
  EXPECT_EQ(flash_rm(f, "NOPE//etc/passwd"), -1);
  EXPECT_EQ(flash_rm(f, "ROOT"), -1);

  // Replacing a file is remove, then add.
  EXPECT_EQ(flash_rm(f, "ROOT//etc/passwd"), 0);
  EXPECT_EQ(read_back(f, "ROOT//etc/passwd").rc, 0);
  EXPECT_EQ(flash_rm(f, "ROOT//etc/passwd"), 0);  // already gone: still 0
  EXPECT_EQ(flash_write(f, "root//etc/passwd", fresh.data(), 5000), 1);
  EXPECT_EQ(read_back(f, "ROOT//etc/passwd").bytes, fresh);
  // Null data is accepted together with a size of 0 and makes an empty file.
  EXPECT_EQ(flash_write(f, "ROOT//empty/zero", nullptr, 0), 1);
  test::write_text(dir_.file("local.txt"), "from a local file\n");
  EXPECT_EQ(flash_add(f, "ROOT//empty/local.txt", dir_.file("local.txt").c_str()), 1);
  {
    test::CapturedConsole quiet;  // the mapping message of a missing local file
    EXPECT_EQ(flash_add(f, "ROOT//empty/x", dir_.file("no_such_file").c_str()), -1);
  }
  EXPECT_EQ(flash_rm(f, "ROOT//dvb"), 0);  // a directory goes with its files

  // From here on the checks read `back`, which was loaded from the saved file, so they show what
  // the save wrote and not what `f` still holds in memory.
  auto back = save_and_reopen(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(read_back(back.get(), "ROOT//etc/passwd").bytes, fresh);
  EXPECT_EQ(read_back(back.get(), "ROOT//empty/local.txt").bytes,
            text_bytes("from a local file\n"));
  EXPECT_EQ(read_back(back.get(), "ROOT//dvb/theme/keymap.xml").rc, 0);
  EXPECT_EQ(read_back(back.get(), "ROOT//nodir/file").rc, 0);
  // A result of 0 fits an empty file as well as a missing one, so this line alone does not prove
  // the file was kept. The listing below does, by naming it.
  EXPECT_EQ(read_back(back.get(), "ROOT//empty/zero").rc, 0);
  partition_data* root = flash_get_partition(back.get(), "ROOT");
  ASSERT_TRUE(root->fs);
  test::CapturedConsole console;
  // ls prints to the console instead of returning text, so the capture has to begin before this
  // call.
  cramfs_ops().ls(*root);
  const std::string listing = console.out();
  for (const char* name : {"etc", "passwd", "empty", "local.txt", "zero"})
    EXPECT_NE(listing.find(name), std::string::npos) << name << " in\n" << listing;
  for (const char* name : {"dvb", "keymap.xml", "nodir"})
    EXPECT_EQ(listing.find(name), std::string::npos) << name << " in\n" << listing;
}

// An update must change three things together: the partition's bytes, its recorded size and
// checksum, and the tree that reads are served from. Each is checked on its own, and then once
// more through a save.
TEST_F(Access, UpdateReplacesBytesAndRebuildsTheTree) {
  auto img = reopened_cramfs();
  ASSERT_TRUE(img);
  ::flash* f = img.get();

  // Another tree's image replaces the partition: the old files are gone.
  std::string other = dir_.file("other");
  ASSERT_TRUE(host_fs::make_dir(other));
  test::write_text(other + "/motd", "new tree\n");
  std::string other_img = cramfs_image(other, "other.cramfs");
  std::vector<std::uint8_t> bytes = test::read_bytes(other_img);
  ASSERT_TRUE(flash_update_f(f, "root", other_img.c_str()).is_ok());
  partition_data* root = flash_get_partition(f, "ROOT");
  // The used size is the length of the new image, not the 0x40000 bytes of the partition, and the
  // checksum covers just those bytes.
  EXPECT_EQ(root->info->used_size, bytes.size());
  EXPECT_EQ(root->info->crc32, crc32(bytes.data(), bytes.size()));
  // The buffer spans the whole partition, so only its front part can equal the image file.
  EXPECT_EQ(test::slice(*root->buf, 0, bytes.size()), bytes);
  EXPECT_EQ(read_back(f, "ROOT//motd").bytes, text_bytes("new tree\n"));
  // The answer is 0 and not -1: a tree is mounted, it just no longer has this file.
  EXPECT_EQ(read_back(f, "ROOT//etc/passwd").rc, 0);
  {
    test::CapturedConsole console;
    cramfs_ops().ls(*root);
    EXPECT_NE(console.out().find("motd"), std::string::npos);
    EXPECT_EQ(console.out().find("passwd"), std::string::npos);
  }
  // The rebuilt tree is what a save writes.
  auto back = save_and_reopen(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(read_back(back.get(), "ROOT//motd").bytes, text_bytes("new tree\n"));

  // Refused updates leave the partition as it was.
  const std::vector<std::uint8_t> too_big(0x40001, 0);
  {
    test::CapturedConsole console;
    // The partition holds 0x40000 = 262144 bytes and the data has 0x40001 = 262145, so this is the
    // smallest size that has to be refused.
    EXPECT_TRUE(flash_update(f, "ROOT", too_big.data(), static_cast<int>(too_big.size())).is_failed());
    EXPECT_NE(console.out().find("partition_size(262144) < new size(262145)"), std::string::npos)
        << console.out();
    EXPECT_TRUE(flash_update(f, "NOPE", bytes.data(), 4).is_failed());
    EXPECT_TRUE(flash_update_f(f, "ROOT", dir_.file("no_such_file").c_str()).is_failed());
  }
  // Checked after all three refusals, so a change made by any of them before it failed would show
  // here.
  EXPECT_EQ(root->info->used_size, bytes.size());
  EXPECT_EQ(read_back(f, "ROOT//motd").bytes, text_bytes("new tree\n"));
}

// Null data with size 0 erases a partition to 0xFF and sets its used size and checksum to 0. BOOT
// covers a raw partition and ROOT one with a tree.
TEST_F(Access, UpdateWithoutDataEmptiesThePartition) {
  auto img = reopened_cramfs();
  ASSERT_TRUE(img);
  for (const char* name : {"BOOT", "ROOT"}) {
    SCOPED_TRACE(name);
    test::CapturedConsole console;  // an empty cramfs partition reports its load failure
    // The update counts as successful even for ROOT, although no cramfs tree can be loaded from
    // erased bytes.
    ASSERT_TRUE(flash_update(img.get(), name, nullptr, 0).is_ok());
    partition_data* p = flash_get_partition(img.get(), name);
    EXPECT_EQ(p->info->used_size, 0u);
    EXPECT_EQ(p->info->crc32, 0u);
    // The expected vector takes its length from the buffer itself, so an old byte left anywhere in
    // the partition fails the comparison.
    EXPECT_EQ(*p->buf, std::vector<std::uint8_t>(p->buf->size(), 0xFF));
  }
  // With its tree gone, ROOT behaves like a raw partition: reading, writing and removing all give
  // -1 instead of the 0 that a missing file in a mounted tree gives.
  EXPECT_FALSE(flash_get_partition(img.get(), "ROOT")->fs);
  EXPECT_EQ(read_back(img.get(), "ROOT//etc/passwd").rc, -1);
  EXPECT_EQ(flash_write(img.get(), "ROOT//x", nullptr, 0), -1);
  EXPECT_EQ(flash_rm(img.get(), "ROOT//etc/passwd"), -1);
}

TEST_F(Access, DumpWritesPartitionsTreesAndSummary) {
  auto img = reopened_cramfs();
  ASSERT_TRUE(img);
  // The dump needs a directory of its own, because it writes a flash.conf and dir_ already holds
  // the configuration under that name.
  test::ScratchDir d;
  // An existing directory of a partition's name is reused.
  ASSERT_TRUE(host_fs::make_dir(d.file("ROOT")));
  // This file is not part of the image. It must still be there after the dump, which shows that
  // the existing directory was reused and not emptied.
  test::write_text(d.file("ROOT/stray"), "x");

  test::CapturedConsole console;
  EXPECT_EQ(flash_dump(img.get(), d.path().c_str()), 0);
  // The whole output is compared, so an unexpected warning or error line would fail the test too.
  EXPECT_EQ(console.out(),
            "ID NAME       FS        CRC32     START          SIZE       USED     USE% PASS\n");

  // Only the 0x1234 used bytes are written, not the 0x10000 bytes of the partition.
  EXPECT_EQ(test::read_bytes(d.file("BIN.BOOT")), pattern(0x1234, 1));
  partition_data* table = flash_get_partition(img.get(), "TABLE");
  // The table's content is produced by the program, so the expected bytes come from the loaded
  // image, cut to the used length.
  EXPECT_EQ(test::read_bytes(d.file("BIN.TABLE")), test::slice(*table->buf, 0, used_bytes(*table)));
  partition_data* root = flash_get_partition(img.get(), "ROOT");
  EXPECT_EQ(test::read_bytes(d.file("BIN.ROOT")), test::slice(*root->buf, 0, used_bytes(*root)));
  EXPECT_EQ(test::read_bytes(d.file("ROOT/dvb/theme/keymap.xml")), kKeymap);
  EXPECT_EQ(test::read_bytes(d.file("ROOT/etc/passwd")), text_bytes(kPasswd));
  EXPECT_TRUE(host_fs::is_directory(d.file("ROOT/empty")));
  EXPECT_TRUE(host_fs::exists(d.file("ROOT/stray")));
  EXPECT_FALSE(host_fs::exists(d.file("BOOT")));  // raw partitions get only their file
  EXPECT_FALSE(host_fs::exists(d.file("TABLE")));

  std::vector<std::uint8_t> summary = test::read_bytes(d.file("flash.conf"));
  // The summary is compared character by character, tabs and column padding included. The flash
  // size of 0x60000 is where ROOT ends: 0x20000 + 0x40000.
  EXPECT_EQ(std::string(summary.begin(), summary.end()),
            std::string("flash_size\t= 0x60000\n"
                       "block_size\t= 0x0\n"  // only a configuration gives one
                       "write_protect\t= TRUE\n"
                       "crc32\t= FALSE\n"
                       "\n"
                       "BOOT      BIN.BOOT            FALSE   RAW       RO 0x00000000 0x00010000\n"
                       "TABLE     BIN.TABLE           FALSE   RAW       RO 0x00010000 0x00010000\n"
                       "ROOT      BIN.ROOT            TRUE    CRAMFS    RW 0x00020000 0x00040000\n"));
}

TEST_F(Access, DumpReportsPartitionsWithoutTheirTree) {
  auto img = reopened_cramfs();
  ASSERT_TRUE(img);
  partition_data* root = flash_get_partition(img.get(), "ROOT");
  // Dropping the tree leaves the partition's buffer alone, so BIN.ROOT can still be written. Only
  // unpacking into a directory is impossible, and that is reported without failing the dump.
  root->fs.reset();
  test::ScratchDir d;
  test::CapturedConsole console;
  EXPECT_EQ(flash_dump(img.get(), d.path().c_str()), 0);
  // The message is 26 characters long with its newline and must come first. Whatever follows it is
  // not compared here.
  EXPECT_EQ(console.out().substr(0, 26), "cramfs_load_memory error.\n");
  EXPECT_EQ(test::read_bytes(d.file("BIN.ROOT")), test::slice(*root->buf, 0, used_bytes(*root)));
  EXPECT_TRUE(host_fs::exists(d.file("flash.conf")));

  // A dump directory that does not exist is not made: nothing is written, and it fails.
  EXPECT_EQ(flash_dump(img.get(), d.file("missing").c_str()), -1);
  EXPECT_FALSE(host_fs::exists(d.file("missing")));
}

// Partition names come from the image's table; none may lead the dump elsewhere.
TEST_F(Access, DumpSkipsPartitionNamesThatAreNoFileName) {
  // Two of the badly named partitions get a valid tree, so there would be files to unpack if their
  // names were let through.
  std::vector<std::uint8_t> tree = test::read_bytes(cramfs_image(source_tree()));
  test::ImagePlan s;
  s.table_version = 2;
  // This has to match the start of the TABLE partition listed below.
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(100, 2), .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "..", .start = 0x20000, .total = 0x40000, .data = tree, .fs_type = 2, .id = 2},
             {.name = "a/b", .start = 0x60000, .total = 0x40000, .data = tree, .fs_type = 2, .id = 3},
             {.name = "/", .start = 0xA0000, .total = 0x10000, .data = pattern(10, 3), .id = 4}};
  test::write_bytes(dir_.file("hostile.bin"), test::build_image(s));
  std::unique_ptr<::flash> img;
  {
    test::CapturedConsole quiet;
    img = test::loaded(flash_load_bin(dir_.file("hostile.bin").c_str()));
  }
  ASSERT_TRUE(img);
  // If this tree had not loaded, the dump would have nothing to unpack and the checks below would
  // prove little.
  ASSERT_TRUE(flash_get_partition(img.get(), "..")->fs);

  // The dump directory sits one level down, so anything written through ".." would land in
  // `outer`, where the listing below finds it.
  test::ScratchDir outer;
  const std::string d = outer.file("dump");
  ASSERT_TRUE(host_fs::make_dir(d));
  test::CapturedConsole console;
  // Skipped names produce warnings but do not make the dump fail.
  EXPECT_EQ(flash_dump(img.get(), d.c_str()), 0);
  const std::string out = console.out();
  for (const char* warning : {"warning: partition name \"..\" cannot name a file, skipped\n",
                              "warning: partition name \"a/b\" cannot name a file, skipped\n",
                              "warning: partition name \"/\" cannot name a file, skipped\n"})
    EXPECT_NE(out.find(warning), std::string::npos) << warning << " in\n" << out;

  std::vector<host_fs::DirEntry> names;
  // The filter drops the two dot entries, so the counts returned by scandir cover real entries
  // only. Sorting with name_less gives the indexes used below a fixed meaning.
  auto real = [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; };
  ASSERT_EQ(host_fs::scandir(outer.path().c_str(), &names, real, host_fs::name_less), 1);
  EXPECT_EQ(names[0].name, "dump");
  // BOOT and TABLE are still dumped next to the summary, and none of the three skipped partitions
  // adds an entry.
  ASSERT_EQ(host_fs::scandir(d.c_str(), &names, real, host_fs::name_less), 3);
  EXPECT_EQ(names[0].name, "BIN.BOOT");
  EXPECT_EQ(names[1].name, "BIN.TABLE");
  EXPECT_EQ(names[2].name, "flash.conf");
}

TEST_F(Access, MinifsPartitionReplacesFilesAndKeepsThemThroughASave) {
  cramfs_image(source_tree());
  // DATA begins at 0x60000, exactly where ROOT ends, and NULL gives it no data file, so it starts
  // out empty.
  auto made = configured("CRAMFS", "root.cramfs", "DATA NULL false MINIFS rw 0 1 0x60000 0x40000 0\n");
  ASSERT_TRUE(made);
  auto img = save_and_reopen(made.get());  // a reopened image mounts the empty volume
  ASSERT_TRUE(img);
  ::flash* f = img.get();
  ASSERT_TRUE(flash_get_partition(f, "DATA")->fs);

  // The second content is shorter than the first, so a tail of the old file left behind by the
  // replacement would show in the comparison.
  const std::vector<std::uint8_t> first = pattern(3000, 8), second = pattern(1200, 9);
  EXPECT_EQ(read_back(f, "DATA//sat.db").rc, 0);  // missing
  // Here a write returns the number of bytes written, not the 1 of a cramfs or SquashFS tree, and
  // a removal returns 1 where those return 0. Code that checks these results has to allow for
  // both.
  EXPECT_EQ(flash_write(f, "DATA//sat.db", first.data(), 3000), 3000);
  EXPECT_EQ(flash_write(f, "data//sat.db", second.data(), 1200), 1200);  // replaced
  EXPECT_EQ(read_back(f, "DATA/sat.db").bytes, second);  // found from the root as well
  EXPECT_EQ(read_back(f, "DATA//sat.db", 16, 1190).bytes, test::slice(second, 1190, 10));
  EXPECT_EQ(read_back(f, "DATA//sat.db", 16, 1200).rc, 0);
  // A bare name writes the top-level file that reading finds under it.
  EXPECT_EQ(flash_write(f, "DATA/tp.db", first.data(), 10), 10);
  EXPECT_EQ(read_back(f, "DATA//tp.db").bytes, test::slice(first, 0, 10));
  EXPECT_EQ(flash_write(f, "DATA//prog.db", first.data(), 100), 100);
  EXPECT_EQ(flash_rm(f, "DATA//prog.db"), 1);
  EXPECT_EQ(read_back(f, "DATA//prog.db").rc, 0);

  auto back = save_and_reopen(f);
  ASSERT_TRUE(back);
  EXPECT_EQ(read_back(back.get(), "DATA//sat.db").bytes, second);
  EXPECT_EQ(read_back(back.get(), "DATA//prog.db").rc, 0);
  // The cramfs partition beside it must come through the same save unchanged.
  EXPECT_EQ(read_back(back.get(), "ROOT//etc/passwd").bytes, text_bytes(kPasswd));

  test::ScratchDir d;
  {
    test::CapturedConsole quiet;
    EXPECT_EQ(flash_dump(back.get(), d.path().c_str()), 0);
  }
  EXPECT_EQ(test::read_bytes(d.file("DATA/sat.db")), second);
  EXPECT_FALSE(host_fs::exists(d.file("DATA/prog.db")));

  // Emptied, the partition is a fresh volume without the file.
  ASSERT_TRUE(flash_update(back.get(), "DATA", nullptr, 0).is_ok());
  // The result is 0 and not -1: unlike an emptied cramfs partition, this one has a usable tree
  // straight away, and the next line writes to it.
  EXPECT_EQ(read_back(back.get(), "DATA//sat.db").rc, 0);
  EXPECT_EQ(flash_write(back.get(), "DATA//sat.db", first.data(), 3000), 3000);
  // Asking for 4000 bytes when 3000 were written also checks that the read stops at the end of the
  // file.
  EXPECT_EQ(read_back(back.get(), "DATA//sat.db", 4000).bytes, first);
}

// The shell's `command -v` exits with 0 only if it finds the tool, and its output is thrown away.
bool have_mksquashfs() { return std::system("command -v mksquashfs >/dev/null 2>&1") == 0; }

// This image is never saved: the tree is mounted when the configuration is loaded, and the edits
// are read back from memory. Writes and removals give the same results as on cramfs.
TEST_F(Access, SquashfsPartitionReadsWritesAndRemoves) {
  if (!have_mksquashfs()) GTEST_SKIP() << "mksquashfs not installed";
  std::string tree = source_tree();
  std::string sqsh = dir_.file("root.sqsh");
  std::string out;
  // With -noappend the output file is written from scratch, and -all-root makes the owners
  // independent of the user who runs the test.
  ASSERT_EQ(test::run_command("mksquashfs '" + tree + "' '" + sqsh +
                                  "' -comp xz -noappend -quiet -no-progress -processors 2 "
                                  "-all-root >/dev/null 2>&1",
                              &out),
            0);
  auto img = configured("SQUASHFS", "root.sqsh");
  ASSERT_TRUE(img);
  ::flash* f = img.get();
  ASSERT_TRUE(flash_get_partition(f, "ROOT")->fs);

  EXPECT_EQ(read_back(f, "ROOT//dvb/theme/keymap.xml").bytes, kKeymap);
  EXPECT_EQ(read_back(f, "root//dvb/theme/keymap.xml", 16, 290).bytes, test::slice(kKeymap, 290, 10));
  EXPECT_EQ(read_back(f, "ROOT//dvb/theme/keymap.xml", 16, 300).rc, 0);
  EXPECT_EQ(read_back(f, "ROOT//etc/missing").rc, 0);
  EXPECT_EQ(read_back(f, "ROOT").rc, -1);

  const std::vector<std::uint8_t> fresh = pattern(70000, 5);  // more than one block
  EXPECT_EQ(flash_write(f, "ROOT//nodir/file", fresh.data(), 100), 0);
  EXPECT_EQ(read_back(f, "ROOT//nodir/file").rc, 0);
  EXPECT_EQ(flash_rm(f, "ROOT//etc/passwd"), 0);
  EXPECT_EQ(read_back(f, "ROOT//etc/passwd").rc, 0);
  EXPECT_EQ(flash_rm(f, "ROOT//etc/passwd"), 0);
  EXPECT_EQ(flash_write(f, "ROOT//etc/passwd", fresh.data(), 70000), 1);
  // The default size of 65536 would cut the 70000 bytes short.
  EXPECT_EQ(read_back(f, "ROOT//etc/passwd", 1 << 17).bytes, fresh);

  test::ScratchDir d;
  test::CapturedConsole console;
  EXPECT_EQ(flash_dump(f, d.path().c_str()), 0);
  EXPECT_EQ(test::read_bytes(d.file("ROOT/etc/passwd")), fresh);
  EXPECT_EQ(test::read_bytes(d.file("ROOT/dvb/theme/keymap.xml")), kKeymap);
  // The edits have changed only the tree so far. The unpacked directory therefore shows the new
  // passwd, while the partition's bytes are still those mksquashfs wrote.
  EXPECT_EQ(test::read_bytes(d.file("BIN.ROOT")), test::read_bytes(sqsh));
}

// A tree with links, device nodes and a fifo, made by the standard tool, edited and saved:
// what the host directory of the rebuild cannot carry comes back from the tree.
TEST_F(Access, SavedEditsKeepLinksAndDeviceNodes) {
  test::ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(100, 2), .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "ROOT", .start = 0x20000, .total = 0x40000,
              .data = test::read_bytes(test::fixture("cramfs/cramfs_nodes.cramfs")),
              .fs_type = kFsCramfs, .id = 2}};
  // A relative name is enough, because here_ has made a scratch directory the current one.
  test::write_bytes("nodes.bin", test::build_image(s));
  std::unique_ptr<::flash> img;
  {
    test::CapturedConsole quiet;
    img = test::loaded(flash_load_bin("nodes.bin"));
  }
  ASSERT_TRUE(img);
  const std::vector<std::uint8_t> lib = pattern(2000, 4);
  ASSERT_EQ(flash_write(img.get(), "ROOT//lib/libnew.so", lib.data(), 2000), 1);
  ASSERT_EQ(flash_rm(img.get(), "ROOT//bin_busybox"), 0);
  auto back = save_and_reopen(img.get());
  ASSERT_TRUE(back);

  partition_data* root = flash_get_partition(back.get(), "ROOT");
  // Modes, owners and link targets cannot be seen through flash_read, so the test looks at the
  // cramfs entries directly.
  auto* tree = root->fs.get<cramfs::entry>();
  ASSERT_TRUE(tree);
  // Every special node as the original image holds it.
  test::CapturedConsole quiet;  // the loader names every node that is no file or directory
  // The reference is loaded straight from the fixture, without passing through an image, an edit
  // or a save.
  auto original = cramfs::cramfs_load(test::fixture("cramfs/cramfs_nodes.cramfs").c_str());
  ASSERT_TRUE(original);
  for (const char* path : {"/dev/log", "/sh", "/lib/libc.so.6", "/dev/console", "/dev/mtdblock0",
                           "/dev/initctl"}) {
    SCOPED_TRACE(path);
    const cramfs::entry* was = cramfs::cramfs_find(original->get(), path);
    const cramfs::entry* now = cramfs::cramfs_find(tree, path);
    ASSERT_TRUE(was && now);
    EXPECT_EQ(now->mode, was->mode);
    EXPECT_EQ(now->uid, was->uid);
    EXPECT_EQ(now->gid, was->gid);
    EXPECT_EQ(now->size, was->size);  // a device's number
    EXPECT_EQ(now->link_target, was->link_target);
  }
  // Comparing the two trees would also pass if both loads lost the same detail, so two values are
  // checked against constants.
  EXPECT_EQ(cramfs::cramfs_find(tree, "/dev/log")->link_target.value_or(""), "/var/run/log");
  EXPECT_EQ(cramfs::cramfs_find(tree, "/dev/mtdblock0")->gid, 6u);
  EXPECT_EQ(read_back(back.get(), "ROOT//lib/libnew.so").bytes, lib);
  EXPECT_EQ(read_back(back.get(), "ROOT//bin_busybox").rc, 0);
  // This library was not edited, so it must still have its full 9000 bytes after the rebuild.
  EXPECT_EQ(read_back(back.get(), "ROOT//lib/libc-2.31.so").rc, 9000);

  // The dump holds files and directories only: no link leads out of it.
  test::ScratchDir d;
  EXPECT_EQ(flash_dump(back.get(), d.path().c_str()), 0);
  host_fs::FileStatus st;
  for (const char* p : {"ROOT/dev/log", "ROOT/sh", "ROOT/lib/libc.so.6"}) {
    // lstat looks at the entry itself and does not follow a link. An entry the dump left out is
    // fine as well, only a link is not.
    if (host_fs::lstat(d.file(p).c_str(), &st) == 0) {
      // The mask 0170000 selects the file type bits of the mode, and 0120000 is the type of a
      // symbolic link.
      EXPECT_NE(st.st_mode & 0170000, 0120000u) << p;
    }
  }
  EXPECT_EQ(test::read_bytes(d.file("ROOT/lib/libnew.so")), lib);

  // The standard checker accepts the rebuilt file system.
  if (std::system("command -v fsck.cramfs >/dev/null 2>&1") == 0) {
    std::string out;
    EXPECT_EQ(test::run_command("fsck.cramfs '" + d.file("BIN.ROOT") + "' 2>&1", &out), 0) << out;
  }
}

// Images other tools made, in both SquashFS versions, read through a loaded image.
TEST_F(Access, SquashfsFixturesReadThroughALoadedImage) {
  struct Known {
    const char* path;
    int size;
    const char* sha256;
  };
  // Both fixtures hold these two files with the same content, so one table serves both versions.
  const Known files[] = {
      {"ROOT//README.txt", 1500, "458ad4d3aca870320835f8026a4298186268086de72f3a2168261998ff8f18c0"},
      {"root//bin/tool", 5000, "a8260e7fe85a82829fcfc91d6617a6475453a9aef943742305795ed98940d679"}};
  for (const char* fixture : {"squashfs3/v3_lzma.sqsh", "squashfs4/v4_default.sqsh"}) {
    SCOPED_TRACE(fixture);
    test::ImagePlan s;
    s.table_version = 2;
    s.table_offset = 0x10000;
    s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(100, 2), .id = 0},
               {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
               {.name = "ROOT", .start = 0x20000, .total = 0x50000,
                .data = test::read_bytes(test::fixture(fixture)), .fs_type = kFsSquashfs, .id = 2}};
    test::write_bytes("sq.bin", test::build_image(s));
    std::unique_ptr<::flash> img;
    {
      test::CapturedConsole quiet;
      img = test::loaded(flash_load_bin("sq.bin"));
    }
    ASSERT_TRUE(img);
    for (const Known& k : files) {
      SCOPED_TRACE(k.path);
      ReadBack r = read_back(img.get(), k.path);
      ASSERT_EQ(r.rc, k.size);
      // The bytes go through a file so that an independent program can compute the digest.
      test::write_bytes("got", r.bytes);
      std::string sum;
      ASSERT_EQ(test::run_command("sha256sum got", &sum), 0);
      // sha256sum prints 64 hexadecimal digits followed by the file name, so only the digits are
      // compared.
      EXPECT_EQ(sum.substr(0, 64), k.sha256);
      // A read of 100 bytes starting 40 before the end must stop at 40. For the file of 1500 bytes
      // the offset is 1460.
      EXPECT_EQ(read_back(img.get(), k.path, 100, k.size - 40).bytes,
                test::slice(r.bytes, static_cast<std::size_t>(k.size - 40), 40));
    }
  }
}

}  // namespace
}  // namespace romsmith::flash
