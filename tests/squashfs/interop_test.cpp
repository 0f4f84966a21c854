// Images made by the standard mksquashfs with many option sets, read by us and compared
// with the source tree and with unsquashfs's own listing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <sstream>

#include "common/host_fs.h"
#include "squashfs/tree.h"
#include "squashfs/writer/pipeline.h"
#include "support/test_support.h"
#include "support/tree_lines.h"

namespace romsmith::squashfs {
namespace {

using test::CapturedConsole;
using test::InScratchDir;

// The shell's own lookup decides: `command -v` exits with 0 only when it finds the tool. The tests
// skip when a tool is absent, so a host without squashfs-tools or 7zz does not count as a failure.
bool have(const char* tool) {
  return test::run_command(std::string("command -v ") + tool + " >/dev/null 2>&1", nullptr) == 0;
}

// A linear congruential generator whose 32-bit state wraps; the top byte of each state is kept,
// since the low bits of such a generator repeat quickly. The same seed gives the same bytes, so
// make_tree() uses a new seed for each file to keep them from being duplicates.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) {
    seed = seed * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(seed >> 24);
  }
  return v;
}

// Byte i depends on i alone, so a shorter result is a prefix of a longer one and equal lengths
// give equal files. The i / 13 term shifts the pattern as it goes: with 52 characters in words, i
// = 13 picks index (91 + 1) % 52 = 40.
std::vector<std::uint8_t> text(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  const char* words = "set-top box flash partition squashfs block fragment ";
  std::size_t len = std::strlen(words);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(words[(i * 7 + i / 13) % len]);
  return v;
}

// Writes the source tree for block size B; returns host paths (relative) of its files.
void make_tree(const std::string& root, std::size_t block, bool many) {
  auto put = [&](const std::string& rel, const std::vector<std::uint8_t>& bytes) {
    test::write_bytes(root + "/" + rel, bytes);
  };
  host_fs::make_dir(root);
  // Parents stand before their children in this list, and all directories are made before put()
  // writes into them.
  for (const char* d : {"bin", "etc", "etc/deep", "etc/deep/er", "empty_dir", "links", "many"})
    host_fs::make_dir(root + "/" + d);
  put("empty.bin", {});
  put("small.txt", text(100));
  // Sizes on both sides of a block boundary. With a block of 4096 these four files have 4095,
  // 4096, 4097 and 12293 bytes, so they end just short of a block, exactly on it, or with a tail
  // of one or five bytes.
  put("block_minus1.bin", noise(block - 1, 1));
  put("block.bin", noise(block, 2));
  put("block_plus1.bin", noise(block + 1, 3));
  put("three_blocks_and_a_bit.bin", noise(3 * block + 5, 4));
  // Two and a half blocks of zeros, 10240 bytes for a block of 4096. mksquashfs records an
  // all-zero block as sparse, with no data stored, so the reader has to supply the zeros itself.
  put("zeros.bin", std::vector<std::uint8_t>(block * 5 / 2, 0));
  put("text_1m.txt", text(1 << 20));
  put("bin/tool", noise(5000, 5));
  put("etc/deep/er/leaf", text(7));
  // The twins are byte for byte the same, which exercises duplicate detection, and its absence
  // under -no-duplicates.
  put("etc/twin_a", text(4000));
  put("etc/twin_b", text(4000));
  put("caf\xc3\xa9", text(10));
  // 0xFF can never occur in UTF-8, so names must pass through as raw bytes. The space also ends
  // the \x80 escape.
  put("\xff\x80 high", text(11));
  ::symlink("../small.txt", (root + "/links/rel").c_str());
  ::symlink("/etc/passwd", (root + "/links/abs").c_str());
  ::symlink(std::string(300, 'x').c_str(), (root + "/links/long").c_str());
  ::link((root + "/bin/tool").c_str(), (root + "/links/hard").c_str());
  ::mkfifo((root + "/links/fifo").c_str(), 0644);
  ::chmod((root + "/bin/tool").c_str(), 04755);
  ::chmod((root + "/empty_dir").c_str(), 01777);
  // 700 names of 43 characters, each with an 8-byte entry header, make a listing of about 35700
  // bytes. That is more than one 8 KiB metadata block, so the reader must follow a directory
  // across blocks.
  int files = many ? 700 : 20;
  for (int i = 0; i < files; ++i) {
    char name[96];
    std::snprintf(name, sizeof name, "many/entry_%04d_with_a_rather_long_file_name.txt", i);
    // Lengths run from 0 to 49 and repeat, so every fiftieth file is empty and files 50 apart are
    // duplicates.
    put(name, text(static_cast<std::size_t>(i % 50)));
  }
}

