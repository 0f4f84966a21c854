// Everyday edits through the real binary, one case per way an edit used to damage an
// image or lose work: each case runs a session (or one command line) on images made
// here, then checks the exit status, standard error and the files written, with the
// standard tools (unsquashfs -lls, fsck.cramfs -v) and with our own reader.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/checksum.h"
#include "common/host_fs.h"
#include "flash/access.h"
#include "flash/image.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Start of APP in both image builders, right after ROOT (0x20000 + 0x20000). make_images also uses
// it to find the SquashFS superblock in the raw image, so the partition tables and the damage done
// there must move together.
constexpr std::uint32_t kAppStart = 0x40000;
// Equals 0xFE00, the last 512 bytes of BOOT. BOOT starts at 0, so the offset is the same in the
// partition and in the image, as the refusal message of release shows.
constexpr std::uint32_t kBlockAt = 0x10000 - 512;  // the release block in BOOT

bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// A file that cannot be opened gives "" just like an empty one, so a check for an empty file has
// to test that it exists first.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Byte i is i * 31 + seed * 7 + 1, cut to 8 bits: seed 1 starts with 8, 39, 70. The values vary,
// so a long run of them cannot pass for erased flash.
Bytes pattern(std::size_t n, unsigned seed) {
  Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + seed * 7 + 1);
  return v;
}

// Standard error is merged into `out`, so the callers can search a tool's complaints along with
// its listing and print both when a check fails.
int sh(const std::string& cmd, std::string* out) { return run_command(cmd + " 2>&1", out); }

// The partition's used bytes, its stored CRC-32 and whether that matched, by our reader.
struct Part {
  Bytes bytes;
  std::uint32_t crc = 0;
  bool crc_ok = false;
};

// An image that does not load or a partition that is not there gives an empty Part with crc_ok
// false. The bytes are copied out, so the result does not depend on the loaded image, which ends
// with this function.
Part part_of(const std::string& image, const char* name) {
  auto img = loaded(flash::flash_load_bin(image.c_str()));
  if (!img) return {};
  partition_data* p = flash::flash_get_partition(img.get(), name);
  if (!p || !p->info || !p->buf) return {};
  Part r;
  // Only the used bytes are taken, not the whole partition: the checkers get a file system without
  // the unused rest behind it.
  r.bytes.assign(p->buf->begin(), p->buf->begin() + static_cast<std::ptrdiff_t>(flash::used_bytes(*p)));
  r.crc = p->info->crc32;
  r.crc_ok = p->crc32_passed != 0;
  return r;
}

// A file inside a partition of a saved image, read with our reader ("" when missing).
std::string file_of(const std::string& image, const char* path) {
  auto img = loaded(flash::flash_load_bin(image.c_str()));
  // This text differs from "", so a check that a file is missing cannot pass merely because the
  // image did not load.
  if (!img) return "<no image>";
  std::vector<std::uint8_t> buf(1 << 16);
  int n = flash::flash_read(img.get(), path, buf.data(), static_cast<int>(buf.size()), 0);
  // Zero and negative results both become "", so an empty file and a failed read look alike here.
  return n > 0 ? std::string(buf.begin(), buf.begin() + n) : "";
}

// unsquashfs -lls of a partition: the listing, after checking the tool accepts it.
std::string lls(const std::string& image, const char* name) {
  // part.sqsh is overwritten by each call in the current directory, so callers need a scratch
  // directory.
  write_bytes("part.sqsh", part_of(image, name).bytes);
  std::string out;
  EXPECT_EQ(sh("unsquashfs -lls part.sqsh", &out), 0) << out;
  // The exit status alone is not relied on: the tool's messages are in `out` too and must not
  // speak of corruption.
  EXPECT_EQ(out.find("corrupt"), std::string::npos) << out;
  return out;
}

// fsck.cramfs -v of a partition, extracting it (which lists every entry).
std::string fsck(const std::string& image, const char* name) {
  write_bytes("part.cramfs", part_of(image, name).bytes);
  std::string out;
  ::system("rm -rf part.x");
  // The extraction directory begins the paths in the listing, which is why the checks look for
  // names such as part.x/etc/motd. It is removed beforehand so that files of an earlier call
  // cannot get in the way.
  EXPECT_EQ(sh("fsck.cramfs -v --extract=part.x part.cramfs", &out), 0) << out;
  return out;
}

