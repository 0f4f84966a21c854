// What a tree carries beyond names and bytes through unpack, get and the directory
// builds: extended attributes, owners, edits made on the host, exclusions.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "flash/build/build_support.h"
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

class HostAttributesTest : public BuildTest {
 protected:
  void mkflash(const std::string& conf, const std::string& out, int unchanged = 0) {
    auto img = flash::flash_load_conf(conf.c_str());
    ASSERT_TRUE(img.ok()) << conf;
    ASSERT_TRUE(flash::flash_save(img->get(), out.c_str(), unchanged).is_ok());
  }
  void unpack(const std::string& image, const std::string& dir) {
    ASSERT_TRUE(flash::unpack_image(image.c_str(), dir.c_str()).is_ok()) << image;
  }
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

}  // namespace
}  // namespace romsmith::test
