// Rebuilt images read by the standard tools: unsquashfs (version 4) and 7-Zip (both
// versions) list and extract them exactly as they do the images the tree came from.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <string_view>

#include "common/clock.h"
#include "squashfs/writer/pipeline.h"
#include "squashfs/v3/writer.h"
#include "squashfs/v4/writer.h"
#include "squashfs/tree.h"
#include "support/test_support.h"

namespace romsmith::squashfs {
namespace {

using test::InScratchDir;
using test::run_command;

bool have(const char* tool) {
  std::string out;
  return run_command(std::string("command -v ") + tool + " >/dev/null 2>&1", &out) == 0;
}

// A failing command is recorded as a test failure with its output, but the caller goes on, so the
// later comparisons still run.
std::string run(const std::string& cmd) {
  std::string out;
  int rc = run_command(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// Types, modes, owners, times, device numbers and link targets of an extracted tree,
// then the checksums of its regular files.
std::string describe(const std::string& dir) {
  // The cd makes the paths relative, so trees in different directories give equal text, and sort
  // removes the directory order find follows. -mindepth 1 leaves out the top directory itself.
  return run("cd " + dir + " && find . -mindepth 1 -exec stat -c '%n|%F|%a|%u|%g|%Y|%t:%T|%h|%N' {} + | sort"
             " && find . -type f -exec sha256sum {} + | sort");
}

// unsquashfs -lls without directory sizes (they follow the directory listing layout).
std::string unsquashfs_listing(const std::string& image) {
  std::istringstream in(run("unsquashfs -lls -no-xattrs " + image));
  std::string line, out;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != 'd') {
      if (line.find("squashfs-root") != std::string::npos) out += line + "\n";
      continue;
    }
    std::istringstream f(line);
    std::string mode, owner, size, date, time, path;
    f >> mode >> owner >> size >> date >> time >> path;
    out += mode + " " + owner + " " + date + " " + time + " " + path + "\n";
  }
  return out;
}

// 7zz l -slt, entries only, without the packed sizes.
std::string sevenzip_listing(const std::string& image) {
  std::istringstream in(run("7zz l -slt " + image));
  std::string line, out;
  bool entries = false;
  while (std::getline(in, line)) {
    // The properties of the archive itself come before this line and may differ between two images
    // of one tree, so collecting starts here. The flag is set before the test below, so the dashes
    // themselves are kept.
    if (line == "----------") entries = true;
    if (!entries || line.rfind("Packed Size", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

std::string rebuild_fixture(const char* name, const std::string& out_name) {
  // The file's bytes are a temporary, gone after this statement, so the loaded tree must not point
  // into them.
  auto loaded = squashfs_load_memory(ByteView(test::read_bytes(test::fixture(std::string(name) + ".sqsh"))));
  EXPECT_TRUE(loaded.ok());
  // ASSERT macros need a void function; this one returns an empty name instead, on which the
  // callers end their test.
  if (!loaded.ok()) return "";
  auto image = squashfs_mmap((*loaded)->root_entry);
  EXPECT_TRUE(image.ok() && *image);
  if (!image.ok() || !*image) return "";
  test::write_bytes(out_name, **image);
  return out_name;
}

// The tests choose by the end of these names: "lz4" is left out for 7-Zip, "lzma" for the kernel.
// A new entry ending that way is skipped there too.
const char* const kV4[] = {"squashfs4/v4_default",    "squashfs4/v4_b4096",   "squashfs4/v4_b1m",
                           "squashfs4/v4_bcj_x86",    "squashfs4/v4_dict50",  "squashfs4/v4_nofrag",
                           "squashfs4/v4_alwaysfrag", "squashfs4/v4_uncompressed",
                           "squashfs4/v4_nodup",      "squashfs4/v4_bigdir",  "squashfs4/v4_gzip",
                           "squashfs4/v4_comp_gzip",  "squashfs4/v4_comp_lzma", "squashfs4/v4_comp_lzo",
                           "squashfs4/v4_comp_lzo1",  "squashfs4/v4_comp_lz4",  "squashfs4/v4_comp_zstd"};
const char* const kV3[] = {"squashfs3/v3_zlib",    "squashfs3/v3_lzma",      "squashfs3/v3_mixed",
                           "squashfs3/v3_best",    "squashfs3/v3_nofrag",    "squashfs3/v3_alwaysfrag",
                           "squashfs3/v3_uncompressed", "squashfs3/v3_checkdata",
                           "squashfs3/v3_minor0",  "squashfs3/v3_nodup",     "squashfs3/v3_bigdir"};

TEST(SquashfsBuildInterop, UnsquashfsListsAndExtractsRebuiltImagesAsTheOriginals) {
  if (!have("unsquashfs")) GTEST_SKIP() << "unsquashfs not installed";
  InScratchDir here;
  for (const char* name : kV4) {
    SCOPED_TRACE(name);
    std::string original = test::fixture(std::string(name) + ".sqsh");
    std::string rebuilt = rebuild_fixture(name, "rebuilt.sqsh");
    ASSERT_FALSE(rebuilt.empty());
    EXPECT_EQ(unsquashfs_listing(rebuilt), unsquashfs_listing(original));
    // rm comes first because a and b still hold the previous fixture's files. The && chain makes a
    // failure of either extraction fail the whole command.
    run("rm -rf a b && unsquashfs -q -no-xattrs -d a " + original + " >/dev/null && unsquashfs -q -no-xattrs -d b " +
        rebuilt + " >/dev/null");
    EXPECT_EQ(describe("b"), describe("a"));
  }
}

TEST(SquashfsBuildInterop, SevenZipListsAndExtractsRebuiltImagesOfBothVersions) {
  if (!have("7zz")) GTEST_SKIP() << "7zz not installed";
  InScratchDir here;
  std::vector<const char*> all(std::begin(kV4), std::end(kV4));
  all.insert(all.end(), std::begin(kV3), std::end(kV3));
  for (const char* name : all) {
    SCOPED_TRACE(name);
    if (std::string_view(name).ends_with("lz4")) continue;  // 7-Zip reads no LZ4 SquashFS
    std::string original = test::fixture(std::string(name) + ".sqsh");
    std::string rebuilt = rebuild_fixture(name, "rebuilt.sqsh");
    ASSERT_FALSE(rebuilt.empty());
    EXPECT_EQ(sevenzip_listing(rebuilt), sevenzip_listing(original));
    run("rm -rf a b && 7zz x -snld -y -oa " + original + " >/dev/null && 7zz x -snld -y -ob " + rebuilt +
        " >/dev/null");
    // sha256sum prints the path beside each checksum, so a missing or renamed file shows as well
    // as a changed one.
    EXPECT_EQ(run("cd a && find . -type f -exec sha256sum {} + | sort"),
              run("cd b && find . -type f -exec sha256sum {} + | sort"));
  }
}

TEST(SquashfsBuildInterop, EmptiedRootIsAValidImage) {
  if (!have("unsquashfs")) GTEST_SKIP() << "unsquashfs not installed";
  InScratchDir here;
  auto loaded = squashfs_load_memory(ByteView(test::read_bytes(test::fixture("squashfs4/v4_default.sqsh"))));
  ASSERT_TRUE(loaded.ok());
  // Each removal makes the next sibling the first child, so the loop asks root again instead of
  // following a removed entry's `next`. A failed removal has to end the test, or the loop would
  // keep trying the same child.
  squashfs_entry* root = (*loaded)->root_entry;
  while (root->child) ASSERT_EQ(squashfs_rm(root, root->child->path.c_str()), 0);
  auto image = squashfs_mmap(root);
  ASSERT_TRUE(image.ok() && *image);
  test::write_bytes("empty.sqsh", **image);
  std::string out = run("unsquashfs -lls empty.sqsh");
  EXPECT_NE(out.find("squashfs-root\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("squashfs-root/"), std::string::npos) << out;

  // 7-Zip opens no image without entries, not even one of mksquashfs: not checked there.
}

// The kernel's own driver mounts rebuilt version 4 images and shows the same tree as
// unsquashfs extracts from the originals. Needs root and loop devices; skipped otherwise.
TEST(SquashfsBuildInterop, KernelMountsRebuiltImages) {
  if (!have("unsquashfs") || ::geteuid() != 0) GTEST_SKIP() << "needs root and unsquashfs";
  InScratchDir here;
  std::string out;
  ASSERT_EQ(run_command("mkdir -p mnt", &out), 0);
  for (const char* name : kV4) {
    SCOPED_TRACE(name);
    if (std::string_view(name).ends_with("lzma")) continue;  // the kernel has no lzma driver
    std::string original = test::fixture(std::string(name) + ".sqsh");
    std::string rebuilt = rebuild_fixture(name, "rebuilt.sqsh");
    ASSERT_FALSE(rebuilt.empty());
    if (run_command("mount -o loop,ro -t squashfs rebuilt.sqsh mnt 2>&1", &out) != 0)
      GTEST_SKIP() << "cannot mount here: " << out;
    // The text is taken while mounted and compared after umount, so a mismatch leaves nothing
    // mounted, and the mount point and image file are free for the next round.
    std::string mounted = describe("mnt");
    run_command("umount mnt", &out);
    run("rm -rf a && unsquashfs -q -no-xattrs -d a " + original + " >/dev/null");
    EXPECT_EQ(mounted, describe("a"));
  }
}

// A tree made here, built as both versions: 7-Zip shows the same entries in each, and
// unsquashfs extracts the version 4 image to exactly that tree.
TEST(SquashfsBuildInterop, BothVersionsOfOneTreeListAlike) {
  if (!have("7zz") || !have("unsquashfs")) GTEST_SKIP() << "7zz or unsquashfs not installed";
  InScratchDir here;
  // Owns the file contents; the nodes hold only views of them, so it must outlive both builds.
  std::vector<std::vector<std::uint8_t>> store;
  // Owner, group and time follow from the inode number, so the expected listing can be worked out:
  // inode 11 gives uid 11 % 3 * 1000 = 2000, gid 11 % 2 * 100 = 100 and a time 11 seconds past
  // 2010-01-01 00:00 UTC.
  auto node = [&](const std::string& path, std::uint32_t mode, std::uint64_t ino) {
    writer::SourceNode n;
    n.path = path;
    n.name = path == "/" ? "/" : path.substr(path.rfind('/') + 1);
    n.st.ino = ino;
    n.st.mode = mode;
    n.st.mtime = 1262304000 + static_cast<std::int64_t>(ino);
    n.st.uid = static_cast<std::uint32_t>(ino % 3) * 1000;
    n.st.gid = static_cast<std::uint32_t>(ino % 2) * 100;
    return n;
  };
  // Seven contents are added below, so 16 slots keep the vector from reallocating while nodes hold
  // views of its elements.
  store.reserve(16);
  auto with = [&](writer::SourceNode n, std::vector<std::uint8_t> bytes) {
    store.push_back(std::move(bytes));
    n.content = ByteView(store.back());
    n.st.size = store.back().size();
    return n;
  };
  std::vector<std::uint8_t> text;
  // Lines are 27 to 29 bytes long, so the text ends between 200000 and 200028 bytes: three blocks
  // of 65536 and a tail of about 3400.
  for (int i = 0; text.size() < 200000; ++i) {
    std::string line = "line " + std::to_string(i * 7919 % 1000) + " of the channel list\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  std::vector<std::uint8_t> noise(70000);
  std::uint32_t x = 1;
  // The unsigned product wraps, and the fixed start gives the same bytes in every run: x = 1
  // becomes 0x41C67EA6, whose bits 16 to 23 make the first byte 0xC6.
  for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);

  writer::SourceNode root = node("/", 040755, 1);
  writer::SourceNode bin = node("/bin", 040750, 2);
  bin.children.push_back(with(node("/bin/busybox", 0104755, 3), noise));
  // A link's target is passed as its content, so its length, 7, is the size expected in the
  // listing.
  bin.children.push_back(with(node("/bin/sh", 0120777, 4), {'b', 'u', 's', 'y', 'b', 'o', 'x'}));
  root.children.push_back(std::move(bin));
  root.children.push_back(with(node("/channels.txt", 0100644, 5), text));
  root.children.push_back(with(node("/empty", 0100600, 6), {}));
  root.children.push_back(with(node("/tiny", 0100644, 7), {'h', 'i', '\n'}));
  // The next two nodes share inode number 8 and their bytes; the last check expects them to come
  // out as one file with two names.
  root.children.push_back(with(node("/hard1", 0100644, 8), {'l', 'n', 'k'}));
  root.children.push_back(with(node("/hard2", 0100644, 8), {'l', 'n', 'k'}));
  writer::SourceNode dev = node("/dev", 040755, 9);
  writer::SourceNode tty = node("/dev/tty", 020620, 10);
  // Major 4 in the high byte and minor 1 in the low one, listed as "4, 1".
  tty.st.rdev = 0x401;
  dev.children.push_back(tty);
  dev.children.push_back(node("/dev/pipe", 010644, 11));
  root.children.push_back(std::move(dev));
  root.children.push_back(node("/var", 041777, 12));

  // Both builds see the same time. The clock is released before the assertions, since a failed
  // ASSERT returns at once and would leave it pinned.
  clock::pin(1262304000);
  writer::V4Params p4;
  p4.block_size = 65536;
  auto v4 = writer::build_v4(p4, root);
  writer::V3Params p3;
  p3.block_size = 65536;
  auto v3 = writer::build_v3(p3, root);
  clock::unpin();
  ASSERT_TRUE(v4.ok() && v3.ok());
  test::write_bytes("v4.sqsh", *v4);
  test::write_bytes("v3.sqsh", *v3);
  EXPECT_EQ(sevenzip_listing("v3.sqsh"), sevenzip_listing("v4.sqsh"));
  run("rm -rf a b && 7zz x -snld -y -oa v3.sqsh >/dev/null && unsquashfs -q -d b v4.sqsh >/dev/null");
  // -size +0 leaves /empty out. find rounds sizes up to whole 512-byte units, so the 3-byte files
  // count as 1 and stay in.
  EXPECT_EQ(run("cd a && find . -type f -size +0 -exec sha256sum {} + | sort"),
            run("cd b && find . -type f -size +0 -exec sha256sum {} + | sort"));
  std::string lls = run("unsquashfs -lln v4.sqsh");
  // Owners show as uid/gid; spacing collapsed.
  std::string flat;
  // A space is added only when the last kept character is not one, so the expected lines need not
  // know the column widths.
  for (char c : lls)
    if (c != ' ' || flat.empty() || flat.back() != ' ') flat += c;
  lls = flat;
  for (const char* want : {"-rwsr-xr-x 0/100 70000 2010-01-01 00:00 squashfs-root/bin/busybox\n",
                           "lrwxrwxrwx 1000/0 7 2010-01-01 00:00 squashfs-root/bin/sh -> busybox\n",
                           "crw--w---- 1000/0 4, 1 2010-01-01 00:00 squashfs-root/dev/tty\n",
                           "prw-r--r-- 2000/100 0 2010-01-01 00:00 squashfs-root/dev/pipe\n",
                           "drwxrwxrwt 0/0 3 2010-01-01 00:00 squashfs-root/var\n"})
    EXPECT_NE(lls.find(want), std::string::npos) << want << "\n" << lls;
  // uniq folds equal neighbours, so one line means both names share an inode; separate files would
  // give two.
  EXPECT_EQ(run("cd b && stat -c '%i' hard1 hard2 | uniq | wc -l"), "1\n");
}

}  // namespace
}  // namespace romsmith::squashfs
