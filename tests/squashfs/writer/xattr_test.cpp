// Extended attributes through a load and a rebuild: the images mksquashfs -xattrs made,
// read back by unsquashfs and by the kernel, laid out as mksquashfs lays them out, and
// damaged xattr tables refused.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "common/bytes.h"
#include "common/clock.h"
#include "squashfs/check.h"
#include "squashfs/tree.h"
#include "squashfs/writer/pipeline.h"
#include "support/test_support.h"
#include "images.h"
#include "support/tree_lines.h"

namespace romsmith::squashfs {
namespace {

using test::CapturedConsole;
using test::InScratchDir;
using test::run_command;

const char* const kImages[] = {"squashfs4/v4_xattrs", "squashfs4/v4_xattrs_noX"};

bool have(const char* tool) {
  return run_command(std::string("command -v ") + tool + " >/dev/null 2>&1", nullptr) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  int rc = run_command(cmd, &out);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// Every xattr of an extracted or mounted tree, path by path in name order.
std::string xattrs_of(const std::string& dir) {
  return run("cd " + dir + " && find . | LC_ALL=C sort | xargs getfattr -h -d -m - -e hex 2>&1");
}

std::vector<std::uint8_t> fixture_bytes(const std::string& name) {
  return test::read_bytes(test::fixture(name + ".sqsh"));
}

// The xattr tables of an image whose metadata blocks are stored: the key/value stream
// and the id entries, both position-free (references are relative to the stream).
struct Tables {
  std::vector<std::uint8_t> pairs;
  std::vector<std::uint8_t> ids;
};
Tables stored_tables(const std::vector<std::uint8_t>& image) {
  std::uint64_t header = load_le64(image.data() + 56);
  std::uint64_t kv = load_le64(image.data() + header);
  std::uint64_t id_block = load_le64(image.data() + header + 16);
  Tables t;
  auto unblock = [&](std::uint64_t from, std::uint64_t to, std::vector<std::uint8_t>& out) {
    while (from < to) {
      std::uint16_t word = load_le16(image.data() + from);
      EXPECT_TRUE(word & 0x8000);
      std::size_t n = word & 0x7FFF;
      out.insert(out.end(), image.begin() + static_cast<std::ptrdiff_t>(from + 2),
                 image.begin() + static_cast<std::ptrdiff_t>(from + 2 + n));
      from += 2 + n;
    }
  };
  unblock(kv, id_block, t.pairs);
  unblock(id_block, header, t.ids);
  return t;
}

TEST(SquashfsXattrs, RebuiltImagesExtractWithTheSameXattrs) {
  if (!have("unsquashfs") || !have("getfattr") || ::geteuid() != 0)
    GTEST_SKIP() << "needs root, unsquashfs and getfattr";
  InScratchDir here;
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    auto original = load(fixture_bytes(name));
    ASSERT_TRUE(original);
    test::write_bytes("rebuilt.sqsh", rebuild(original->root_entry));
    run("rm -rf a b && unsquashfs -q -xattrs -d a " + test::fixture(std::string(name) + ".sqsh") +
        " >/dev/null && unsquashfs -q -xattrs -d b rebuilt.sqsh >/dev/null");
    std::string want = xattrs_of("a");
    EXPECT_NE(want.find("security.capability=0x0100000200040000"), std::string::npos) << want;
    EXPECT_EQ(xattrs_of("b"), want);
  }
}

// Stored blocks compare byte for byte: the same pairs, values shared out of line at the
// same places, identical sets under one id, the same listed sizes.
TEST(SquashfsXattrs, TablesLaidOutAsMksquashfsLaysThemOut) {
  std::vector<std::uint8_t> bytes = fixture_bytes("squashfs4/v4_xattrs_noX");
  auto original = load(bytes);
  ASSERT_TRUE(original);
  InScratchDir here;
  std::vector<std::uint8_t> image = rebuild(original->root_entry);
  ASSERT_FALSE(image.empty());
  Tables want = stored_tables(bytes);
  Tables got = stored_tables(image);
  EXPECT_GT(want.pairs.size(), 8192u);  // pairs cross a block
  EXPECT_EQ(got.pairs, want.pairs);
  EXPECT_EQ(got.ids, want.ids);
  auto again = load(image);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->super4.flags, original->super4.flags);
  // The header's pointer list ends the image, as the kernel requires.
  EXPECT_EQ(again->super4.xattr_id_table_start + 24, again->super4.bytes_used);
  const squashfs_entry* httpd = squashfs_find(again->root_entry, "/bin/httpd");
  const squashfs_entry* twin = squashfs_find(again->root_entry, "/bin/twin");
  ASSERT_TRUE(httpd && twin);
  EXPECT_EQ(httpd->cur_inode.xattr, twin->cur_inode.xattr);
}

TEST(SquashfsXattrs, SameBytesWhateverTheNumberOfDeflators) {
  auto original = load(fixture_bytes("squashfs4/v4_xattrs"));
  ASSERT_TRUE(original);
  InScratchDir here;
  clock::pin(1262304000);
  std::vector<std::vector<std::uint8_t>> images;
  for (int threads : {1, 8, 3}) {
    writer::set_deflator_threads(threads);
    images.push_back(rebuild(original->root_entry));
  }
  writer::set_deflator_threads(0);
  clock::unpin();
  ASSERT_FALSE(images[0].empty());
  EXPECT_EQ(images[0], images[1]);
  EXPECT_EQ(images[0], images[2]);
}

// A replaced file keeps its xattrs as it keeps its mode and owner; a new one has none;
// removing every holder of a set leaves a table without it.
TEST(SquashfsXattrs, EditsKeepTheXattrsOfWhatStays) {
  auto original = load(fixture_bytes("squashfs4/v4_xattrs"));
  ASSERT_TRUE(original);
  squashfs_entry* root = original->root_entry;
  const std::uint8_t text[] = "new accounts\n";
  ASSERT_TRUE(squashfs_add_buffer(root, "/etc/passwd", text, sizeof text - 1));
  ASSERT_TRUE(squashfs_add_buffer(root, "/etc/group", text, sizeof text - 1));
  ASSERT_EQ(squashfs_rm(root, "/usr"), 0);
  InScratchDir here;
  std::vector<std::uint8_t> image = rebuild(root);
  auto again = load(image);
  ASSERT_TRUE(again);
  const squashfs_entry* passwd = squashfs_find(again->root_entry, "/etc/passwd");
  const squashfs_entry* group = squashfs_find(again->root_entry, "/etc/group");
  ASSERT_TRUE(passwd && group && passwd->cur_inode.xattrs);
  EXPECT_EQ(*passwd->cur_inode.xattrs,
            *squashfs_find(original->root_entry, "/etc/passwd")->cur_inode.xattrs);
  EXPECT_EQ(passwd->buf.size(), sizeof text - 1);
  EXPECT_FALSE(group->cur_inode.xattrs);
  EXPECT_EQ(test::tree_lines(again->root_entry), test::tree_lines(root));

  // No entry left with xattrs: no table, as without them from the start.
  for (squashfs_entry* e = root->child; e;) {
    squashfs_entry* next = e->next;
    if (e->name != "plain.txt") {
      ASSERT_EQ(squashfs_rm(root, e->path.c_str()), 0);
    }
    e = next;
  }
  auto bare = load(rebuild(root));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->super4.xattr_id_table_start, ~std::uint64_t{0});
}

