// What a tree carries beyond names and bytes through unpack, get and the directory
// builds: extended attributes, owners, edits made on the host, exclusions.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "flash/build/build_support.h"
#include "flash/build/round_trip.h"
#include "flash/fs/ops.h"
#include "flash/build/save.h"
#include "flash/build/unpack.h"
#include "flash/host/get_file.h"
#include "squashfs/tree.h"
#include "support/tree_lines.h"

namespace romsmith::test {
namespace {

bool have(const char* tool) {
  return run_command(std::string("command -v ") + tool + " >/dev/null 2>&1", nullptr) == 0;
}

std::string read_text(const std::string& path) {
  std::vector<std::uint8_t> b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// The value of xattr `name` of host path `path` itself, or "(none)".
std::string host_xattr(const std::string& path, const char* name) {
  char buf[256];
  const ssize_t n = ::lgetxattr(path.c_str(), name, buf, sizeof buf);
  return n < 0 ? "(none)" : std::string(buf, static_cast<std::size_t>(n));
}

// Runs the shell binary as user nobody; false when this process cannot switch.
bool as_nobody(const std::string& args, std::string* out) {
  if (::geteuid() != 0 || !have("setpriv")) return false;
  return run_command("setpriv --reuid=nobody --regid=nogroup --clear-groups " + shell_binary() + " " + args +
                         " 2>&1",
                     out) == 0;
}

// path -> "mode uid:gid mtime" of every entry of partition `part` of an image file.
std::map<std::string, std::string> entries_of(const std::string& image, const char* part) {
  std::map<std::string, std::string> out;
  auto img = flash::flash_load_bin(image.c_str());
  EXPECT_TRUE(img.ok()) << image;
  if (!img.ok()) return out;
  partition_data* p = flash::flash_get_partition(img->get(), part);
  const flash::FsOps* ops = p && p->info ? flash::fs_ops_for(p->info->file_system_type) : nullptr;
  EXPECT_TRUE(ops && p->fs) << part;
  if (!ops || !p->fs) return out;
  ops->walk(*p, "/", true, [&](const flash::EntryInfo& e) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", e.mode);
    out[e.path] = std::string(mode) + " " + std::to_string(e.uid) + ":" + std::to_string(e.gid) + " " +
                  (e.mtime ? std::to_string(*e.mtime) : "-");
    return true;
  });
  return out;
}

std::string owner_of(const std::map<std::string, std::string>& entries, const std::string& path) {
  auto it = entries.find(path);
  if (it == entries.end()) return "(missing)";
  const std::string& v = it->second;
  return v.substr(5, v.find(' ', 5) - 5);
}

std::string mode_of(const std::map<std::string, std::string>& entries, const std::string& path) {
  auto it = entries.find(path);
  return it == entries.end() ? "(missing)" : it->second.substr(0, 4);
}

std::string time_of(const std::map<std::string, std::string>& entries, const std::string& path) {
  auto it = entries.find(path);
  return it == entries.end() ? "(missing)" : it->second.substr(it->second.rfind(' ') + 1);
}

// A file-system partition built from directory `tree` with `options` in its columns.
std::string conf_for(const std::string& tree, const char* type, const std::string& options) {
  return "flash_size auto\ntable_version 2\nTABLE NULL false RAW ro 0 1 0 0x10000 0\n"
         "ROOT " + tree + " true " + type + " ro 1 3 auto 0x200000 0 " + options + "\n";
}

class HostAttributesTest : public RoundTripTest {
 protected:
  // A directory nobody may write into as well.
  std::string sub(const std::string& name) {
    std::string p = here_.path() + "/" + name;
    ::mkdir(p.c_str(), 0777);
    ::chmod(p.c_str(), 0777);
    ::chmod(here_.path().c_str(), 0755);
    return p;
  }
  // An image whose ROOT partition is `fs` (kept as it is).
  std::string image_with(const std::string& d, const std::string& fs, const char* type = "SQUASHFS") {
    write_bytes(d + "/fs.img", read_bytes(fs));
    write_text(d + "/flash.conf", "flash_size auto\ntable_version 2\nTABLE NULL false RAW ro 0 1 0 0x10000 0\n"
                                  "ROOT fs.img true " + std::string(type) + " ro 1 3 auto 0x100000 0\n");
    mkflash(d + "/flash.conf", d + "/A.bin", 1);
    ::chmod((d + "/A.bin").c_str(), 0644);
    return d + "/A.bin";
  }
  // The ROOT tree of an image file, as tree lines (xattrs included).
  std::vector<std::string> root_lines(const std::string& image) {
    auto img = flash::flash_load_bin(image.c_str());
    EXPECT_TRUE(img.ok());
    if (!img.ok()) return {};
    partition_data* p = flash::flash_get_partition(img->get(), "ROOT");
    EXPECT_TRUE(p && p->fs);
    if (!p || !p->fs) return {};
    return tree_lines(p->fs.get<squashfs::squashfs_data>()->root_entry);
  }
  InScratchDir here_;
};

std::vector<std::string> fixture_lines(const char* name) {
  auto t = squashfs::squashfs_load_memory(ByteView(read_bytes(fixture(name))));
  EXPECT_TRUE(t.ok());
  return t.ok() ? tree_lines((*t)->root_entry) : std::vector<std::string>{};
}

// The images mksquashfs -xattrs made: unpack writes the xattrs to the host and into the
// meta, mkflash builds them back; as nobody the meta keeps what the host refuses.
TEST_F(HostAttributesTest, XattrsRoundTripThroughUnpackAndMkflash) {
  if (::geteuid() != 0) GTEST_SKIP() << "trusted.* and security.* need root";
  const std::string d = sub("rt");
  const std::string a = image_with(d, fixture("squashfs4/v4_xattrs.sqsh"));
  unpack(a, d + "/a");
  const std::string meta = read_text(d + "/a/ROOT.meta");
  EXPECT_NE(meta.find("/bin/httpd f 0644 0 0 1262304000\n"
                      "xattr security.capability 0x0100000200040000000000000000000000000000\nhost 0644 1262304000\n"),
            std::string::npos)
      << meta;
  EXPECT_EQ(host_xattr(d + "/a/ROOT/etc/passwd", "user.comment"), "accounts");
  EXPECT_EQ(host_xattr(d + "/a/ROOT/lib/link", "trusted.link"), "t");
  EXPECT_EQ(host_xattr(d + "/a/ROOT/dev/fifo", "trusted.fifo"), "pipe");
  EXPECT_EQ(host_xattr(d + "/a/ROOT/bin/httpd", "security.capability").size(), 20u);
  mkflash(d + "/a/image.conf", d + "/B.bin");
  EXPECT_EQ(root_lines(d + "/B.bin"), fixture_lines("squashfs4/v4_xattrs.sqsh"));
  unpack(d + "/B.bin", d + "/b");
  mkflash(d + "/b/image.conf", d + "/C.bin");
  EXPECT_EQ(read_bytes(d + "/C.bin"), read_bytes(d + "/B.bin"));

  // Unprivileged: user.* reach the host, the others are warned about once per name.
  std::string out;
  if (!as_nobody("unpack " + d + "/B.bin " + d + "/n", &out)) GTEST_SKIP() << "cannot run as nobody: " << out;
  EXPECT_EQ(host_xattr(d + "/n/ROOT/etc/passwd", "user.comment"), "accounts");
  EXPECT_EQ(host_xattr(d + "/n/ROOT/lib/link", "trusted.link"), "(none)");
  // Three files carry security.capability: one warning.
  for (const char* name : {"trusted.link", "security.capability"}) {
    const std::string once = std::string("warning: xattr ") + name + " not set on the host";
    EXPECT_NE(out.find(once), std::string::npos) << out;
    EXPECT_EQ(out.find(once), out.rfind(once)) << out;
  }
  ASSERT_TRUE(as_nobody("mkflash " + d + "/n/image.conf " + d + "/D.bin", &out)) << out;
  EXPECT_EQ(read_bytes(d + "/D.bin"), read_bytes(d + "/B.bin"));
}

// get copies a file's xattrs with its bytes; capabilities survive (written after the
// content).
TEST_F(HostAttributesTest, GetWritesTheXattrsOfTheFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "security.* needs root";
  const std::string d = sub("get");
  const std::string a = image_with(d, fixture("squashfs4/v4_xattrs.sqsh"));
  auto img = flash::flash_load_bin(a.c_str());
  ASSERT_TRUE(img.ok());
  ASSERT_TRUE(flash::flash_get(img->get(), "ROOT//bin/ping", (d + "/ping").c_str()).is_ok());
  EXPECT_EQ(read_text(d + "/ping"), "ping binary\n");
  EXPECT_EQ(host_xattr(d + "/ping", "security.capability"),
            std::string("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20));
}

// Directory builds take xattrs from the host; formats without them say which files lose
// theirs.
TEST_F(HostAttributesTest, DirectoryBuildsTakeHostXattrsOrNameTheFilesThatLoseThem) {
  const std::string d = sub("dir");
  const std::string tree = d + "/tree";
  ::mkdir(tree.c_str(), 0755);
  write_text(tree + "/tagged", "x\n");
  write_text(tree + "/plain", "y\n");
  if (::lsetxattr((tree + "/tagged").c_str(), "user.origin", "host", 4, 0) != 0)
    GTEST_SKIP() << "no user xattrs here: " << std::strerror(errno);
  std::string out;
  ASSERT_EQ(run_command(shell_binary() + " mksquashfs " + tree + " " + d + "/x.sqsh 2>&1", &out), 0) << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  auto t = squashfs::squashfs_load_memory(ByteView(read_bytes(d + "/x.sqsh")));
  ASSERT_TRUE(t.ok());
  const squashfs::squashfs_entry* tagged = squashfs::squashfs_find((*t)->root_entry, "/tagged");
  ASSERT_TRUE(tagged && tagged->cur_inode.xattrs);
  EXPECT_EQ(*tagged->cur_inode.xattrs, (squashfs::XattrList{{"user.origin", {'h', 'o', 's', 't'}}}));
  EXPECT_FALSE(squashfs::squashfs_find((*t)->root_entry, "/plain")->cur_inode.xattrs);

  for (const std::string& cmd : {"mkcramfs " + tree + " " + d + "/x.cramfs", "mksquashfs " + tree + " " + d +
                                                                                  "/x3.sqsh version=3",
                                 "mkminifs " + tree + " " + d + "/x.minifs 1M"}) {
    SCOPED_TRACE(cmd);
    ASSERT_EQ(run_command(shell_binary() + " " + cmd + " 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("stores no extended attributes; not stored for 1 files: /tagged"), std::string::npos) << out;
  }
}

// Owners of entries no meta line describes: the host's for root, 0:0 for anyone else;
// owners=, uid= and gid= decide for every directory build.
TEST_F(HostAttributesTest, OwnersFollowTheProcessUnlessOptionsSayOtherwise) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a tree of several owners needs root";
  const std::string d = sub("own");
  const std::string tree = d + "/tree";
  ::mkdir(tree.c_str(), 0755);
  ::mkdir((tree + "/etc").c_str(), 0755);
  write_text(tree + "/etc/shadow", "root:*:1::\n");
  ASSERT_EQ(::chown((tree + "/etc/shadow").c_str(), 0, 42), 0);
  write_text(tree + "/user.txt", "u\n");
  ASSERT_EQ(::chown((tree + "/user.txt").c_str(), 1000, 1000), 0);
  ::chmod(tree.c_str(), 0755);
  ::chmod((tree + "/etc").c_str(), 0755);
  struct Case {
    const char* type;
    std::string options;
    std::string shadow, user;
  };
  const Case cases[] = {
      {"SQUASHFS", "", "0:42", "1000:1000"},          {"SQUASHFS", "owners=root", "0:0", "0:0"},
      {"SQUASHFS", "uid=7", "7:42", "7:1000"},        {"SQUASHFS", "owners=root gid=9", "0:9", "0:9"},
      {"SQUASHFS", "version=3", "0:42", "1000:1000"}, {"CRAMFS", "", "0:42", "1000:232"},
      {"CRAMFS", "owners=root", "0:0", "0:0"},        {"MINIFS", "", "0:42", "1000:1000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.options);
    write_text(d + "/flash.conf", conf_for("tree", c.type, c.options));
    std::string out;
    // cramfs holds 8-bit gids: 1000 does not fit and is an error unless forced.
    if (std::string(c.type) == "CRAMFS" && c.options.empty()) {
      EXPECT_FALSE(flash::flash_load_conf((d + "/flash.conf").c_str()).ok());
      continue;
    }
    mkflash(d + "/flash.conf", d + "/o.bin");
    auto e = entries_of(d + "/o.bin", "ROOT");
    EXPECT_EQ(owner_of(e, "/etc/shadow"), c.shadow);
    EXPECT_EQ(owner_of(e, "/user.txt"), c.user);
  }
  // mksquashfs and mkcramfs take the same keys.
  std::string out;
  ASSERT_EQ(run_command(shell_binary() + " mksquashfs " + tree + " " + d + "/m.sqsh uid=3 2>&1", &out), 0) << out;
  auto t = squashfs::squashfs_load_memory(ByteView(read_bytes(d + "/m.sqsh")));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(squashfs::squashfs_find((*t)->root_entry, "/etc/shadow")->cur_inode.uid, 3u);
  EXPECT_EQ(squashfs::squashfs_find((*t)->root_entry, "/etc/shadow")->cur_inode.gid, 42u);
  ASSERT_EQ(run_command(shell_binary() + " mkcramfs " + tree + " " + d + "/m.cramfs gid=5 2>&1", &out), 0) << out;
  EXPECT_NE(run_command(shell_binary() + " mkcramfs " + tree + " " + d + "/n.cramfs owners=nobody 2>&1", &out), 0);
  EXPECT_NE(out.find("owners must be host or root"), std::string::npos) << out;

  // Not root: 0:0 for what no meta line describes, the host's when asked.
  if (!as_nobody("mksquashfs " + tree + " " + d + "/n.sqsh", &out)) GTEST_SKIP() << "cannot run as nobody: " << out;
  t = squashfs::squashfs_load_memory(ByteView(read_bytes(d + "/n.sqsh")));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(squashfs::squashfs_find((*t)->root_entry, "/etc/shadow")->cur_inode.gid, 0u);
  ASSERT_TRUE(as_nobody("mksquashfs " + tree + " " + d + "/h.sqsh owners=host", &out)) << out;
  t = squashfs::squashfs_load_memory(ByteView(read_bytes(d + "/h.sqsh")));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(squashfs::squashfs_find((*t)->root_entry, "/etc/shadow")->cur_inode.gid, 42u);
  EXPECT_EQ(squashfs::squashfs_find((*t)->root_entry, "/user.txt")->cur_inode.uid, 1000u);
}

// Under fakeroot a process is root to itself: the owners it gave the tree are kept.
TEST_F(HostAttributesTest, FakerootOwnersAreTheHostOwners) {
  if (!have("fakeroot") || ::geteuid() != 0 || !have("setpriv")) GTEST_SKIP() << "needs fakeroot, root and setpriv";
  const std::string d = sub("fake");
  ::mkdir((d + "/tree").c_str(), 0777);
  write_text(d + "/tree/f", "x\n");
  ASSERT_EQ(run_command("chown -R nobody:nogroup " + d + "/tree", nullptr), 0);
  std::string out;
  // ASan, preloaded after fakeroot's library, is told not to mind the order.
  ASSERT_EQ(run_command("setpriv --reuid=nobody --regid=nogroup --clear-groups env ASAN_OPTIONS=verify_asan_link_order=0"
                        " fakeroot sh -c 'chown 5:6 " + d + "/tree/f && " + shell_binary() + " mksquashfs " + d +
                            "/tree " + d + "/o.sqsh' 2>&1",
                        &out),
            0)
      << out;
  auto t = squashfs::squashfs_load_memory(ByteView(read_bytes(d + "/o.sqsh")));
  ASSERT_TRUE(t.ok());
  const squashfs::squashfs_entry* f = squashfs::squashfs_find((*t)->root_entry, "/f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->cur_inode.uid, 5u);
  EXPECT_EQ(f->cur_inode.gid, 6u);
}

// After unpack, what the engineer changes on the host comes back: a chmod, a touch, an
// edited file; what is left alone keeps the meta's exact values; a renamed directory's
// old lines are named in one warning. Run as root, then as nobody.
void host_edits_come_back(const std::string& d, bool nobody) {
  const std::string tree = d + "/tree";
  ::mkdir(tree.c_str(), 0755);
  ::mkdir((tree + "/etc").c_str(), 0755);
  ::mkdir((tree + "/www").c_str(), 0755);
  for (const char* f : {"/etc/a", "/etc/b", "/etc/c", "/etc/d", "/www/index.html", "/www/logo"})
    write_text(tree + f, std::string("text of ") + f + "\n");
  ::chmod((tree + "/etc/d").c_str(), 0400);
  if (nobody) {
    ASSERT_EQ(run_command("chown -R nobody:nogroup " + tree, nullptr), 0);  // the engineer's own tree
  }
  ASSERT_EQ(run_command("find " + tree + " -exec touch -h -d @1262304000 {} +", nullptr), 0);
  // The meta gives /etc/c an owner the host copy does not show to nobody.
  write_text(d + "/tree.meta", "/etc/c f 0640 0 42 1262304000\n");
  write_text(d + "/flash.conf", conf_for("tree", "SQUASHFS", "mkfs_time=1"));
  std::string out;
  auto run = [&](const std::string& args) {
    if (nobody) {
      EXPECT_TRUE(as_nobody(args, &out)) << args << "\n" << out;
    } else {
      EXPECT_EQ(run_command(shell_binary() + " " + args + " 2>&1", &out), 0) << args << "\n" << out;
    }
  };
  auto sh = [&](const std::string& cmd) {
    const std::string line = nobody ? "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -c '" + cmd + "'" : cmd;
    EXPECT_EQ(run_command(line + " 2>&1", &out), 0) << cmd << "\n" << out;
  };
  run("mkflash " + d + "/flash.conf " + d + "/A.bin");
  run("unpack " + d + "/A.bin " + d + "/u");
  const std::string u = d + "/u/ROOT";
  // Unedited: the same bytes.
  run("mkflash " + d + "/u/image.conf " + d + "/B.bin");
  EXPECT_EQ(read_bytes(d + "/B.bin"), read_bytes(d + "/A.bin"));

  sh("chmod 0751 " + u + "/etc/a");
  sh("touch -d @1500000000 " + u + "/etc/b");
  sh("printf edited > " + u + "/etc/c");
  sh("mv " + u + "/www " + u + "/site");
  run("mkflash " + d + "/u/image.conf " + d + "/C.bin");
  EXPECT_NE(out.find("warning: " + d + "/u/ROOT.meta: 3 lines name paths the directory does not hold"), std::string::npos)
      << out;
  EXPECT_NE(out.find("/www, /www/index.html, /www/logo"), std::string::npos) << out;
  auto before = entries_of(d + "/A.bin", "ROOT");
  auto after = entries_of(d + "/C.bin", "ROOT");
  EXPECT_EQ(mode_of(after, "/etc/a"), "0751");
  EXPECT_EQ(time_of(after, "/etc/a"), "1262304000");
  EXPECT_EQ(time_of(after, "/etc/b"), "1500000000");
  EXPECT_EQ(mode_of(after, "/etc/b"), "0644");
  EXPECT_NE(time_of(after, "/etc/c"), "1262304000");  // edited now
  EXPECT_EQ(owner_of(after, "/etc/c"), "0:42");        // the meta's, as before
  EXPECT_EQ(mode_of(after, "/etc/c"), "0640");
  EXPECT_EQ(after.at("/etc/d"), before.at("/etc/d"));  // 0400, kept exactly even as nobody
  EXPECT_EQ(after.count("/www"), 0u);
  EXPECT_EQ(time_of(after, "/site/logo"), "1262304000");  // the host's time: no line for it
  // No line either: root takes the host's owner, anyone else 0:0.
  EXPECT_EQ(owner_of(after, "/site/logo"), "0:0");
}

TEST_F(HostAttributesTest, HostEditsWinOverTheMetaAsRoot) {
  host_edits_come_back(sub("edits"), false);
}

TEST_F(HostAttributesTest, HostEditsWinOverTheMetaAsAnotherUser) {
  std::string out;
  if (!as_nobody("version", &out)) GTEST_SKIP() << "cannot run as nobody: " << out;
  host_edits_come_back(sub("edits_nobody"), true);
}

// exclude= and exclude_from= leave paths out of every directory build; unpack records none.
TEST_F(HostAttributesTest, ExclusionsLeaveOutPathsAndTheirSubtrees) {
  const std::string d = sub("ex");
  const std::string tree = d + "/tree";
  for (const char* dir : {"", "/src", "/src/deep", "/cache", "/cache/x"}) ::mkdir((tree + dir).c_str(), 0755);
  for (const char* f : {"/a.o", "/keep.c", "/src/b.o", "/src/deep/c.o", "/src/deep/keep.h", "/cache/x/blob",
                        "/notes.txt", "/core"})
    write_text(tree + f, "x\n");
  write_text(d + "/list", "# build products\n\n  **/*.o\ncache\n");
  struct Case {
    std::string options;
    std::vector<std::string> gone;
  };
  const std::vector<Case> cases = {
      {"exclude=*.o", {"/a.o"}},
      {"exclude=**/*.o", {"/a.o", "/src/b.o", "/src/deep/c.o"}},
      {"exclude=cache", {"/cache", "/cache/x", "/cache/x/blob"}},
      {"exclude=src/**", {"/src/b.o", "/src/deep", "/src/deep/c.o", "/src/deep/keep.h"}},
      {"exclude=[ck]*", {"/cache", "/cache/x", "/cache/x/blob", "/core", "/keep.c"}},
      {"exclude=core exclude=notes.???", {"/core", "/notes.txt"}},
      {"exclude_from=list", {"/a.o", "/src/b.o", "/src/deep/c.o", "/cache", "/cache/x", "/cache/x/blob"}},
  };
  const std::vector<std::string> all = {"/", "/a.o", "/cache", "/cache/x", "/cache/x/blob", "/core", "/keep.c",
                                        "/notes.txt", "/src", "/src/b.o", "/src/deep", "/src/deep/c.o",
                                        "/src/deep/keep.h"};
  for (const char* type : {"SQUASHFS", "CRAMFS", "MINIFS"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(type) + " " + c.options);
      write_text(d + "/flash.conf", conf_for("tree", type, c.options));
      mkflash(d + "/flash.conf", d + "/o.bin");
      std::vector<std::string> want;
      for (const std::string& p : all)
        if (std::find(c.gone.begin(), c.gone.end(), p) == c.gone.end()) want.push_back(p);
      std::vector<std::string> got;
      for (const auto& [p, v] : entries_of(d + "/o.bin", "ROOT")) got.push_back(p);
      EXPECT_EQ(got, want);
    }
  }
  std::string out;
  ASSERT_EQ(run_command(shell_binary() + " mksquashfs " + tree + " " + d + "/m.sqsh exclude=**/*.o 2>&1", &out), 0)
      << out;
  auto t = squashfs::squashfs_load_memory(ByteView(read_bytes(d + "/m.sqsh")));
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(squashfs::squashfs_find((*t)->root_entry, "/src/b.o"));
  EXPECT_TRUE(squashfs::squashfs_find((*t)->root_entry, "/src/deep/keep.h"));
  EXPECT_NE(run_command(shell_binary() + " mksquashfs " + tree + " " + d + "/n.sqsh exclude_from=missing 2>&1", &out), 0);
  EXPECT_NE(out.find("cannot read the exclude list"), std::string::npos) << out;
  // What was left out stays out: unpack keeps no exclusion.
  write_text(d + "/flash.conf", conf_for("tree", "SQUASHFS", "exclude=cache"));
  mkflash(d + "/flash.conf", d + "/o.bin");
  unpack(d + "/o.bin", d + "/u");
  EXPECT_EQ(read_text(d + "/u/ROOT.meta").find("exclude"), std::string::npos);
  EXPECT_EQ(read_text(d + "/u/image.conf").find("exclude"), std::string::npos);
}

}  // namespace
}  // namespace romsmith::test
