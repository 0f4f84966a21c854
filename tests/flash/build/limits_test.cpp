// What each format cannot hold, through the real binary: every builder of the format
// refuses it by name with status 1, writes nothing and leaves an existing target as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "build_support.h"
#include "common/host_fs.h"

namespace romsmith::test {
namespace {

// One tree that a format cannot hold and the builder command that must refuse it.
struct Limit {
  const char* name;
  const char* command;   // "mkcramfs", "mksquashfs ... version=3", "mkminifs", or a
                         // partition type for mkflash ("CRAMFS", ...)
  void (*make)(const std::string& src);
  // Text written to src.meta. It can add nodes and owners that the tree itself lacks, which is how
  // the SquashFS cases work with an empty source directory.
  const char* meta;      // beside the tree, or null
  std::string message;   // on standard error or output, after the tree's path
  int status = 1;
};

class Limits : public BuildTest {
 protected:
  // Runs the limit's builder over a fresh tree; checks the status, the message and
  // that the target kept its old bytes.
  void expect_refused(const Limit& l) {
    SCOPED_TRACE(l.name);
    const std::string d = dir_.file(std::string("case") + std::to_string(n_++));
    // A failed ASSERT here returns from expect_refused alone, so the loop in the calling test
    // still goes on to its next case.
    ASSERT_TRUE(host_fs::make_dir(d));
    const std::string src = d + "/src";
    ASSERT_TRUE(host_fs::make_dir(src));
    l.make(src);
    if (l.meta) write_text(src + ".meta", l.meta);
    const std::string target = d + "/out.bin";
    // The old content makes a builder that truncates or replaces its output before refusing show
    // up in the last check.
    write_text(target, "old");
    const std::string cmd(l.command);
    std::string args;
    // A command starting with "mk" gets the tree and target spliced in after its first word:
    // "mksquashfs version=3" becomes "mksquashfs SRC TARGET version=3". Other strings are
    // partition types and go through mkflash.
    if (cmd.rfind("mk", 0) == 0) {
      const std::size_t space = cmd.find(' ');
      args = cmd.substr(0, space) + " " + src + " " + target +
             (space == std::string::npos ? "" : cmd.substr(space));
    } else {
      // The tree is given as plain "src", since the configuration lies beside it in the case's
      // directory. ROOT begins at 0x10000, right behind the table, and has 16 MiB.
      write_text(d + "/f.conf", "TABLE NULL false RAW ro 0 1 0 0x10000 0\n"
                                "ROOT src false " + cmd + " ro 0 1 0x10000 0x1000000 0\n");
      args = "mkflash " + d + "/f.conf " + target;
    }
    std::string out;
    const int status = run_command(shell_binary() + " " + args + " 2>&1", &out);
    EXPECT_EQ(status, l.status) << out;
    // The message is looked for anywhere in the output, because the scratch path in front of
    // "/src/..." differs from run to run.
    EXPECT_NE(out.find(l.message), std::string::npos) << out;
    EXPECT_EQ(read_bytes(target), std::vector<std::uint8_t>({'o', 'l', 'd'}));
  }