// Starts with every permission granted and blanks those whose bit is clear; a type outside the
// switch keeps the '?'.
std::string mode_string(std::uint32_t mode) {
  std::string s = "?rwxrwxrwx";
  switch (mode & S_IFMT) {
    case S_IFDIR: s[0] = 'd'; break;
    case S_IFREG: s[0] = '-'; break;
    case S_IFLNK: s[0] = 'l'; break;
    case S_IFCHR: s[0] = 'c'; break;
    case S_IFBLK: s[0] = 'b'; break;
    case S_IFIFO: s[0] = 'p'; break;
    case S_IFSOCK: s[0] = 's'; break;
  }
  // Position i + 1 belongs to bit 8 - i: i = 0 tests the owner's read bit, i = 8 the execute bit
  // for others.
  for (int i = 0; i < 9; ++i)
    if (!(mode & (1u << (8 - i)))) s[static_cast<std::size_t>(i + 1)] = '-';
  // These three steps must follow the loop, because they read the execute letter it left: lower
  // case means execute is set as well. Mode 04755 on a file gives "-rwsr-xr-x", and 01777 on a
  // directory gives "drwxrwxrwt".
  if (mode & S_ISUID) s[3] = s[3] == 'x' ? 's' : 'S';
  if (mode & S_ISGID) s[6] = s[6] == 'x' ? 's' : 'S';
  if (mode & S_ISVTX) s[9] = s[9] == 'x' ? 't' : 'T';
  return s;
}