// How many listing lines end with `path` (a name listed twice in a directory shows twice).
int listed(const std::string& listing, const std::string& path) {
  std::istringstream in(listing);
  int n = 0;
  // Only the end of a line is compared. "squashfs-root/app" therefore does not count
  // squashfs-root/app/VERSION, while a short "/x" counts an entry x in whatever directory it sits.
  for (std::string line; std::getline(in, line);)
    if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
      ++n;
  return n;
}

std::string make_tree(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, text] : files) {
    // Each slash in the full path ends one directory to make: root/etc/passwd makes root, then
    // root/etc, then writes the file. Files share parents, so a directory that exists already is
    // expected and the result of make_dir is not looked at.
    std::string full = dir + "/" + path;
    for (std::size_t at = full.find('/'); at != std::string::npos; at = full.find('/', at + 1))
      host_fs::make_dir(full.substr(0, at));
    write_text(full, text);
  }
  return dir;
}

// img.bin: BOOT (700 bytes, then erased), TABLE, ROOT (cramfs), APP (SquashFS 4 made by
// mksquashfs -comp xz) and DATA (minifs holding the live stores at its top level).
// boot_full.bin: the same with a boot loader filling BOOT to its end. dmg.bin: img.bin
// with four bytes of APP overwritten (in its padding, so that it still loads).
void make_images() {
  // The ASSERTs below end only this function, not the test that called it, so a failed tool shows
  // first here and then again in the checks of the case.
  const std::string bin = shell_binary();
  std::string out;
  make_tree("root", {{"etc/passwd", "root::0:0:root:/root:/bin/sh\n"},
                     {"etc/motd", "welcome\n"},
                     {"dvb/theme/keymap.xml", "<keymap v=\"1\"/>\n"},
                     {"dvb/theme/language/language", "eng\n"},
                     {"default_data.db", "old default data\n"},
                     {"sat.db", "old sat copy\n"}});
  make_tree("app", {{"app/VERSION", "1.0\n"}, {"app/bin/run", "#!/bin/sh\n"}});
  make_tree("data", {{"settings.ini", "volume=3\n"}, {"sat.db", "live sat\n"}, {"tp.db", "live tp\n"},
                     {"prog.db", "live prog\n"}});
  ASSERT_EQ(sh(bin + " mkcramfs root root.cramfs", &out), 0) << out;
  ASSERT_EQ(sh("mksquashfs app app.sqsh -comp xz -noappend -quiet -no-progress -all-root", &out), 0)
      << out;
  // 256K is 0x40000, the size of the DATA partition in the plan below.
  ASSERT_EQ(sh(bin + " mkminifs data data.minifs 256K", &out), 0) << out;
  write_text("new.txt", "version 2\n");
  write_text("empty.txt", "");
  write_text("huge.bin", "");  // one byte past what a cramfs inode can size
  // A cramfs inode keeps the size in 24 bits, so 0x1000000 is the first value that no longer fits.
  // truncate sets the length without writing 16 MiB of data.
  ASSERT_EQ(::truncate("huge.bin", 0x1000000), 0);
  write_text("keymap.xml", "<keymap v=\"2\"/>\n");
  write_text("default.db", "new default data\n");

  // Builds the same image around a given boot loader, so img.bin and boot_full.bin differ in the
  // contents of BOOT. The file systems are read from the current directory and must have been made
  // before.
  auto plan = [](Bytes boot) {
    ImagePlan s;
    s.table_version = 2;
    s.table_offset = 0x10000;
    s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = std::move(boot), .id = 0},
               {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
               {.name = "ROOT", .start = 0x20000, .total = 0x20000, .data = read_bytes("root.cramfs"),
                .fs_type = 2, .id = 2, .crc_enable = true},
               {.name = "APP", .start = kAppStart, .total = 0x40000, .data = read_bytes("app.sqsh"),
                .fs_type = 6, .id = 3, .crc_enable = true},
               {.name = "DATA", .start = 0x80000, .total = 0x40000, .data = read_bytes("data.minifs"),
                .fs_type = 127, .mode = 1, .id = 4}};
    return build_image(s);
  };
  Bytes img = plan(pattern(700, 1));
  write_bytes("img.bin", img);
  // 0x10000 bytes fill BOOT completely, including the last 512 bytes, where release wants to put
  // its block.
  write_bytes("boot_full.bin", plan(pattern(0x10000, 2)));
  // Offset 40 of a SquashFS 4 superblock holds bytes_used, the length of the file system without
  // the padding that mksquashfs adds.
  const std::uint64_t bytes_used = load_le64(img.data() + kAppStart + 40);
  // The bytes changed next are at bytes_used + 8 to + 11; this makes sure that they still belong
  // to the padded file.
  ASSERT_LT(bytes_used + 16, read_bytes("app.sqsh").size());
  // XOR with a nonzero value is certain to change each byte. The image is already built, so the
  // stored CRC-32 of APP stays that of the old bytes and no longer matches.
  for (std::size_t i = 0; i < 4; ++i) img[kAppStart + bytes_used + 8 + i] ^= 0x5A;
  write_bytes("dmg.bin", img);
}

