// The host layer: whole-file maps, fresh temporary names, lstat, sorted scans, temporary trees.
#include "common/host_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>

#include "support/test_support.h"

namespace romsmith::host_fs {
namespace {

using test::CapturedConsole;
using test::ScratchDir;

TEST(XFmmap, MapsWholeFileAndReportsFailures) {
  ScratchDir dir;
  test::write_text(dir.file("a"), "hello");
  std::size_t n = 0;
  const std::uint8_t* p = x_fmmap(dir.file("a").c_str(), &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::memcmp(p, "hello", 5), 0);
  EXPECT_EQ(x_munmap(p, n), 0);

  test::write_text(dir.file("empty"), "");
  {
    CapturedConsole con;
    EXPECT_EQ(x_fmmap(dir.file("empty").c_str(), &n), nullptr);
    EXPECT_EQ(con.out(), "Failed to mmap " + std::string(std::strerror(EINVAL)) + " : " + dir.file("empty") + "\n");
  }
  {
    CapturedConsole con;
    EXPECT_EQ(x_fmmap(dir.file("missing").c_str(), nullptr), nullptr);
    EXPECT_EQ(con.out(), std::string(std::strerror(ENOENT)) + ": " + dir.file("missing") + "\n");
  }
}

TEST(Mkstemp, CreatesFreshNamesNeverReusingOne) {
  test::InScratchDir here;
  char a[] = "tmp_XXXXXX";
  char b[] = "tmp_XXXXXX";
  int fa = mkstemp(a), fb = mkstemp(b);
  ASSERT_GE(fa, 0);
  ASSERT_GE(fb, 0);
  EXPECT_STRNE(a, b);
  EXPECT_EQ(std::strncmp(a, "tmp_", 4), 0);
  EXPECT_TRUE(exists(a));
  ::close(fa);
  ::close(fb);
  char bad[] = "tmp_XXXX";
  EXPECT_EQ(mkstemp(bad), -1);
}

TEST(Lstat, ReportsHostTypeAndPermissionsWithOwnerZero) {
  ScratchDir dir;
  test::write_text(dir.file("f"), "12345");
  ::chmod(dir.file("f").c_str(), 0640);
  ASSERT_EQ(::symlink("f", dir.file("l").c_str()), 0);
  FileStatus st;
  ASSERT_EQ(lstat(dir.file("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(st.st_size, 5u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(lstat(dir.file("l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(st.st_size, 1u);
  ASSERT_EQ(lstat(dir.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  errno = 0;
  EXPECT_EQ(lstat(dir.file("none").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Scandir, ListsSortedByBytesWithSelect) {
  ScratchDir dir;
  for (const char* n : {"b", "B", "a.txt", "a"}) test::write_text(dir.file(n), "");
  std::vector<DirEntry> list;
  int n = scandir(dir.path().c_str(), &list,
                  [](const DirEntry& e) { return e.name != "." && e.name != ".."; }, name_less);
  ASSERT_EQ(n, 4);
  EXPECT_EQ(list[0].name, "B");
  EXPECT_EQ(list[1].name, "a");
  EXPECT_EQ(list[2].name, "a.txt");
  EXPECT_EQ(list[3].name, "b");
  EXPECT_EQ(scandir(dir.file("nope").c_str(), &list, nullptr, nullptr), -1);
}

TEST(TempDir, RemovesItsTreeUnlessKept) {
  test::InScratchDir here;
  std::string made;
  {
    TempDir t;
    ASSERT_TRUE(t.ok());
    made = t.path();
    ASSERT_TRUE(make_dir(made + "/sub"));
    test::write_text(made + "/sub/x", "x");
  }
  EXPECT_FALSE(exists(made));
}

}  // namespace
}  // namespace romsmith::host_fs
