// The .meta text and the key=value build options: what they accept and refuse.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flash/fs/build_options.h"
#include "flash/host/meta.h"
#include "flash/image.h"
#include "support/test_support.h"

namespace romsmith::flash {
namespace {

// A round trip in two directions: the text is checked for chosen lines, parsed, and formatted
// again. Comparing the second text with the first covers the fields of each entry without having
// to compare the entries one by one.
TEST(Meta, ReadsWhatItWritesWithEscapedNames) {
  Meta m;
  m.options = {"version=4", "mkfs_time=5"};
  // Each path goes into both the map and the order list. The lines are written in the order of
  // that list, so the two have to be filled together.
  auto put = [&m](const std::string& p, MetaEntry e) {
    m.entries[p] = e;
    m.order.push_back(p);
  };
  put("/", {'d', 0755, 0, 0, 1, "", 0, 0});
  // The name holds the three bytes that would break a line apart: a space ends a field, a newline
  // ends the entry, and a backslash starts an escape. They come out as \x20, \x5c and \x0a.
  put("/a b\\c\n", {'f', 04711, 7, 8, 9, "", 0, 0});
  put("/l", {'l', 0777, 0, 0, 2, "../x y", 0, 0});
  // 4095 is the last major accepted, since the refusal table below turns down 4096. 0xFFFFF is
  // written in decimal, as 1048575.
  put("/dev", {'c', 0600, 0, 5, 3, "", 4095, 0xFFFFF});
  const std::string text = format_meta(m);
  EXPECT_NE(text.find("/a\\x20b\\x5cc\\x0a f 4711 7 8 9\n"), std::string::npos) << text;
  EXPECT_NE(text.find("/l l 0777 0 0 2 ../x\\x20y\n"), std::string::npos);
  EXPECT_NE(text.find("/dev c 0600 0 5 3 4095 1048575\n"), std::string::npos);
  Result<Meta> back = parse_meta(text, "t");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->order, m.order);
  EXPECT_EQ(back->options, m.options);
  EXPECT_EQ(format_meta(*back), text);
}

// An entry's xattr and host lines follow its own line and belong to it by position alone, which is
// why the refusal table below rejects them anywhere else.
TEST(Meta, KeepsXattrsAndHostStampsOfTheirEntries) {
  Meta m;
  MetaEntry file{'f', 0644, 0, 0, 9, "", 0, 0};
  // One value has a zero byte in its middle, so it cannot pass through as a C string. The next is
  // empty yet must still come back as an attribute, and the last has a space in its name.
  file.xattrs = {{"security.capability", {0x01, 0x00, 0xff}}, {"user.empty", {}}, {"user.a b", {'x'}}};
  file.host = HostStamp{0755, 1234};
  m.entries["/bin/ping"] = file;
  m.order.push_back("/bin/ping");
  MetaEntry dir{'d', 0755, 0, 0, 1, "", 0, 0};
  // The stamp is kept apart from the entry: mode 0700 here against 0755 in the entry itself. Its
  // mtime of 0 must still be written and read as a stamp that is present.
  dir.host = HostStamp{0700, 0};
  m.entries["/"] = dir;
  m.order.push_back("/");
  const std::string text = format_meta(m);
  // One search over all the lines checks that they are adjacent and in order. The file stands
  // before the root because it was pushed first, and the empty value is a bare 0x.
  EXPECT_NE(text.find("/bin/ping f 0644 0 0 9\nxattr security.capability 0x0100ff\nxattr user.empty 0x\n"
                      "xattr user.a\\x20b 0x78\nhost 0755 1234\n/ d 0755 0 0 1\nhost 0700 0\n"),
            std::string::npos)
      << text;
  Result<Meta> back = parse_meta(text, "t");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->entries.at("/bin/ping").xattrs, file.xattrs);
  EXPECT_EQ(back->entries.at("/bin/ping").host, file.host);
  EXPECT_EQ(back->entries.at("/").host, dir.host);
  EXPECT_EQ(format_meta(*back), text);
  // An older meta has neither: nothing known about the host copy, no xattrs.
  Result<Meta> old = parse_meta("/ d 0755 0 0 1\n", "t");
  ASSERT_TRUE(old.ok());
  // No host line gives an empty host, which differs from the stamp with mtime 0 above.
  EXPECT_FALSE(old->entries.at("/").host);
  EXPECT_TRUE(old->entries.at("/").xattrs.empty());
}

