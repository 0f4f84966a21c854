// The whole process under hostile conditions, through the real binary: a file-size limit,
// a full disk, links planted under output names, fifos named as inputs, a kill part way,
// damaged images that claim far more than they hold, and huge files that are no image.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <grp.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/host_fs.h"
#include "cramfs/layout.h"
#include "cramfs/tree.h"
#include "cramfs/writer.h"
#include "flash/image.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A process that exits sets `status` and leaves `signal` at 0; one ended by a signal sets `signal`
// and leaves `status` at -1. A run stopped for taking too long therefore normally shows SIGKILL
// together with timed_out.
struct Outcome {
  int status = -1;       // exit status when the process exited
  int signal = 0;        // the signal that ended it, else 0
  bool timed_out = false;
  std::string out;       // standard output and standard error together
  pid_t pid = 0;
  long peak_kib = 0;     // the most memory it held at once
};

// Several tests write RunOptions{c.input}, which fills the first field by position, so `input` has
// to stay first.
struct RunOptions {
  std::string input;          // standard input
  rlim_t file_limit = 0;      // RLIMIT_FSIZE in bytes; 0: none
  int timeout_ms = 30000;     // killed and reported past this
  int kill_after_ms = -1;     // SIGKILL this long after the start (a kill part way)
  uid_t user = 0;             // run as this user and group when not 0 (the caller is root)
};

