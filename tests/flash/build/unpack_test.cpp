// The unpack-and-rebuild round trip: unpack, directories as partition data, get, and
// what each refuses.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "cramfs/tree.h"
#include "cramfs/writer.h"
#include "flash/access.h"
#include "flash/build/build_support.h"
#include "flash/build/round_trip.h"
#include "flash/host/get_file.h"
#include "flash/build/save.h"
#include "flash/build/unpack.h"
#include "flash/fs/ops.h"
#include "flash/host/fs_from_dir.h"
#include "squashfs/tree.h"

namespace romsmith::test {
namespace {

bool have(const char* tool) {
  std::string out;
  return run_command(std::string("command -v ") + tool + " >/dev/null 2>&1", &out) == 0;
}

std::string read_text(const std::string& path) {
  std::vector<std::uint8_t> b = read_bytes(path);
  return std::string(b.begin(), b.end());
}

// Every entry below `dir` as "path type detail" lines: content for files, target for
// links, nothing else for the rest (the .meta carries the attributes).
void list_tree(const std::string& dir, const std::string& rel, std::vector<std::string>* out) {
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr) << dir;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    const std::string p = dir + "/" + n;
    struct ::stat st {};
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    std::string line = rel + "/" + n;
    if (S_ISDIR(st.st_mode)) {
      out->push_back(line + " d");
      list_tree(p, rel + "/" + n, out);
    } else if (S_ISREG(st.st_mode)) {
      out->push_back(line + " f " + read_text(p));
    } else if (S_ISLNK(st.st_mode)) {
      char t[4096];
      ssize_t k = ::readlink(p.c_str(), t, sizeof t);
      out->push_back(line + " l " + std::string(t, static_cast<std::size_t>(std::max<ssize_t>(k, 0))));
    } else {
      out->push_back(line + " other");
    }
  }
}

std::vector<std::string> tree_of(const std::string& dir) {
  std::vector<std::string> out;
  list_tree(dir, "", &out);
  return out;
}

class UnpackTest : public RoundTripTest {
 protected:
  std::string sub(const std::string& name) {
    std::string p = here_.path() + "/" + name;
    ::mkdir(p.c_str(), 0755);
    return p;
  }
  InScratchDir here_;  // loaders and builders keep temporary files in the current directory
};

// An image around one file-system partition, with raw partitions on both sides.
std::string conf_around(const std::string& fs_line) {
  return "flash_size auto\ntable_version 2\ncrc32 true\n"
         "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
         "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n" +
         fs_line +
         "\nLOGO logo.bin true RAW ro 0 1 auto 0x10000 0\n";
}

void put_raw_files(const std::string& dir) {
  write_bytes(dir + "/boot.bin", pattern(0x9000, 3));
  write_bytes(dir + "/logo.bin", pattern(0x1234, 4));
}