// The kernel's driver lists and reads every xattr of a rebuilt image as unsquashfs
// extracts them from the original. Needs root and loop devices; skipped otherwise.
TEST(SquashfsXattrs, KernelReadsTheXattrsOfRebuiltImages) {
  if (!have("unsquashfs") || !have("getfattr") || ::geteuid() != 0)
    GTEST_SKIP() << "needs root, unsquashfs and getfattr";
  InScratchDir here;
  std::string out;
  ASSERT_EQ(run_command("mkdir -p mnt", &out), 0);
  for (const char* name : kImages) {
    SCOPED_TRACE(name);
    auto original = load(fixture_bytes(name));
    ASSERT_TRUE(original);
    test::write_bytes("rebuilt.sqsh", rebuild(original->root_entry));
    if (run_command("mount -o loop,ro -t squashfs rebuilt.sqsh mnt 2>&1", &out) != 0)
      GTEST_SKIP() << "cannot mount here: " << out;
    std::string mounted = xattrs_of("mnt");
    run_command("umount mnt", &out);
    run("rm -rf a && unsquashfs -q -xattrs -d a " + test::fixture(std::string(name) + ".sqsh") + " >/dev/null");
    EXPECT_EQ(mounted, xattrs_of("a"));
  }
}

// Each damage to the stored tables of v4_xattrs_noX: the load fails with a message.
TEST(SquashfsXattrs, DamagedTablesAreRefused) {
  const std::vector<std::uint8_t> good = fixture_bytes("squashfs4/v4_xattrs_noX");
  const std::uint64_t header = load_le64(good.data() + 56);
  const std::uint64_t kv = load_le64(good.data() + header);
  const std::uint64_t id_block = load_le64(good.data() + header + 16);
  const std::size_t first_pair = static_cast<std::size_t>(kv + 2);  // behind the block header
  const std::size_t first_id = static_cast<std::size_t>(id_block + 2);
  // An out-of-line value's key: its type word has 0x0100 set.
  std::size_t ool = 0;
  for (std::size_t at = first_pair; at + 4 < id_block && !ool; ++at)
    if (good[at] == 0x02 && good[at + 1] == 0x01 && good[at + 2] == 7 && !std::memcmp(&good[at + 4], "selinux", 7))
      ool = at;
  ASSERT_NE(ool, 0u);
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"header past the end", [&](auto& b) { store_le64(b.data() + 56, b.size() - 8); }},
      {"no ids", [&](auto& b) { store_le32(b.data() + header + 8, 0); }},
      {"more ids than pointers", [&](auto& b) { store_le32(b.data() + header + 8, 0x7FFFFFFF); }},
      {"id block before the pairs", [&](auto& b) { store_le64(b.data() + header + 16, kv); }},
      {"pairs start past the ids", [&](auto& b) { store_le64(b.data() + header, id_block + 1); }},
      {"unknown namespace", [&](auto& b) { b[first_pair] = 3; }},
      {"unknown type bits", [&](auto& b) { b[first_pair + 1] = 0x02; }},
      {"empty name", [&](auto& b) { store_le16(b.data() + first_pair + 2, 0); }},
      {"more pairs than the stream", [&](auto& b) { store_le32(b.data() + first_id + 8, 0xFFFFFF); }},
      {"id outside the stream", [&](auto& b) { store_le64(b.data() + first_id, std::uint64_t{0x7000} << 16); }},
      {"id offset past a block", [&](auto& b) { store_le64(b.data() + first_id, 0x2000); }},
      {"out-of-line size", [&](auto& b) { store_le32(b.data() + ool + 11, 9); }},
      {"out-of-line reference", [&](auto& b) { store_le64(b.data() + ool + 15, std::uint64_t{0x10} << 16); }},
      {"value past its table", [&](auto& b) {
         // The first pair's value length (after its 4-byte key header and name).
         std::size_t name = load_le16(b.data() + first_pair + 2);
         store_le32(b.data() + first_pair + 4 + name, 0x10000);
       }},
  };
  auto findings = [](const std::vector<std::uint8_t>& image) {
    Findings f;
    BlockChecks blocks;
    Deferred deferred;
    check_image(ByteView(image), f, blocks, &deferred);
    std::string all;
    for (const Finding& x : f) all += x.what + "\n";
    return all;
  };
  EXPECT_EQ(findings(good), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bad = good;
    c.damage(bad);
    CapturedConsole console;
    auto r = squashfs_load_memory(ByteView(bad));
    EXPECT_FALSE(r.ok());
    EXPECT_NE(console.err().find("squashfs error"), std::string::npos);
    // The checker finds what the loader refuses, and prints nothing.
    CapturedConsole quiet;
    EXPECT_NE(findings(bad).find("xattr"), std::string::npos);
    EXPECT_EQ(quiet.err(), "");
  }
  // An inode naming an id the table lacks: one id left of several.
  std::vector<std::uint8_t> bad = good;
  store_le32(bad.data() + header + 8, 1);
  CapturedConsole console;
  auto r = squashfs_load_memory(ByteView(bad));
  EXPECT_FALSE(r.ok() && *r && (*r)->root_entry && squashfs_find((*r)->root_entry, "/usr/share/c.txt"));
  std::string found = findings(bad);
  EXPECT_NE(found.find("outside the xattr table"), std::string::npos) << found;
}

}  // namespace
}  // namespace romsmith::squashfs
