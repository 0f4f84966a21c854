// export: each format's tree as a pax archive, read back by GNU tar (listing and
// extraction) and compared with what the partition's row reports.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "flash/access.h"
#include "flash/build/build_support.h"
#include "flash/build/save.h"
#include "flash/fs/ops.h"
#include "flash/host/get_file.h"
#include "flash/host/tar.h"
#include "minifs/objects.h"

namespace romsmith::test {
namespace {

// Built from the byte range, so the zero bytes that fill a tar archive stay in the string and its
// length is the file's.
std::string read_text(const std::string& path) {
  std::vector<std::uint8_t> b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// One line of `tar --full-time -tv`: "perms owner size date time name[ -> x| link to x]".
struct Listed {
  std::string perms, owner, size, when, link;
  bool operator==(const Listed&) const = default;
};
// gtest prints values through this operator when two listings differ.
std::ostream& operator<<(std::ostream& o, const Listed& l) {
  return o << l.perms << " " << l.owner << " " << l.size << " " << l.when << " [" << l.link << "]";
}

// Turns tar's listing into a map from member name to the other columns. TZ=UTC makes tar's times
// agree with utc() below, whatever the host's zone. Standard error is merged in so that a failing
// run shows its reason.
std::map<std::string, Listed> tar_listing(const std::string& tar) {
  std::string text;
  EXPECT_EQ(run_command("TZ=UTC tar --full-time -tvf " + tar + " 2>&1", &text), 0) << text;
  std::map<std::string, Listed> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    Listed l;
    std::string date, time, name;
    f >> l.perms >> l.owner >> l.size >> date >> time;
    // The name is the rest of the line, not one more word, because it may hold spaces and is
    // followed by the link target.
    std::getline(f >> std::ws, name);
    l.when = date + " " + time;
    // "./sh -> busybox" becomes the name "./sh" with the link "busybox". The target has to be
    // copied out before the name is cut, since both live in the same string.
    for (const char* sep : {" -> ", " link to "}) {
      const std::size_t at = name.find(sep);
      if (at == std::string::npos) continue;
      l.link = name.substr(at + std::strlen(sep));
      name.resize(at);
    }
    out[name] = l;
  }
  return out;
}

// Builds the column as tar prints it: type letter, then nine permission letters from the highest
// bit down. The special bits replace an execute letter, lower case if execute is set and upper
// case if not: mode 04750 on a file gives -rwsr-x---.
std::string perms(char type, std::uint32_t m) {
  std::string s(1, type);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m >> (8 - i)) & 1 ? rwx[i] : '-';
  if (m & 04000) s[3] = (m & 0100) ? 's' : 'S';
  if (m & 02000) s[6] = (m & 0010) ? 's' : 'S';
  if (m & 01000) s[9] = (m & 0001) ? 't' : 'T';
  return s;
}

std::string utc(std::int64_t t) {
  char buf[32];
  const std::time_t tt = static_cast<std::time_t>(t);
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", std::gmtime(&tt));
  return buf;
}

// What tar should list for the row's tree: every node, second names as hard links.
void expect_nodes(const flash::FsNode& n, std::int64_t untimed, std::map<std::uint64_t, std::string>& first,
                  std::map<std::string, Listed>& out) {
  using flash::EntryType;
  const flash::EntryInfo& e = n.entry;
  // Archive names are relative: the root is "./", and a directory ends in a slash, so /etc becomes
  // "./etc/".
  const std::string name = e.path == "/" ? "./" : "." + e.path + (e.type == EntryType::dir ? "/" : "");
  Listed l;
  l.owner = std::to_string(e.uid) + "/" + std::to_string(e.gid);
  // Formats that keep no times leave mtime empty; the caller says which time the export should
  // have put there.
  l.when = utc(e.mtime.value_or(untimed));
  l.size = "0";
  char type = '?';
  switch (e.type) {
    case EntryType::dir: type = 'd'; break;
    case EntryType::symlink: type = 'l', l.link = e.target; break;
    case EntryType::fifo: type = 'p'; break;
    case EntryType::chardev: type = 'c', l.size = std::to_string(e.major) + "," + std::to_string(e.minor); break;
    case EntryType::blockdev: type = 'b', l.size = std::to_string(e.major) + "," + std::to_string(e.minor); break;
    case EntryType::file: {
      // The first name seen for a link id is the file, and later ones become hard links to it.
      // Files without an id must not be joined, so each gets a key of its own, counted down from
      // the largest 64-bit value: the map grows with every new file, so the next key is lower.
      auto [it, fresh] = first.emplace(n.link_id ? n.link_id : ~std::uint64_t{0} - first.size(), name);
      type = fresh ? '-' : 'h';
      if (fresh) l.size = std::to_string(e.size);
      else l.link = it->second;
      break;
    }
    default: break;
  }
  l.perms = perms(type, e.mode);
  // A type the switch does not handle, such as a socket, is not expected in the listing.
  if (type != '?') out[name] = l;
  // A parent comes before its children, and the map of first names is shared over the whole walk.
  // The walk must meet files in the archive's order, or the file and its hard link would trade
  // places.
  for (const flash::FsNode& c : n.children) expect_nodes(c, untimed, first, out);
}

// Builds one flash image with the same tree in cramfs and both SquashFS versions, plus a smaller
// tree in minifs, saves it and opens it again. The tests then export from the opened image, so
// what they read has been through a file.
class ExportTest : public BuildTest {
 protected:
  void SetUp() override {
    BuildTest::SetUp();
    const std::string d = here_.path();
    for (const char* n : {"tree", "mini"}) ::mkdir((d + "/" + n).c_str(), 0755);
    for (const std::string& root : {d + "/tree", d + "/mini"}) {
      ::mkdir((root + "/etc").c_str(), 0750);
      write_text(root + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
      write_bytes(root + "/busybox", pattern(300000, 7));  // many blocks
      ::chmod((root + "/busybox").c_str(), 04755);
    }
    const std::string t = d + "/tree";
    ASSERT_EQ(::symlink("busybox", (t + "/sh").c_str()), 0);
    ASSERT_EQ(::mkfifo((t + "/etc/initctl").c_str(), 0600), 0);
    // Two names for one inode: the SquashFS partitions keep this link, while cramfs stores two
    // separate files.
    ASSERT_EQ(::link((t + "/etc/passwd").c_str(), (t + "/etc/passwd.hard").c_str()), 0);
    // Devices a process that is not root cannot make come from the meta; the cramfs one
    // does not fit the kernel's 8 + 8 bits.
    ::mkdir((t + "/dev").c_str(), 0755);
    // The meta overrides the host for /busybox: mode 4750 and owner 12/34 in place of 04755 and
    // the user running the test. /etc/sock is never made on the host and exists through its line
    // here alone. No line of the configuration names this file; it is found beside the tree.
    write_text(d + "/tree.meta", "/dev d 0755 0 0 1700000000\n/dev/null c 0666 0 0 1700000001 1 3\n"
                                 "/dev/odd b 0640 0 6 1700000002 1 300\n/busybox f 4750 12 34 1700000003\n"
                                 "/etc/sock s 0666 0 0 1700000004\n");
    write_bytes(d + "/boot.bin", pattern(0x9000, 3));
    write_text(d + "/flash.conf",
               "flash_size auto\ntable_version 4\ncrc32 true\n"
               "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
               "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
               "ROOT tree true CRAMFS ro 1 3 auto 0x100000 0\n"
               "SQ4 tree true SQUASHFS ro 1 3 auto 0x100000 0 block_size=4096\n"
               "SQ3 tree true SQUASHFS ro 1 3 auto 0x100000 0 version=3\n"
               "DATA mini false MINIFS rw 0 1 auto 0x100000 0x10000 size=2M\n");
    img_ = built_image(d + "/flash.conf", d + "/A.bin", 0);
    ASSERT_TRUE(img_);
    // A second name in minifs is an object of its own.
    partition_data* data = flash::flash_get_partition(img_.get(), "DATA");
    ASSERT_TRUE(data && data->fs);
    auto* dev = data->fs.get<minifs::minifs_device>();
    // Added to the opened image only, after A.bin was written, so the file on disk does not have
    // this link.
    ASSERT_TRUE(minifs::minifs_CreateNewObjectByName(dev, "/etc/passwd.hard", minifs::MINIFS_OBJECT_TYPE_HARDLINK, 0, 0,
                                                     0644, minifs::minifs_FindObjectByName(dev, "/etc/passwd"), nullptr));
  }

  // The image the configuration builds, saved to `out` and opened from there.
  static std::unique_ptr<::flash> built_image(const std::string& conf, const std::string& out,
                                              int unchanged) {
    // A failure at any step gives a null pointer, which callers must check before use. The
    // configuration's image is dropped on return; the one handed back was loaded from the saved
    // file.
    auto built = flash::flash_load_conf(conf.c_str());
    if (!built.ok() || !flash::flash_save(built->get(), out.c_str(), unchanged).is_ok()) return nullptr;
    auto loaded = flash::flash_load_bin(out.c_str());
    return loaded.ok() ? loaded.take() : nullptr;
  }

  Status export_to(const char* part, const std::string& tar, std::vector<std::string> options = {}) {
    return flash::export_partition(img_.get(), part, tar.c_str(), options);
  }

  // The partition must exist and its type must have a dispatch row, because neither pointer is
  // checked. An empty result means that the row gave no tree.
  std::optional<flash::FsNode> tree(const char* part) {
    partition_data* p = flash::flash_get_partition(img_.get(), part);
    return flash::fs_ops_for(p->info->file_system_type)->tree(*p);
  }

  // Members are destroyed in reverse order, so the image goes before the scratch directory that
  // holds its file.
  InScratchDir here_;
  std::unique_ptr<::flash> img_;
};

TEST_F(ExportTest, TarListsAndExtractsEveryNodeAsTheRowHasIt) {
  for (const char* part : {"ROOT", "SQ4", "SQ3", "DATA"}) {
    SCOPED_TRACE(part);
    const std::string tar = here_.path() + "/" + part + ".tar";
    {
      // The capture ends with this block, so the output of the checks further down is not
      // swallowed.
      CapturedConsole con;
      ASSERT_TRUE(export_to(part, tar).is_ok());
      if (std::string(part) != "DATA") {
        EXPECT_EQ(con.err(), std::string("warning: export: ") + part +
                                 ":/etc/sock is a socket, which a tar archive cannot hold; left out\n");
      }
    }
    std::optional<flash::FsNode> root = tree(part);
    ASSERT_TRUE(root);
    std::map<std::uint64_t, std::string> first;
    std::map<std::string, Listed> want;
    // Untimed nodes are expected at 0, the export's default when neither SOURCE_DATE_EPOCH nor
    // mtime= is given.
    expect_nodes(*root, 0, first, want);
    // Comparing whole maps also catches members that are missing and members that should not be
    // there.
    EXPECT_EQ(tar_listing(tar), want);

    // Extracted (devices left to the listing: a process that is not root cannot make
    // them), the files hold what the partition reads back, links stay links.
    const std::string out = here_.path() + "/x" + part;
    ::mkdir(out.c_str(), 0755);
    std::string text;
    ASSERT_EQ(run_command("tar --no-same-owner --exclude=./dev/* -xf " + tar + " -C " + out + " 2>&1", &text), 0)
        << text;
    for (const char* file : {"/busybox", "/etc/passwd"}) {
      // Larger than the 300000 bytes of busybox, so the read ends at the file's end and not at the
      // buffer's.
      std::vector<std::uint8_t> inside(400000);
      const int n = flash::flash_read(img_.get(), (std::string(part) + "/" + file).c_str(), inside.data(),
                                      static_cast<int>(inside.size()), 0);
      ASSERT_GT(n, 0) << file;
      inside.resize(static_cast<std::size_t>(n));
      EXPECT_EQ(read_bytes(out + file), inside) << file;
    }
    struct ::stat a {}, b {};
    ASSERT_EQ(::stat((out + "/etc/passwd").c_str(), &a), 0);
    ASSERT_EQ(::stat((out + "/etc/passwd.hard").c_str(), &b), 0);
    // Extracted hard links share an inode number, so equality is expected for every partition but
    // the cramfs one.
    EXPECT_EQ(a.st_ino == b.st_ino, std::string(part) != "ROOT");  // cramfs keeps no links
    if (std::string(part) != "DATA") {
      char target[64] = {};
      // readlink returns the length without adding a terminator: 7 for "busybox". The zeroed
      // buffer, with one byte held back, ends the string for the comparison below.
      EXPECT_EQ(::readlink((out + "/sh").c_str(), target, sizeof target - 1), 7);
      EXPECT_STREQ(target, "busybox");
    }
  }
  // The numbers the kernel reads a cramfs device as, and SquashFS's own.
  EXPECT_EQ(tar_listing(here_.path() + "/ROOT.tar")["./dev/odd"].size, "1,44");
  // The minor 300 needs nine bits. SquashFS keeps it whole, while the cramfs line above expects
  // 44, its low eight bits (300 - 256).
  EXPECT_EQ(tar_listing(here_.path() + "/SQ4.tar")["./dev/odd"].size, "1,300");
  // /etc/passwd is met first, so it holds the data, and the link names it by its archive name with
  // the leading "./".
  EXPECT_EQ(tar_listing(here_.path() + "/SQ4.tar")["./etc/passwd.hard"].link, "./etc/passwd");
}

TEST_F(ExportTest, SameBytesEveryTimeWithTheTimeGivenForNodesWithoutOne) {
  const std::string d = here_.path();
  ASSERT_TRUE(export_to("SQ4", d + "/a.tar").is_ok());
  ASSERT_TRUE(export_to("SQ4", d + "/b.tar").is_ok());
  EXPECT_EQ(read_bytes(d + "/a.tar"), read_bytes(d + "/b.tar"));

  // cramfs keeps no times: 0, SOURCE_DATE_EPOCH, or mtime= (which wins).
  ASSERT_TRUE(export_to("ROOT", d + "/r0.tar").is_ok());
  ::setenv("SOURCE_DATE_EPOCH", "1234567890", 1);
  ASSERT_TRUE(export_to("ROOT", d + "/r1.tar").is_ok());
  // The variable is still set here, so this shows mtime= overriding it: 86400 seconds is one day,
  // hence 1970-01-02. The prefix takes the place of the leading "." in the names.
  ASSERT_TRUE(export_to("ROOT", d + "/r2.tar", {"mtime=86400", "prefix=root"}).is_ok());
  // Made while SOURCE_DATE_EPOCH is set and compared below with a.tar, made without it: the
  // variable must not touch nodes that have times.
  ASSERT_TRUE(export_to("SQ4", d + "/c.tar").is_ok());
  ::unsetenv("SOURCE_DATE_EPOCH");
  EXPECT_EQ(tar_listing(d + "/r0.tar")["./busybox"].when, "1970-01-01 00:00:00");
  EXPECT_EQ(tar_listing(d + "/r1.tar")["./busybox"].when, "2009-02-13 23:31:30");
  EXPECT_EQ(tar_listing(d + "/r2.tar")["root/busybox"].when, "1970-01-02 00:00:00");
  EXPECT_EQ(read_bytes(d + "/c.tar"), read_bytes(d + "/a.tar"));  // times of its own

  // Standard output gets the same bytes.
  std::string out;
  {
    CapturedConsole con;
    ASSERT_TRUE(export_to("SQ4", "-").is_ok());
    out = con.out();
  }
  EXPECT_EQ(out, read_text(d + "/a.tar"));
  // And through the shell into a pipe, with the loader's notes kept off it.
  std::string piped;
  // A separate process opens the saved image, and standard error is not merged in this time, so
  // only what reaches standard output is compared.
  EXPECT_EQ(run_command(shell_binary() + " --quiet -c 'open " + d + "/A.bin; export SQ4 -'", &piped), 0);
  EXPECT_EQ(piped, read_text(d + "/a.tar"));
}

TEST_F(ExportTest, AFileThatCannotBeReadFailsAndLeavesTheTarget) {
  // Damage the middle of the cramfs image, inside the compressed blocks of the large
  // random file, after loading: the tree reads them from there.
  partition_data* p = flash::flash_get_partition(img_.get(), "ROOT");
  // XOR with a nonzero value changes every byte whatever it held, so all 64 bytes are sure to
  // differ.
  for (std::size_t i = p->info->used_size / 2; i < p->info->used_size / 2 + 64; ++i) (*p->buf)[i] ^= 0x5A;
  const std::string tar = here_.path() + "/root.tar";
  // The target exists beforehand, so the test can see that a failed export neither empties nor
  // replaces it.
  write_text(tar, "old");
  CapturedConsole con;
  EXPECT_TRUE(export_to("ROOT", tar).is_failed());
  EXPECT_EQ(con.out(), "error: export: ROOT:/busybox cannot be read\n");
  EXPECT_EQ(read_text(tar), "old");
  // Fetching the single file meets the same damage and must fail as well, without leaving a
  // partial copy on the host.
  EXPECT_TRUE(flash::flash_get(img_.get(), "ROOT/busybox", (here_.path() + "/bb").c_str()).is_failed());
  EXPECT_EQ(con.err(), "error: ROOT/busybox is damaged in the image and cannot be read whole; nothing written\n");
  EXPECT_FALSE(host_fs::exists(here_.path() + "/bb"));
}

// Extended attributes go in as the pax records tar reads (SCHILY.xattr.<name>).
TEST_F(ExportTest, ExtendedAttributesAsPaxRecords) {
  const std::string d = here_.path();
  write_bytes(d + "/x.img", read_bytes(fixture("squashfs4/v4_xattrs.sqsh")));
  write_text(d + "/x.conf", "flash_size auto\ntable_version 2\nTABLE NULL false RAW ro 0 1 0 0x10000 0\n"
                            "SQ x.img true SQUASHFS ro 1 3 auto 0x100000 0\n");
  // The 1 asks the save to keep the file system as it was given, so the export reads the fixture's
  // own attributes and not a rebuilt copy.
  std::unique_ptr<::flash> x = built_image(d + "/x.conf", d + "/X.bin", 1);  // the fixture's bytes
  ASSERT_TRUE(x);
  ASSERT_TRUE(flash::export_partition(x.get(), "SQ", (d + "/x.tar").c_str(), {}).is_ok());
  const std::string tar = read_text(d + "/x.tar");
  // A pax record ends in a newline, so including it checks the whole value and not just its
  // beginning.
  EXPECT_NE(tar.find("SCHILY.xattr.user.comment=accounts\n"), std::string::npos);
  EXPECT_NE(tar.find("SCHILY.xattr.trusted.overlay.opaque=y\n"), std::string::npos);
  // The capability value is binary, so only its key is looked for.
  EXPECT_NE(tar.find("SCHILY.xattr.security.capability="), std::string::npos);
  std::string text;
  EXPECT_EQ(run_command("tar --xattrs -tf " + d + "/x.tar 2>&1", &text), 0) << text;
  EXPECT_NE(text.find("./etc/passwd\n"), std::string::npos) << text;
  // tar puts them back on the host; user.* is ours to set as any user.
  host_fs::make_dir(d + "/out");
  ASSERT_EQ(run_command("tar --xattrs --xattrs-include='user.*' -xf " + d + "/x.tar -C " + d +
                            "/out 2>&1", &text), 0) << text;
  // With --only-values getfattr prints the bare value, without a name or a newline, so the text
  // can be compared exactly.
  EXPECT_EQ(run_command("getfattr --only-values -n user.comment " + d + "/out/etc/passwd", &text), 0);
  EXPECT_EQ(text, "accounts");
}

// BOOT exists but is raw, and NOPE does not exist; both get the same message. The options are
// tried on SQ4, which can be exported, so those refusals come from the option itself.
TEST_F(ExportTest, RefusesWhatItCannotExport) {
  struct Case {
    const char* part;
    std::vector<std::string> options;
    const char* said;
  };
  const Case cases[] = {
      {"BOOT", {}, "error: BOOT has no file system that could be read\n"},
      {"NOPE", {}, "error: NOPE has no file system that could be read\n"},
      {"SQ4", {"level=9"}, "error: export: level=9 is not prefix=<name> or mtime=<seconds>\n"},
      {"SQ4", {"prefix=../up"}, "error: export: prefix=../up is not prefix=<name> or mtime=<seconds>\n"},
      {"SQ4", {"mtime=-1"}, "error: export: mtime=-1 is not prefix=<name> or mtime=<seconds>\n"},
  };
  const std::string tar = here_.path() + "/none.tar";
  for (const Case& c : cases) {
    CapturedConsole con;
    EXPECT_TRUE(export_to(c.part, tar, c.options).is_failed()) << c.part;
    EXPECT_EQ(con.out(), c.said);
    // A refusal must come before the target is created; even an empty archive would fail here.
    EXPECT_FALSE(host_fs::exists(tar));
  }
}

}  // namespace
}  // namespace romsmith::test
