// The page device, the mount scan, page allocation and block management.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "support/test_support.h"
#include "volume_util.h"

namespace romsmith::minifs {
namespace {

using test::Volume;

TEST(MinifsDevice, GeometryFromBufferSize) {
  struct Case {
    const char* name;
    std::size_t size;
    bool mounts;
    int blocks;
    int end;
  };
  // A block is 65536 bytes and at least two are needed to mount. 131072 + 40000 bytes hold 2.6
  // blocks and count as 2. In the last case block_count is the full 1040, while EndBlock, the last
  // block used, stops at 1024.
  const Case cases[] = {
      {"one block", 65536, false, 0, 0},
      {"less than a block", 1000, false, 0, 0},
      {"two blocks", 131072, true, 2, 2},
      {"partial third block ignored", 131072 + 40000, true, 2, 2},
      {"beyond 64 MiB only 1024 blocks used", (1024 + 16) * 65536u, true, 1040, 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume v(c.size);
    ASSERT_EQ(v.dev != nullptr, c.mounts);
    // A refused mount leaves no device, so the checks below would go through a null pointer.
    if (!v.dev) continue;
    EXPECT_EQ(v->block_count, c.blocks);
    // Each block has 128 pages of 512 bytes; one bit for each page makes the bitmap stride of 16
    // bytes.
    EXPECT_EQ(v->page_count, c.blocks * 128);
    EXPECT_EQ(v->EndBlock, c.end);
    EXPECT_EQ(v->ErasedBlocks, c.end);
    EXPECT_EQ(v->pageBitmapStride, 16);
  }
}

// A caller's buffer of 2 GiB or more: only its first 1024 blocks are used, and the
// geometry of the rest must not overflow.
TEST(MinifsDevice, HugeCallerBufferMounts) {
  const std::size_t size = std::size_t{1} << 31;
  // Two GiB are 32768 blocks, and the byte count is one more than a signed 32-bit integer holds.
  // An anonymous mapping without reservation takes real memory only for pages that are touched, so
  // the test stays cheap.
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "no address space for 2 GiB";
  auto* bytes = static_cast<std::uint8_t*>(mem);
  // Only the first two blocks are made to look erased, enough for a volume to mount; the rest of
  // the mapping reads as zeros.
  std::memset(bytes, 0xFF, 2 * static_cast<std::size_t>(kBlockBytes));
  {
    test::CapturedConsole quiet;  // the zero pages read as bad blocks
    minifs_device* dev = minifs_mount("", "/", bytes, size);
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->EndBlock, kMaxBlocks);
    EXPECT_GT(dev->block_count, kMaxBlocks);
    // The device works on the caller's memory, so it is unmounted before the mapping goes away.
    minifs_umount(dev);
  }
  ::munmap(mem, size);
}

TEST(MinifsDevice, EmptyVolumeHasOnlyTheRoot) {
  Volume v(4 * 65536);
  ASSERT_TRUE(v.dev);
  // Blocks are numbered from 1, so a volume of four has blocks 1 to 4.
  for (int b = 1; b <= 4; ++b) EXPECT_EQ(v->blocks[static_cast<std::size_t>(b)].blockInfo.blockState, MINIFS_BLOCK_STATE_EMPTY);
  ASSERT_TRUE(v->root);
  EXPECT_EQ(v->root->objectId, 1u);
  EXPECT_EQ(v->root->Header.yst_mode, 0775u);
  EXPECT_EQ(v->root->sum, 0);
  EXPECT_TRUE(v->root->children.empty());
  // The mount itself supplies the root, object 1; nothing was stored in the buffer for it.
  EXPECT_EQ(v->index.by_id.size(), 1u);
}

TEST(MinifsAlloc, PagesInBlockOrder) {
  Volume v(4 * 65536);
  EXPECT_EQ(minifs_AllocatePage(v.dev, 0), 1);
  // These 126 calls hand out pages 2 to 127, which leaves page 128 as the last one of block 1.
  for (int i = 2; i < 128; ++i) minifs_AllocatePage(v.dev, 0);
  EXPECT_EQ(minifs_AllocatePage(v.dev, 0), 128);
  EXPECT_EQ(v->blocks[1].blockInfo.blockState, MINIFS_BLOCK_STATE_FULL);
  EXPECT_EQ(minifs_AllocatePage(v.dev, 0), 129);
  EXPECT_EQ(minifs_FindBlock(v.dev, 129), 2);
  EXPECT_EQ(v->blocks[1].blockInfo.pagesInUse, 128);
  // Blocks 1 and 2 have both been started, so two of the four remain erased.
  EXPECT_EQ(v->ErasedBlocks, 2);
  // Page p lies in block (p - 1) / 128 + 1: page 128 is still in block 1 and page 512 in block 4.
  // Page 513 is past the end, and 0 and below are no pages at all, so these give -1.
  const std::pair<int, int> lookups[] = {{0, -1}, {1, 1}, {128, 1}, {512, 4}, {513, -1}, {-5, -1}};
  for (auto [page, block] : lookups) {
    SCOPED_TRACE(page);
    EXPECT_EQ(minifs_FindBlock(v.dev, page), block);
  }
}

TEST(MinifsAlloc, ReserveRuleKeepsTheLastErasedBlock) {
  test::CapturedConsole con;
  Volume v(2 * 65536);
  for (int i = 0; i < 128; ++i) ASSERT_GT(minifs_AllocatePage(v.dev, 0), 0);
  // Taking block 2 leaves no erased block: ordinary writes stop, reserved ones go on.
  EXPECT_EQ(minifs_AllocatePage(v.dev, 0), -1);
  EXPECT_EQ(con.out(), "Not enougth space ErasedBlocks=0\n");
  EXPECT_EQ(minifs_AllocatePage(v.dev, 0), -1);
  // The last argument 1 lets the caller use the reserve, so block 2 is handed out in full, pages
  // 129 to 256.
  for (int i = 0; i < 128; ++i) EXPECT_EQ(minifs_AllocatePage(v.dev, 1), 129 + i);
  EXPECT_EQ(minifs_AllocatePage(v.dev, 1), -1);
  EXPECT_NE(con.out().find("minifs tragedy: no space during gc\n!!!!!!!!! Allocator out !!!!!!!!!!!!!!!!!\n"),
            std::string::npos);
}

TEST(MinifsAlloc, DeletingLastLivePageErasesFullBlockOnly) {
  Volume v(4 * 65536);
  std::vector<std::uint8_t> data(500, 0x42);
  const minifs_PageTags tags = minifs_PageTags::chunk(1, 1, 500, 7);
  // 130 pages fill block 1 and start block 2 with pages 129 and 130, which gives one full block
  // and one still being filled.
  for (int i = 0; i < 130; ++i) ASSERT_GT(minifs_WriteNewPageToDevice(v.dev, data.data(), &tags, 0), 0);
  const int erased = v->ErasedBlocks;
  for (int p = 1; p <= 127; ++p) minifs_DeletePage(v.dev, p, 1);
  // With page 128 still live the block must not be erased, however many of its other pages are
  // gone.
  EXPECT_EQ(v->blocks[1].blockInfo.blockState, MINIFS_BLOCK_STATE_FULL);
  // A page is 500 data bytes and 12 tag bytes; the deletion mark is tag byte 8, so it sits at
  // offset 508 of the page.
  EXPECT_EQ(v.buf[500 + 8], 0x00);  // page 1 carries the deletion mark
  minifs_DeletePage(v.dev, 128, 1);
  EXPECT_EQ(v->blocks[1].blockInfo.blockState, MINIFS_BLOCK_STATE_EMPTY);
  EXPECT_EQ(v->ErasedBlocks, erased + 1);
  // The erase clears the tags as well, so the deletion marks just written are gone too.
  EXPECT_TRUE(std::all_of(v.buf.begin(), v.buf.begin() + 65536, [](std::uint8_t b) { return b == 0xFF; }));
  // The block being filled keeps its state when emptied.
  minifs_DeletePage(v.dev, 129, 1);
  minifs_DeletePage(v.dev, 130, 1);
  EXPECT_EQ(v->blocks[2].blockInfo.blockState, MINIFS_BLOCK_STATE_ALLOCATING);
  EXPECT_EQ(v->blocks[2].blockInfo.pagesInUse, 0);
}

// Stands in for the device's erase function; a return of 0 means that the erase failed.
int failing_erase(minifs_device*, int) { return 0; }

TEST(MinifsAlloc, FailedEraseRetiresAndNextMountRecycles) {
  Volume v(4 * 65536);
  std::vector<std::uint8_t> data(500, 1);
  const minifs_PageTags tags = minifs_PageTags::chunk(1, 1, 500, 9);
  for (int i = 0; i < 128; ++i) minifs_WriteNewPageToDevice(v.dev, data.data(), &tags, 0);
  {
    test::CapturedConsole con;
    v->eraseBlock = failing_erase;
    // The erase is tried only when the 128th deletion empties the block, so the two messages
    // appear once and not for every page.
    for (int p = 1; p <= 128; ++p) minifs_DeletePage(v.dev, p, 1);
    EXPECT_EQ(con.out(), "**>> Erasure failed 1\n**>> Block 1 retired\n");
  }
  EXPECT_EQ(v->blocks[1].blockInfo.blockState, MINIFS_BLOCK_STATE_DEAD);
  // Tag byte 9 carries the bad-block mark, and it is written to the first two pages of the retired
  // block.
  EXPECT_EQ(v.buf[500 + 9], 0x00);
  EXPECT_EQ(v.buf[512 + 500 + 9], 0x00);
  test::CapturedConsole con;
  // The new mount finds the mark, reports the block and erases it with the normal function, so the
  // failure is not permanent and all four blocks are free again.
  v.remount();
  EXPECT_EQ(con.out(), "block 1 is bad\n");
  EXPECT_EQ(v->blocks[1].blockInfo.blockState, MINIFS_BLOCK_STATE_EMPTY);
  EXPECT_EQ(v->ErasedBlocks, 4);
  EXPECT_EQ(v.buf[500 + 9], 0xFF);
}

TEST(MinifsDevice, WriteChecks) {
  test::CapturedConsole con;
  Volume v(2 * 65536);
  std::vector<std::uint8_t> data(500, 0);
  const minifs_PageTags tags = minifs_PageTags::chunk(1, 1, 500, 3);
  // Page numbers start at 1, so 0 is refused before anything is written.
  EXPECT_EQ(device_WritePage(v.dev, 0, data.data(), &tags), 0);
  EXPECT_EQ(con.out(), "**>> minifs page 0 is not valid\n");
  ASSERT_EQ(device_WritePage(v.dev, 2, data.data(), &tags), 1);
  // Page 2 already holds zeros in its 500 data bytes, so writing 0xFF there cannot restore them.
  // Byte 0 is reported even though old and new value are both 0: what counts is that it was not
  // erased.
  std::vector<std::uint8_t> again(500, 0xFF);
  again[0] = 0;
  ASSERT_EQ(device_WritePage(v.dev, 2, again.data(), nullptr), 1);
  // Every byte that was not erased is reported, page counted from 0.
  const std::string out = con.out();
  EXPECT_NE(out.find(" error: ========== pageInNAND=1 [0]=0 ==============\n"), std::string::npos);
  EXPECT_NE(out.find(" error: ========== pageInNAND=1 [499]=0 ==============\n"), std::string::npos);
  // The volume has two blocks, so 3 is the first number past the end.
  EXPECT_EQ(ramdisk_EraseBlock(v.dev, 3), 0);
  EXPECT_NE(con.out().find("Attempt to erase non-existant block 3\n"), std::string::npos);
}

// Hand-made volume: file object 2 ("f") in the root with one data chunk in two copies
// of different serials, placed in blocks 1 and 2 in either order.
TEST(MinifsScan, DuplicateChunkResolvedBySerialWhicheverComesFirst) {
  const std::pair<std::uint32_t, std::uint32_t> serials[] = {{1, 2}, {2, 1}, {3, 0}, {0, 3}};
  for (auto [first, second] : serials) {
    SCOPED_TRACE(testing::Message() << first << " then " << second);
    std::vector<std::uint8_t> buf(3 * 65536, 0xFF);
    // Serials have two bits and wrap, so the newer copy is the one whose serial follows the
    // other's modulo 4. For 3 and 0, (3 + 1) & 3 is 0 and the second is newer; for 0 and 3, 1 is
    // not 3 and the first is.
    const std::uint32_t newer = ((first + 1) & 3) == second ? second : first;
    test::write_raw_page(buf, 1, test::header_bytes("f", MINIFS_OBJECT_TYPE_FILE, 1, 500, 0),
                         minifs_PageTags::chunk(0, 1, kHeaderByteCount, 2));
    // Each copy is filled with its own serial, so the first byte read back tells which one was
    // chosen.
    test::write_raw_page(buf, 2, std::vector<std::uint8_t>(500, static_cast<std::uint8_t>(first)),
                         minifs_PageTags::chunk(1, first, 500, 2));
    test::write_raw_page(buf, 129, std::vector<std::uint8_t>(500, static_cast<std::uint8_t>(second)),
                         minifs_PageTags::chunk(1, second, 500, 2));
    Volume v(std::move(buf));
    minifs_Object* f = minifs_FindObjectByName(v.dev, "/f");
    ASSERT_TRUE(f);
    std::uint8_t chunk[500];
    minifs_ReadChunkFromObject(f, 1, chunk);
    EXPECT_EQ(chunk[0], newer);
    EXPECT_EQ(f->dataChunks, 1);
    // The older copy now carries the deletion mark.
    const int older_page = newer == first ? 129 : 2;
    // For page 129 this is 128 * 512 + 508 = 66044, the status byte of the first page in block 2.
    EXPECT_EQ(v.buf[static_cast<std::size_t>(older_page - 1) * 512 + 508], 0x00);
  }
}

TEST(MinifsScan, PermutedBlocksMountToTheSameObjects) {
  std::vector<std::uint8_t> original;
  {
    Volume v(8 * 65536);
    ASSERT_EQ(minifs_mkdir(v.dev, "/d", 0775), 0);
    ASSERT_GE(test::put_file(v.dev, "/d/a", test::pattern(70000, 1)), 0);
    ASSERT_GE(test::put_file(v.dev, "/b", test::text(30000, 2)), 0);
    // The buffer is copied while the volume is still alive; only these bytes, and no state in
    // memory, go into the second mount.
    original = v.buf;
  }
  // Blocks 1..4 in use; write them in reverse at other places.
  std::vector<std::uint8_t> permuted(8 * 65536, 0xFF);
  // Counted from 0, block 0 goes to place 1, block 1 to 3, 2 to 5 and 3 to 7, so an erased block
  // lies before each one and the scan has to pass over the gaps.
  const int order[] = {7, 5, 3, 1};
  for (int b = 0; b < 4; ++b)
    std::memcpy(permuted.data() + static_cast<std::size_t>(order[b]) * 65536,
                original.data() + static_cast<std::size_t>(3 - b) * 65536, 65536);
  Volume v(std::move(permuted));
  bool ok = false;
  EXPECT_EQ(test::get_file(v.dev, "/d/a", &ok), test::pattern(70000, 1));
  EXPECT_TRUE(ok);
  EXPECT_EQ(test::get_file(v.dev, "/b", &ok), test::text(30000, 2));
  EXPECT_TRUE(ok);
}

TEST(MinifsScan, ADirectoryKeepsItsStoredAttributesWhateverItsChildrenSay) {
  std::vector<std::uint8_t> bytes;
  {
    Volume v(8 * 65536);
    // Owner 7, group 8 and mode 0700 differ from one another and from the root's mode 0775, so
    // attributes filled in from elsewhere would be noticed.
    ASSERT_NE(minifs_CreateNewObjectByName(v.dev, "/d", MINIFS_OBJECT_TYPE_DIRECTORY, 7, 8, 0700,
                                           nullptr, nullptr),
              nullptr);
    // Children written after their directory name it as parent when scanned.
    ASSERT_GE(test::put_file(v.dev, "/d/a", test::text(100, 1)), 0);
    ASSERT_GE(test::put_file(v.dev, "/d/b", test::text(100, 2)), 0);
    bytes = v.buf;
  }
  Volume v(std::move(bytes));
  minifs_Object* d = minifs_FindObjectByName(v.dev, "/d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Header.yst_mode, 0700u);
  EXPECT_EQ(d->Header.yst_uid, 7u);
  EXPECT_EQ(d->Header.yst_gid, 8u);
}

TEST(MinifsScan, PageKindsAndBlockStates) {
  std::vector<std::uint8_t> buf(6 * 65536, 0xFF);
  // Block 1: header of the root (ignored), then a directory "d" (id 2).
  test::write_raw_page(buf, 1, test::header_bytes("bogus-root", MINIFS_OBJECT_TYPE_DIRECTORY, 1),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 1));
  test::write_raw_page(buf, 2, test::header_bytes("d", MINIFS_OBJECT_TYPE_DIRECTORY, 1),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 2));
  test::write_raw_page(buf, 3, test::header_bytes("six", MINIFS_OBJECT_TYPE_FILE, 1, 500, 500),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 3));
  // Block 2: only deleted pages -> erased during the mount.
  for (int p = 129; p <= 256; ++p)
    test::write_raw_page(buf, p, std::vector<std::uint8_t>(500, 0), minifs_PageTags::deletion_mark());
  // Block 3: first page unwritten, data further on -> EMPTY, not looked at.
  test::write_raw_page(buf, 300, std::vector<std::uint8_t>(500, 1), minifs_PageTags::chunk(1, 1, 500, 40));
  // Block 4: a page whose status has six one bits is counted but never found.
  minifs_PageTags six = minifs_PageTags::chunk(1, 1, 500, 3);
  six.b[8] = 0x3F;
  test::write_raw_page(buf, 385, std::vector<std::uint8_t>(500, 6), six);
  // Block 5 is filled in full (FULL); block 6 stays erased.
  for (int p = 513; p <= 640; ++p)
    test::write_raw_page(buf, p, test::header_bytes((std::string("n") + std::to_string(p)).c_str(), MINIFS_OBJECT_TYPE_DIRECTORY, 2),
                         minifs_PageTags::chunk(0, 1, kHeaderByteCount, static_cast<std::uint32_t>(p)));
  Volume v(std::move(buf));
  ASSERT_TRUE(v.dev);
  auto state = [&](int b) { return v->blocks[static_cast<std::size_t>(b)].blockInfo.blockState; };
  EXPECT_EQ(state(1), MINIFS_BLOCK_STATE_ALLOCATING);
  EXPECT_EQ(state(2), MINIFS_BLOCK_STATE_EMPTY);
  EXPECT_EQ(state(3), MINIFS_BLOCK_STATE_EMPTY);
  EXPECT_EQ(state(4), MINIFS_BLOCK_STATE_ALLOCATING);
  EXPECT_EQ(state(5), MINIFS_BLOCK_STATE_FULL);
  EXPECT_EQ(state(6), MINIFS_BLOCK_STATE_EMPTY);
  // The last partly written block in block order is the allocation point.
  EXPECT_EQ(v->allocationBlock, 4);
  // Page 385 takes index 0 of block 4, so the next free page in it has index 1.
  EXPECT_EQ(v->allocationPage, 1u);
  // Three pages were written to block 1, but the ignored root header does not count as in use.
  EXPECT_EQ(v->blocks[1].blockInfo.pagesInUse, 2);
  // Blocks 2, 3 and 6: the one erased by the mount, the one skipped for its unwritten first page,
  // and the one never touched.
  EXPECT_EQ(v->ErasedBlocks, 3);
  EXPECT_TRUE(std::all_of(v.buf.begin() + 65536, v.buf.begin() + 2 * 65536, [](std::uint8_t b) { return b == 0xFF; }));
  EXPECT_EQ(v->blocks[4].blockInfo.pagesInUse, 1);
  EXPECT_EQ(v->root->sum, 0);
  EXPECT_TRUE(minifs_FindObjectByName(v.dev, "/d"));
  EXPECT_TRUE(minifs_FindObjectByName(v.dev, "/d/n600"));
  EXPECT_FALSE(minifs_FindObjectByIdFromRootTree(v.dev, 40));  // never scanned
  minifs_Object* six_obj = minifs_FindObjectByName(v.dev, "/six");
  ASSERT_TRUE(six_obj);
  EXPECT_EQ(six_obj->dataChunks, 1);
  // The chunk counter went up during the scan, but the lookup checks the page's tags and does not
  // accept this status.
  EXPECT_EQ(minifs_FindPageInFile(six_obj, 1, nullptr), -1);
}