// Our tree in unsquashfs -lln form, whitespace normalised.
std::vector<std::string> our_listing(const squashfs_entry* root) {
  std::vector<std::string> lines;
  // An explicit stack instead of recursion. The visiting order does not matter, as both listings
  // are sorted before they are compared.
  std::vector<const squashfs_entry*> todo{root};
  while (!todo.empty()) {
    const squashfs_entry* e = todo.back();
    todo.pop_back();
    for (const auto* c = e->child; c; c = c->next) todo.push_back(c);
    std::ostringstream line;
    line << mode_string(e->stbuf.st_mode) << ' ' << e->stbuf.st_uid << '/' << e->stbuf.st_gid << ' ';
    // Device numbers are split at bit 8, so 0x103 prints as "1,3". No space follows the comma,
    // because normalise() removes that padding from the other listing.
    if (e->cur_inode.type == kTypeChrdev || e->cur_inode.type == kTypeBlkdev)
      line << (e->stbuf.st_rdev >> 8) << ',' << (e->stbuf.st_rdev & 0xFF);
    else if (e->cur_inode.type == kTypeFifo || e->cur_inode.type == kTypeSocket)
      line << 0;
    else
      line << e->cur_inode.data;
    char when[32];
    // Going through an unsigned 32-bit value keeps a time with its top bit set from becoming
    // negative in the wider time_t.
    std::time_t t = static_cast<std::uint32_t>(e->cur_inode.time);
    std::tm tm{};
    localtime_r(&t, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", &tm);
    // Node paths begin with '/', so "/etc" becomes "squashfs-root/etc", the prefix unsquashfs
    // prints by default.
    line << ' ' << when << " squashfs-root" << e->path;
    if (e->cur_inode.type == kTypeSymlink) line << " -> " << e->cur_inode.symlink;
    lines.push_back(line.str());
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> normalise(const std::string& listing) {
  std::vector<std::string> lines;
  std::istringstream in(listing);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::string out;
    // Drops a space at the start of a line, after another space or after a comma: "0/0   1,  3"
    // becomes "0/0 1,3". File names are squeezed too, while our_listing() leaves them alone, so a
    // name in make_tree() must not hold two spaces in a row or a space after a comma.
    for (char c : line)
      if (!(c == ' ' && (out.empty() || out.back() == ' ' || out.back() == ','))) out += c;
    lines.push_back(out);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Every regular file of the source has the same bytes in the tree, and nothing else is there.
void expect_contents(const squashfs_entry* root, const std::string& src) {
  // The walk starts from the tree and looks up each regular file under src, so hard links are
  // compared once per name. A failed ASSERT leaves only this function; the calling test goes on.
  std::vector<const squashfs_entry*> todo{root};
  int files = 0;
  while (!todo.empty()) {
    const squashfs_entry* e = todo.back();
    todo.pop_back();
    for (const auto* c = e->child; c; c = c->next) todo.push_back(c);
    if (e->cur_inode.type != kTypeFile) continue;
    ++files;
    auto host = host_fs::read_file(src + e->path);
    ASSERT_TRUE(host.has_value()) << e->path;
    ASSERT_EQ(*host, e->buf) << e->path;
  }
  // Keeps a nearly empty tree from passing. The "many" directory alone has at least 20 files, so
  // finding only those is still a failure.
  EXPECT_GT(files, 20);
}

// block has to agree with the -b value in flags, or with mksquashfs's default of 131072 when there
// is none: make_tree() sizes its boundary files from block, while mksquashfs sees only flags.
struct Options {
  const char* name;
  std::size_t block;
  const char* flags;
  bool many;
};

TEST(SquashfsInterop, ReadsWhatMksquashfsWrites) {
  if (!have("mksquashfs") || !have("unsquashfs")) GTEST_SKIP() << "squashfs-tools not installed";
  const Options sets[] = {
      {"4K blocks", 4096, "-b 4096", false},
      {"default", 131072, "", true},
      {"1M blocks", 1 << 20, "-b 1M", false},
      {"x86 BCJ", 65536, "-b 64K -Xbcj x86", false},
      {"ARM filters, half dictionary", 131072, "-Xbcj arm,armthumb -Xdict-size 50%", false},
      {"no fragments", 16384, "-b 16K -no-fragments", false},
      {"always fragments", 32768, "-b 32K -always-use-fragments", false},
      {"uncompressed", 131072, "-noI -noD -noF -noX", false},
      {"no duplicates, not exportable", 8192, "-b 8K -no-duplicates -no-exports", true},
      {"gzip", 131072, "-comp gzip -Xcompression-level 4 -Xstrategy filtered,run_length_encoded", false},
      {"lzma", 65536, "-b 64K -comp lzma", false},
      {"lzo", 131072, "-comp lzo -Xalgorithm lzo1x_1", false},
      {"lz4", 131072, "-comp lz4", false},
      {"lz4 high compression", 16384, "-b 16K -comp lz4 -Xhc", true},
      {"zstd", 131072, "-comp zstd -Xcompression-level 3", false},
  };
  InScratchDir here;
  for (const Options& o : sets) {
    SCOPED_TRACE(o.name);
    // The name encodes everything make_tree() depends on, so sets with the same block size and
    // many value share one source tree: "src_65536" serves both the x86 BCJ and the lzma set.
    std::string src = std::string("src_") + std::to_string(o.block) + (o.many ? "m" : "");
    if (!host_fs::exists(src)) make_tree(src, o.block, o.many);
    // Names xz unless the set picks a compressor, so the result does not hang on mksquashfs's
    // default. It goes before flags because -X options apply to the compressor already chosen.
    const std::string comp = std::strstr(o.flags, "-comp") ? "" : "-comp xz ";
    // -noappend matters because each set reuses img.sqsh, and mksquashfs would otherwise add to
    // the image already there. The -p definitions create device nodes inside the image, which
    // needs no root rights on the host.
    std::string cmd = "mksquashfs " + src + " img.sqsh " + comp + "-noappend -quiet -no-progress -processors 2 " +
                      o.flags +
                      " -p 'dev d 755 0 0' -p 'dev/null c 666 0 0 1 3' -p 'dev/sda1 b 660 0 6 8 1'"
                      " -p 'dev/wide c 600 0 0 259 300' >/dev/null 2>&1";
    ASSERT_EQ(test::run_command(cmd, nullptr), 0) << cmd;
    std::string listing;
    ASSERT_EQ(test::run_command("unsquashfs -lln img.sqsh", &listing), 0);

    CapturedConsole console;
    auto r = squashfs_load_memory(ByteView(test::read_bytes("img.sqsh")));
    ASSERT_TRUE(r.ok()) << console.err();
    // Only the error stream must be empty; the scan reports devices and fifos on standard output.
    EXPECT_EQ(console.err(), "");
    const squashfs_entry* root = (*r)->root_entry;
    EXPECT_EQ(our_listing(root), normalise(listing));
    expect_contents(root, src);
    // mksquashfs numbers inodes from 1 without gaps, so the next free number is the count plus
    // one. Both names of a hard link share one inode and count once.
    EXPECT_EQ((*r)->last_node, static_cast<std::int32_t>((*r)->super4.inodes) + 1);
  }
}

// Images of every compressor, rebuilt: unsquashfs reads the same tree and the same bytes
// from them, and the compressor and its options are those of the image loaded.
TEST(SquashfsInterop, UnsquashfsReadsRebuiltImagesOfEveryCompressor) {
  if (!have("mksquashfs") || !have("unsquashfs")) GTEST_SKIP() << "squashfs-tools not installed";
  const char* sets[] = {"-comp gzip -Xcompression-level 5 -Xwindow-size 10",
                        "-comp gzip",
                        "-comp lzma",
                        "-comp lzo -Xalgorithm lzo1x_1_11",
                        "-comp lzo -Xcompression-level 3",
                        "-comp xz -Xbcj arm",
                        "-comp lz4 -Xhc",
                        "-comp lz4",
                        "-comp zstd -Xcompression-level 1",
                        "-comp zstd"};
  InScratchDir here;
  make_tree("src", 16384, false);
  for (const char* flags : sets) {
    SCOPED_TRACE(flags);
    const std::string cmd = std::string("mksquashfs src img.sqsh -b 16K -noappend -quiet -no-progress ") + flags +
                            " >/dev/null 2>&1";
    ASSERT_EQ(test::run_command(cmd, nullptr), 0) << cmd;
    const std::vector<std::uint8_t> made = test::read_bytes("img.sqsh");
    CapturedConsole console;
    auto original = squashfs_load_memory(ByteView(made));
    ASSERT_TRUE(original.ok()) << console.err();
    // The result carries a status and, inside it, an optional image; both are checked before the
    // double dereference below.
    auto rebuilt = squashfs_mmap((*original)->root_entry);
    ASSERT_TRUE(rebuilt.ok() && rebuilt->has_value()) << console.err();
    EXPECT_EQ(console.err(), "");
    const std::vector<std::uint8_t>& image = **rebuilt;
    test::write_bytes("re.sqsh", image);
    // Offset 20 of the superblock holds the compressor id and offset 24 the flags.
    EXPECT_EQ(load_le16(image.data() + 20), load_le16(made.data() + 20));
    EXPECT_EQ(load_le16(image.data() + 24), load_le16(made.data() + 24));  // options block as loaded
    // Flag 0x0400 says that a compressor options block follows the 96-byte superblock. Its 16-bit
    // header keeps the length in the low 15 bits: 0x8008 means 8 bytes, so n is 10 and the
    // comparison covers header and body.
    if (load_le16(made.data() + 24) & 0x0400) {
      const std::size_t n = 2 + (load_le16(made.data() + 96) & 0x7FFF);
      EXPECT_TRUE(std::equal(made.begin() + 96, made.begin() + 96 + static_cast<std::ptrdiff_t>(n),
                             image.begin() + 96));
    }
    std::string listing;
    ASSERT_EQ(test::run_command("unsquashfs -lln re.sqsh", &listing), 0);
    EXPECT_EQ(our_listing((*original)->root_entry), normalise(listing));
    // Clears the files extracted for the previous compressor, so they can neither block this
    // extraction nor stand in for its output. In the first round there is nothing to remove.
    host_fs::remove_tree("out");
    ASSERT_EQ(test::run_command("unsquashfs -q -n -d out re.sqsh >/dev/null 2>&1", nullptr), 0);
    expect_contents((*original)->root_entry, "out");
  }
}

// 7-Zip is the standard reader that knows the LZMA variant: its view of every version 3
// fixture (paths, modes, owners, sizes) is ours.
TEST(SquashfsInterop, SevenZipSeesTheSameVersion3Trees) {
  if (!have("7zz")) GTEST_SKIP() << "7zz not installed";
  InScratchDir here;
  for (const char* name : {"v3_zlib", "v3_lzma", "v3_lzma_eopm", "v3_mixed", "v3_best", "v3_nofrag",
                           "v3_alwaysfrag", "v3_uncompressed", "v3_checkdata", "v3_minor0", "v3_nodup",
                           "v3_bigdir"}) {
    SCOPED_TRACE(name);
    std::string image = test::fixture(std::string("squashfs3/") + name + ".sqsh");
    std::string listing;
    ASSERT_EQ(test::run_command("7zz l -slt '" + image + "'", &listing), 0);
    std::vector<std::string> theirs;
    // Skips 7zz's description of the archive itself, which has a "Path = " line of its own; the
    // entries come after the dashes.
    std::istringstream in(listing.substr(listing.find("----------")));
    std::string path, size, mode, uid, gid;
    // An entry is complete only when the next path appears or the output ends, hence the extra
    // call after the loop. Clearing path makes a repeated call harmless; the other values stay
    // until overwritten, so each entry relies on 7zz printing all of its keys.
    auto flush = [&] {
      if (!path.empty()) theirs.push_back(path + " " + mode + " " + uid + "/" + gid + " " + size);
      path.clear();
    };
    for (std::string line; std::getline(in, line);) {
      auto value = [&](const char* key) { return line.substr(std::strlen(key)); };
      // rfind with position 0 is a starts-with test, so "Packed Size = " is not mistaken for "Size
      // = ".
      if (line.rfind("Path = ", 0) == 0) { flush(); path = value("Path = "); }
      else if (line.rfind("Size = ", 0) == 0) size = value("Size = ");
      else if (line.rfind("Mode = ", 0) == 0) mode = value("Mode = ");
      else if (line.rfind("User ID = ", 0) == 0) uid = value("User ID = ");
      else if (line.rfind("Group ID = ", 0) == 0) gid = value("Group ID = ");
    }
    flush();
    std::sort(theirs.begin(), theirs.end());

    CapturedConsole console;
    auto r = squashfs_load_memory(ByteView(test::read_bytes(image)));
    ASSERT_TRUE(r.ok());
    std::vector<std::string> ours;
    std::vector<const squashfs_entry*> todo{(*r)->root_entry};
    while (!todo.empty()) {
      const squashfs_entry* e = todo.back();
      todo.pop_back();
      for (const auto* c = e->child; c; c = c->next) todo.push_back(c);
      if (e == (*r)->root_entry) continue;
      // Follows 7zz's way of giving sizes: blank for a directory, the length for a file or symlink
      // target, and 0 for devices, fifos and sockets.
      std::string sz = e->cur_inode.type == kTypeDir ? ""
                       : e->cur_inode.type == kTypeFile || e->cur_inode.type == kTypeSymlink
                           ? std::to_string(e->cur_inode.data)
                           : "0";
      ours.push_back(e->path.substr(1) + " " + mode_string(e->stbuf.st_mode) + " " +
                     std::to_string(e->stbuf.st_uid) + "/" + std::to_string(e->stbuf.st_gid) + " " + sz);
    }
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, theirs);
  }
}

// Sparse blocks and hard links let a tiny image claim gigabytes, and nesting can go deeper than any host
// path: both end the load with the scan's messages instead of exhausting memory or stack.
TEST(SquashfsInterop, RefusesTreesBeyondTheLimits) {
  if (!have("mksquashfs")) GTEST_SKIP() << "squashfs-tools not installed";
  InScratchDir here;
  struct Case {
    const char* name;
    const char* dir;
    const char* make;
    const char* message;
  };
  // The first case claims 26 x 100 MiB = 2600 MiB although the hole takes up almost no space in
  // the image. The second nests 1100 directories named "d", a path of 2200 characters.
  const Case cases[] = {
      {"26 names of one 100 MiB sparse file", "big",
       "mkdir big && truncate -s 100M big/hole && for i in $(seq 25); do ln big/hole big/link$i || exit 1; done",
       "squashfs error aborting: [squashfs_dir_scan_4 725]\n"},
      {"1100 levels", "deep", "mkdir deep && cd deep && for i in $(seq 1100); do mkdir d && cd d || exit 1; done",
       "squashfs error aborting: [squashfs_dir_scan_4 706]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string dir = c.dir;
    // The `|| exit 1` in each loop turns a failed step into a failed command, so a half-built tree
    // stops the test here.
    ASSERT_EQ(test::run_command(std::string("(") + c.make + ")", nullptr), 0);
    ASSERT_EQ(test::run_command("mksquashfs " + dir + " " + dir +
                                    ".sqsh -comp xz -b 1M -noappend -quiet -no-progress >/dev/null 2>&1",
                                nullptr),
              0);
    CapturedConsole console;
    auto r = squashfs_load_memory(ByteView(test::read_bytes(dir + ".sqsh")));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().is_fatal());
    // The whole error output is compared, so the load must stop at the first limit it meets and
    // print nothing else.
    EXPECT_EQ(console.err(), c.message);
  }
}

}  // namespace
}  // namespace romsmith::squashfs
