// The host layer: whole-file maps, fresh temporary names, lstat, sorted scans, temporary trees.
#include "common/host_fs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace romsmith::host_fs {
namespace {

using test::CapturedConsole;
using test::ScratchDir;

// The caller gets the address as the result and the length through the pointer, and needs both
// again to unmap.
TEST(XFmmap, MapsWholeFileAndReportsFailures) {
  ScratchDir dir;
  test::write_text(dir.file("a"), "hello");
  std::size_t n = 0;
  const std::uint8_t* p = x_fmmap(dir.file("a").c_str(), &n);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(std::memcmp(p, "hello", 5), 0);
  EXPECT_EQ(x_munmap(p, n), 0);

  // A mapping of length zero is refused by mmap with EINVAL, so an empty file takes the failure
  // path although it opens.
  test::write_text(dir.file("empty"), "");
  {
    CapturedConsole con;
    EXPECT_EQ(x_fmmap(dir.file("empty").c_str(), &n), nullptr);
    EXPECT_EQ(con.out(), "Failed to mmap " + std::string(std::strerror(EINVAL)) + " : " + dir.file("empty") + "\n");
  }
  {
    CapturedConsole con;
    // The length pointer may be null, at least when the file cannot be opened. This message puts
    // the error text before the path, and it too goes to standard output.
    EXPECT_EQ(x_fmmap(dir.file("missing").c_str(), nullptr), nullptr);
    EXPECT_EQ(con.out(), std::string(std::strerror(ENOENT)) + ": " + dir.file("missing") + "\n");
  }
}

// A mapped file cut short reads as zeros past its new end, and says so, instead of the
// process dying of SIGBUS; an untouched mapping and a fault elsewhere are as before.
TEST(MappedFile, FileCutShortWhileMappedReadsZerosAndSaysSo) {
  ScratchDir dir;
  const std::string path = dir.file("f");
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Three pages cut to one leave page 0 backed by the file, while pages 1 and 2 are still mapped
  // but lie past its end.
  test::write_bytes(path, std::vector<std::uint8_t>(3 * page, 0x5A));
  // Maps the same file but is never read past the cut, so its flag must stay false: the flag
  // belongs to one mapping, not to the file.
  MappedFile kept(path.c_str());
  MappedFile cut(path.c_str());
  ASSERT_TRUE(cut.ok());
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(page)), 0);
  // Volatile makes the compiler perform each read, since it is the access itself that faults.
  const volatile std::uint8_t* p = cut.data();
  EXPECT_EQ(p[0], 0x5A);
  // Neither the truncation nor a read before the new end sets the flag; it takes a fault.
  EXPECT_FALSE(cut.cut());
  // The last page is touched before the middle one, so zeros must appear on both sides of the
  // first faulting address.
  EXPECT_EQ(p[2 * page + 7], 0);
  EXPECT_EQ(p[page], 0);
  EXPECT_TRUE(cut.cut());
  EXPECT_FALSE(kept.cut());
  // The flag has to travel with the mapping when ownership moves.
  MappedFile moved(std::move(cut));
  EXPECT_TRUE(moved.cut());
  // A SIGBUS that no mapped address caused must still kill the process, even with a MappedFile
  // alive.
  EXPECT_DEATH(
      {
        MappedFile other(path.c_str());
        ::raise(SIGBUS);
      },
      "");
}

