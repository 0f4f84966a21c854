// Objects, tnodes, the chunk cache, deletion and garbage collection.
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "volume_util.h"

namespace romsmith::minifs {
namespace {

using test::Volume;

// Drives the object layer directly on small volumes held in memory and then inspects its internal
// state: cache fields, page tags, tree height, block states and raw bytes. Objects are created by
// path, written through the chunk cache or straight to pages, and flushed before their pages are
// examined. The deletion and collection tests also remount, which discards the device and rebuilds
// it from the buffer, so pointers to objects obtained earlier must be looked up again.
minifs_Object* new_file(minifs_device* dev, const char* path) {
  return minifs_CreateNewObjectByName(dev, path, MINIFS_OBJECT_TYPE_FILE, 0, 0, 0664, nullptr, nullptr);
}

// The lookup is checked with EXPECT because ASSERT cannot be used in a function returning a value.
// After a failed lookup the caller goes on with whatever the tags hold.
minifs_PageTags tags_of(minifs_Object* obj, std::uint32_t chunk) {
  minifs_PageTags t;
  EXPECT_GE(minifs_FindPageInFile(obj, chunk, &t), 0) << "chunk " << chunk;
  return t;
}

TEST(MinifsObjects, WholeChunksGoDirectTheRestThroughTheCache) {
  Volume v(4 * 65536);
  minifs_Object* a = new_file(v.dev, "/a");
  minifs_Object* b = new_file(v.dev, "/b");
  ASSERT_TRUE(a && b);
  std::vector<std::uint8_t> data = test::pattern(1001, 3);
  // With 500 data bytes per chunk, 1000 bytes are two whole chunks and leave the cache unused,
  // shown by chunk id -1.
  EXPECT_EQ(minifs_WriteDataToObject(a, data.data(), 0, 1000), 1000);
  EXPECT_EQ(a->Cache.chunkId, -1);
  EXPECT_EQ(a->fileSize, 1000u);
  EXPECT_EQ(tags_of(a, 2).byteCount(), 500u);
  EXPECT_EQ(tags_of(a, 2).serialNumber(), 1u);
  // 1001 bytes leave one byte for chunk 3. It stays in the cache with no page of its own until the
  // flush, yet the file size counts it at once.
  EXPECT_EQ(minifs_WriteDataToObject(b, data.data(), 0, 1001), 1001);
  EXPECT_EQ(b->Cache.chunkId, 3);
  EXPECT_EQ(b->Cache.Bytes, 1);
  EXPECT_EQ(minifs_FindPageInFile(b, 3, nullptr), -1);
  EXPECT_EQ(b->fileSize, 1001u);
  minifs_FlushObjectPageCache(b);
  EXPECT_EQ(tags_of(b, 3).byteCount(), 1u);
}

TEST(MinifsObjects, PieceAcrossAChunkBoundary) {
  Volume v(4 * 65536);
  minifs_Object* f = new_file(v.dev, "/f");
  std::vector<std::uint8_t> data(1200, 0x11);
  ASSERT_EQ(minifs_WriteDataToObject(f, data.data(), 0, 1200), 1200);
  minifs_FlushObjectPageCache(f);  // chunk 3 holds 200 bytes
  std::vector<std::uint8_t> ten(10, 0x22);
  // Bytes 495 to 499 fall in chunk 1 and 500 to 504 in chunk 2. Both pieces are partial, so both
  // pass through the cache, and taking in chunk 2 forces chunk 1 out to a new page with serial 2.
  ASSERT_EQ(minifs_WriteDataToObject(f, ten.data(), 495, 10), 10);
  // Chunk 1 was flushed whole; chunk 2 is cached with what the stream had in it.
  EXPECT_EQ(tags_of(f, 1).byteCount(), 500u);
  EXPECT_EQ(tags_of(f, 1).serialNumber(), 2u);
  EXPECT_EQ(f->Cache.chunkId, 2);
  EXPECT_EQ(f->Cache.Bytes, 500);
  std::uint8_t out[1200];
  ASSERT_EQ(minifs_ReadDataFromObject(f, out, 0, 1200), 1200);
  for (int i = 0; i < 1200; ++i) ASSERT_EQ(out[i], (i >= 495 && i < 505) ? 0x22 : 0x11) << i;
}

TEST(MinifsObjects, CacheNeverLosesOrResurrectsData) {
  Volume v(4 * 65536);
  minifs_Object* f = new_file(v.dev, "/f");
  std::vector<std::uint8_t> old(500, 0xAA), fresh(500, 0xBB), out(500);
  // A cached partial write of chunk 1, then a whole-chunk write of it: the flush must not
  // bring the older bytes back.
  ASSERT_EQ(minifs_WriteDataToObject(f, old.data(), 10, 100), 100);
  ASSERT_EQ(minifs_WriteDataToObject(f, fresh.data(), 0, 500), 500);
  minifs_FlushObjectPageCache(f);
  minifs_ReadChunkFromObject(f, 1, out.data());
  EXPECT_EQ(out, fresh);
  // A cached write still pending, then reads of the same chunk (part and whole) see it.
  ASSERT_EQ(minifs_WriteDataToObject(f, old.data(), 0, 20), 20);
  std::uint8_t part[30];
  // The read covers bytes 10 to 39 while the pending write covers 0 to 19. So part[0] is old data
  // from the cache and part[10], byte 20 of the file, is what the chunk held before.
  ASSERT_EQ(minifs_ReadDataFromObject(f, part, 10, 30), 30);
  EXPECT_EQ(part[0], 0xAA);
  EXPECT_EQ(part[10], 0xBB);
  ASSERT_EQ(minifs_ReadDataFromObject(f, out.data(), 0, 500), 500);
  EXPECT_EQ(out[19], 0xAA);
  minifs_FlushObjectPageCache(f);
  minifs_ReadChunkFromObject(f, 1, out.data());
  EXPECT_EQ(out[19], 0xAA);
  EXPECT_EQ(out[20], 0xBB);
}

TEST(MinifsObjects, RewriteIncrementsSerialAndDeletesOldPage) {
  Volume v(4 * 65536);
  minifs_Object* f = new_file(v.dev, "/f");
  std::vector<std::uint8_t> data(500, 1);
  int last = -1;
  for (std::uint32_t round = 0; round < 5; ++round) {
    const int page = minifs_WriteChunkToObject(f, 1, data.data(), 500, 0);
    ASSERT_GT(page, 0);
    // The serial has two bits, so the five rounds give 1, 2, 3, 0, 1.
    EXPECT_EQ(tags_of(f, 1).serialNumber(), (round + 1) & 3u);
    if (last > 0) {
      // Pages are numbered from 1 and take 512 bytes. Offset 508 is the 500 data bytes plus 8, the
      // tag byte that the deletion mark clears.
      EXPECT_EQ(v.buf[static_cast<std::size_t>(last - 1) * 512 + 508], 0x00);
    }
    last = page;
  }
  // Rewriting one chunk replaces its page, so the count of data chunks must not grow with the
  // rounds.
  EXPECT_EQ(f->dataChunks, 1);
}

TEST(MinifsObjects, TnodeTreeGrowsWithTheChunk) {
  Volume v(4 * 65536);
  // Height 0 reaches chunk 15 and each further level multiplies the reach by 8: 127, 1023, 8191,
  // 65535, 524287. Chunk 0xFFFFF therefore needs height 6. The pairs sit on both sides of most of
  // these limits.
  const std::pair<std::uint32_t, int> cases[] = {{1, 0},    {15, 0},   {16, 1},     {127, 1},
                                                 {128, 2},  {1023, 2}, {1024, 3},   {8191, 3},
                                                 {8192, 4}, {65536, 5}, {0xFFFFF, 6}};
  std::vector<std::uint8_t> data(500, 5);
  for (auto [chunk, height] : cases) {
    SCOPED_TRACE(chunk);
    minifs_Object* f = new_file(v.dev, (std::string("/t") + std::to_string(chunk)).c_str());
    ASSERT_GT(minifs_WriteChunkToObject(f, chunk, data.data(), 500, 0), 0);
    EXPECT_EQ(f->topLevel, height);
    EXPECT_GT(minifs_FindPageInFile(f, chunk, nullptr), 0);
    // A neighbour that was not written must be reported missing even though the tree reaches it.
    // Chunk 1 looks at 2 instead of 0, since chunk 0 is the header.
    EXPECT_EQ(minifs_FindPageInFile(f, chunk == 1 ? 2 : chunk - 1, nullptr), -1);
  }
}

TEST(MinifsObjects, FindObjectByName) {
  Volume v(4 * 65536);
  ASSERT_EQ(minifs_mkdir(v.dev, "/etc", 0775), 0);
  minifs_Object* x = new_file(v.dev, "/etc/x");
  minifs_Object* etc = minifs_FindObjectByName(v.dev, "etc");
  ASSERT_TRUE(x && etc);
  // One leading slash is optional and the empty path is the root. A doubled or trailing slash
  // leaves an empty component, which matches nothing, and letter case counts.
  const std::pair<const char*, minifs_Object*> cases[] = {
      {"", v->root},      {"/", v->root},       {"etc", etc},        {"/etc", etc},
      {"/etc/x", x},      {"etc/x", x},         {"//etc", nullptr},  {"/etc//x", nullptr},
      {"/etc/", nullptr}, {"/ETC", nullptr},    {"/etc/x/y", nullptr}, {"/nope", nullptr}};
  for (auto [path, expected] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(minifs_FindObjectByName(v.dev, path), expected);
  }
}

TEST(MinifsObjects, NamesUpToThirtyTwoBytes) {
  Volume v(4 * 65536);
  EXPECT_TRUE(new_file(v.dev, ("/" + std::string(32, 'n')).c_str()));
  EXPECT_FALSE(new_file(v.dev, ("/" + std::string(33, 'n')).c_str()));
  // Creation fails without a leading slash, although lookup accepts such paths.
  EXPECT_FALSE(new_file(v.dev, "nodir"));
  EXPECT_FALSE(new_file(v.dev, "/missing/x"));
  EXPECT_FALSE(new_file(v.dev, ("/" + std::string(32, 'n') + "/y").c_str()));  // not a directory
}

TEST(MinifsObjects, DeletionFreesIdsAndSubtrees) {
  Volume v(4 * 65536);
  ASSERT_EQ(minifs_mkdir(v.dev, "/d", 0775), 0);   // id 2
  ASSERT_EQ(minifs_mkdir(v.dev, "/d/e", 0775), 0); // id 3
  minifs_Object* f = new_file(v.dev, "/d/e/f");    // id 4
  minifs_Object* g = new_file(v.dev, "/g");        // id 5
  ASSERT_TRUE(f && g);
  std::vector<std::uint8_t> data = test::pattern(3000, 1);
  minifs_WriteDataToObject(f, data.data(), 0, 3000);
  minifs_FlushObject(f);
  EXPECT_EQ(g->objectId, 5u);
  // A directory with contents is removed together with its subtree. Success is 1 here, while mkdir
  // reports 0.
  EXPECT_EQ(minifs_rmdir(v.dev, "/d"), 1);
  EXPECT_FALSE(minifs_FindObjectByName(v.dev, "/d/e/f"));
  // The root and /g remain, so ids 2, 3 and 4 are free again.
  EXPECT_EQ(v->index.by_id.size(), 2u);
  // Smallest free id first.
  minifs_Object* h = new_file(v.dev, "/h");
  EXPECT_EQ(h->objectId, 2u);
  EXPECT_EQ(new_file(v.dev, "/i")->objectId, 3u);
  // Every page of the deleted subtree is marked; only the live ones are counted.
  int live = 0;
  for (int b = 1; b <= 4; ++b) live += v->blocks[static_cast<std::size_t>(b)].blockInfo.pagesInUse;
  EXPECT_EQ(live, 3);  // headers of g, h, i
  // The remount sees nothing but the buffer, so /d stays gone only if its pages were marked there.
  v.remount();
  EXPECT_TRUE(minifs_FindObjectByName(v.dev, "/g"));
  EXPECT_FALSE(minifs_FindObjectByName(v.dev, "/d"));
}

TEST(MinifsObjects, CollectorMovesLivePagesAndErases) {
  Volume v(8 * 65536);
  minifs_Object* keep = new_file(v.dev, "/keep");
  minifs_Object* junk = new_file(v.dev, "/junk");
  std::vector<std::uint8_t> k = test::pattern(2000, 4), j = test::pattern(60000, 5);
  minifs_WriteDataToObject(keep, k.data(), 0, 2000);
  minifs_FlushObject(keep);
  // 60000 bytes take 120 data pages. Together with the four of /keep and the headers they fill the
  // 128 pages of block 1, which the collector test needs to be FULL.
  minifs_WriteDataToObject(junk, j.data(), 0, 60000);
  minifs_FlushObject(junk);
  ASSERT_EQ(v->blocks[1].blockInfo.blockState, MINIFS_BLOCK_STATE_FULL);
  minifs_rmfile(v.dev, "/junk");
  // The count must lie strictly between 0 and 128, so that the collection has both pages to move
  // and pages to drop.
  const int live = v->blocks[1].blockInfo.pagesInUse;
  ASSERT_GT(live, 0);
  ASSERT_LT(live, 128);
  ASSERT_EQ(minifs_GarbageCollectBlock(v.dev, 1), 1);
  EXPECT_EQ(v->blocks[1].blockInfo.blockState, MINIFS_BLOCK_STATE_EMPTY);
  EXPECT_EQ(v->blocks[2].blockInfo.pagesInUse, live);  // the moved pages
  int empty = 0;
  for (int b = 1; b <= 8; ++b)
    empty += v->blocks[static_cast<std::size_t>(b)].blockInfo.blockState == MINIFS_BLOCK_STATE_EMPTY;
  EXPECT_EQ(v->ErasedBlocks, empty);
  // Of the 8 blocks, just block 2, which received the moved pages, is in use.
  EXPECT_EQ(empty, 7);
  std::vector<std::uint8_t> out(2000);
  ASSERT_EQ(minifs_ReadDataFromObject(keep, out.data(), 0, 2000), 2000);
  EXPECT_EQ(out, k);
  v.remount();
  minifs_Object* again = minifs_FindObjectByName(v.dev, "/keep");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->fileSize, 2000u);
  ASSERT_EQ(minifs_ReadDataFromObject(again, out.data(), 0, 2000), 2000);
  EXPECT_EQ(out, k);
}

TEST(MinifsObjects, DirtiestBlockSearch) {
  Volume v(32 * 65536);
  // Normal mode looks at span/16 + 1 blocks; only FULL blocks under 3 live pages qualify.
  for (int b = 1; b <= 32; ++b) {
    auto& bi = v->blocks[static_cast<std::size_t>(b)].blockInfo;
    bi.blockState = MINIFS_BLOCK_STATE_FULL;
    bi.pagesInUse = 100;
  }
  v->blocks[2].blockInfo.pagesInUse = 2;
  v->blocks[3].blockInfo.pagesInUse = 1;
  v->blocks[9].blockInfo.pagesInUse = 0;
  v->currentDirtyChecker = 0;
  // The span is 32 blocks, so the window is 32/16 + 1 = 3 and covers blocks 1 to 3. Block 3 with
  // one live page beats block 2 with two, and the checker stays there for the next call.
  EXPECT_EQ(minifs_FindDirtiestBlock(v.dev, 0), 3);
  EXPECT_EQ(v->currentDirtyChecker, 3);
  EXPECT_EQ(minifs_FindDirtiestBlock(v.dev, 0), -1);  // blocks 4..6
  v->currentDirtyChecker = 0;
  // Mode 1 is not held to the three-block window. It passes the candidates 2 and 3 and ends at
  // block 9, leaving 10 to 32 unvisited.
  EXPECT_EQ(minifs_FindDirtiestBlock(v.dev, 1), 9);  // stops early at 0 live pages
  EXPECT_EQ(v->currentDirtyChecker, 9);
}

}  // namespace
}  // namespace romsmith::minifs
