// Rebuilt images read by the standard tools: unsquashfs (version 4) and 7-Zip (both
// versions) list and extract them exactly as they do the images the tree came from.
#include <gtest/gtest.h>

#include <sstream>

#include "common/clock.h"
#include "squashfs/build/pipeline.h"
#include "squashfs/tree.h"
#include "support/test_support.h"

namespace romsmith::squashfs {
namespace {

using test::InScratchDir;
using test::run_command;

// Loads squashfs fixtures into entry trees, builds new images from those trees in memory, writes
// them to a scratch directory and lets external tools read the result. The tools' text output is
// compared between fixture and rebuilt image: listings lose the figures that depend on layout, and
// extracted trees are reduced to stat lines and checksums. Tests skip when their tool is not
// found. The names rebuilt.sqsh, a and b are reused from fixture to fixture, so the work on one
// must end before the next begins.
bool have(const char* tool) {
  std::string out;
  return run_command(std::string("command -v ") + tool + " >/dev/null 2>&1", &out) == 0;
}

// A failing command is recorded with its text and output, but the output is still returned and the
// test goes on; ASSERT_EQ would not compile in a function that returns a value.
std::string run(const std::string& cmd) {
  std::string out;
  int rc = run_command(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// Types, modes, owners, times, device numbers and link targets of an extracted tree,
// then the checksums of its regular files.
std::string describe(const std::string& dir) {
  // The cd makes names start with "./" whatever dir is, so trees a and b can give equal text. Both
  // lists are sorted because find reports entries in directory order, which may differ between two
  // extractions.
  return run("cd " + dir + " && find . -mindepth 1 -exec stat -c '%n|%F|%a|%u|%g|%Y|%t:%T|%N' {} + | sort"
             " && find . -type f -exec sha256sum {} + | sort");
}

// unsquashfs -lls without directory sizes (they follow the directory listing layout).
std::string unsquashfs_listing(const std::string& image) {
  std::istringstream in(run("unsquashfs -lls -no-xattrs " + image));
  std::string line, out;
  while (std::getline(in, line)) {
    // Lines that do not start with 'd' are either other entries, kept whole, or the tool's own
    // messages, dropped because they lack the squashfs-root prefix.
    if (line.empty() || line[0] != 'd') {
      if (line.find("squashfs-root") != std::string::npos) out += line + "\n";
      continue;
    }
    std::istringstream f(line);
    std::string mode, owner, size, date, time, path;
    // The size is read only to step over it: "drwxr-xr-x 0/0 45 2020-01-01 00:00
    // squashfs-root/etc" comes out without the 45.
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
    // What precedes the dashes describes the archive itself, such as its path and size, and would
    // differ between the two images.
    if (line == "----------") entries = true;
    if (!entries || line.rfind("Packed Size", 0) == 0) continue;
    out += line + "\n";
  }
  return out;
}

// Returns out_name, or an empty string once a failure has been recorded; callers assert on that
// before handing the name to a tool.
std::string rebuild_fixture(const char* name, const std::string& out_name) {
  auto loaded = squashfs_load_memory(ByteView(test::read_bytes(test::fixture(std::string(name) + ".sqsh"))));
  EXPECT_TRUE(loaded.ok());
  if (!loaded.ok()) return "";
  auto image = squashfs_mmap((*loaded)->root_entry);
  EXPECT_TRUE(image.ok() && *image);
  if (!image.ok() || !*image) return "";
  test::write_bytes(out_name, **image);
  return out_name;
}

// Names lack the .sqsh ending, which the code adds. An entry added here is covered by both the
// unsquashfs and the 7-Zip test.
const char* const kV4[] = {"squashfs4/v4_default",    "squashfs4/v4_b4096",   "squashfs4/v4_b1m",
                           "squashfs4/v4_bcj_x86",    "squashfs4/v4_dict50",  "squashfs4/v4_nofrag",
                           "squashfs4/v4_alwaysfrag", "squashfs4/v4_uncompressed",
                           "squashfs4/v4_nodup",      "squashfs4/v4_bigdir"};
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
    // The previous fixture's a and b are removed first so that stale files cannot mix with the new
    // ones. The && chain makes a failed extraction show up in the status run() checks.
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
    std::string original = test::fixture(std::string(name) + ".sqsh");
    std::string rebuilt = rebuild_fixture(name, "rebuilt.sqsh");
    ASSERT_FALSE(rebuilt.empty());
    EXPECT_EQ(sevenzip_listing(rebuilt), sevenzip_listing(original));
    // In -oa and -ob the directory name is joined to the -o switch. With -y no prompt can hold up
    // the test.
    run("rm -rf a b && 7zz x -snld -y -oa " + original + " >/dev/null && 7zz x -snld -y -ob " + rebuilt +
        " >/dev/null");
    // Only file contents are compared here, as modes, owners and times come from the listings
    // above.
    EXPECT_EQ(run("cd a && find . -type f -exec sha256sum {} + | sort"),
              run("cd b && find . -type f -exec sha256sum {} + | sort"));
  }
}

TEST(SquashfsBuildInterop, EmptiedRootIsAValidImage) {
  if (!have("unsquashfs")) GTEST_SKIP() << "unsquashfs not installed";
  InScratchDir here;
  auto loaded = squashfs_load_memory(ByteView(test::read_bytes(test::fixture("squashfs4/v4_default.sqsh"))));
  ASSERT_TRUE(loaded.ok());
  // The first child is read afresh on each pass because the removal changes the list. A failed
  // removal must end the test, or the loop would meet the same child again.
  squashfs_entry* root = (*loaded)->root_entry;
  while (root->child) ASSERT_EQ(squashfs_rm(root, root->child->path.c_str()), 0);
  auto image = squashfs_mmap(root);
  ASSERT_TRUE(image.ok() && *image);
  test::write_bytes("empty.sqsh", **image);
  std::string out = run("unsquashfs -lls empty.sqsh");
  // The root's line ends right after its name, while an entry below it would show
  // "squashfs-root/". Together the two checks demand a listed root with nothing in it.
  EXPECT_NE(out.find("squashfs-root\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("squashfs-root/"), std::string::npos) << out;
}

}  // namespace
}  // namespace romsmith::squashfs