// A minifs image of `blocks` 64 KiB blocks: the volume of data/ first, erased flash
// after it; with `tail_data`, the last block holds a byte of data.
void make_minifs_image(const char* name, std::size_t blocks, bool tail_data) {
  Bytes b = read_bytes("data.minifs");
  // With 1025 blocks the image is 67174400 bytes long, one block more than the 1024 that a volume
  // uses.
  b.resize(blocks * 0x10000, 0xFF);
  // The byte sits in the middle of the last block, 0x8000 from the end; one value other than 0xFF
  // is enough to make the block count as data.
  if (tail_data) b[b.size() - 0x8000] = 0x00;
  write_bytes(name, b);
}


// Replaces the one occurrence of `from` in `b` by `to` (of the same length).
void patch_once(Bytes* b, const std::string& from, const std::string& to) {
  // Equal lengths keep the offsets and sizes stored in the listing right. Both ASSERTs come before
  // the copy, so a name that is missing or occurs twice leaves the image unpatched.
  auto at = std::search(b->begin(), b->end(), from.begin(), from.end());
  ASSERT_NE(at, b->end()) << from;
  ASSERT_EQ(std::search(at + 1, b->end(), from.begin(), from.end()), b->end()) << from;
  std::copy(to.begin(), to.end(), at);
}

// twins.bin: ROOT (cramfs) and APP (SquashFS 4) each listing /etc/passwd twice (the second
// holding "other\n") and /lib twice (the second twin holding /lib/y), as an older writer or
// damage left them. The names are patched into uncompressed listings; the standard
// checkers confirm the twins.
void make_twin_image() {
  const std::string bin = shell_binary();
  std::string out;
  // passwe and lic differ from their twins in the last letter alone, so the patched names keep
  // their length and stay next to each other in sorted order.
  make_tree("t", {{"etc/passwd", "root\n"}, {"etc/passwe", "other\n"}, {"lib/x", "x\n"},
                  {"lic/y", "y\n"}});
  ASSERT_EQ(sh(bin + " mkcramfs t t.cramfs", &out), 0) << out;
  ASSERT_EQ(sh("mksquashfs t t.sqsh -comp xz -noI -noD -noF -noX -noappend -quiet -no-progress "
               "-all-root",
               &out),
            0)
      << out;
  Bytes cr = read_bytes("t.cramfs"), sq = read_bytes("t.sqsh");
  for (Bytes* b : {&cr, &sq}) {
    patch_once(b, "passwe", "passwd");
    patch_once(b, "lic", "lib");
  }
  // The names are part of the checksummed image, so this has to come after the patches; otherwise
  // the checker would stop at the CRC-32 instead of reaching the twins.
  store_le32(cr.data() + 32, 0);  // the cramfs CRC-32, over the image with its field zeroed
  store_le32(cr.data() + 32, crc32(cr.data(), cr.size()));
  write_bytes("twin.cramfs", cr);
  write_bytes("twin.sqsh", sq);
  // A failure is wanted here: it proves that the patch made real duplicates, without which the
  // test on twins.bin would show nothing.
  ASSERT_NE(sh("unsquashfs -lls twin.sqsh", &out), 0);
  EXPECT_NE(out.find("duplicate names"), std::string::npos) << out;
  ::system("rm -rf twin.x");
  sh("fsck.cramfs -v --extract=twin.x twin.cramfs", &out);  // fails at the second /lib
  EXPECT_EQ(listed(out, "twin.x/etc/passwd"), 2) << out;
  ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(700, 1), .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "ROOT", .start = 0x20000, .total = 0x20000, .data = cr, .fs_type = 2, .id = 2,
              .crc_enable = true},
             {.name = "APP", .start = kAppStart, .total = 0x40000, .data = sq, .fs_type = 6, .id = 3,
              .crc_enable = true}};
  write_bytes("twins.bin", build_image(s));
}