// The X's are overwritten in the caller's buffer, hence writable arrays rather than literals.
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
  // Four X's are too few for a template, so the call fails.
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
  // The mode carries type and permission bits together; chmod set the latter exactly, whatever the
  // umask.
  EXPECT_EQ(st.st_mode, S_IFREG | 0640u);
  EXPECT_EQ(st.st_size, 5u);
  // Owner zero is reported whichever user runs the test.
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_nlink, 1u);
  ASSERT_EQ(lstat(dir.file("l").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A link's size is the length of its target text, here "f", which shows that the link was not
  // followed to the 5-byte file.
  EXPECT_EQ(st.st_size, 1u);
  ASSERT_EQ(lstat(dir.path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Cleared first, so that ENOENT can come from nothing but the failing call.
  errno = 0;
  EXPECT_EQ(lstat(dir.file("none").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(Scandir, ListsSortedByBytesWithSelect) {
  ScratchDir dir;
  for (const char* n : {"b", "B", "a.txt", "a"}) test::write_text(dir.file(n), "");
  std::vector<DirEntry> list;
  // The selector has to drop "." and ".." itself, otherwise the count would be 6.
  int n = scandir(dir.path().c_str(), &list,
                  [](const DirEntry& e) { return e.name != "." && e.name != ".."; }, name_less);
  ASSERT_EQ(n, 4);
  // Bytes decide the order: 'B' is 0x42 and 'a' is 0x61, and a name sorts before a longer one that
  // it begins.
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
    // Copied out because the path is checked after the TempDir is destroyed.
    made = t.path();
    ASSERT_TRUE(make_dir(made + "/sub"));
    test::write_text(made + "/sub/x", "x");
  }
  EXPECT_FALSE(exists(made));
}

TEST(RemoveTree, GoesDeeperThanAPathCanNameAndNeverFollowsALink) {
  ScratchDir dir;
  test::write_text(dir.file("outside"), "kept");
  // Nested past PATH_MAX: only descriptors reach the bottom.
  int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string name(200, 'd');
  // Thirty names of 200 bytes with their slashes make about 6030 bytes, more than Linux's PATH_MAX
  // of 4096, so each level is made and opened relative to the one above.
  for (int level = 0; level < 30; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    // The child must be opened before the parent's descriptor is closed, as its name is looked up
    // there.
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  // The link sits at the very bottom, so removal meets it after the full descent; following it
  // would reach the file outside.
  ASSERT_EQ(::symlinkat(dir.file("outside").c_str(), fd, "link"), 0);
  ::close(fd);

  EXPECT_TRUE(remove_tree(dir.file(name)));
  EXPECT_FALSE(exists(dir.file(name)));
  EXPECT_EQ(test::read_bytes(dir.file("outside")), std::vector<std::uint8_t>({'k', 'e', 'p', 't'}));
  EXPECT_TRUE(remove_tree(dir.file("absent")));  // nothing there is nothing to remove
}


// Covers a link under the target name with both policies, then an uncommitted file, then a
// directory under the name.
TEST(AtomicFile, ReplacesOrRefusesALinkButNeverFollowsIt) {
  test::InScratchDir here;
  test::write_text("victim", "keep");
  struct Case {
    const char* name;
    LinkInTheWay links;
    bool made;
  };
  for (const Case& c : {Case{"replace", LinkInTheWay::replace, true},
                        Case{"refuse", LinkInTheWay::refuse, false}}) {
    SCOPED_TRACE(c.name);
    ::unlink("out");
    // Writing through this link would change "victim", whose text is checked after the loop.
    ASSERT_EQ(::symlink("victim", "out"), 0);
    AtomicFile f("out", c.links);
    ASSERT_EQ(f.ok(), c.made);
    if (!c.made) {
      EXPECT_EQ(errno, ELOOP);
      // The refused link stays in place, and as this is the last case "out" still exists for the
      // count below.
      continue;
    }
    std::fputs("new", f.file());
    ASSERT_TRUE(f.commit());
    struct ::stat st {};
    // lstat rather than stat, so that a link left in place would not pass for a regular file.
    ASSERT_EQ(::lstat("out", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::read_bytes("out"), std::vector<std::uint8_t>({'n', 'e', 'w'}));
  }
  auto kept = test::read_bytes("victim");
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep");
  // Until committed, nothing is seen under any name, and dying uncommitted leaves nothing.
  {
    AtomicFile f("fresh");
    ASSERT_TRUE(f.ok());
    std::fputs("partial", f.file());
    EXPECT_FALSE(exists("fresh"));
  }
  std::vector<DirEntry> names;
  // The two names are "victim" and "out"; the uncommitted "fresh" added none. The filter hides
  // names that start with a dot.
  ASSERT_EQ(scandir(".", &names, [](const DirEntry& e) { return e.name[0] != '.'; }, nullptr), 2);
  // A directory under the name is refused.
  ASSERT_TRUE(make_dir("d"));
  AtomicFile d("d");
  EXPECT_FALSE(d.ok());
  EXPECT_EQ(errno, EISDIR);
}

// A hidden name carries its writer's process id, which decides whether a leftover may be removed.
TEST(AtomicFile, RemovesHiddenFilesOnlyOfWritersThatAreGone) {
  ScratchDir dir;
  const pid_t gone = ::fork();
  // _exit ends the child without running the test program's exit handlers a second time.
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // The child has to be reaped, since a dead process keeps its id in use until it is waited for.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const pid_t parent = ::getppid();  // alive, and another process than this one
  struct Hidden {
    std::string name;
    bool stays;
  };
  // The form is ".romsmith_", a process id, "_" and six characters. "toolong" has seven and the
  // last name has no id, so both stay even though the first of them names a dead process.
  const Hidden hidden[] = {
      {".romsmith_" + std::to_string(gone) + "_Ab12Cd", false},
      {".romsmith_" + std::to_string(parent) + "_Ab12Cd", true},
      {".romsmith_" + std::to_string(::getpid()) + "_Ab12Cd", true},  // another thread's, maybe
      {".romsmith_" + std::to_string(gone) + "_toolong", true},       // none of ours
      {".romsmith_Ab12Cd", true},
  };
  for (const Hidden& h : hidden) test::write_text(dir.file(h.name), "left");
  // Writing any target in the directory is what triggers the clean-up; the leftovers need not
  // belong to that target.
  AtomicFile out(dir.file("target"));
  ASSERT_TRUE(out.ok());
  EXPECT_TRUE(out.commit());
  for (const Hidden& h : hidden) EXPECT_EQ(exists(dir.file(h.name)), h.stays) << h.name;
}

TEST(TempFile, HasNoNameYetCanBeReadBackThroughItsPath) {
  test::InScratchDir here;
  {
    TempFile t("tmp_XXXXXX");
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(write_all(t.fd(), "abc", 3));
    // The path must still lead to the contents after the descriptor has been closed.
    t.close();
    std::vector<DirEntry> names;
    EXPECT_EQ(scandir(".", &names, [](const DirEntry& e) { return e.name[0] != '.'; }, nullptr), 0);
    EXPECT_EQ(read_file(t.path()), std::vector<std::uint8_t>({'a', 'b', 'c'}));
  }
}

// Positioned reads and writes go on through a whole range, and tell the end of a file
// (errno 0) from a failure (errno set) by the count they return.
TEST(PreadPwriteAll, CountTheBytesAndTellTheEndFromAFailure) {
  test::InScratchDir here;
  TempFile t;
  ASSERT_TRUE(t.ok());
  std::vector<std::uint8_t> data(3u << 20);
  // i * 7 alone repeats after 256 bytes; adding i / 4096 shifts the values by one per page, so
  // data landing a page off is noticed.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
  // Starting at offset 100 puts the end of the file at data.size() + 100, which is why a read from
  // data.size() + 90 gets 10 bytes.
  ASSERT_EQ(pwrite_all(t.fd(), 100, data.data(), data.size()), data.size());
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(pread_all(t.fd(), 100, back.data(), back.size()), back.size());
  EXPECT_EQ(back, data);
  // The file ends 10 bytes into this range.
  EXPECT_EQ(pread_all(t.fd(), data.size() + 90, back.data(), 50), 10u);
  EXPECT_EQ(errno, 0);
  EXPECT_EQ(pread_all(-1, 0, back.data(), 50), 0u);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(pwrite_all(-1, 0, data.data(), 50), 0u);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(pread_all(t.fd(), 0, back.data(), 0), 0u);
}

// A long exact read goes in pieces on threads: every byte lands where it belongs, and a
// range past the end or a bad descriptor fails with the errno of the piece that did.
TEST(PreadExact, ReadsEveryPieceOrTellsWhyNot) {
  test::InScratchDir here;
  TempFile t;
  ASSERT_TRUE(t.ok());
  // The odd 5 bytes keep the length from dividing into round pieces.
  std::vector<std::uint8_t> data((20u << 20) + 5);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 13 + i / 65536);
  ASSERT_EQ(pwrite_all(t.fd(), 0, data.data(), data.size()), data.size());
  // 4097 starts the read off any page boundary.
  for (std::size_t from : {std::size_t{0}, std::size_t{4097}}) {
    // Filled beforehand so that a stretch left unread does not pass as zeros.
    std::vector<std::uint8_t> back(data.size() - from, 0xEE);
    ASSERT_TRUE(pread_exact(t.fd(), from, back.data(), back.size()));
    EXPECT_TRUE(std::equal(back.begin(), back.end(), data.begin() + static_cast<std::ptrdiff_t>(from)));
  }
  std::vector<std::uint8_t> back(data.size());
  // A stale value is planted to show that the call itself sets errno to 0 when it meets the end of
  // the file.
  errno = EINVAL;
  // Reading the full length from offset 1 asks for one byte more than the file has.
  EXPECT_FALSE(pread_exact(t.fd(), 1, back.data(), back.size()));
  EXPECT_EQ(errno, 0);
  EXPECT_FALSE(pread_exact(-1, 0, back.data(), back.size()));
  EXPECT_EQ(errno, EBADF);
  EXPECT_TRUE(pread_exact(t.fd(), 0, back.data(), 0));
}

TEST(InputFile, RefusesWhatIsNoRegularFileAndNoticesChanges) {
  test::InScratchDir here;
  ASSERT_EQ(::mkfifo("fifo", 0644), 0);
  // A plain blocking open of a FIFO for reading would hang here, as nothing ever opens the other
  // end.
  InputFile fifo("fifo");  // must not wait for a writer
  EXPECT_FALSE(fifo.ok());
  EXPECT_TRUE(fifo.refused());
  EXPECT_EQ(fifo.error(), "fifo: not a regular file");
  // A file that cannot be opened is an error but not a refusal, so callers can tell the two apart.
  InputFile missing("missing");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.refused());
  EXPECT_EQ(missing.error(), std::string("missing: ") + std::strerror(ENOENT));

  test::write_text("data", "0123456789");
  InputFile in("data");
  ASSERT_TRUE(in.ok());
  std::uint8_t buf[10];
  ASSERT_TRUE(in.read_at(0, buf, sizeof buf));
  EXPECT_TRUE(in.unchanged());
  // Rewritten in place with the same size: the modification time tells.
  timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
  // The access time is left alone and the modification time is set to a fixed past second; the
  // size stays 10.
  ASSERT_EQ(::utimensat(AT_FDCWD, "data", times, 0), 0);
  EXPECT_FALSE(in.unchanged());
  EXPECT_EQ(in.error(), "data: changed while it was read");
  test::write_text("data", "01234");
  // Five bytes are left where ten are asked for, and a short read counts as failure.
  EXPECT_FALSE(in.read_at(0, buf, sizeof buf));
  EXPECT_FALSE(read_file("fifo"));
}

}  // namespace
}  // namespace romsmith::host_fs