TEST(Meta, RefusesMalformedLinesWithTheirNumber) {
  // The text is a std::string because some cases are joined from pieces. A plain pointer into such
  // a temporary would dangle once the table is built.
  struct Case {
    std::string text;
    const char* why;
  };
  // Several cases sit one step past a limit: mode 10000 follows 7777 in octal, 4294967296 is 2^32,
  // and the long xattr name and value are 256 and 65537 bytes, one more than Linux allows. The
  // value is spelled with two hex digits a byte, hence the doubled count.
  const Case cases[] = {
      {"/a f 0644 0 0\n", "too few fields"},
      {"a f 0644 0 0 0\n", "path must be absolute"},
      {"/a/../b f 0644 0 0 0\n", "path must be absolute"},
      {"/a//b f 0644 0 0 0\n", "path must be absolute"},
      {"/a x 0644 0 0 0\n", "unknown type"},
      {"/a f 10000 0 0 0\n", "mode must be octal"},
      {"/a f 0648 0 0 0\n", "mode must be octal"},
      {"/a f 0644 4294967296 0 0\n", "bad uid"},
      {"/a f 0644 0 -1 0\n", "bad gid"},
      {"/a l 0777 0 0 0\n", "needs its target"},
      {"/a c 0600 0 0 0 4096 0\n", "major out of range"},
      {"/a b 0600 0 0 0 1\n", "needs major and minor"},
      {"/a f 0644 0 0 0 extra\n", "too many fields"},
      {"/ f 0644 0 0 0\n", "root must be a directory"},
      {"/a\\x2 f 0644 0 0 0\n", "bad escape"},
      {"/a f 0644 0 0 0\n/a d 0755 0 0 0\n", "listed twice"},
      {"option novalue\n", "option key=value"},
      {"xattr user.a 0x00\n", "must follow its entry"},
      {"option a=b\nxattr user.a 0x00\n", "must follow its entry"},
      {"/a f 0644 0 0 0\nxattr user.a\n", "xattr name 0xHEX"},
      {"/a f 0644 0 0 0\nxattr user.a 0x0\n", "an xattr value"},
      {"/a f 0644 0 0 0\nxattr user.a 00\n", "an xattr value"},
      {"/a f 0644 0 0 0\nxattr user.a 0xzz\n", "an xattr value"},
      {"/a f 0644 0 0 0\nxattr user.a 0x\nxattr user.a 0x01\n", "xattr listed twice"},
      {"/a f 0644 0 0 0\nxattr " + std::string(256, 'n') + " 0x\n", "bad xattr name"},
      {"/a f 0644 0 0 0\nxattr user.a\\x00b 0x\n", "bad xattr name"},
      {"/a f 0644 0 0 0\nxattr user.a 0x" + std::string(2 * 65537, '0') + "\n", "an xattr value"},
      {"host 0644 0\n", "must follow its entry"},
      {"/a f 0644 0 0 0\nhost 0644\n", "host mode mtime"},
      {"/a f 0644 0 0 0\nhost 0648 1\n", "host mode mtime"},
      {"/a f 0644 0 0 0\nhost 0644 1\nhost 0644 1\n", "given twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new capture for every case, so a message from an earlier one cannot satisfy the searches.
    test::CapturedConsole con;
    EXPECT_FALSE(parse_meta(c.text, "x.meta").ok());
    EXPECT_NE(con.out().find("error: x.meta:"), std::string::npos) << con.out();
    EXPECT_NE(con.out().find(c.why), std::string::npos) << con.out();
  }
  // Comments, empty lines and lines of blanks are skipped, and a line may end in CR LF.
  EXPECT_TRUE(parse_meta("# only\n\n  \r\n/ d 0755 0 0 0\r\n", "x").ok());
  // Carriage returns separate fields: what is read is written back the same.
  Result<Meta> crs = parse_meta("option version=4\r\r\r\n/ d 0755 0 0 0\r\r\n", "x");
  ASSERT_TRUE(crs.ok());
  // An exact comparison, because a carriage return left on the value would make it "version=4\r"
  // and change the text written back.
  EXPECT_EQ(crs->options, std::vector<std::string>{"version=4"});
}

// The values come first, then single items that must be refused, then pairs in which the items
// only clash with each other.
TEST(BuildOptions, ParsesEveryKeyAndRefusesWhatDoesNotFit) {
  BuildOptions o;
  ASSERT_TRUE(parse_build_options({"version=3.0", "block_size=64K", "flags=0x49", "mkfs_time=12"},
                                  kFsSquashfs, "t", &o)
                  .is_ok());
  // "3.0" is split at the dot into version 3 and minor 0.
  EXPECT_EQ(o.version, 3);
  EXPECT_EQ(o.minor, 0);
  EXPECT_EQ(o.block_size, 65536u);
  EXPECT_EQ(*o.flags, 0x49u);
  EXPECT_EQ(*o.mkfs_time, 12u);
  BuildOptions v4;
  ASSERT_TRUE(parse_build_options({"bcj=x86,arm", "dict_size=96K"}, kFsSquashfs, "t", &v4).is_ok());
  // The filters form a bit set: the two named here give 0x1 and 0x8, together 0x9.
  EXPECT_EQ(v4.bcj, 0x9u);
  EXPECT_EQ(v4.dict_size, 98304u);
  // Version and block size were not given, yet they are recorded with their defaults, and 96K is
  // spelled out in bytes as 98304.
  EXPECT_EQ(format_build_options(v4, kFsSquashfs),
            (std::vector<std::string>{"version=4", "block_size=131072", "bcj=x86,arm",
                                      "dict_size=98304"}));
  BuildOptions m;
  ASSERT_TRUE(parse_build_options({"size=0x200000"}, kFsMinifs, "t", &m).is_ok());
  EXPECT_EQ(m.volume_size, 0x200000u);

  struct Case {
    int type;
    const char* item;
  };
  // A dictionary of 100000 falls between the permitted 98304 (32K + 64K) and 131072, while 4096 is
  // under the 8K minimum. flags=0x10000 needs a 17th bit. Other items are well formed but given to
  // a file system that does not take them, such as size for SquashFS.
  const Case bad[] = {
      {kFsSquashfs, "version=5"},      {kFsSquashfs, "block_size=2048"},
      {kFsSquashfs, "block_size=3M"},  {kFsSquashfs, "block_size=12x"},
      {kFsSquashfs, "bcj=mips"},       {kFsSquashfs, "bcj=x86,"},
      {kFsSquashfs, "dict_size=100000"}, {kFsSquashfs, "dict_size=4096"},
      {kFsSquashfs, "flags=0x10000"},  {kFsSquashfs, "mkfs_time=-1"},
      {kFsSquashfs, "size=1M"},        {kFsSquashfs, "noequals"},
      {kFsMinifs, "size=100K"},        {kFsMinifs, "size=64K"},
      {kFsMinifs, "bcj=x86"},          {kFsCramfs, "version=4"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.item);
    test::CapturedConsole con;
    BuildOptions x;
    EXPECT_FALSE(parse_build_options({c.item}, c.type, "where", &x).is_ok());
    EXPECT_NE(con.out().find("error: where: "), std::string::npos) << con.out();
  }
  test::CapturedConsole con;
  BuildOptions x;
  // Both items pass alone; the refusal comes from bcj being an xz option of version 4. On the next
  // line it comes from a 16384 byte dictionary over 8192 byte blocks.
  EXPECT_FALSE(parse_build_options({"version=3", "bcj=x86"}, kFsSquashfs, "w", &x).is_ok());
  EXPECT_FALSE(parse_build_options({"block_size=8192", "dict_size=16K"}, kFsSquashfs, "w", &x).is_ok());
}

// comp= and the X options as mksquashfs spells them; what is recorded spells every key
// of the compressor out, so it builds the same settings again.
TEST(BuildOptions, CompressorAndItsOptions) {
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> recorded;  // after version and block_size
  };
  // An X option may come before its comp, as with zstd here, so it cannot be judged until all
  // items are read. A level alone for lzo brings in lzo1x_999, the algorithm that takes levels.
  // The xz case is recorded without comp, because xz is the default.
  const Case good[] = {
      {{"comp=gzip"}, {"comp=gzip", "Xcompression-level=9", "Xwindow-size=15", "Xstrategy=default"}},
      {{"comp=gzip", "Xcompression-level=6", "Xwindow-size=12", "Xstrategy=filtered,fixed"},
       {"comp=gzip", "Xcompression-level=6", "Xwindow-size=12", "Xstrategy=filtered,fixed"}},
      {{"Xcompression-level=3", "comp=zstd"}, {"comp=zstd", "Xcompression-level=3"}},
      {{"comp=lzo", "Xalgorithm=lzo1x_1_11"}, {"comp=lzo", "Xalgorithm=lzo1x_1_11"}},
      {{"comp=lzo", "Xcompression-level=4"}, {"comp=lzo", "Xalgorithm=lzo1x_999", "Xcompression-level=4"}},
      {{"comp=lz4", "Xhc"}, {"comp=lz4", "Xhc=1"}},
      {{"comp=lz4"}, {"comp=lz4"}},
      {{"comp=lzma"}, {"comp=lzma"}},
      {{"comp=xz", "Xbcj=arm", "Xdict-size=64K"}, {"bcj=arm", "dict_size=65536"}},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.items[0] + " " + c.items.back());
    BuildOptions o;
    ASSERT_TRUE(parse_build_options(c.items, kFsSquashfs, "t", &o).is_ok());
    std::vector<std::string> want{"version=4", "block_size=131072"};
    want.insert(want.end(), c.recorded.begin(), c.recorded.end());
    const std::vector<std::string> recorded = format_build_options(o, kFsSquashfs);
    EXPECT_EQ(recorded, want);
    BuildOptions again;
    ASSERT_TRUE(parse_build_options(recorded, kFsSquashfs, "t", &again).is_ok());
    // The settings are compared rather than the items, since the spelling may change on the way:
    // Xbcj=arm is recorded as bcj=arm.
    EXPECT_EQ(*compressor_settings(again, "t"), *compressor_settings(o, "t"));
  }
  struct Bad {
    std::vector<std::string> items;
    const char* err;
  };
  // Xwindow-size without comp is judged against the default compressor, so its message names xz.
  const Bad bad[] = {
      {{"comp=bzip2"}, "error: w: comp must be gzip, lzma, lzo, xz, lz4 or zstd\n"},
      {{"comp=gzip", "Xcompression-level=10"}, "error: w: Xcompression-level must be 1 to 9\n"},
      {{"comp=gzip", "Xwindow-size=7"}, "error: w: Xwindow-size must be 8 to 15\n"},
      {{"comp=gzip", "Xstrategy=default,best"},
       "error: w: Xstrategy must be a list of default, filtered, huffman_only, run_length_encoded, fixed\n"},
      {{"comp=zstd", "Xcompression-level=23"}, "error: w: Xcompression-level must be 1 to 22\n"},
      {{"comp=lzo", "Xalgorithm=lzo1x_1", "Xcompression-level=5"},
       "error: w: Xcompression-level applies to the lzo1x_999 algorithm only\n"},
      {{"comp=lz4", "Xhc=yes"}, "error: w: Xhc takes no value (or 1 or 0)\n"},
      {{"comp=zstd", "Xhc"}, "error: w: unknown build option Xhc for zstd\n"},
      {{"Xwindow-size=12"}, "error: w: unknown build option Xwindow-size for xz\n"},
      {{"comp=gzip", "bcj=x86"}, "error: w: bcj and dict_size are xz options\n"},
      {{"version=3", "comp=gzip"}, "error: w: comp and the X options are version 4 options\n"},
      {{"Xdict-size=100000"}, "error: w: Xdict-size must be 2^n or 2^n+2^(n+1), from 8K to 1M\n"},
      {{"block_size=64K", "Xdict-size=128K"}, "error: w: dict_size is larger than block_size\n"},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.items.back());
    test::CapturedConsole con;
    BuildOptions x;
    EXPECT_FALSE(parse_build_options(b.items, kFsSquashfs, "w", &x).is_ok());
    // The whole output is compared, so a second message for the same mistake would fail the test
    // too.
    EXPECT_EQ(con.out(), b.err);
  }
}

}  // namespace
}  // namespace romsmith::flash