struct Case {
  const char* name;
  std::string args;    // words after the program name ("" for a session)
  std::string script;  // standard input
  int status;
  // May hold CRC_STORED and CRC_DATA, which the test replaces by the values of dmg.bin, since
  // these depend on what mksquashfs wrote.
  std::string err;     // exactly what goes to standard error
  // Each is searched with a newline after it, so it has to reach the end of a line but may start
  // inside one, as ">> version 2" does after a prompt.
  std::vector<std::string> out_has;  // lines standard output holds
  std::function<void()> check;       // on the files written
};

TEST(ShellEdits, EditsNeverDamageTheImageOrLoseWork) {
  for (const char* tool : {"mksquashfs", "unsquashfs", "fsck.cramfs"})
    if (!have(tool)) GTEST_SKIP() << tool << " not installed";
  const std::vector<Case> cases = {
      {"replacing a file in SquashFS and cramfs leaves one entry",
       "",
       "open img.bin\nadd APP//app/VERSION new.txt\nadd ROOT//etc/motd new.txt\nls APP\n"
       "add APP//app/empty empty.txt\nadd ROOT//etc/empty empty.txt\nadd DATA/empty empty.txt\n"
       "add APP//app new.txt\nadd ROOT//etc new.txt\nsave out.bin\nq\n",
       0,
       "error: /app is a directory in APP and is not replaced by a file\n"
       "error: /etc is a directory in ROOT and is not replaced by a file\n",
       {"    |-- VERSION\t\t(10)"},
       [] {
         const std::string sq = lls("out.bin", "APP");
         EXPECT_EQ(listed(sq, "squashfs-root/app/VERSION"), 1) << sq;
         EXPECT_EQ(listed(sq, "squashfs-root/app/bin/run"), 1) << sq;
         // The script also tried to put a file over /app and /etc; one entry for each shows that
         // the refusal left the directory alone and added nothing beside it.
         EXPECT_EQ(listed(sq, "squashfs-root/app"), 1) << sq;
         const std::string cr = fsck("out.bin", "ROOT");
         EXPECT_EQ(listed(cr, "part.x/etc/motd"), 1) << cr;
         EXPECT_EQ(listed(cr, "part.x/etc"), 1) << cr;
         EXPECT_EQ(file_of("out.bin", "APP//app/VERSION"), "version 2\n");
         EXPECT_EQ(file_of("out.bin", "ROOT//etc/motd"), "version 2\n");
         EXPECT_EQ(file_of("out.bin", "APP//app/bin/run"), "#!/bin/sh\n");
         // Empty files are files too.
         EXPECT_EQ(listed(sq, "squashfs-root/app/empty"), 1) << sq;
         EXPECT_EQ(listed(cr, "part.x/etc/empty"), 1) << cr;
         const Part data = part_of("out.bin", "DATA");
         write_bytes("data.out", data.bytes);
         std::string out;
         ASSERT_EQ(sh(shell_binary() + " unminifs data.out data.x", &out), 0) << out;
         // Tested apart from the contents, because slurp returns "" for a missing file too.
         EXPECT_TRUE(host_fs::exists("data.x/empty"));
         EXPECT_EQ(slurp("data.x/empty"), "");
       }},
      {"the data tools write over their files",
       "",
       "open img.bin\nkeymap keymap.xml\nkeymap keymap.xml\nsetlang eng;fre\nsetlang ger\n"
       "dbtodef\ndbtodef\ndefaultdb default.db\ndefaultdb missing.db\nsave out.bin\nq\n",
       0,
       "",
       {"cmd_defaultdb execute error, please check."},
       [] {
         const std::string cr = fsck("out.bin", "ROOT");
         // The session writes these files more than once; a tool that added instead of replacing
         // would list the path twice.
         for (const char* p : {"part.x/dvb/theme/keymap.xml", "part.x/dvb/theme/language/language",
                               "part.x/default_data.db"})
           EXPECT_EQ(listed(cr, p), 1) << p << "\n" << cr;
         // defaultdb drops the store copies that dbtodef wrote; the failed one kept its file.
         for (const char* p : {"part.x/sat.db", "part.x/tp.db", "part.x/prog.db"})
           EXPECT_EQ(listed(cr, p), 0) << p << "\n" << cr;
         EXPECT_EQ(file_of("out.bin", "ROOT//dvb/theme/keymap.xml"), "<keymap v=\"2\"/>\n");
         EXPECT_EQ(file_of("out.bin", "ROOT//dvb/theme/language/language"), "ger\n");
         EXPECT_EQ(file_of("out.bin", "ROOT//default_data.db"), "new default data\n");
       }},
      {"adding under a missing directory says so and stores nothing",
       "",
       "open img.bin\nadd ROOT//newdir/sub/file.txt new.txt\nadd APP//app/VERSION/x new.txt\n"
       "add APP//none/x new.txt\nadd DATA//none/x new.txt\nadd ROOT/etc/x new.txt\n"
       "add ROOT//etc/.. new.txt\nadd ROOT//huge huge.bin\nsave out.bin\nq\n",
       0,
       "error: the directory /newdir/sub does not exist in ROOT; nothing written\n"
       "error: /app/VERSION is not a directory in APP; nothing written\n"
       "error: the directory /none does not exist in APP; nothing written\n"
       "error: the directory /none does not exist in DATA; nothing written\n"
       "error: paths in ROOT begin with \"/\" (ROOT//etc/x); nothing written\n"
       "error: \"..\" cannot name a file in ROOT; nothing written\n"
       "error: /huge is larger than a file in ROOT can be; nothing written\n",
       {"cmd_flash_add execute error, please check."},  // the minifs write's -1
       [] {
         const std::string cr = fsck("out.bin", "ROOT"), sq = lls("out.bin", "APP");
         EXPECT_EQ(cr.find("newdir"), std::string::npos) << cr;
         // As the end of a line, "/x" covers every directory the failed adds named, so a file
         // stored in the wrong place would be found as well.
         EXPECT_EQ(listed(cr, "/x"), 0) << cr;
         EXPECT_EQ(cr.find("huge"), std::string::npos) << cr;  // not cut to 16 MiB - 1
         EXPECT_EQ(sq.find("none"), std::string::npos) << sq;
         EXPECT_EQ(listed(sq, "/x"), 0) << sq;
         // VERSION was used as a directory in a refused add and must come through with its old
         // text.
         EXPECT_EQ(file_of("out.bin", "APP//app/VERSION"), "1.0\n");
         EXPECT_EQ(file_of("out.bin", "DATA//none/x"), "");
       }},
      {"a bare minifs name writes the file a read finds",
       "",
       "open img.bin\nadd DATA/settings.ini new.txt\nadd DATA/extra.ini new.txt\n"
       "cat DATA/settings.ini\nsave out.bin\nq\n",
       0,
       "",
       {">> version 2"},
       [] {
         // The script wrote with one slash and this reads with two: both forms have to reach the
         // same file, and sat.db beside it must stay as it was.
         EXPECT_EQ(file_of("out.bin", "DATA//settings.ini"), "version 2\n");
         EXPECT_EQ(file_of("out.bin", "DATA//extra.ini"), "version 2\n");
         EXPECT_EQ(file_of("out.bin", "DATA//sat.db"), "live sat\n");
         std::string out;
         write_bytes("data.out", part_of("out.bin", "DATA").bytes);
         ASSERT_EQ(sh(shell_binary() + " unminifs data.out data.x", &out), 0) << out;
         EXPECT_EQ(slurp("data.x/settings.ini"), "version 2\n");
       }},
      {"release, unrelease and split refuse while edits are unsaved",
       "",
       "open img.bin\nrm ROOT//etc/passwd\nrelease boot_full.bin v9\nunrelease img.bin\n"
       "split x.merge\nsave lost.bin\nrelease img.bin v9\n",
       0,
       "error: the open image has changes that are not saved; save it before release (nothing done)\n"
       "error: the open image has changes that are not saved; save it before unrelease (nothing done)\n"
       "error: the open image has changes that are not saved; save it before split (nothing done)\n",
       {},
       [] {
         // The edit reached lost.bin; after the save, release ran and ended the session.
         EXPECT_EQ(listed(fsck("lost.bin", "ROOT"), "part.x/etc/passwd"), 0);
         // motd is still listed, so the count of 0 for passwd comes from the edit and not from an
         // empty listing.
         EXPECT_EQ(listed(fsck("lost.bin", "ROOT"), "part.x/etc/motd"), 1);
         const Bytes img = read_bytes("img.bin");
         // The release block starts with this word, and the label follows at offset 4, ended by a
         // NUL.
         EXPECT_EQ(load_le32(img.data() + kBlockAt), 0x12345678u);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + kBlockAt + 4)), "v9");
       }},
      {"release over a boot loader's code refuses",
       "release boot_full.bin v9",
       "",
       1,
       "error: the release information goes at offset 0xfe00 of partition BOOT (0xfe00 in the "
       "image), where the bytes are neither erased (0xFF) nor a release block; nothing written\n",
       {},
       [] {
         // The loop made boot_full.orig before the run, so this compares the whole image and not
         // just the place of the block.
         EXPECT_EQ(read_bytes("boot_full.bin"), read_bytes("boot_full.orig"));
       }},
      {"saving keeps a damaged partition that was not edited",
       "",
       "open dmg.bin\nadd ROOT//etc/motd new.txt\nsave out.bin\nq\n",
       0,
       "warning: partition APP fails its CRC-32 check (stored CRC_STORED, data CRC_DATA); save keeps "
       "its bytes unless its files are edited\n",
       {},
       [] {
         const Part before = part_of("dmg.bin", "APP"), after = part_of("out.bin", "APP");
         // The stored CRC-32 must still fail: a save that computed a new one over the damaged
         // bytes would hide the damage from the next open.
         EXPECT_FALSE(after.crc_ok);
         EXPECT_EQ(after.bytes, before.bytes);
         EXPECT_EQ(after.crc, before.crc);
         EXPECT_EQ(file_of("out.bin", "ROOT//etc/motd"), "version 2\n");
         // The edited ROOT gets a matching CRC-32 in the same save that leaves the one of APP
         // alone.
         EXPECT_TRUE(part_of("out.bin", "ROOT").crc_ok);
       }},
      {"saving rebuilds a damaged partition whose files were edited, with a warning",
       "",
       "open dmg.bin\nadd APP//app/VERSION new.txt\nsave out.bin\nq\n",
       0,
       "warning: partition APP fails its CRC-32 check (stored CRC_STORED, data CRC_DATA); save keeps "
       "its bytes unless its files are edited\n"
       "warning: partition APP failed its CRC-32 check when opened; it is rebuilt from what could "
       "be read, with its edits\n",
       {},
       [] {
         // Unlike in the case before, APP is written anew here, so its CRC-32 is computed again
         // and matches.
         EXPECT_TRUE(part_of("out.bin", "APP").crc_ok);
         EXPECT_EQ(listed(lls("out.bin", "APP"), "squashfs-root/app/VERSION"), 1);
         EXPECT_EQ(file_of("out.bin", "APP//app/VERSION"), "version 2\n");
       }},
      {"unminifs of 1025 blocks with erased flash past 1024 exports all",
       "unminifs big_erased.img big1",
       "",
       0,
       "",
       {},
       [] {
         EXPECT_EQ(slurp("big1/settings.ini"), "volume=3\n");
         EXPECT_EQ(slurp("big1/prog.db"), "live prog\n");
       }},
      {"unminifs of 1025 blocks with data past 1024 exports and warns",
       "unminifs big_data.img big2",
       "",
       1,
       "warning: block 1025 of minifs image big_data.img holds data, but a volume uses only its "
       "first 1024 blocks: what lies past them was not exported\n",
       {},
       [] {
         // Status 1 does not mean that nothing was done: the files of the volume are exported in
         // spite of the warning.
         EXPECT_EQ(slurp("big2/settings.ini"), "volume=3\n");
         EXPECT_EQ(slurp("big2/sat.db"), "live sat\n");
       }},
  };
  const bool big = std::any_of(cases.begin(), cases.end(),
                               [](const Case& c) { return c.args.rfind("unminifs", 0) == 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InScratchDir here;
    make_images();
    // These images take about 64 MiB each, so they are made only for the cases that read them.
    if (big && c.args.rfind("unminifs", 0) == 0) {
      make_minifs_image("big_erased.img", 1025, false);
      make_minifs_image("big_data.img", 1025, true);
    }
    // Has to be copied before the program runs, for the case that compares the two afterwards.
    write_bytes("boot_full.orig", read_bytes("boot_full.bin"));
    write_text("script.in", c.script);
    std::string out;
    const int status =
        run_command(shell_binary() + " " + c.args + " < script.in 2> err.txt", &out);
    EXPECT_EQ(status, c.status) << out;
    std::string want_err = c.err;
    // No case writes to dmg.bin, so it gives the same values after the run as the program saw.
    const Part dmg = part_of("dmg.bin", "APP");
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", dmg.crc);
    // 10 is the length of "CRC_STORED", as 8 is that of "CRC_DATA" below. The digits put in cannot
    // contain the placeholder, so the loop ends.
    for (std::size_t at; (at = want_err.find("CRC_STORED")) != std::string::npos;)
      want_err.replace(at, 10, crc);
    std::snprintf(crc, sizeof crc, "%08X", crc32(dmg.bytes.data(), dmg.bytes.size()));
    for (std::size_t at; (at = want_err.find("CRC_DATA")) != std::string::npos;)
      want_err.replace(at, 8, crc);
    // Compared whole, so a warning that the case does not name fails it too.
    EXPECT_EQ(slurp("err.txt"), want_err);
    for (const std::string& line : c.out_has)
      EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
    c.check();
  }
}