  // Numbers the case directories, so that cases of one test share neither a tree nor an old
  // target.
  int n_ = 0;
};

// truncate extends the empty file with zeros, so 16 MiB need not be written out. The size decides
// the refusal, not the content.
void sized(const std::string& path, off_t size) {
  write_text(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0);
}

// Metadata for a root owned by 0:0 and n fifos, where fifo i belongs to uid_from + i and gid_from
// + i. With n = 0 just the root line remains, ready for another line to be appended.
std::string many_fifos(int n, int uid_from, int gid_from) {
  std::string meta = "/ d 0755 0 0 0\n";
  for (int i = 0; i < n; ++i)
    meta += "/p" + std::to_string(i) + " p 0644 " + std::to_string(uid_from + i) + " " +
            std::to_string(gid_from + i) + " 0\n";
  return meta;
}

TEST_F(Limits, CramfsRefusesWhatAnInodeCannotHold) {
  // Values lie one past the limit: 16 << 20 is 16777216 against 16777215, then 253 name bytes, uid
  // 65536 and gid 256. The long name is the one case that expects status 8.
  const Limit cases[] = {
      {"file of 16 MiB", "mkcramfs", [](const std::string& s) { sized(s + "/big", 16 << 20); },
       nullptr, "/src/big: 16777216 bytes, cramfs holds files of at most 16777215"},
      {"file of 16 MiB from a configuration", "CRAMFS",
       [](const std::string& s) { sized(s + "/big", 16 << 20); }, nullptr,
       "/src/big: 16777216 bytes, cramfs holds files of at most 16777215"},
      {"name over 252 bytes", "mkcramfs",
       [](const std::string& s) { write_text(s + "/" + std::string(253, 'n'), "x"); }, nullptr,
       "is 253 bytes long; a cramfs name holds at most 252 bytes.  Exiting.", 8},
      {"uid above 16 bits", "CRAMFS", [](const std::string& s) { write_text(s + "/f", "x"); },
       "/f f 0644 65536 0 0\n", "/src/f: owner 65536:0, cramfs holds uids to 65535 and gids to 255"},
      {"gid above 8 bits", "CRAMFS", [](const std::string& s) { write_text(s + "/f", "x"); },
       "/f f 0644 0 256 0\n", "/src/f: owner 0:256, cramfs holds uids to 65535 and gids to 255"},
  };
  for (const Limit& l : cases) expect_refused(l);
}

TEST_F(Limits, SquashfsRefusesWhatItsTablesCannotHold) {
  // The strings are static because Limit keeps bare pointers from c_str(), which must outlive the
  // table of cases.
  static const std::string kLongName = many_fifos(0, 0, 0) + "/" + std::string(257, 'n') +
                                       " p 0644 0 0 0\n";
  // Up to p32766 there are root's 0, uids 1 to 32767 and gids 40000 to 72766: 1 + 2 * 32767 =
  // 65535 ids. The next fifo, p32767, brings one too many.
  static const std::string kIds4 = many_fifos(32768, 1, 40000);  // 65536 ids with root's 0
  // Uid 0 is shared with the root, so p0 to p254 make 255 distinct uids and p255 is the first
  // refused.
  static const std::string kUids3 = many_fifos(256, 0, 0);        // gid = uid takes no slot
  auto none = [](const std::string&) {};
  const Limit cases[] = {
      {"name over 256 bytes", "mksquashfs", none, kLongName.c_str(),
       "/" + std::string(257, 'n') + ": name of 257 bytes, SquashFS 4 holds at most 256"},
      {"more than 65535 ids in version 4", "mksquashfs", none, kIds4.c_str(),
       "/p32767: owner 32768:72767, one more than the 65535 distinct ids SquashFS 4 holds"},
      {"more than 255 uids in version 3", "mksquashfs version=3", none, kUids3.c_str(),
       "/p255: owner 255:255, one more than the 255 distinct uids SquashFS 3 holds"},
  };
  for (const Limit& l : cases) expect_refused(l);
}

TEST_F(Limits, MinifsRefusesWhatAVolumeCannotHold) {
  const Limit cases[] = {
      {"name over 32 bytes", "MINIFS",
       [](const std::string& s) { write_text(s + "/" + std::string(33, 'm'), "x"); }, nullptr,
       "name of 33 bytes, minifs holds at most 32"},
      {"path over 127 bytes", "MINIFS",
       [](const std::string& s) {
         // Five nested names of 30 bytes with their slashes make 5 * 31 = 155 bytes below the
         // source. Four levels give 124 and would still fit in 127.
         std::string p = s;
         for (int i = 0; i < 5; ++i) ASSERT_TRUE(host_fs::make_dir(p += "/" + std::string(30, 'd')));
       },
       nullptr, "path of 155 bytes, minifs holds at most 127"},
      {"file over 8 MiB", "MINIFS", [](const std::string& s) { sized(s + "/big", (8 << 20) + 1); },
       nullptr, "/src/big: 8388609 bytes, minifs holds files of at most 8388608"},
      {"link target over 159 bytes", "MINIFS",
       [](const std::string& s) {
         // One byte over the limit of 159. The link dangles, which does not matter as its text is
         // what counts.
         ASSERT_EQ(::symlink(std::string(160, 't').c_str(), (s + "/l").c_str()), 0);
       },
       nullptr, "/src/l: link target of 160 bytes, minifs holds 1 to 159"},
      {"fifo", "mkminifs", [](const std::string& s) { ASSERT_EQ(::mkfifo((s + "/p").c_str(), 0644), 0); },
       nullptr, "/src/p: minifs holds no device nodes, fifos or sockets"},
      {"link target over 159 bytes in mkminifs", "mkminifs",
       [](const std::string& s) {
         ASSERT_EQ(::symlink(std::string(160, 't').c_str(), (s + "/l").c_str()), 0);
       },
       nullptr, "/src/l: link target of 160 bytes, minifs holds 1 to 159"},
  };
  for (const Limit& l : cases) expect_refused(l);
}

}  // namespace
}  // namespace romsmith::test
