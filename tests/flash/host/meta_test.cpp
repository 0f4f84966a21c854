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

TEST(Meta, ReadsWhatItWritesWithEscapedNames) {
  Meta m;
  m.options = {"version=4", "mkfs_time=5"};
  auto put = [&m](const std::string& p, MetaEntry e) {
    m.entries[p] = e;
    m.order.push_back(p);
  };
  put("/", {'d', 0755, 0, 0, 1, "", 0, 0});
  put("/a b\\c\n", {'f', 04711, 7, 8, 9, "", 0, 0});
  put("/l", {'l', 0777, 0, 0, 2, "../x y", 0, 0});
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

TEST(Meta, RefusesMalformedLinesWithTheirNumber) {
  struct Case {
    const char* text;
    const char* why;
  };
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    test::CapturedConsole con;
    EXPECT_FALSE(parse_meta(c.text, "x.meta").ok());
    EXPECT_NE(con.out().find("error: x.meta:"), std::string::npos) << con.out();
    EXPECT_NE(con.out().find(c.why), std::string::npos) << con.out();
  }
  EXPECT_TRUE(parse_meta("# only\n\n  \r\n/ d 0755 0 0 0\r\n", "x").ok());
}

TEST(BuildOptions, ParsesEveryKeyAndRefusesWhatDoesNotFit) {
  BuildOptions o;
  ASSERT_TRUE(parse_build_options({"version=3.0", "block_size=64K", "flags=0x49", "mkfs_time=12"},
                                  kFsSquashfs, "t", &o)
                  .is_ok());
  EXPECT_EQ(o.version, 3);
  EXPECT_EQ(o.minor, 0);
  EXPECT_EQ(o.block_size, 65536u);
  EXPECT_EQ(*o.flags, 0x49u);
  EXPECT_EQ(*o.mkfs_time, 12u);
  BuildOptions v4;
  ASSERT_TRUE(parse_build_options({"bcj=x86,arm", "dict_size=96K"}, kFsSquashfs, "t", &v4).is_ok());
  EXPECT_EQ(v4.bcj, 0x9u);
  EXPECT_EQ(v4.dict_size, 98304u);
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
  EXPECT_FALSE(parse_build_options({"version=3", "bcj=x86"}, kFsSquashfs, "w", &x).is_ok());
  EXPECT_FALSE(parse_build_options({"block_size=8192", "dict_size=16K"}, kFsSquashfs, "w", &x).is_ok());
}

}  // namespace
}  // namespace romsmith::flash