// Runs the romsmith binary with `args` in the current directory; the files it reads
// and writes for the run itself live in `io`, so they never count as leftovers.
Outcome run(const std::string& io, const std::vector<std::string>& args, const RunOptions& o = {}) {
  // Input comes from a file and output goes to a file, so neither side can block on a full pipe,
  // and the program meets end of file after the last command.
  write_text(io + "/stdin", o.input);
  const std::string out_path = io + "/out";
  const std::string bin = shell_binary();
  // These pointers borrow from `bin` and `args`, which outlive the fork and execv. The list ends
  // with a null pointer, as execv requires.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(bin.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The limit is set in the child, so the test process keeps its own, and it stays in force
    // across execv.
    if (o.file_limit) {
      rlimit lim{o.file_limit, o.file_limit};
      ::setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Both files are opened before the change of user below. The descriptors stay usable even if
    // that user could not open files in `io`.
    int in = ::open((io + "/stdin").c_str(), O_RDONLY);
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // _exit leaves without running the exit handlers or flushing the buffers copied from the test
    // process. Status 127 means the files or execv failed, 126 that the change of user failed.
    if (in < 0 || out < 0) ::_exit(127);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The order matters: groups first, then the group id, then the user id. Once the user id is
    // given up, the process no longer has the right to change its groups.
    if (o.user && (::setgroups(0, nullptr) != 0 || ::setresgid(o.user, o.user, o.user) != 0 ||
                   ::setresuid(o.user, o.user, o.user) != 0))
      ::_exit(126);
    ::execv(bin.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome r;
  r.pid = pid;
  const auto start = std::chrono::steady_clock::now();
  int st = 0;
  // Polls about once a millisecond instead of blocking, so that the two time limits can be
  // checked. After a kill the loop goes on until wait4 has collected the child, which also
  // supplies its peak memory; ru_maxrss is in KiB on Linux.
  for (;;) {
    rusage use {};
    if (::wait4(pid, &st, WNOHANG, &use) == pid) {
      r.peak_kib = use.ru_maxrss;
      break;
    }
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start).count();
    // With a delay of 0 the signal goes out on the first pass that finds the child still running.
    // A child that finishes earlier is collected above and shows no signal, so callers must check
    // whether the kill landed.
    if (o.kill_after_ms >= 0 && ms >= o.kill_after_ms) {
      ::kill(pid, SIGKILL);
    } else if (ms > o.timeout_ms) {
      r.timed_out = true;
      ::kill(pid, SIGKILL);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  // Read only after the child has ended, so the output is complete. If the file is missing, `out`
  // stays empty.
  auto bytes = host_fs::read_file(out_path);
  if (bytes) r.out.assign(bytes->begin(), bytes->end());
  return r;
}

// Names of the temporary files and directories the writers make.
std::vector<std::string> leftovers(const std::string& dir) {
  std::vector<host_fs::DirEntry> names;
  std::vector<std::string> found;
  host_fs::scandir(dir.c_str(), &names, nullptr, nullptr);
  // rfind with position 0 can match only at the start, so it tests for a prefix:
  // \".romsmith_12_x\" gives 0. The \"-squashfs-\" part may stand anywhere in the name.
  for (const auto& e : names)
    if (e.name.rfind(".romsmith_", 0) == 0 || e.name.rfind("tmp_", 0) == 0 ||
        e.name.find("-squashfs-") != std::string::npos)
      found.push_back(e.name);
  return found;
}

// Leftovers once a killed process's directory watcher had time to run.
std::vector<std::string> leftovers_after_kill(const std::string& dir) {
  std::vector<std::string> found;
  // Looks up to 300 times, 10 ms apart, which is about three seconds, and stops at the first look
  // that finds nothing. Otherwise the names of the last look are returned.
  for (int i = 0; i < 300; ++i) {
    found = leftovers(dir);
    if (found.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return found;
}

// A missing file gives a marker text instead of an empty string, so a comparison can tell a
// vanished target from an empty one.
std::string slurp(const std::string& path) {
  auto b = host_fs::read_file(path);
  return b ? std::string(b->begin(), b->end()) : std::string("<missing>");
}

std::string text_of(std::size_t n) {
  std::string s;
  while (s.size() < n) s += "line " + std::to_string(s.size()) + " of a compressible file\n";
  s.resize(n);
  return s;
}

// A working folder with a source tree, a configuration, the image it builds and a
// merged file, all made by the binary itself.
class Process : public ::testing::Test {
 protected:
  // The steps build on each other: root.img and boot.bin must exist before mkflash reads the
  // configuration that names them, and merge uses the same configuration. A failed ASSERT in SetUp
  // keeps the test body from running.
  void SetUp() override {
    io_ = io_dir_.path();
    ASSERT_TRUE(host_fs::make_dir("tree"));
    write_bytes("tree/big", noise(300000, 7));          // defeats compression
    write_text("tree/text", text_of(270000));            // compresses well
    write_text("tree/small", "small file\n");
    ASSERT_EQ(run(io_, {"mkcramfs", "tree", "root.img"}).status, 0);
    write_bytes("boot.bin", noise(0x8000, 3));
    write_text("flash.conf",
               "flash_size auto\nblock_size 64K\ntable_version 2\n"
               "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
               "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
               "ROOT root.img false CRAMFS ro 0 1 auto 0x100000 0\n");
    Outcome made = run(io_, {"mkflash", "flash.conf", "image.bin"});
    ASSERT_EQ(made.status, 0) << made.out;
    ASSERT_EQ(run(io_, {"merge", "flash.conf", "m"}).status, 0);
    ASSERT_TRUE(host_fs::exists("m.merge"));
  }

  // The folders are members, so they exist before SetUp runs and the relative names there resolve
  // inside the scratch folder.
  InScratchDir here_;
  ScratchDir io_dir_;
  std::string io_;
};

TEST_F(Process, FileSizeLimitFailsEveryWriterAndKeepsTheTarget) {
  ASSERT_TRUE(host_fs::make_dir("parts"));
  write_text("parts/root.img", "old member");
  write_bytes("copy.bin", read_bytes("image.bin"));
  // release and unrelease work on copy.bin in place, so for them the old content is the whole
  // image rather than a short text.
  const std::string image = slurp("image.bin");
  const std::string efbig = std::strerror(EFBIG);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* target;
    std::string old;       // what the target holds before and must hold after
    std::string expected;  // a line of the report
    bool exit_fails;       // a one-command run ends with a non-zero status
  };
  // The save case is a script fed to the shell, so its exit status is not checked; its report and
  // the untouched target are what count.
  const Case cases[] = {
      {"mkflash", {"mkflash", "flash.conf", "out.bin"}, "", "out.bin", "old", "error: " + efbig, true},
      {"save", {}, "open image.bin\nsave out.bin\n", "out.bin", "old", "error: " + efbig, false},
      {"mkcramfs", {"mkcramfs", "tree", "out.img"}, "", "out.img", "old", "ROM image write failed", true},
      {"mkminifs", {"mkminifs", "tree", "out.minifs"}, "", "out.minifs", "old",
       "error: cannot write out.minifs: " + efbig, true},
      {"merge", {"merge", "flash.conf", "out"}, "", "out.merge", "old", "errno(" + efbig + ")", true},
      {"split", {"split", "m.merge", "parts"}, "", "parts/root.img", "old member",
       "errno(" + efbig + ")", true},
      {"release", {"release", "copy.bin", "V1.0"}, "", "copy.bin", image, "error: " + efbig, true},
      {"unrelease", {"unrelease", "copy.bin"}, "", "copy.bin", image, "error: " + efbig, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // copy.bin already holds the image and each case has to leave it so, which is why the two
    // in-place cases do not write it again.
    if (c.old != image) write_text(c.target, c.old);
    RunOptions o;
    o.input = c.input;
    // 131072 bytes is well below what these commands write, since the tree holds 300000 bytes that
    // do not compress. The run therefore hits the limit in the middle of its output.
    o.file_limit = 128 * 1024;
    Outcome r = run(io_, c.args, o);
    // Writing past the limit raises SIGXFSZ, which by default ends the process. No signal here
    // means the program got EFBIG from the write and could report it.
    EXPECT_EQ(r.signal, 0) << r.out;
    if (c.exit_fails) {
      EXPECT_NE(r.status, 0) << r.out;
    }
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out;
    EXPECT_EQ(slurp(c.target), c.old);
    EXPECT_EQ(leftovers("."), std::vector<std::string>());
    EXPECT_EQ(leftovers("parts"), std::vector<std::string>());
  }
}

TEST_F(Process, LinksPlantedUnderOutputNamesAreNeverFollowed) {
  ScratchDir elsewhere;
  const std::string victim = elsewhere.file("victim");
  write_text(victim, "keep");
  ASSERT_TRUE(host_fs::make_dir(elsewhere.file("tree")));
  struct Case {
    const char* name;
    std::vector<std::string> links;  // names made links to the victim (a directory for ROOT)
    std::vector<std::string> args;
    std::string input;
    const char* report;  // expected in the output, or null
  };
  ASSERT_TRUE(host_fs::make_dir("d"));
  ASSERT_TRUE(host_fs::make_dir("o"));
  ASSERT_TRUE(host_fs::make_dir("c"));
  // mkflash gets its own copies in c, so that the link planted as c/table.bin concerns this case
  // alone.
  write_bytes("c/boot.bin", read_bytes("boot.bin"));
  write_bytes("c/root.img", read_bytes("root.img"));
  write_bytes("c/flash.conf", read_bytes("flash.conf"));
  ASSERT_TRUE(host_fs::make_dir("t"));
  write_text("t/test.bin", text_of(5000));
  const Case cases[] = {
      {"dump", {"d/BIN.BOOT", "d/BIN.ROOT", "d/flash.conf", "d/ROOT"}, {}, "open image.bin\ndump d\n",
       "error: d/ROOT is a symbolic link, not followed\n"},
      {"save's table file", {"o/table.bin"}, {}, "open image.bin\nsave o/out.bin\n", nullptr},
      {"mkflash's table file", {"c/table.bin"}, {"mkflash", "c/flash.conf", "c/out.bin"}, "", nullptr},
      {"dumppar", {"o/boot.part"}, {}, "open image.bin\ndumppar BOOT o/boot.part\n", nullptr},
      {"tmpdebug", {"t/a.bin", "t/test.bin.zlib"}, {"tmpdebug"}, "", "decompress success"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& l : c.links) {
      // ROOT is the one name that the dump uses as a folder, so its link points to a directory;
      // the others point to the victim file.
      const bool dir = l == "d/ROOT";
      ASSERT_EQ(::symlink((dir ? elsewhere.file("tree") : victim).c_str(), l.c_str()), 0);
    }
    const bool in_t = std::string(c.name) == "tmpdebug";
    // tmpdebug takes no file name and works on test.bin in the current folder, so this case runs
    // inside t. The links were planted before the change of folder, with names relative to the
    // top, and the way back must come before the checks below.
    if (in_t) {
      ASSERT_EQ(::chdir("t"), 0);
    }
    Outcome r = run(io_, c.args, RunOptions{c.input});
    if (in_t) {
      ASSERT_EQ(::chdir(".."), 0);
    }
    EXPECT_EQ(r.signal, 0);
    if (c.report) {
      EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    }
    EXPECT_EQ(slurp(victim), "keep");
    std::vector<host_fs::DirEntry> inside;
    // A count of 0 shows that nothing was dumped through the directory link; the filter leaves out
    // \".\" and \"..\".
    EXPECT_EQ(host_fs::scandir(elsewhere.file("tree").c_str(), &inside,
                               [](const host_fs::DirEntry& e) { return e.name[0] != '.'; }, nullptr),
              0);
    for (const std::string& l : c.links) {
      // This link is refused rather than replaced, so it is still a link after the run.
      if (l == "d/ROOT") continue;
      struct ::stat st {};
      // lstat looks at the name itself. stat would follow a link to the victim, which is a regular
      // file too, and the check would pass even with the link still there.
      ASSERT_EQ(::lstat(l.c_str(), &st), 0) << l;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << l << ": the new file replaces the link";
    }
  }
  // Replacing the links is not enough; the new files must also hold the right content, here the
  // boot partition and the text that went through compression and back.
  EXPECT_EQ(read_bytes("d/BIN.BOOT"), read_bytes("boot.bin"));
  EXPECT_EQ(slurp("t/a.bin"), text_of(5000));
}

TEST_F(Process, FifosNamedAsInputsAreRefusedWithoutWaiting) {
  // Opening a fifo for reading normally blocks until someone opens it for writing, and nobody does
  // here. A command that opens it like a plain file would hang until the time limit.
  ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  write_text("fifo.conf", "flash_size auto\nBOOT pipe false RAW ro 0 1 0 0x10000 0\n"
                          "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n");
  ASSERT_TRUE(host_fs::make_dir("t"));
  ASSERT_EQ(::mkfifo("t/test.bin", 0644), 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* report;
  };
  // Several cases keep a pointer into this string, so it has to outlive the array.
  const std::string mmap_failed = "error: pipe: not a regular file\n";
  const Case cases[] = {
      {"open", {}, "open pipe\nls\n", mmap_failed.c_str()},
      {"add", {}, "open image.bin\nadd ROOT//x pipe\n", mmap_failed.c_str()},
      {"partition", {}, "open image.bin\npartition BOOT pipe\n", mmap_failed.c_str()},
      {"release", {"release", "pipe", "V1"}, "", mmap_failed.c_str()},
      {"split", {"split", "pipe", "parts"}, "", mmap_failed.c_str()},
      {"unminifs", {"unminifs", "pipe", "u"}, "", "error: pipe: not a regular file\n"},
      {"mkflash data file", {"mkflash", "fifo.conf", "out.bin"}, "", "error: ./pipe: not a regular file\n"},
      {"mkflash configuration", {"mkflash", "pipe", "out.bin"}, "",
       "error: can't open file \"pipe\"!\n"},
      {"tmpdebug", {"tmpdebug"}, "", "file(test.bin) get stat failed.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool in_t = std::string(c.name) == "tmpdebug";
    if (in_t) {
      ASSERT_EQ(::chdir("t"), 0);
    }
    RunOptions o;
    o.input = c.input;
    o.timeout_ms = 10000;
    Outcome r = run(io_, c.args, o);
    if (in_t) {
      ASSERT_EQ(::chdir(".."), 0);
    }
    // Checked apart from the signal because a run past its limit is killed and would otherwise
    // look like a crash.
    EXPECT_FALSE(r.timed_out) << "blocked on the fifo";
    EXPECT_EQ(r.signal, 0) << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    // unminifs must refuse its input before it creates the output folder.
    EXPECT_FALSE(host_fs::exists("u"));
    ::unlink("out.bin");
  }
}

// A kill can land between linking a finished file under its hidden name and renaming it
// over the target: the name may stay, but it carries the killed writer's pid, and the
// next writer in the folder removes it.
TEST_F(Process, KilledPartWayLeavesNothingBehind) {
  const Bytes old_image = read_bytes("image.bin");
  // Runs that nobody interrupts supply the finished content. Comparing with it later relies on the
  // same input giving the same bytes each time.
  ASSERT_EQ(run(io_, {"mkminifs", "tree", "done.img"}).status, 0);
  const std::string minifs_done = slurp("done.img");
  Outcome full = run(io_, {}, RunOptions{"open image.bin\nsave done.bin\n"});
  ASSERT_EQ(full.status, 0) << full.out;
  const std::string save_done = slurp("done.bin");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    const char* target;
    std::string done;  // the target once the run is whole
    std::function<void()> reset;
  };
  // Saving an unedited image over itself must reproduce it, so in the second case the old and the
  // finished content are the same and the target may never differ from either.
  const Case cases[] = {
      {"save over another file", {}, "open image.bin\nsave out.bin\n", "out.bin", save_done,
       [] { write_text("out.bin", "old"); }},
      {"save over its own file twice", {}, "open own.bin\nsave own.bin\nsave own.bin\n", "own.bin",
       std::string(old_image.begin(), old_image.end()), [&] { write_bytes("own.bin", old_image); }},
      {"mkminifs over an image", {"mkminifs", "tree", "m.img"}, "", "m.img", minifs_done,
       [] { write_text("m.img", "old"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.reset();
    const std::string before = slurp(c.target);
    int killed = 0;
    // The delays spread the kill over the run, from its very start to 250 ms. Some runs may finish
    // first, so only those that ended by SIGKILL are counted, and at least one is required.
    for (int delay : {0, 3, 6, 10, 15, 20, 30, 40, 60, 80, 100, 130, 160, 200, 250}) {
      SCOPED_TRACE(delay);
      RunOptions o;
      o.input = c.input;
      o.kill_after_ms = delay;
      Outcome r = run(io_, c.args, o);
      if (r.signal == SIGKILL) ++killed;
      // The closing underscore belongs to the mark: without it, pid 12 would also match a file of
      // pid 123.
      const std::string mark = ".romsmith_" + std::to_string(r.pid) + "_";
      for (const std::string& left : leftovers_after_kill("."))
        EXPECT_EQ(left.rfind(mark, 0), 0u) << left << " is not the killed writer's";
      const std::string now = slurp(c.target);
      // The target may hold the old content or the finished one, nothing in between. This also
      // catches a missing target, since slurp returns its marker text for that.
      EXPECT_TRUE(now == before || now == c.done) << "a half-written target";
      // If the run got as far as replacing the target, the old content is put back so that the
      // next delay starts from the same state.
      if (now != before) c.reset();
    }
    EXPECT_GT(killed, 0);
    // A whole run clears whatever the kills left.
    Outcome whole = run(io_, c.args, RunOptions{c.input});
    EXPECT_EQ(whole.status, 0) << whole.out;
    // After the uninterrupted run even the names that a kill was allowed to leave must be gone.
    EXPECT_EQ(leftovers("."), std::vector<std::string>());
  }
}

TEST_F(Process, HiddenFilesOfWritersThatAreGoneAreRemoved) {
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  // Waiting for the child is what frees its pid. Until then it would remain as a zombie and still
  // count as an existing process.
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // Three hidden names cover the choice a writer makes: a pid that has ended, the pid of this
  // running test, and a name with no pid in it. Only the first may be removed.
  const std::string stale = ".romsmith_" + std::to_string(gone) + "_aB3xY9";
  const std::string live = ".romsmith_" + std::to_string(::getpid()) + "_aB3xY9";
  const std::string foreign = ".romsmith_notapid";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  };
  const Case cases[] = {
      {"save", {}, "open image.bin\nsave out.bin\n"},
      {"mkcramfs", {"mkcramfs", "tree", "out.bin"}, ""},
      {"mkminifs", {"mkminifs", "tree", "out.bin"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text("out.bin", "old");
    for (const std::string& name : {stale, live, foreign}) write_text(name, "hidden");
    Outcome r = run(io_, c.args, RunOptions{c.input});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_FALSE(host_fs::exists(stale));
    EXPECT_TRUE(host_fs::exists(live));
    EXPECT_TRUE(host_fs::exists(foreign));
    // The two survivors are removed here so that each case starts from freshly written files.
    for (const std::string& name : {live, foreign}) ::unlink(name.c_str());
  }
}

TEST_F(Process, FullDiskFailsWithOneLineAndWritesNoTarget) {
  ASSERT_TRUE(host_fs::make_dir("full"));
  if (::mount("tmpfs", "full", "tmpfs", 0, "size=512k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  struct Unmount {
    // MNT_DETACH unmounts even while the folder is in use, as it is when an ASSERT returns with
    // full as the current folder. The guard is a local, so it runs before the fixture's scratch
    // folder is destroyed.
    ~Unmount() { ::umount2("full", MNT_DETACH); }
  } unmount;
  // Later runs start inside full, so the files outside it are named by full path.
  const std::string top = here_.path();

  // The image of the tree does not fit: one line says so, no partial file remains.
  write_bytes("full/filler", Bytes(400 * 1024, 0));
  // The filler takes 400 of the 512 KiB, leaving at most 112 KiB, while the tree has 300000 bytes
  // that do not compress.
  Outcome r = run(io_, {"mkminifs", top + "/tree", "full/out.minifs", "0x100000"});
  EXPECT_NE(r.status, 0);
  std::size_t lines = 0;
  // Counts how often the message occurs. One is expected for the whole run, not one for each chunk
  // that fails after the disk is full.
  for (std::size_t at = r.out.find("write chunk error!"); at != std::string::npos;
       at = r.out.find("write chunk error!", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << r.out;
  EXPECT_NE(r.out.find("error: cannot write full/out.minifs: " + std::string(std::strerror(ENOSPC))),
            std::string::npos) << r.out;
  EXPECT_FALSE(host_fs::exists("full/out.minifs"));
  EXPECT_EQ(leftovers("full"), std::vector<std::string>());
  // mksquashfs builds in the working folder, then copies file to file into the target.
  ASSERT_TRUE(host_fs::make_dir("noise"));
  Bytes noise(300 * 1024);
  std::uint32_t x = 1;
  // A simple generator whose output hardly compresses. The top byte is used because the low bits
  // of such a generator repeat after short periods. From x = 1 the first step gives 1103527590,
  // whose top byte is 0x41.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);
  write_bytes("noise/random.bin", noise);
  r = run(io_, {"mksquashfs", top + "/noise", "full/out.sqsh", "comp=zstd"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("error: cannot write full/out.sqsh"), std::string::npos) << r.out;
  EXPECT_FALSE(host_fs::exists("full/out.sqsh"));
  EXPECT_EQ(leftovers("full"), std::vector<std::string>());
  // The working folder is checked as well, since the image is built there before it is copied.
  EXPECT_EQ(leftovers("."), std::vector<std::string>());

  // A nearly full working folder: the small image loads through its temporary file and
  // the rebuild needs no room there at all, so the 270,000-byte text file comes back whole.
  ASSERT_TRUE(host_fs::make_dir("tree2"));
  write_text("tree2/text", text_of(270000));
  ASSERT_EQ(run(io_, {"mkcramfs", "tree2", "root.img"}).status, 0);
  // Makes sure the premise holds: under 64 KiB, the image fits in the space left beside the
  // filler, while the unpacked text would not.
  ASSERT_LT(read_bytes("root.img").size(), 64u * 1024);
  write_text(top + "/out.bin", "old");
  // Makes the nearly full disk the working folder, while the output goes to the roomy one.
  ASSERT_EQ(::chdir("full"), 0);
  r = run(io_, {"mkflash", top + "/flash.conf", top + "/out.bin"});
  ASSERT_EQ(::chdir(top.c_str()), 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(leftovers("full"), std::vector<std::string>());
  {
    CapturedConsole quiet;
    auto img = flash::flash_load_bin("out.bin");
    ASSERT_TRUE(img.ok());
    partition_data* root = flash::flash_get_partition(img->get(), "ROOT");
    ASSERT_NE(root, nullptr);
    cramfs::entry* tree = root->fs.get<cramfs::entry>();
    ASSERT_NE(tree, nullptr);
    cramfs::entry* text = cramfs::cramfs_find(tree, "/text");
    ASSERT_TRUE(text && text->buf);
    // The buffer can be longer than the file, so just the first `size` bytes are compared.
    EXPECT_EQ(std::string(text->buf->begin(), text->buf->begin() + text->size), text_of(270000));
  }

  // Editing and saving the fixture's image (its cramfs partition over 300 KB) from that
  // folder: the partition loads from memory, and the rebuilt image, with no room for a
  // scratch copy, is built in memory after a warning. The saved image is the one a
  // folder with room saves.
  const std::string edit = "open " + top + "/image.bin\nadd ROOT//small " + top +
                           "/boot.bin\nsave " + top + "/%s\nexit\n";
  // image.bin dates from SetUp, so its ROOT still holds the large tree even though root.img has
  // been rewritten since. The same commands serve both runs and differ only in the output name.
  auto script = [&](const char* out) {
    char buf[1024];
    std::snprintf(buf, sizeof buf, edit.c_str(), out);
    return std::string(buf);
  };
  // This run, from the folder with room, gives the reference that the cramped run must match byte
  // for byte.
  Outcome roomy = run(io_, {}, {.input = script("roomy.bin")});
  ASSERT_EQ(roomy.status, 0) << roomy.out;
  ASSERT_EQ(::chdir("full"), 0);
  r = run(io_, {}, {.input = script("cramped.bin")});
  ASSERT_EQ(::chdir(top.c_str()), 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.find("Creat temp file faile."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warning: no scratch space for the new cramfs image (" +
                       std::string(std::strerror(ENOSPC)) + "); it is built in memory\n"),
            std::string::npos) << r.out;
  // The two comparisons belong together: equal results alone would also be seen if neither run had
  // applied the edit.
  EXPECT_EQ(read_bytes("cramped.bin"), read_bytes("roomy.bin"));
  EXPECT_NE(read_bytes("roomy.bin"), read_bytes("image.bin"));  // the edit is in it
  EXPECT_EQ(leftovers("full"), std::vector<std::string>());
}

// A folder the user cannot write (a read-only checkout of released images) still lets
// images be opened, listed, read, checked, edited and saved elsewhere: file systems load
// and rebuild through scratch files.
TEST_F(Process, ReadOnlyWorkingFolderStillReadsAndSavesEveryFileSystem) {
  // Root is needed twice: run() can change to another user only from root, and the folder has to
  // be tested as someone else because root is not held back by its permission bits.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  write_bytes("app.sqsh", read_bytes(fixture("squashfs4/v4_default.sqsh")));
  write_text("ro.conf", "flash_size auto\ntable_version 2\n"
                        "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
                        "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
                        "ROOT root.img false CRAMFS ro 0 1 auto 0x100000 0\n"
                        "APP app.sqsh false SQUASHFS ro 0 1 auto auto 0\n");
  ASSERT_EQ(run(io_, {"mkflash", "ro.conf", "ro.bin"}).status, 0);
  ASSERT_TRUE(host_fs::make_dir("out"));
  ASSERT_EQ(::chmod("out", 0777), 0);
  // Comes after ro.bin and out have been created. From here on, out is the one folder prepared for
  // the other user to write to.
  ASSERT_EQ(::chmod(".", 0555), 0);
  RunOptions nobody;
  nobody.user = 65534;
  Outcome r = run(io_, {"-c", "open ro.bin; cat ROOT//small; ls APP"}, nobody);
  Outcome checked = run(io_, {"check", "ro.bin"}, nobody);
  // Adds the configuration file to both file systems, so the save has to rebuild the squashfs and
  // the cramfs partition. The run after it reads the file back and finds its first line,
  // \"flash_size auto\".
  Outcome saved = run(io_, {"-c", "open ro.bin; add APP//new.txt ro.conf; add ROOT//new ro.conf; "
                                  "save out/edited.bin"}, nobody);
  Outcome reread = run(io_, {"-c", "open out/edited.bin; cat APP//new.txt"}, nobody);
  ::chmod(".", 0755);
  EXPECT_EQ(saved.status, 0) << saved.out;
  EXPECT_EQ(reread.status, 0) << reread.out;
  EXPECT_NE(reread.out.find("flash_size auto\n"), std::string::npos) << reread.out;
  EXPECT_EQ(run(io_, {"check", "out/edited.bin"}).status, 0);
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("small file\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("README.txt"), std::string::npos) << r.out;
  // Neither listing nor reading may complain about temporary files, although the working folder
  // cannot take any.
  EXPECT_EQ(r.out.find("temp"), std::string::npos) << r.out;
  EXPECT_EQ(checked.status, 0) << checked.out;
  EXPECT_EQ(leftovers("."), std::vector<std::string>());
}

TEST_F(Process, TableFileThatCannotBeWrittenLeavesNoImage) {
  ASSERT_TRUE(host_fs::make_dir("adir"));
  // The TABLE line names a directory where a file is to be written, so that write fails with
  // EISDIR. The image must then be missing too, although nothing was wrong with its own name.
  write_text("dir.conf", "flash_size auto\nBOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
                         "TABLE adir false RAW ro 0 1 auto 0x10000 0\n");
  Outcome r = run(io_, {"mkflash", "dir.conf", "out.bin"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("error: " + std::string(std::strerror(EISDIR))), std::string::npos) << r.out;
  EXPECT_FALSE(host_fs::exists("out.bin"));
  EXPECT_EQ(leftovers("."), std::vector<std::string>());
}

// A small cramfs whose 150 files each claim 16 MiB (all sharing one data block).
Bytes cramfs_claiming_too_much() {
  ScratchDir src;
  // Counting from 1000 gives the names f1000 to f1149, all of the same length.
  for (int i = 0; i < 150; ++i) write_text(src.file("f" + std::to_string(1000 + i)), "x");
  // The image goes beside the source folder, not into it, so it cannot become part of the tree
  // being packed.
  const std::string img = src.file("../claims.img");
  EXPECT_TRUE(cramfs::mkfs_cramfs(src.path().c_str(), img.c_str()).is_ok());
  Bytes b = read_bytes(img);
  ::unlink(img.c_str());
  cramfs::cramfs_inode root = cramfs::decode_inode(b.data() + cramfs::kOffRoot);
  // The offset is stored in units of four bytes, hence the factor.
  std::size_t at = static_cast<std::size_t>(root.offset) * 4;
  const std::size_t end = at + root.size;
  while (at + cramfs::kInodeSize <= end) {
    cramfs::cramfs_inode ino = cramfs::decode_inode(b.data() + at);
    // An entry is its inode followed by the name, whose length is counted in four-byte units:
    // \"f1000\" is padded to 8 bytes and stored as 2. The position of the next entry depends on
    // this length, not on the size changed below.
    const std::size_t next = at + cramfs::kInodeSize + ino.namelen * 4;
    // 16777215 is the largest value the 24-bit size field can hold. With 150 files the claims add
    // up to 2516582250 bytes.
    ino.size = 0xFFFFFF;
    cramfs::encode_inode(b.data() + at, ino);
    at = next;
  }
  return b;
}

TEST_F(Process, DamagedImagesAreBoundedByWhatTheyHold) {
  Bytes claims = cramfs_claiming_too_much();
  // Confirms the contrast the test needs: at most 8 KiB of image against claims of about 2.5
  // billion bytes.
  EXPECT_LE(claims.size(), 8192u);
  ImagePlan big;
  big.table_version = 2;
  big.table_offset = 0x10000;
  big.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = {1, 2, 3}, .id = 0},
               {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
               {.name = "ROOT", .start = 0x20000, .total = 0x10000, .data = claims, .fs_type = 2,
                .id = 2}};
  write_bytes("claims.bin", build_image(big));

  ImagePlan far;
  far.table_version = 2;
  far.table_offset = 0x1000;
  far.parts = {{.name = "BOOT", .start = 0, .total = 0x1000, .data = {1}, .id = 0},
               {.name = "TABLE", .start = 0x1000, .total = 0x1000, .data = {}, .id = 1},
               {.name = "FAR", .start = 0x7FFFFFFF, .total = 0x1000, .data = {}, .id = 2}};
  // The image is 0x4000 bytes long, while FAR claims to start at 0x7fffffff.
  far.image_size = 0x4000;
  write_bytes("far.bin", build_image(far));

  ImagePlan gap;  // the table lies between the partitions, in none named TABLE
  gap.table_version = 2;
  gap.table_offset = 0x10000;
  gap.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = {1, 2}, .id = 0},
               {.name = "DATA", .start = 0x20000, .total = 0x10000, .data = {3}, .id = 1}};
  write_bytes("gap.bin", build_image(gap));

  ASSERT_TRUE(host_fs::make_dir("d"));
  struct Case {
    const char* name;
    std::string input;
    std::string report;
  };
  const Case cases[] = {
      {"cramfs claiming 2.4 GiB", "open claims.bin\ndump d\nsave s.bin\n",
       "claims 16777215 bytes, more than the"},
      {"partition past the end", "open far.bin\nsave s.bin\n",
       "error: partition FAR starts at 0x7fffffff, far past the end of the 0x4000-byte image\n"},
      {"table in no TABLE partition", "open gap.bin\nls\nsave s.bin\n",
       "error: the partition table at 0x10000 lies in no partition named TABLE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.input = c.input;
    o.timeout_ms = 20000;
    Outcome r = run(io_, {}, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0) << r.out;
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    // The other two images must be refused by the save, so finding this file after their runs is a
    // failure.
    if (host_fs::exists("s.bin")) {
      // Only the cramfs image saves, its partition kept as raw bytes.
      EXPECT_EQ(std::string(c.name), "cramfs claiming 2.4 GiB");
      EXPECT_EQ(read_bytes("s.bin"), read_bytes("claims.bin"));
      ::unlink("s.bin");
    }
  }
  std::vector<host_fs::DirEntry> dumped;
  host_fs::scandir("d", &dumped, nullptr, nullptr);
  for (const auto& e : dumped) {
    struct ::stat st {};
    if (::stat(("d/" + e.name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      // ROOT occupies 0x10000 bytes, so no dumped file has a reason to reach 0x20000, let alone
      // the 16777215 bytes a single entry claims.
      EXPECT_LT(st.st_size, 0x20000) << e.name;
    }
  }
}

// A file that is no image, however large, is refused after small reads (its holes are
// not read at all); a zlib-mode block is given no more memory than it can inflate to.
TEST_F(Process, HugeInputsAreReadOnlyAsFarAsTheyHold) {
  write_bytes("sparse.bin", {});
  // Extending a file with truncate adds a hole that reads as zeros and, on file systems with
  // sparse files, takes no disk space. The off_t type is needed because 64 << 30 does not fit in
  // an int.
  ASSERT_EQ(::truncate("sparse.bin", off_t{64} << 30), 0);
  write_bytes("tail.bin", read_bytes("image.bin"));
  ASSERT_EQ(::truncate("tail.bin", off_t{8} << 30), 0);

  ImagePlan plan;  // the table of a zlib-mode file: its partition claims 3.75 GiB
  plan.table_version = 2;
  plan.image_size = 1024;
  plan.parts = {{.name = "TABLE", .start = 0, .total = 0x10000, .data = {}, .id = 0},
                {.name = "DATA", .start = 0x10000, .total = 0xF0000000u, .data = {}, .id = 1}};
  // The file is put together by hand: the eight-byte mark, the 1024-byte table, a 12-byte block
  // header and the compressed bytes.
  Bytes z = {'z', 'l', 'i', 'b', 'm', 'o', 'd', 'e'};
  const Bytes table = build_image(plan);
  z.insert(z.end(), table.begin(), table.end());
  const Bytes content(100, 'x');
  Bytes block(compressBound(content.size()));
  // Holds the buffer size going in and the real compressed size coming out; only that many bytes
  // are appended below.
  uLongf csize = block.size();
  ASSERT_EQ(compress(block.data(), &csize, content.data(), content.size()), Z_OK);
  // Eight bytes hold the name, padded with zeros, and four the compressed size, low byte first.
  // One byte is enough for it because 100 equal characters shrink to far less than 256 bytes.
  const std::uint8_t head[12] = {'D', 'A', 'T', 'A', 0, 0, 0, 0, static_cast<std::uint8_t>(csize)};
  z.insert(z.end(), head, head + sizeof head);
  z.insert(z.end(), block.begin(), block.begin() + static_cast<long>(csize));
  write_bytes("zclaims.bin", z);

  // A plain image of 8 GiB, nearly all holes, whose 3.75 GiB partition records a CRC-32.
  plan.parts[1].crc_enable = true;
  partition_table t = make_table(plan);
  // The CRC-32 covers the used bytes, so setting them to the full 0xF0000000 makes the check go
  // over all 3.75 GiB.
  t.tables[1].used_size = t.tables[1].total_size;
  Bytes crc_table(1024);
  ASSERT_EQ(flash::write_table_for_version(2, &t, crc_table.data(), crc_table.size()), 0);
  write_bytes("crcs.bin", crc_table);
  // The partition ends at 0x10000 + 0xF0000000, about 3.75 GiB, so it lies wholly inside the 8 GiB
  // file and cannot be turned down as cut short.
  ASSERT_EQ(::truncate("crcs.bin", off_t{8} << 30), 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* report;
  };
  const Case cases[] = {
      {"check of 64 GiB of nothing", {"check", "--json", "sparse.bin"}, "no partition table on the 512-byte grid"},
      {"diff of 64 GiB of nothing", {"diff", "image.bin", "sparse.bin"}, "no partition table on the 512-byte grid"},
      {"map of 64 GiB of nothing", {"map", "sparse.bin", "m.svg"}, "no partition table on the 512-byte grid"},
      {"check of an image with an 8 GiB tail", {"check", "tail.bin"}, "table v2 at 0x10000"},
      {"map of an image with an 8 GiB tail", {"map", "tail.bin", "m.svg"}, ""},
      {"check of the CRC-32 of 3.75 GiB of holes", {"check", "crcs.bin"},
       "DATA: partition CRC-32 0x0 does not match its used bytes"},
      {"check of a zlib-mode block claiming 3.75 GiB", {"check", "zclaims.bin"},
       "block inflates to 100 bytes, not the 4026531840 of the partition's main area (DATA)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.timeout_ms = 10000;  // a reader that maps it all would take far longer
    Outcome r = run(io_, c.args, o);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, 0);
    // An empty report is found in any output, so for the map of the long image only the time,
    // signal and memory limits are tested.
    EXPECT_NE(r.out.find(c.report), std::string::npos) << r.out;
    // The limit is 512 MiB in KiB. Reading one of the multi-gigabyte files into memory, or setting
    // aside the claimed 3.75 GiB and filling it, would exceed it.
    EXPECT_LT(r.peak_kib, 512 * 1024) << r.out;
  }
}

}  // namespace
}  // namespace romsmith::test