TEST(MinifsScan, OrphansAndInProgressHeadersAreDropped) {
  std::vector<std::uint8_t> buf(3 * 65536, 0xFF);
  // "lost" hangs below directory 9, whose header never comes.
  test::write_raw_page(buf, 1, test::header_bytes("lost", MINIFS_OBJECT_TYPE_FILE, 9),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 2));
  // Data without any header.
  test::write_raw_page(buf, 2, std::vector<std::uint8_t>(500, 7), minifs_PageTags::chunk(1, 1, 500, 3));
  // A header with the in-progress marks.
  std::vector<std::uint8_t> z = test::header_bytes("half", MINIFS_OBJECT_TYPE_FILE, 1);
  z[0] = z[240] = 0x5A;
  test::write_raw_page(buf, 3, z, minifs_PageTags::chunk(0, 1, kHeaderByteCount, 4));
  test::write_raw_page(buf, 4, test::header_bytes("kept", MINIFS_OBJECT_TYPE_FILE, 1),
                       minifs_PageTags::chunk(0, 1, kHeaderByteCount, 5));
  test::CapturedConsole con;
  Volume v(std::move(buf));
  const std::string out = con.out();
  EXPECT_NE(out.find("----------------------less file :\n"), std::string::npos);  // placeholder 9
  EXPECT_NE(out.find("----------------------less file :half\n"), std::string::npos);
  // The lookup also works without a leading slash.
  EXPECT_EQ(v->root->children.first(), minifs_FindObjectByName(v.dev, "kept"));
  // Just the root and "kept" are left; the placeholder made for directory 9 is gone from the index
  // too.
  EXPECT_EQ(v->index.by_id.size(), 2u);
  // Dropping an object also deletes its pages on the device, so the next mount does not meet them
  // again. Page 4, which belongs to "kept", has its status byte untouched.
  for (int p = 1; p <= 3; ++p) EXPECT_EQ(v.buf[static_cast<std::size_t>(p - 1) * 512 + 508], 0x00) << p;
  EXPECT_EQ(v.buf[3 * 512 + 508], 0xFF);
}

}  // namespace
}  // namespace romsmith::minifs