TEST_F(UnpackTest, ImagesMadeByOtherToolsComeBackWithTheSameTreeAndTable) {
  struct Case {
    const char* fixture;
    const char* type;
  };
  const Case cases[] = {
      {"squashfs4/v4_default.sqsh", "SQUASHFS"}, {"squashfs4/v4_bcj_x86.sqsh", "SQUASHFS"},
      {"squashfs4/v4_b4096.sqsh", "SQUASHFS"},   {"squashfs4/v4_b1m.sqsh", "SQUASHFS"},
      {"squashfs3/v3_lzma.sqsh", "SQUASHFS"},    {"squashfs3/v3_minor0.sqsh", "SQUASHFS"},
      {"squashfs3/v3_best.sqsh", "SQUASHFS"},    {"cramfs/cramfs_nodes.cramfs", "CRAMFS"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string d = sub("case" + std::to_string(n++));
    put_raw_files(d);
    write_bytes(d + "/fs.img", read_bytes(fixture(c.fixture)));
    write_text(d + "/flash.conf",
               conf_around(std::string("ROOT fs.img true ") + c.type + " ro 1 3 auto 0x200000 0"));
    mkflash(d + "/flash.conf", d + "/A.bin", 1);  // the other tool's bytes, kept
    unpack(d + "/A.bin", d + "/a");
    mkflash(d + "/a/image.conf", d + "/B.bin");
    unpack(d + "/B.bin", d + "/b");

    // Same tree, every attribute: the meta files and the host trees agree.
    EXPECT_EQ(read_text(d + "/a/ROOT.meta"), read_text(d + "/b/ROOT.meta"));
    EXPECT_EQ(tree_of(d + "/a/ROOT"), tree_of(d + "/b/ROOT"));
    // Same table but for the rebuilt partition's used size and checksum; same raw bytes.
    auto la = flash::flash_simple_load_bin((d + "/A.bin").c_str());
    auto lb = flash::flash_simple_load_bin((d + "/B.bin").c_str());
    ASSERT_TRUE(la.ok() && lb.ok());
    auto a = la.take();
    auto b = lb.take();
    ASSERT_EQ(a->flash_table.count, b->flash_table.count);
    for (int i = 0; i < a->flash_table.count; ++i) {
      partition_info x = a->flash_table.tables[i], y = b->flash_table.tables[i];
      if (flash::partition_name(x) == "ROOT") x.used_size = y.used_size, x.crc32 = y.crc32;
      EXPECT_EQ(0, std::memcmp(&x, &y, sizeof x)) << flash::partition_name(x);
    }
    EXPECT_EQ(read_bytes(d + "/a/BOOT.bin"), read_bytes(d + "/b/BOOT.bin"));
    EXPECT_EQ(read_bytes(d + "/a/LOGO.bin"), read_bytes(d + "/b/LOGO.bin"));
    // B was built by romsmith from directories: its round trip is byte for byte.
    mkflash(d + "/b/image.conf", d + "/C.bin");
    EXPECT_EQ(read_bytes(d + "/B.bin"), read_bytes(d + "/C.bin"));
  }
}

// A source tree with what each format can hold: links (one pointing out of the tree),
// a fifo, hard links, odd names, set-id bits.
void make_tree(const std::string& root, bool minifs) {
  ASSERT_EQ(::mkdir((root + "/etc").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((root + "/bin").c_str(), 0755), 0);
  write_text(root + "/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
  write_bytes(root + "/bin/busybox", pattern(70000, 9));
  write_text(root + "/etc/with space", "spaced\n");
  ::chmod((root + "/bin/busybox").c_str(), 04755);
  if (minifs) return;
  ASSERT_EQ(::symlink("busybox", (root + "/bin/sh").c_str()), 0);
  ASSERT_EQ(::symlink("/etc", (root + "/outside").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/etc/initctl").c_str(), 0600), 0);
  ASSERT_EQ(::link((root + "/etc/passwd").c_str(), (root + "/etc/passwd.hard").c_str()), 0);
}

TEST_F(UnpackTest, ImagesBuiltFromDirectoriesRoundTripByteForByte) {
  const std::string d = sub("dirs");
  put_raw_files(d);
  for (const char* n : {"cram", "sq4", "sq3", "mini"}) ::mkdir((d + "/" + n).c_str(), 0755);
  make_tree(d + "/cram", false);
  make_tree(d + "/sq4", false);
  make_tree(d + "/sq3", false);
  make_tree(d + "/mini", true);
  // Device nodes a process that is not root cannot make: the meta alone lists them.
  write_text(d + "/cram.meta",
             "/ d 0755 0 0 0\n/dev d 0755 0 0 0\n/dev/console c 0600 0 5 0 5 1\n"
             "/etc/passwd f 0600 12 34 0\n");
  ::mkdir((d + "/cram/dev").c_str(), 0755);
  write_text(d + "/sq4.meta", "option mkfs_time=1700000000\n/dev/null c 0666 0 0 1700000001 1 3\n"
                              "/bin/busybox f 4755 1000 1000 1700000002\n");
  ::mkdir((d + "/sq4/dev").c_str(), 0755);
  write_text(d + "/flash.conf",
             "flash_size auto\ntable_version 4\ncrc32 true\n"
             "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
             "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
             "ROOT cram true CRAMFS ro 1 3 auto 0x100000 0\n"
             "SQ4 sq4 true SQUASHFS ro 1 3 auto 0x100000 0 bcj=x86 block_size=4096\n"
             "SQ3 sq3 true SQUASHFS ro 1 3 auto 0x100000 0 version=3 mkfs_time=1234\n"
             "DATA mini false MINIFS rw 0 1 auto 0x100000 0x10000 size=2M\n"
             "LOGO logo.bin true RAW ro 0 1 auto 0x10000 0\n");
  mkflash(d + "/flash.conf", d + "/A.bin");
  unpack(d + "/A.bin", d + "/u");
  mkflash(d + "/u/image.conf", d + "/B.bin");
  EXPECT_EQ(read_bytes(d + "/A.bin"), read_bytes(d + "/B.bin"));

  // What the trees hold: the link out of the tree stays a link; attributes from the meta.
  const std::string meta = read_text(d + "/u/SQ4.meta");
  EXPECT_NE(meta.find("/outside l 0777 0 0 "), std::string::npos) << meta;
  EXPECT_NE(meta.find("/dev/null c 0666 0 0 1700000001 1 3\n"), std::string::npos);
  EXPECT_NE(meta.find("/bin/busybox f 4755 1000 1000 1700000002\n"), std::string::npos);
  EXPECT_NE(meta.find("/etc/with\\x20space f "), std::string::npos);
  EXPECT_NE(meta.find("option bcj=x86\n"), std::string::npos);
  EXPECT_NE(meta.find("option mkfs_time=1700000000\n"), std::string::npos);
  EXPECT_EQ(read_text(d + "/u/SQ4/etc/with space"), "spaced\n");
  const std::string cram = read_text(d + "/u/ROOT.meta");
  EXPECT_NE(cram.find("/dev/console c 0600 0 5 0 5 1\n"), std::string::npos) << cram;
  EXPECT_NE(cram.find("/etc/passwd f 0600 12 34 0\n"), std::string::npos);
  EXPECT_NE(cram.find("/etc/initctl p 0600 "), std::string::npos);
  EXPECT_NE(read_text(d + "/u/SQ3.meta").find("option version=3.1\n"), std::string::npos);
  // minifs: the modes mkminifs gives (a volume's size is not stored: the default stands).
  const std::string mini = read_text(d + "/u/DATA.meta");
  EXPECT_NE(mini.find("/bin/busybox f 0664 0 0 0\n"), std::string::npos) << mini;
  EXPECT_NE(mini.find("/etc d 0775 0 0 0\n"), std::string::npos) << mini;
  EXPECT_NE(mini.find("option size=0x1400000\n"), std::string::npos) << mini;
  struct ::stat h1 {}, h2 {};
  ASSERT_EQ(::stat((d + "/u/SQ4/etc/passwd").c_str(), &h1), 0);
  ASSERT_EQ(::stat((d + "/u/SQ4/etc/passwd.hard").c_str(), &h2), 0);
  EXPECT_EQ(h1.st_ino, h2.st_ino);  // one inode in the image, one on the host
  EXPECT_EQ(h1.st_mtime, h2.st_mtime);

  // The standard readers accept what was built.
  auto loaded = flash::flash_simple_load_bin((d + "/B.bin").c_str());
  ASSERT_TRUE(loaded.ok());
  auto img = loaded.take();
  for (int i = 0; i < img->count; ++i) {
    partition_data& p = img->list[static_cast<std::size_t>(i)];
    const std::string name = flash::partition_name(*p.info);
    const std::string out = d + "/" + name + ".part";
    write_bytes(out, slice(*p.buf, 0, p.info->used_size));
    std::string text;
    if (name == "ROOT" && have("fsck.cramfs")) {
      EXPECT_EQ(run_command("fsck.cramfs " + out + " 2>&1", &text), 0) << text;
    }
    if (name == "SQ4") {
      // The options block names at least the 8192-byte metadata dictionary: with the
      // block size (4096) there, the kernel refuses the image.
      ASSERT_GE(p.buf->size(), 106u);
      EXPECT_EQ(load_le32(p.buf->data() + 98), 8192u);
      EXPECT_EQ(load_le32(p.buf->data() + 102), 1u);  // x86
    }
    if (name == "SQ4" && have("unsquashfs")) {
      EXPECT_EQ(run_command("unsquashfs -lln " + out + " 2>&1", &text), 0) << text;
      EXPECT_NE(text.find("squashfs-root/outside -> /etc"), std::string::npos) << text;
      EXPECT_NE(text.find("1000/1000"), std::string::npos) << text;
    }
    if ((name == "SQ4" || name == "ROOT") && have("7zz")) {
      EXPECT_EQ(run_command("7zz t " + out + " 2>&1", &text), 0) << text;
    }
  }
}

// Each meta names the partition's own image as a base, commented out; enabled, the
// next build copies its blocks (the line is live: without the file the build fails)
// and, the image being romsmith's own, gives the same bytes.
TEST_F(UnpackTest, TheBaseLineOfAMetaReusesThePartitionsOwnImage) {
  const std::string d = sub("based");
  put_raw_files(d);
  for (const char* n : {"cram", "sq4", "sq3", "mini"}) {
    ::mkdir((d + "/" + n).c_str(), 0755);
    make_tree(d + "/" + n, std::strcmp(n, "mini") == 0);
  }
  write_text(d + "/flash.conf",
             "flash_size auto\ntable_version 2\ncrc32 true\n"
             "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
             "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
             "ROOT cram true CRAMFS ro 1 3 auto 0x100000 0\n"
             "SQ4 sq4 true SQUASHFS ro 1 3 auto 0x100000 0 block_size=4096 mkfs_time=99\n"
             "SQ3 sq3 true SQUASHFS ro 1 3 auto 0x100000 0 version=3 mkfs_time=99\n"
             "DATA mini false MINIFS rw 0 1 auto 0x100000 0x10000 size=2M\n");
  mkflash(d + "/flash.conf", d + "/A.bin");
  unpack(d + "/A.bin", d + "/u");
  for (const char* n : {"ROOT", "SQ4", "SQ3"}) {
    SCOPED_TRACE(n);
    const std::string path = d + "/u/" + n + ".meta";
    std::string meta = read_text(path);
    const std::string line = std::string("# option base=") + n + ".bin\n";
    const std::size_t at = meta.find(line);
    ASSERT_NE(at, std::string::npos) << meta;
    EXPECT_LT(at, meta.find("\n/ d ")) << "among the options, before the entries";
    meta.erase(at, 2);
    write_text(path, meta);
  }
  EXPECT_EQ(read_text(d + "/u/DATA.meta").find("base="), std::string::npos);
  // Built from elsewhere: the base lies beside the meta.
  mkflash(d + "/u/image.conf", d + "/B.bin");
  EXPECT_EQ(read_bytes(d + "/A.bin"), read_bytes(d + "/B.bin"));
  ASSERT_EQ(::rename((d + "/u/SQ4.bin").c_str(), (d + "/u/SQ4.old").c_str()), 0);
  EXPECT_FALSE(flash::flash_load_conf((d + "/u/image.conf").c_str()).ok());
}

// Configuration columns name the compressor and its options; unpack records them, so the
// unpacked tree builds the same image again, and unsquashfs reads each.
TEST_F(UnpackTest, EveryCompressorRoundTripsByteForByte) {
  const std::string d = sub("comp");
  put_raw_files(d);
  struct Part {
    const char* name;
    const char* columns;
    const char* recorded;
  };
  const Part parts[] = {
      {"GZ", "comp=gzip Xcompression-level=6 Xwindow-size=12 Xstrategy=filtered,default",
       "option comp=gzip\noption Xcompression-level=6\noption Xwindow-size=12\noption Xstrategy=default,filtered\n"},
      {"LZMA", "comp=lzma block_size=64K", "option comp=lzma\n"},
      {"LZO", "comp=lzo Xalgorithm=lzo1x_1_15", "option comp=lzo\noption Xalgorithm=lzo1x_1_15\n"},
      {"LZ4", "comp=lz4 Xhc block_size=16K", "option comp=lz4\noption Xhc=1\n"},
      {"ZSTD", "comp=zstd Xcompression-level=4", "option comp=zstd\noption Xcompression-level=4\n"},
  };
  std::string conf = "flash_size auto\ntable_version 4\ncrc32 true\nBOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
                     "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n";
  for (const Part& p : parts) {
    const std::string src = d + "/" + p.name;
    ::mkdir(src.c_str(), 0755);
    make_tree(src, false);
    conf += std::string(p.name) + " " + p.name + " true SQUASHFS ro 1 3 auto 0x100000 0 " + p.columns + "\n";
  }
  write_text(d + "/flash.conf", conf);
  mkflash(d + "/flash.conf", d + "/A.bin");
  unpack(d + "/A.bin", d + "/u");
  mkflash(d + "/u/image.conf", d + "/B.bin");
  EXPECT_EQ(read_bytes(d + "/A.bin"), read_bytes(d + "/B.bin"));

  auto loaded = flash::flash_simple_load_bin((d + "/B.bin").c_str());
  ASSERT_TRUE(loaded.ok());
  auto img = loaded.take();
  for (const Part& p : parts) {
    SCOPED_TRACE(p.name);
    const std::string meta = read_text(d + "/u/" + p.name + ".meta");
    EXPECT_NE(meta.find(p.recorded), std::string::npos) << meta;
    EXPECT_EQ(tree_of(d + "/u/" + p.name), tree_of(d + "/" + p.name));
    if (!have("unsquashfs")) continue;
    for (int i = 0; i < img->count; ++i) {
      partition_data& part = img->list[static_cast<std::size_t>(i)];
      if (flash::partition_name(*part.info) != p.name) continue;
      const std::string out = d + "/" + p.name + ".part";
      write_bytes(out, slice(*part.buf, 0, part.info->used_size));
      std::string text;
      EXPECT_EQ(run_command("rm -rf " + d + "/x && unsquashfs -q -n -d " + d + "/x " + out + " 2>&1", &text), 0)
          << text;
      EXPECT_EQ(read_bytes(d + "/x/bin/busybox"), read_bytes(d + "/" + p.name + "/bin/busybox"));
    }
  }
}

TEST_F(UnpackTest, WritesOnlyInsideTheDirectory) {
  // A hostile tree: a link and a directory of one name, a link leading out, names a host
  // path cannot take.
  const std::string d = sub("hostile");
  auto image = std::make_unique<cramfs::cramfs_data>();
  cramfs::cramfs_data_init(image.get());
  host_fs::FileStatus st;
  st.st_mode = 040755;
  cramfs::Tree root(cramfs::cramfs_node_new(image.release(), "/", &st));
  auto add_node = [&](cramfs::entry* dir, const char* name, std::uint32_t mode,
                      const std::string& content) {
    cramfs::entry* n = cramfs::cramfs_node_new(root->image, name, nullptr);
    n->mode = mode;
    if (!content.empty()) n->buf.emplace(content.begin(), content.end());
    n->size = static_cast<std::uint32_t>(content.size());
    cramfs::cramfs_insert_sorted(dir, n);
    return n;
  };
  cramfs::entry* x = add_node(root.get(), "x", 040755, "");
  add_node(x, "inner", 0100644, "inner file");
  add_node(root.get(), "x", 0120777, d + "/victim");
  add_node(root.get(), "up", 0120777, "../../..");
  add_node(root.get(), "a/b", 0100644, "escaped");
  add_node(root.get(), "..", 0100644, "escaped");
  root->size = cramfs::cramfs_resize(root.get());
  auto bytes = cramfs::cramfs_mmap(root.get());
  ASSERT_TRUE(bytes.ok());
  write_bytes(d + "/fs.img", *bytes);
  put_raw_files(d);
  write_text(d + "/flash.conf", conf_around("ROOT fs.img true CRAMFS ro 1 3 auto 0x100000 0"));
  mkflash(d + "/flash.conf", d + "/A.bin", 1);
  ::mkdir((d + "/victim").c_str(), 0755);
  unpack(d + "/A.bin", d + "/u");
  EXPECT_TRUE(tree_of(d + "/victim").empty());
  struct ::stat s {};
  ASSERT_EQ(::lstat((d + "/u/ROOT/x").c_str(), &s), 0);
  EXPECT_TRUE(S_ISDIR(s.st_mode));
  EXPECT_EQ(read_text(d + "/u/ROOT/x/inner"), "inner file");
  ASSERT_EQ(::lstat((d + "/u/ROOT/up").c_str(), &s), 0);
  EXPECT_TRUE(S_ISLNK(s.st_mode));
  EXPECT_FALSE(host_fs::exists(d + "/u/ROOT/a"));
  EXPECT_FALSE(host_fs::exists(d + "/escaped"));

  // A directory that is not empty is refused, nothing written in it.
  const std::string busy = sub("busy");
  write_text(busy + "/keep", "keep");
  CapturedConsole con;
  EXPECT_FALSE(flash::unpack_image((d + "/A.bin").c_str(), busy.c_str()).is_ok());
  EXPECT_NE(con.out().find("is not an empty directory, nothing written"), std::string::npos);
  EXPECT_EQ(tree_of(busy), std::vector<std::string>{"/keep f keep"});
}

// More directories than unpack keeps open under a small descriptor limit: contents,
// second names across directories, links and fifos come out the same, and every
// directory keeps its stored time although its entries are made after it.
TEST_F(UnpackTest, WideTreesComeOutTheSameWhateverTheDescriptorLimit) {
  const std::string d = sub("wide");
  const std::string src = d + "/tree";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  std::vector<std::string> dirs = {src};
  for (int i = 0; i < 60; ++i) {
    const std::string dir = src + "/d" + std::to_string(i);
    ASSERT_EQ(::mkdir(dir.c_str(), i % 7 ? 0755 : 0750), 0);
    dirs.push_back(dir);
    write_bytes(dir + "/f", pattern(100 + static_cast<std::size_t>(i) * 211, static_cast<std::uint32_t>(i)));
    ASSERT_EQ(::symlink("f", (dir + "/l").c_str()), 0);
    if (i % 10 == 5) {
      ASSERT_EQ(::link((src + "/d0/f").c_str(), (dir + "/h").c_str()), 0);
    }
    if (i % 3 == 0) {
      ASSERT_EQ(::mkdir((dir + "/s").c_str(), 0700), 0);
      dirs.push_back(dir + "/s");
      ASSERT_EQ(::mkfifo((dir + "/s/p").c_str(), 0640), 0);
    }
  }
  for (std::size_t i = dirs.size(); i-- > 0;) {
    const struct timespec t[2] = {{0, UTIME_OMIT}, {1500000000 + static_cast<time_t>(i), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dirs[i].c_str(), t, 0), 0);
  }
  put_raw_files(d);
  write_text(d + "/flash.conf", conf_around("SQ tree true SQUASHFS ro 1 3 auto 0x100000 0"));
  mkflash(d + "/flash.conf", d + "/A.bin");
  unpack(d + "/A.bin", d + "/open");
  struct ::rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct ::rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 48);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const bool ok = flash::unpack_image((d + "/A.bin").c_str(), (d + "/few").c_str()).is_ok();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_TRUE(ok);

  const std::vector<std::string> want = tree_of(src);
  EXPECT_EQ(tree_of(d + "/open/SQ"), want);
  EXPECT_EQ(tree_of(d + "/few/SQ"), want);
  EXPECT_EQ(read_text(d + "/open/SQ.meta"), read_text(d + "/few/SQ.meta"));
  for (const char* u : {"/open/SQ", "/few/SQ"}) {
    SCOPED_TRACE(u);
    for (const std::string& dir : dirs) {
      struct ::stat a {}, b {};
      ASSERT_EQ(::stat(dir.c_str(), &a), 0);
      ASSERT_EQ(::stat((d + u + dir.substr(src.size())).c_str(), &b), 0) << dir;
      EXPECT_EQ(b.st_mtime, a.st_mtime) << dir;
    }
    struct ::stat h1 {}, h2 {};
    ASSERT_EQ(::stat((d + u + "/d0/f").c_str(), &h1), 0);
    ASSERT_EQ(::stat((d + u + "/d55/h").c_str(), &h2), 0);
    EXPECT_EQ(h1.st_ino, h2.st_ino);
  }
}

TEST_F(UnpackTest, WhatAFormatCannotHoldIsAnErrorNamingTheFile) {
  struct Case {
    const char* name;
    const char* type;
    std::string file;      // made in the source directory
    const char* meta;      // beside it, or null
    const char* options;
    const char* message;
  };
  const Case cases[] = {
      {"cramfs name", "CRAMFS", std::string(253, 'n'), nullptr, "", "holds at most 252"},
      {"cramfs owner", "CRAMFS", "f", "/f f 0644 70000 0 0\n", "", "owner 70000:0"},
      {"minifs name", "MINIFS", std::string(33, 'm'), nullptr, "", "holds at most 32"},
      {"minifs fifo", "MINIFS", "", "/p p 0600 0 0 0\n", "", "no device nodes"},
      {"bad option", "SQUASHFS", "f", nullptr, "block_size=1000", "block_size must be"},
      {"unknown option", "CRAMFS", "f", nullptr, "bcj=x86", "unknown build option bcj"},
      {"bad meta", "SQUASHFS", "f", "/f f 0644 0 0\n", "", "too few fields"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = sub("lim" + std::to_string(n++));
    ::mkdir((d + "/src").c_str(), 0755);
    if (!c.file.empty()) write_text(d + "/src/" + c.file, "x");
    if (c.meta) write_text(d + "/src.meta", c.meta);
    put_raw_files(d);
    write_text(d + "/flash.conf", conf_around(std::string("ROOT src true ") + c.type +
                                              " ro 1 3 auto 0x100000 0 " + c.options));
    CapturedConsole con;
    EXPECT_FALSE(flash::flash_load_conf((d + "/flash.conf").c_str()).ok());
    EXPECT_NE(con.out().find(c.message), std::string::npos) << con.out();
    if (!c.file.empty() && !c.meta && std::strlen(c.options) == 0) {
      EXPECT_NE(con.out().find(c.file), std::string::npos) << con.out();
    }
  }
}

// A cramfs device keeps its number in 16 bits, read by the kernel as major 8 + minor 8;
// ls, the walk and unpack's .meta all give that answer. A .meta from an older unpack
// with the number the host had (1 300) still builds the bytes it always built.
TEST_F(UnpackTest, CramfsDeviceNumbersAreWhatTheKernelReads) {
  const std::string d = sub("dev");
  put_raw_files(d);
  ::mkdir((d + "/cram").c_str(), 0755);
  ::mkdir((d + "/cram/dev").c_str(), 0755);
  write_text(d + "/cram.meta", "/dev/odd c 0600 0 0 0 1 300\n/dev/tty c 0600 0 0 0 4 64\n");
  write_text(d + "/flash.conf", conf_around("ROOT cram true CRAMFS ro 1 3 auto 0x100000 0"));
  {
    CapturedConsole con;
    mkflash(d + "/flash.conf", d + "/A.bin");
    EXPECT_EQ(con.err(), "warning: cramfs device /dev/odd is 1, 300; the kernel reads it as 1, 44\n");
  }
  auto loaded = flash::flash_load_bin((d + "/A.bin").c_str());
  ASSERT_TRUE(loaded.ok());
  auto img = loaded.take();
  partition_data* p = flash::flash_get_partition(img.get(), "ROOT");
  ASSERT_TRUE(p && p->fs);
  EXPECT_EQ(cramfs::cramfs_find(p->fs.get<cramfs::entry>(), "/dev/odd")->size, 0x10012Cu);  // as before
  std::vector<std::pair<std::string, std::uint32_t>> seen;
  flash::cramfs_ops().walk(*p, "/dev", true, [&](const flash::EntryInfo& e) {
    if (e.type == flash::EntryType::chardev) seen.emplace_back(e.path, e.major << 8 | e.minor);
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::uint32_t>>{{"/dev/odd", 0x12C}, {"/dev/tty", 0x440}}));

  unpack(d + "/A.bin", d + "/u");
  const std::string meta = read_text(d + "/u/ROOT.meta");
  EXPECT_NE(meta.find("/dev/odd c 0600 0 0 0 1 44\n"), std::string::npos) << meta;
  EXPECT_NE(meta.find("/dev/tty c 0600 0 0 0 4 64\n"), std::string::npos) << meta;
  // Built from the new meta, the kernel reads the same numbers again.
  mkflash(d + "/u/image.conf", d + "/B.bin");
  unpack(d + "/B.bin", d + "/v");
  EXPECT_EQ(read_text(d + "/v/ROOT.meta"), meta);
}

TEST_F(UnpackTest, GetWritesWholeFilesAndKeepsTheTargetOnFailure) {
  const std::string d = sub("get");
  ::mkdir((d + "/src").c_str(), 0755);
  const std::vector<std::uint8_t> big = pattern(5u << 20, 11);  // more than cat shows
  write_bytes(d + "/src/big.bin", big);
  ASSERT_EQ(::symlink("big.bin", (d + "/src/link").c_str()), 0);
  put_raw_files(d);
  write_text(d + "/flash.conf", conf_around("ROOT src true SQUASHFS ro 1 3 auto 0x800000 0"));
  mkflash(d + "/flash.conf", d + "/A.bin");
  auto loaded = flash::flash_load_bin((d + "/A.bin").c_str());
  ASSERT_TRUE(loaded.ok());
  auto img = loaded.take();
  ASSERT_TRUE(flash::flash_get(img.get(), "root//big.bin", (d + "/out.bin").c_str()).is_ok());
  EXPECT_EQ(read_bytes(d + "/out.bin"), big);
  write_text(d + "/keep.txt", "old");
  CapturedConsole con;
  EXPECT_FALSE(flash::flash_get(img.get(), "ROOT//missing", (d + "/keep.txt").c_str()).is_ok());
  EXPECT_FALSE(flash::flash_get(img.get(), "ROOT//", (d + "/keep.txt").c_str()).is_ok());
  EXPECT_FALSE(flash::flash_get(img.get(), "BOOT//x", (d + "/keep.txt").c_str()).is_ok());
  EXPECT_FALSE(flash::flash_get(img.get(), "ROOT//link", (d + "/keep.txt").c_str()).is_ok());
  EXPECT_EQ(read_text(d + "/keep.txt"), "old");
}

TEST_F(UnpackTest, MksquashfsMakesImagesTheStandardToolsRead) {
  if (!have("unsquashfs")) GTEST_SKIP() << "unsquashfs not installed";
  const std::string d = sub("mksq");
  ::mkdir((d + "/tree").c_str(), 0755);
  make_tree(d + "/tree", false);
  std::string out;
  for (const char* opts : {"", "block_size=1M bcj=x86,arm dict_size=512K", "version=3", "comp=gzip Xwindow-size=9",
                           "comp=lzo Xalgorithm=lzo1x_1", "comp=lz4 Xhc block_size=4K", "comp=zstd",
                           "comp=lzma"}) {
    SCOPED_TRACE(opts);
    const std::string img = d + "/out.sqsh";
    ASSERT_EQ(run_command(shell_binary() + " mksquashfs " + d + "/tree " + img + " " + opts, &out), 0)
        << out;
    if (std::strcmp(opts, "version=3") == 0) {
      // No standard tool here reads the LZMA variant: our reader must.
      auto tree = squashfs::squashfs_load_memory(ByteView(read_bytes(img)));
      ASSERT_TRUE(tree.ok());
      EXPECT_EQ((*tree)->version, 3);
      continue;
    }
    ASSERT_EQ(run_command("rm -rf " + d + "/x", &out), 0);
    ASSERT_EQ(run_command("unsquashfs -no-progress -d " + d + "/x " + img + " >/dev/null 2>&1", &out), 0);
    EXPECT_EQ(tree_of(d + "/x"), tree_of(d + "/tree"));
  }
  // A base coded with the same compressor and options gives its blocks: no warning, and
  // the same bytes as coding them (a zstd level of 2 has an options block that begins
  // like a metadata header).
  for (const char* comp : {"comp=zstd Xcompression-level=2", "comp=gzip Xcompression-level=2", "comp=lz4 Xhc"}) {
    SCOPED_TRACE(comp);
    const std::string opts = std::string(comp) + " mkfs_time=1700000000";
    ASSERT_EQ(run_command(shell_binary() + " mksquashfs " + d + "/tree " + d + "/a.sqsh " + opts + " 2>&1", &out), 0)
        << out;
    ASSERT_EQ(run_command(shell_binary() + " mksquashfs " + d + "/tree " + d + "/b.sqsh " + opts + " base=" + d +
                              "/a.sqsh 2>&1",
                          &out),
              0);
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    EXPECT_EQ(read_bytes(d + "/a.sqsh"), read_bytes(d + "/b.sqsh"));
  }
  // The directory named may itself be a link (links inside it stay links).
  ASSERT_EQ(::symlink((d + "/tree").c_str(), (d + "/via").c_str()), 0);
  ASSERT_EQ(run_command(shell_binary() + " mksquashfs " + d + "/via " + d + "/via.sqsh", &out), 0) << out;
  ASSERT_EQ(run_command("rm -rf " + d + "/x", &out), 0);
  ASSERT_EQ(run_command("unsquashfs -no-progress -d " + d + "/x " + d + "/via.sqsh >/dev/null 2>&1", &out), 0);
  EXPECT_EQ(tree_of(d + "/x"), tree_of(d + "/tree"));
  // Nothing is written for a tree the format cannot hold.
  write_text(d + "/tree.meta", "/etc/passwd f 0644 0 0 0 extra\n");
  EXPECT_NE(run_command(shell_binary() + " mksquashfs " + d + "/tree " + d + "/no.sqsh", &out), 0);
  EXPECT_NE(out.find("too many fields"), std::string::npos) << out;
  EXPECT_FALSE(host_fs::exists(d + "/no.sqsh"));
  // An image built over an existing one replaces it whole or not at all, and leaves
  // nothing beside it.
  write_text(d + "/keep.sqsh", "old");
  EXPECT_NE(run_command(shell_binary() + " mksquashfs " + d + "/tree " + d + "/keep.sqsh", &out), 0);
  EXPECT_EQ(read_text(d + "/keep.sqsh"), "old");
  ::unlink((d + "/tree.meta").c_str());
  for (const char* name : {"/keep.sqsh", "/fresh.sqsh"})
    ASSERT_EQ(run_command(shell_binary() + " mksquashfs " + d + "/tree " + d + name + " mkfs_time=1700000000", &out),
              0) << out;
  EXPECT_EQ(read_bytes(d + "/keep.sqsh"), read_bytes(d + "/fresh.sqsh"));
  std::vector<host_fs::DirEntry> hidden;
  auto is_hidden = [](const host_fs::DirEntry& e) { return e.name[0] == '.' && e.name != "." && e.name != ".."; };
  ASSERT_GE(host_fs::scandir(d.c_str(), &hidden, is_hidden, host_fs::name_less), 0);
  EXPECT_TRUE(hidden.empty());
}


// A whole process: its status, standard output and standard error.
struct ProcessRun {
  int status;
  std::string out, err;
};

ProcessRun run_shell(const std::string& dir, const std::string& args) {
  ProcessRun r;
  const std::string err_file = dir + "/stderr.txt";
  r.status =
      run_command("cd " + dir + " && " + shell_binary() + " " + args + " 2>" + err_file, &r.out);
  r.err = read_text(err_file);
  ::unlink(err_file.c_str());
  return r;
}

// The offset of the first occurrence of `what` at or after `from`; npos when none.
std::size_t find_bytes(const std::vector<std::uint8_t>& b, const std::string& what,
                       std::size_t from = 0) {
  auto same = [](std::uint8_t x, char y) { return x == static_cast<std::uint8_t>(y); };
  auto it = std::search(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(), what.begin(),
                        what.end(), same);
  return it == b.end() ? std::string::npos : static_cast<std::size_t>(it - b.begin());
}

// A byte of the block record at `rec` in a minifs volume: in a page's 500 data bytes,
// not its tags.
std::size_t payload_byte(std::size_t rec) {
  std::size_t at = rec + 20;
  while (at % 512 >= 500) ++at;
  return at;
}

// Damage in the image file that the loaded tree cannot show, and what unpack makes of
// it: the command fails naming the cause, nothing stands in for what could not be read,
// every .bin is the file's bytes, and image.conf builds no partition from a tree that
// lacks something.
TEST_F(UnpackTest, WhatCouldNotBeReadFailsTheUnpackByName) {
  constexpr std::size_t kPart = 0x20000;  // where conf_around puts the file system
  struct Case {
    const char* name;
    const char* fs_line;
    void (*damage)(std::vector<std::uint8_t>& image);
    const char* message;    // on standard error
    const char* missing;    // below the unpacked directory; null: nothing missing
    const char* conf_line;  // how image.conf builds the partition
    bool cut = false;       // the file lacks bytes: mkflash refuses the configuration
  };
  const Case cases[] = {
      {"file cut inside a minifs partition", "DATA src false MINIFS rw 0 1 auto 0x100000 0x10000",
       [](std::vector<std::uint8_t>& b) { b.resize(kPart + 0x10000); },
       "error: partition DATA is cut short: A.bin holds 65536 of its 131072 used bytes, "
       "written to DATA.cut; image.conf names DATA.bin, which is not written\n",
       "DATA.bin", "# DATA is cut short in A.bin (65536 of 131072 bytes, in DATA.cut): supply "
       "DATA.bin to build it\nDATA    DATA.bin ", true},
      {"file ending before a partition", "SQ src true SQUASHFS ro 1 3 auto 0x100000 0",
       [](std::vector<std::uint8_t>& b) { b.resize(kPart + 0x100000); },
       "error: partition LOGO lies past the end of A.bin: none of its 4660 used bytes are "
       "there; image.conf names LOGO.bin, which is not written\n",
       "LOGO.bin", "LOGO    LOGO.bin ", true},
      {"minifs block failing its CRC", "DATA src false MINIFS rw 0 1 auto 0x100000 0x10000",
       [](std::vector<std::uint8_t>& b) {
         const std::size_t rec = find_bytes(b, std::string("\xcd\xab\0\0", 4), kPart);
         ASSERT_NE(rec, std::string::npos);
         b[payload_byte(rec)] ^= 0xFF;
       },
       "error: minifs file /big is damaged: a content block fails its CRC-32 check\n"
       "error: partition DATA: minifs file /big could not be read whole from the image; not "
       "written\n",
       "DATA/big", "DATA    DATA.bin "},
      {"minifs file claiming 2 GiB", "DATA src false MINIFS rw 0 1 auto 0x100000 0x10000",
       [](std::vector<std::uint8_t>& b) {
         // Every copy of its header, the old ones the mount may still take included.
         int headers = 0;
         for (std::size_t at = kPart; (at = find_bytes(b, std::string("\xff" "big\0", 5), at)) !=
                                      std::string::npos;
              ++at, ++headers)
           store_le32(b.data() + at + 64, 0x7FFFFFF0);  // rawFileSize
         ASSERT_GT(headers, 0);
       },
       "error: minifs file /big claims 2147483632 bytes, more than the volume holds for it\n"
       "error: partition DATA: minifs file /big could not be read whole from the image; not "
       "written\n",
       "DATA/big", "DATA    DATA.bin "},
      {"SquashFS partition failing its CRC-32", "SQ src true SQUASHFS ro 1 3 auto 0x100000 0",
       [](std::vector<std::uint8_t>& b) { b[kPart + 0x4000] ^= 0xFF; },  // stored raw
       "error: partition SQ fails its CRC-32 check (0x", nullptr,
       "# SQ failed its CRC-32 check in A.bin: it is built from its .bin as read, with a new "
       "checksum\nSQ      SQ.bin "},
      {"cramfs block that does not inflate", "ROOT src false CRAMFS ro 1 3 auto 0x100000 0",
       [](std::vector<std::uint8_t>& b) {
         b[kPart + 0x8000] ^= 0xFF;
         b[kPart + 0x8001] ^= 0xFF;
       },
       "error: partition ROOT: cramfs file /big could not be read whole from the image; not "
       "written\n",
       "ROOT/big",
       "ROOT    ROOT.bin "},
      {"cramfs directory listed past the image", "ROOT src false CRAMFS ro 1 3 auto 0x100000 0",
       [](std::vector<std::uint8_t>& b) {
         const std::size_t name = find_bytes(b, std::string("sub\0", 4), kPart);
         ASSERT_NE(name, std::string::npos);
         std::uint32_t w = load_le32(b.data() + name - 4);
         store_le32(b.data() + name - 4, (w & 0x3F) | (0x3FFFFFFu << 6));  // offset
       },
       "error: partition ROOT: cramfs directory /sub could not be listed whole; what was read of "
       "it is written\n",
       "ROOT/sub/inner", "ROOT    ROOT.bin "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = sub("dmg" + std::to_string(n++));
    put_raw_files(d);
    ASSERT_EQ(::mkdir((d + "/src").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((d + "/src/sub").c_str(), 0755), 0);
    write_bytes(d + "/src/big", pattern(70000, 5));
    write_text(d + "/src/sub/inner", "inner\n");
    write_text(d + "/src/small", "small\n");
    write_text(d + "/flash.conf", conf_around(c.fs_line));
    mkflash(d + "/flash.conf", d + "/good.bin");
    std::vector<std::uint8_t> image = read_bytes(d + "/good.bin");
    c.damage(image);
    write_bytes(d + "/A.bin", image);

    const ProcessRun r = run_shell(d, "unpack A.bin u");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.missing) {
      EXPECT_FALSE(host_fs::exists(d + "/u/" + c.missing));
    }
    const std::string conf = read_text(d + "/u/image.conf");
    EXPECT_NE(conf.find(c.conf_line), std::string::npos) << conf;
    // Every .bin (and the part of a partition cut short) is the file's own bytes.
    auto raw = flash::flash_simple_load_bin((d + "/A.bin").c_str());
    ASSERT_TRUE(raw.ok());
    for (int i = 0; i < (*raw)->flash_table.count; ++i) {
      const partition_info& in = (*raw)->flash_table.tables[i];
      const std::string name = flash::partition_name(in);
      const std::size_t end = std::min<std::size_t>(in.start_addr + in.used_size, image.size());
      std::vector<std::uint8_t> bytes;
      if (in.start_addr < end) bytes = slice(image, in.start_addr, end - in.start_addr);
      for (const std::string& f : {d + "/u/" + name + ".bin", d + "/u/" + name + ".cut"}) {
        if (host_fs::exists(f)) {
          EXPECT_EQ(read_bytes(f), bytes) << f;
        }
      }
    }
    // Built back (file systems as given), the configuration gives the bytes as read, or
    // stops at the line of a partition whose bytes are missing.
    const ProcessRun b = run_shell(d, "mkflash u/image.conf B.bin unchanged_fs");
    if (c.cut) {
      EXPECT_NE(b.status, 0);
      EXPECT_NE(b.err.find("image.conf:"), std::string::npos) << b.err;
      EXPECT_NE(b.err.find(std::string(c.missing) + ": No such file or directory"), std::string::npos)
          << b.err;
      EXPECT_FALSE(host_fs::exists(d + "/B.bin"));
      continue;
    }
    ASSERT_EQ(b.status, 0) << b.out << b.err;
    auto rebuilt = flash::flash_simple_load_bin((d + "/B.bin").c_str());
    ASSERT_TRUE(rebuilt.ok());
    for (int i = 0; i < (*raw)->count; ++i) {
      const partition_data& was = (*raw)->list[static_cast<std::size_t>(i)];
      const partition_data& now = (*rebuilt)->list[static_cast<std::size_t>(i)];
      if (flash::partition_name(*was.info) == "TABLE") continue;  // new checksums
      EXPECT_EQ(slice(*now.buf, 0, now.info->used_size), slice(*was.buf, 0, was.info->used_size))
          << flash::partition_name(*was.info);
    }
  }
}

// A partition's .bin is copied while its tree is written. When the .bin cannot be
// written, that is the one failure said: nothing the tree's writing said (the partition
// fails its CRC), and nothing of the tree, is left.
TEST_F(UnpackTest, ABinThatCannotBeWrittenIsTheOnlyFailureSaid) {
  const std::string d = sub("fsize");
  put_raw_files(d);
  ASSERT_EQ(::mkdir((d + "/src").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((d + "/src/sub").c_str(), 0755), 0);
  for (int i = 0; i < 8; ++i) write_bytes(d + "/src/f" + std::to_string(i), pattern(30000, 10 + i));
  write_text(d + "/src/sub/inner", "inner\n");
  write_text(d + "/flash.conf", conf_around("SQ src true SQUASHFS ro 1 3 auto 0x100000 0"));
  mkflash(d + "/flash.conf", d + "/good.bin");
  std::vector<std::uint8_t> image = read_bytes(d + "/good.bin");
  image[0x20000 + 0x4000] ^= 0xFF;  // in a block stored raw
  write_bytes(d + "/A.bin", image);

  // 200 blocks of 512 bytes: every file of the tree fits, the partition's .bin does not.
  std::string out;
  const int status = run_command("cd " + d + " && ulimit -f 200 && " + shell_binary() +
                                     " unpack A.bin u 2>stderr.txt",
                                 &out);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "error: cannot write u/SQ.bin: File too large\n");
  EXPECT_EQ(read_text(d + "/stderr.txt"), "");
  EXPECT_TRUE(host_fs::exists(d + "/u/BOOT.bin"));
  for (const char* made : {"u/SQ", "u/SQ.meta", "u/LOGO.bin", "u/image.conf"})
    EXPECT_FALSE(host_fs::exists(d + "/" + made)) << made;
}

// A damaged minifs file through every command that reads files: the file is named, the
// command fails, and nothing is written for it.
TEST_F(UnpackTest, DamagedMinifsFilesAreNotReadByAnyCommand) {
  const std::string d = sub("readers");
  put_raw_files(d);
  ASSERT_EQ(::mkdir((d + "/src").c_str(), 0755), 0);
  write_bytes(d + "/src/big", pattern(30000, 7));
  write_text(d + "/flash.conf",
             conf_around("DATA src false MINIFS rw 0 1 auto 0x100000 0x10000"));
  mkflash(d + "/flash.conf", d + "/good.bin");
  std::vector<std::uint8_t> image = read_bytes(d + "/good.bin");
  // The third block's record: the first two load, then the load fails.
  std::size_t rec = 0x20000;
  for (int k = 0; k < 3; ++k) rec = find_bytes(image, std::string("\xcd\xab\0\0", 4), rec + 1);
  ASSERT_NE(rec, std::string::npos);
  image[payload_byte(rec)] ^= 0xFF;
  write_bytes(d + "/A.bin", image);
  write_bytes(d + "/vol.img", slice(image, 0x20000, 0x100000));
  write_text(d + "/keep", "old");
  ASSERT_EQ(::mkdir((d + "/dump").c_str(), 0755), 0);
  struct Case {
    const char* args;
    const char* message;
    const char* untouched;  // a file the command must not write
  };
  const Case cases[] = {
      {"unminifs vol.img out", "error: minifs file /big is damaged: a content block fails its "
                               "CRC-32 check\n", "out/big"},
      {"-c 'open A.bin; get DATA//big keep'", "error: DATA//big is damaged in the image", nullptr},
      {"-c 'open A.bin; cat DATA//big'", "error: minifs file /big is damaged", nullptr},
      {"-c 'open A.bin; dump dump'", "error: minifs file /big is damaged", "dump/DATA/big"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const ProcessRun r = run_shell(d, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (c.untouched) {
      EXPECT_FALSE(host_fs::exists(d + "/" + c.untouched));
    }
    EXPECT_EQ(read_text(d + "/keep"), "old");
  }
  // In-process, every read of the file fails, the first and the ones after it.
  auto loaded = flash::flash_load_bin((d + "/A.bin").c_str());
  ASSERT_TRUE(loaded.ok());
  std::vector<std::uint8_t> buf(100);
  CapturedConsole con;
  EXPECT_EQ(flash::flash_read(loaded->get(), "DATA//big", buf.data(), 100, 0), -1);
  EXPECT_EQ(flash::flash_read(loaded->get(), "DATA//big", buf.data(), 100, 0), -1);
}

// Paths far longer than PATH_MAX: 20 nested names of 250 bytes, with a file, a link and
// a fifo at the bottom, unpacked whole and built back into the same image.
TEST_F(UnpackTest, TreesDeeperThanPathMaxComeOutWhole) {
  const std::string d = sub("deep");
  put_raw_files(d);
  ASSERT_EQ(::mkdir((d + "/src").c_str(), 0755), 0);
  int fd = ::open((d + "/src").c_str(), O_RDONLY | O_DIRECTORY);
  for (int i = 0; i < 20; ++i) {
    const std::string name(250, static_cast<char>('a' + i));
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0);
    const int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    fd = next;
    ASSERT_GE(fd, 0);
  }
  const int f = ::openat(fd, "leaf", O_WRONLY | O_CREAT, 0644);
  ASSERT_EQ(::write(f, "deep\n", 5), 5);
  ::close(f);
  ASSERT_EQ(::symlinkat("leaf", fd, "link"), 0);
  ASSERT_EQ(::mkfifoat(fd, "pipe", 0600), 0);
  ::close(fd);
  write_text(d + "/flash.conf", conf_around("SQ src true SQUASHFS ro 1 3 auto 0x100000 0"));
  mkflash(d + "/flash.conf", d + "/A.bin");

  const ProcessRun r = run_shell(d, "unpack A.bin u");
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::string deepest = d + "/u/SQ";
  for (int i = 0; i < 20; ++i) deepest += "/" + std::string(250, static_cast<char>('a' + i));
  struct ::stat st {};
  const host_fs::AtPath leaf(deepest + "/leaf"), link(deepest + "/link"), pipe(deepest + "/pipe");
  ASSERT_TRUE(leaf.ok());
  EXPECT_EQ(::fstatat(leaf.dir(), leaf.name(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(st.st_size, 5);
  EXPECT_EQ(::fstatat(link.dir(), link.name(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(::fstatat(pipe.dir(), pipe.name(), &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  mkflash(d + "/u/image.conf", d + "/B.bin");
  EXPECT_EQ(read_bytes(d + "/A.bin"), read_bytes(d + "/B.bin"));
}

TEST_F(UnpackTest, SocketsAreMadeAndBuiltBackAsSockets) {
  const std::string d = sub("sock");
  put_raw_files(d);
  ASSERT_EQ(::mkdir((d + "/src").c_str(), 0755), 0);
  write_text(d + "/src/f", "f\n");
  write_text(d + "/src.meta", "/run d 0755 0 0 0\n/run/ctl s 0660 0 0 1700000000\n");
  ASSERT_EQ(::mkdir((d + "/src/run").c_str(), 0755), 0);
  write_text(d + "/flash.conf", conf_around("SQ src true SQUASHFS ro 1 3 auto 0x100000 0"));
  mkflash(d + "/flash.conf", d + "/A.bin");
  unpack(d + "/A.bin", d + "/u");
  struct ::stat st {};
  ASSERT_EQ(::lstat((d + "/u/SQ/run/ctl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mtime, 1700000000);
  // Built from the directory with the meta set aside, the host's socket stands alone.
  ::rename((d + "/u/SQ.meta").c_str(), (d + "/u/SQ.meta.off").c_str());
  mkflash(d + "/u/image.conf", d + "/B.bin");
  auto b = flash::flash_load_bin((d + "/B.bin").c_str());
  ASSERT_TRUE(b.ok());
  partition_data* p = flash::flash_get_partition(b->get(), "SQ");
  ASSERT_TRUE(p && p->fs);
  const squashfs::squashfs_entry* e =
      squashfs::squashfs_find(p->fs.get<squashfs::squashfs_data>()->root_entry, "/run/ctl");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->stbuf.st_mode & 0170000, 0140000u);
}

}  // namespace
}  // namespace romsmith::test
