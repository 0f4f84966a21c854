// Damaged and hostile volumes: random bytes, truncations, flipped bits, looping parent
// links and absurd sizes mount, list, read and export without crashing.
#include <gtest/gtest.h>

#include "common/host_fs.h"
#include "support/test_support.h"
#include "volume_util.h"

namespace romsmith::minifs {
namespace {

using test::Volume;
using Bytes = std::vector<std::uint8_t>;
namespace fs_test = romsmith::test;

// Mounts, lists, reads every object as a file and exports into a fresh directory;
// returns the number of objects the mount found.
std::size_t exercise(Bytes bytes) {
  fs_test::CapturedConsole quiet;
  Volume v(std::move(bytes));
  if (!v.dev) return 0;
  const std::size_t objects = v->index.by_id.size();
  minifs_ls(v->root, 0);
  std::vector<minifs_Object*> all;
  for (auto& [id, o] : v->index.by_id) all.push_back(o);
  for (minifs_Object* o : all) {
    if (!o->is_file()) continue;
    char path[300];
    minifs_GetObjectPath(o, path, sizeof path);
    minifs_Handle* h = minifs_open(v.dev, path, kOpenReadWrite, 0664);
    if (!h) continue;
    std::uint8_t buf[4096];
    minifs_read(h, buf, sizeof buf, 0);
    minifs_read(h, buf, sizeof buf, 8000);
    minifs_close(h);
  }
  host_fs::TempDir out("dump_XXXXXX");
  EXPECT_TRUE(out.ok());
  minifs_dump(v.dev, out.path().c_str(), "/");
  // The volume stays usable.
  test::put_file(v.dev, "/after", test::text(3000, 1));
  v.remount();
  return objects;
}

Bytes valid_image() {
  Volume v(12 * 65536);
  minifs_mkdir(v.dev, "/d", 0775);
  minifs_mkdir(v.dev, "/d/e", 0775);
  for (int i = 0; i < 12; ++i)
    test::put_file(v.dev, std::string("/d/f") + std::to_string(i), i % 2 ? test::text(9000 + 500 * static_cast<std::size_t>(i), static_cast<std::uint32_t>(i)) : test::pattern(6000, static_cast<std::uint32_t>(i)));
  test::put_file(v.dev, "/d/e/g", test::text(20000, 3));
  minifs_symlink(v.dev, "/d/f1", "/d/ln");
  return v.buf;
}

TEST(MinifsHostile, RandomBuffers) {
  fs_test::InScratchDir here;
  std::size_t objects = 0;
  for (std::uint32_t seed = 0; seed < 12; ++seed) {
    SCOPED_TRACE(seed);
    Bytes b = test::pattern(3 * 65536, seed);
    // Make the scan see many plausible pages: live status, small object ids.
    std::mt19937 rng(seed);
    for (std::size_t off = 0; off + 512 <= b.size(); off += 512) {
      b[off + 508] = 0xFF;
      b[off + 509] = 0xFF;
      b[off + 504] = static_cast<std::uint8_t>(rng() % 8);
      b[off + 505] = 0;
      b[off + 506] &= 0xFC;
      if (rng() % 3 == 0) {  // a header page under the root or another small id
        b[off + 500] = b[off + 501] = 0;
        b[off + 502] &= 0xF0;
        b[off + 0] = b[off + 240] = 0xFF;
        store_le32(&b[off + 68], static_cast<std::uint32_t>(rng() % 6));
        store_le32(&b[off + 72], static_cast<std::uint32_t>(rng() % 8));
      }
    }
    objects += exercise(std::move(b));
  }
  EXPECT_GT(objects, 100u);  // the scan did meet plenty of pages it took for objects
}

TEST(MinifsHostile, TruncatedAndBitFlippedImages) {
  fs_test::InScratchDir here;
  const Bytes good = valid_image();
  for (std::size_t cut = 0; cut < good.size(); cut += 65536 / 4 + 77) {
    SCOPED_TRACE(cut);
    Bytes b(good.begin(), good.begin() + static_cast<long>(cut));
    b.resize(good.size(), 0xFF);
    exercise(std::move(b));
  }
  std::mt19937 rng(99);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    Bytes b = good;
    for (int k = 0; k < 40; ++k) b[rng() % b.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    exercise(std::move(b));
  }
}

// Files whose headers claim 8 MiB over a few hundred bytes of data: the export refuses
// them (the export stops there) instead of writing megabytes of zeros for each.
TEST(MinifsHostile, ExportRefusesSizesPastTheRecordedBlocks) {
  fs_test::InScratchDir here;
  Volume v(8 * 65536);
  ASSERT_EQ(test::put_file(v.dev, "/a_sound", test::text(9000, 1)), 9000);
  for (int i = 0; i < 20; ++i) {
    const std::string name = "/claim" + std::to_string(i);
    ASSERT_EQ(test::put_file(v.dev, name, test::text(300, 2)), 300);
    minifs_Object* o = minifs_FindObjectByName(v.dev, name.c_str());
    ASSERT_TRUE(o);
    o->Header.rawFileSize = kMaxFileSize;
    o->dirty = 1;
    ASSERT_EQ(minifs_FlushObject(o), 1);
  }
  v.remount();
  ASSERT_TRUE(host_fs::make_dir("out"));
  fs_test::CapturedConsole con;
  EXPECT_EQ(minifs_dump(v.dev, "out", "/"), -1);
  EXPECT_NE(con.err().find("error: minifs file /claim"), std::string::npos) << con.err();
  EXPECT_NE(con.err().find(" claims 8388608 bytes, more than the volume holds for it\n"),
            std::string::npos);
  std::vector<host_fs::DirEntry> names;
  host_fs::scandir("out", &names, nullptr, nullptr);
  for (const auto& e : names) {
    if (e.name[0] != '.') {
      EXPECT_LE(fs_test::read_bytes("out/" + e.name).size(), 9000u) << e.name;
    }
  }
}

TEST(MinifsHostile, LoopingParentsAndAbsurdSizes) {
  fs_test::InScratchDir here;
  Bytes b(4 * 65536, 0xFF);
  // 2 is under 3 and 3 under 2; 4 is its own parent; 5 says it is huge.
  test::write_raw_page(b, 1, test::header_bytes("a", MINIFS_OBJECT_TYPE_DIRECTORY, 3),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 2));
  test::write_raw_page(b, 2, test::header_bytes("b", MINIFS_OBJECT_TYPE_DIRECTORY, 2),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 3));
  test::write_raw_page(b, 3, test::header_bytes("c", MINIFS_OBJECT_TYPE_DIRECTORY, 4),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 4));
  test::write_raw_page(b, 4, test::header_bytes("huge", MINIFS_OBJECT_TYPE_FILE, 1, 0xFFFFFFF0, 0xFFFFFFFF),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 5));
  test::write_raw_page(b, 5, Bytes(500, 0), minifs_PageTags::chunk(1, 1, 500, 5));
  // A data page for the root and one naming a parent id of -1.
  test::write_raw_page(b, 6, Bytes(500, 1), minifs_PageTags::chunk(3, 1, 500, 1));
  test::write_raw_page(b, 7, test::header_bytes("neg", MINIFS_OBJECT_TYPE_FILE, 0xFFFFFFFF),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 6));
  {
    fs_test::CapturedConsole con;
    Volume v(b);
    ASSERT_TRUE(v.dev);
    EXPECT_FALSE(minifs_FindObjectByName(v.dev, "/a"));
    EXPECT_FALSE(minifs_FindObjectByIdFromRootTree(v.dev, 2));
    EXPECT_FALSE(minifs_FindObjectByIdFromRootTree(v.dev, 4));
    minifs_Handle* h = minifs_open(v.dev, "/huge", kOpenReadWrite, 0664);
    ASSERT_TRUE(h);
    std::uint8_t buf[16];
    EXPECT_EQ(minifs_read(h, buf, sizeof buf, 0), 16);  // zero blocks, capped at 8 MiB
    EXPECT_EQ(h->blockCount, 1024u);
    minifs_close(h);
  }
  exercise(std::move(b));
}

TEST(MinifsHostile, VeryDeepDirectoryChain) {
  fs_test::InScratchDir here;
  constexpr int kDepth = 6000;
  Bytes b(static_cast<std::size_t>(kDepth / 128 + 3) * 65536, 0xFF);
  for (int i = 0; i < kDepth; ++i) {
    const auto id = static_cast<std::uint32_t>(i + 2);
    test::write_raw_page(b, i + 1, test::header_bytes("d", MINIFS_OBJECT_TYPE_DIRECTORY, i == 0 ? 1 : id - 1),
                         minifs_PageTags::chunk(0, 1, kHeaderByteCount, id));
  }
  fs_test::CapturedConsole quiet;
  Volume v(std::move(b));
  ASSERT_TRUE(v.dev);
  EXPECT_TRUE(minifs_FindObjectByIdFromRootTree(v.dev, 100));
  minifs_ls(v->root, 0);
  host_fs::TempDir out("dump_XXXXXX");
  EXPECT_GT(minifs_dump(v.dev, out.path().c_str(), "/"), 100);
  EXPECT_EQ(minifs_rmdir(v.dev, "/d"), 1);
  EXPECT_EQ(v->index.by_id.size(), 1u);
}

}  // namespace
}  // namespace romsmith::minifs