TEST(ShellEdits, TwinNamesOfAnOlderImageAreNeverSavedAgain) {
  for (const char* tool : {"mksquashfs", "unsquashfs", "fsck.cramfs"})
    if (!have(tool)) GTEST_SKIP() << tool << " not installed";
  // The first two lines come from the cramfs in ROOT, the others from the SquashFS in APP. The
  // text is compared whole, so each twin is reported once, and neither edits nor the save may add
  // a line.
  const std::string warnings =
      "warning: skipping entry \"lib\" in /: a second entry of that name\n"
      "warning: skipping entry \"passwd\" in /etc: a second entry of that name\n"
      "squashfs warning: [dir_fill] skipping duplicate name \"passwd\" in /etc\n"
      "squashfs warning: [dir_fill] skipping duplicate name \"lib\" in /\n";
  struct TwinCase {
    const char* name;
    std::string script;
    // The test counts "passwd" with size 5, which is the first twin's "root\n"; the second,
    // "other\n", would show 6. Listing both partitions gives 2, and a script without ls gives 0.
    int listed_passwd;   // lines of `ls` output showing /etc/passwd
    std::string passwd;  // what both partitions hold at /etc/passwd afterwards
  };
  const std::vector<TwinCase> cases = {
      {"open and save", "open twins.bin\nls APP\nls ROOT\nsave out.bin\nq\n", 2, "root\n"},
      {"writing over a twin", "open twins.bin\nadd APP//etc/passwd new.txt\n"
       "add ROOT//etc/passwd new.txt\nsave out.bin\nq\n", 0, "version 2\n"},
  };
  for (const TwinCase& c : cases) {
    SCOPED_TRACE(c.name);
    InScratchDir here;
    make_twin_image();
    write_text("new.txt", "version 2\n");
    write_text("script.in", c.script);
    std::string out;
    EXPECT_EQ(run_command(shell_binary() + " < script.in 2> err.txt", &out), 0) << out;
    EXPECT_EQ(slurp("err.txt"), warnings);
    EXPECT_EQ(listed(out, "passwd\t\t(5)"), c.listed_passwd) << out;
    const std::string sq = lls("out.bin", "APP");
    const std::string cr = fsck("out.bin", "ROOT");
    // /lib/x belongs to the first /lib, so finding it shows which twin was kept as well as that
    // one is left.
    for (const char* p : {"/etc/passwd", "/lib", "/lib/x"}) {
      EXPECT_EQ(listed(sq, std::string("squashfs-root") + p), 1) << p << "\n" << sq;
      EXPECT_EQ(listed(cr, std::string("part.x") + p), 1) << p << "\n" << cr;
    }
    EXPECT_EQ(file_of("out.bin", "APP//etc/passwd"), c.passwd);
    EXPECT_EQ(file_of("out.bin", "ROOT//etc/passwd"), c.passwd);
  }
}

}  // namespace
}  // namespace romsmith::test
