// The page device over memory, the device layer with its page bitmap, and the mount
// scan that rebuilds a volume's state from its pages.
#include "minifs/device.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "common/console.h"
#include "minifs/alloc.h"
#include "minifs/objects.h"

namespace romsmith::minifs {

// ---- id index ----

void ObjectIndex::add(minifs_Object* obj) {
  // Several records can share one id, hence a multimap that does not replace an earlier entry.
  by_id.emplace(obj->objectId, obj);
  if (obj->objectId < kIdBits) {
    // The bitmap is made on first use, with 4096 words for 0x40000 ids. Id 130 is bit 2 of word 2;
    // ids past the end live in the map only.
    if (used.empty()) used.assign(kIdBits / 64, 0);
    used[obj->objectId / 64] |= std::uint64_t{1} << (obj->objectId % 64);
  }
}

// Takes out this record alone, matched by pointer, and clears the bitmap bit only when no other
// record has the same id. The record must still carry the id it was added under, or its entry is
// not found.
void ObjectIndex::remove(minifs_Object* obj) {
  auto [lo, hi] = by_id.equal_range(obj->objectId);
  int left = 0;
  for (auto it = lo; it != hi;) {
    if (it->second == obj) {
      it = by_id.erase(it);
    } else {
      ++left;
      ++it;
    }
  }
  if (left == 0 && obj->objectId < kIdBits && !used.empty())
    used[obj->objectId / 64] &= ~(std::uint64_t{1} << (obj->objectId % 64));
}

bool ObjectIndex::has(std::uint32_t id) const {
  if (id < kIdBits) return !used.empty() && ((used[id / 64] >> (id % 64)) & 1u);
  return by_id.count(id) != 0;
}

std::uint32_t ObjectIndex::first_clear(std::uint32_t from) const {
  if (used.empty()) return from;
  for (std::uint32_t id = from; id < kIdBits;) {
    const std::uint64_t word = used[id / 64] >> (id % 64);
    // The shift brings zeros in at the top, so the full pattern is shifted equally before
    // comparing. From id 66, with bits 0 to 3 of word 1 set, the shifted word is binary 11; two
    // set bits are skipped and the result is 68.
    if (word != ~std::uint64_t{0} >> (id % 64)) {
      // Some bit at or above `id` in this word is clear.
      std::uint64_t inv = ~word;
      int skip = 0;
      while (!(inv & 1u)) {
        inv >>= 1;
        ++skip;
      }
      return id + static_cast<std::uint32_t>(skip);
    }
    // Moves to the first id of the next word, for example from 66 to 128, so later words are
    // tested whole.
    id = (id / 64 + 1) * 64;
  }
  return kIdBits;
}

// ---- page device over memory ----

namespace {

// Turns a page number counted from 1 into an address, or null when there is no memory or the
// number is out of range. Page reads and writes both depend on this check for their bounds.
std::uint8_t* page_at(minifs_device* dev, int page) {
  ramdisk_Device* rd = dev->self.get();
  if (!rd || !rd->memory || page < 1 || page > dev->page_count) return nullptr;
  return rd->memory + static_cast<std::size_t>(page - 1) * kPageBytes;
}

}  // namespace

// Derives the geometry from dev->size, fills the block table and either adopts the caller's buffer
// or makes its own memory. The caller sets size, buffer and the block range beforehand. The
// function pointers are installed only on success, and device_Init must come afterwards because it
// uses the page limits computed here.
int ramdisk_Init(minifs_device* dev) {
  try {
    dev->self = std::make_unique<ramdisk_Device>();
    ramdisk_Device* rd = dev->self.get();
    // Whole blocks only: bytes after the last complete block are not used.
    const std::size_t nblocks = dev->size / kBlockBytes;
    // Only the first kMaxBlocks blocks are ever used, so memory the device makes itself
    // stops there; a caller's buffer is counted only as far as its byte size fits an int.
    constexpr std::size_t kMaxCountedBlocks = 0x7FFFFFFF / kBlockBytes;
    const int nBlocks = static_cast<int>(std::min<std::size_t>(
        nblocks, dev->buffer ? kMaxCountedBlocks : static_cast<std::size_t>(kMaxBlocks)));
    rd->nBlocks = nBlocks;
    dev->block_count = nBlocks;
    // One extra entry lets block numbers, which count from 1, index the table directly.
    dev->blocks.assign(static_cast<std::size_t>(nBlocks) + 1, minifs_Block{});
    dev->PagesMaxBlock = 0;
    dev->PagesMinBlock = 0x7FFFFFFF;
    for (int b = 1; b <= nBlocks; ++b) {
      minifs_Block& blk = dev->blocks[static_cast<std::size_t>(b)];
      blk.page_count = kPagesPerBlock;
      // Page numbers run on across blocks: block 1 starts at page 1 and block 2 at 1 +
      // kPagesPerBlock. minifs_FindBlock needs this rising order.
      blk.start_page = 1 + (b - 1) * kPagesPerBlock;
      dev->PagesMaxBlock = std::max<std::uint32_t>(dev->PagesMaxBlock, kPagesPerBlock);
      dev->PagesMinBlock = std::min<std::uint32_t>(dev->PagesMinBlock, kPagesPerBlock);
    }
    dev->page_count = kPagesPerBlock * nBlocks;
    rd->size = dev->page_count * kPageBytes;
    // Only the upper end is pulled in to fit the device; device_Init rejects a range that has
    // become too short.
    if (dev->EndBlock > dev->block_count) dev->EndBlock = dev->block_count;
    if (dev->buffer) {
      rd->memory = dev->buffer;
      rd->malloced = 0;
    } else {
      // Filled with 0xFF, the same state that ramdisk_EraseBlock leaves, so new memory reads as
      // erased.
      rd->own.assign(static_cast<std::size_t>(rd->size), 0xFF);
      rd->memory = rd->own.data();
      rd->malloced = 1;
    }
  } catch (const std::bad_alloc&) {
    dev->self.reset();
    dev->blocks.clear();
    return 0;
  }
  dev->writePage = ramdisk_WritePage;
  dev->readPage = ramdisk_ReadPage;
  dev->eraseBlock = ramdisk_EraseBlock;
  dev->Release = ramdisk_Release;
  return 1;
}

int ramdisk_ReadPage(minifs_device* dev, int pageInNAND, std::uint8_t* data,
                     minifs_PageTags* tags) {
  const std::uint8_t* p = page_at(dev, pageInNAND);
  if (!p) {
    // Only a bug asks for a page outside the device; it reads as erased flash.
    if (data) std::memset(data, 0xFF, kDataBytesPerChunk);
    if (tags) *tags = minifs_PageTags::ones();
    return 0;
  }
  if (data) std::memcpy(data, p, kDataBytesPerChunk);
  // A page is stored as its data bytes followed directly by its tags.
  if (tags) std::memcpy(tags->b.data(), p + kDataBytesPerChunk, kTagBytes);
  return 1;
}

int ramdisk_WritePage(minifs_device* dev, int pageInNAND, const std::uint8_t* data,
                      const minifs_PageTags* tags) {
  std::uint8_t* p = page_at(dev, pageInNAND);
  if (!p) return 0;
  if (data) {
    // Writing data over bytes that are not erased is reported, one message for each such byte, but
    // the write still goes ahead. Tags are not checked, so a deletion mark can replace the tags of
    // a written page without a message.
    for (int i = 0; i < kDataBytesPerChunk; ++i) {
      if (p[i] != 0xFF)
        console::out(" error: ========== pageInNAND=%d [%d]=%x ==============\n", pageInNAND - 1,
                     i, static_cast<unsigned>(p[i]));
    }
    std::memcpy(p, data, kDataBytesPerChunk);
  }
  if (tags) std::memcpy(p + kDataBytesPerChunk, tags->b.data(), kTagBytes);
  return 1;
}

int ramdisk_EraseBlock(minifs_device* dev, int blockNumber) {
  ramdisk_Device* rd = dev->self.get();
  if (!rd || blockNumber < 1 || blockNumber > rd->nBlocks) {
    console::out("Attempt to erase non-existant block %d\n", blockNumber);
    return 0;
  }
  const minifs_Block& b = dev->blocks[static_cast<std::size_t>(blockNumber)];
  // start_page counts from 1 and memory from 0, hence the subtraction. The tags are wiped along
  // with the data because the range covers whole pages.
  std::memset(rd->memory + static_cast<std::size_t>(b.start_page - 1) * kPageBytes, 0xFF,
              static_cast<std::size_t>(b.page_count) * kPageBytes);
  return 1;
}

int ramdisk_Release(minifs_device* dev) {
  dev->blocks.clear();
  dev->blocks.shrink_to_fit();
  dev->self.reset();  // frees the memory when the device made it, never a caller's buffer
  return 1;
}

// ---- device layer ----

int device_ReadPage(minifs_device* dev, int page, std::uint8_t* data, minifs_PageTags* tags,
                    int /*doErrorCorrection*/) {
  return dev->readPage(dev, page, data, tags);
}

int device_WritePage(minifs_device* dev, int page, const std::uint8_t* data,
                     const minifs_PageTags* tags) {
  // Keeps writes out of the blocks before StartBlock. StartBlock is checked first because it
  // indexes the table; the upper page limit is left to the page device.
  if (dev->StartBlock < 1 || dev->StartBlock > dev->block_count ||
      page < dev->blocks[static_cast<std::size_t>(dev->StartBlock)].start_page) {
    console::out("**>> minifs page %d is not valid\n", page);
    return 0;
  }
  return dev->writePage(dev, page, data, tags);
}

int device_EraseBlock(minifs_device* dev, int blockInNAND) {
  return dev->eraseBlock(dev, blockInNAND);
}

// Reads the block status from the tags of the first two pages, and either one is enough to call
// the block bad. A status byte with 7 or 8 bits set counts as good, so one lost bit is tolerated,
// while 6 or fewer means bad. A block number out of range is reported as not bad.
int device_IsBlockBad(minifs_device* dev, int blk) {
  if (blk < 1 || blk > dev->block_count) return 0;
  const minifs_Block& b = dev->blocks[static_cast<std::size_t>(blk)];
  minifs_PageTags t;
  device_ReadPage(dev, b.start_page, nullptr, &t);
  if (popcount8(t.blockStatus()) <= 6) return 1;
  device_ReadPage(dev, b.start_page + 1, nullptr, &t);
  return popcount8(t.blockStatus()) <= 6 ? 1 : 0;
}

bool device_HasBlock(const minifs_device* dev, int blk) {
  return blk >= dev->StartBlock && blk <= dev->EndBlock && !dev->pageBits.empty();
}

namespace {
// Row 0 belongs to StartBlock. With a stride of 8, block StartBlock + 3 begins at byte 24. There
// is no range check here, so callers go through device_HasBlock first.
std::uint8_t* bit_row(minifs_device* dev, int blk) {
  return dev->pageBits.data() +
         static_cast<std::size_t>(blk - dev->StartBlock) * static_cast<std::size_t>(dev->pageBitmapStride);
}
const std::uint8_t* bit_row(const minifs_device* dev, int blk) {
  return dev->pageBits.data() +
         static_cast<std::size_t>(blk - dev->StartBlock) * static_cast<std::size_t>(dev->pageBitmapStride);
}
// The limit is the row's size in bits, which may exceed the block's page count, because the stride
// is rounded up to whole bytes.
bool page_index_ok(const minifs_device* dev, int page) {
  return page >= 0 && page < dev->pageBitmapStride * 8;
}
}  // namespace

int device_CheckPageBit(const minifs_device* dev, int blk, int page) {
  if (!device_HasBlock(dev, blk) || !page_index_ok(dev, page)) return 0;
  // Page 10 is bit 2 of byte 1.
  return (bit_row(dev, blk)[page / 8] >> (page % 8)) & 1;
}

void device_SetPageBit(minifs_device* dev, int blk, int page) {
  if (!device_HasBlock(dev, blk) || !page_index_ok(dev, page)) return;
  bit_row(dev, blk)[page / 8] = static_cast<std::uint8_t>(bit_row(dev, blk)[page / 8] | (1u << (page % 8)));
}

void device_ClearPageBit(minifs_device* dev, int blk, int page) {
  if (!device_HasBlock(dev, blk) || !page_index_ok(dev, page)) return;
  bit_row(dev, blk)[page / 8] = static_cast<std::uint8_t>(bit_row(dev, blk)[page / 8] & ~(1u << (page % 8)));
}

void device_ClearBlockBits(minifs_device* dev, int blk) {
  if (!device_HasBlock(dev, blk)) return;
  std::memset(bit_row(dev, blk), 0, static_cast<std::size_t>(dev->pageBitmapStride));
}

int device_StillSomePageBits(const minifs_device* dev, int blk) {
  if (!device_HasBlock(dev, blk)) return 0;
  const std::uint8_t* row = bit_row(dev, blk);
  for (int i = 0; i < dev->pageBitmapStride; ++i)
    if (row[i]) return 1;
  return 0;
}

int device_Init(minifs_device* dev) {
  // The range must hold at least two blocks more than the reserve: with StartBlock 1 and 5
  // reserved blocks, EndBlock must be 7 or higher.
  if (dev->ReservedBlocks < 0 || dev->StartBlock <= 0 || dev->EndBlock <= 0 ||
      dev->EndBlock <= dev->StartBlock + dev->ReservedBlocks)
    return 0;
  dev->currentDirtyChecker = 0;
  // Page references in tnodes are whole page numbers, so every geometry has groups of
  // one page.
  dev->pageGroupBits = 0;
  dev->pageGroupSize = 1;
  if (dev->PagesMinBlock < dev->pageGroupSize) return 0;
  // Rounded up to whole bytes: 64 pages need 8 bytes and 65 need 9.
  dev->pageBitmapStride = static_cast<int>((dev->PagesMaxBlock + 7) / 8);
  dev->ErasedBlocks = 0;
  dev->freeTnodes = nullptr;
  dev->DataBytesPerChunk = kDataBytesPerChunk;
  // No block is open until the scan finds a partly written one; if it finds none,
  // minifs_AllocatePage opens a block itself.
  dev->allocationBlock = -1;
  try {
    dev->pageBits.assign(static_cast<std::size_t>(dev->EndBlock - dev->StartBlock + 1) *
                             static_cast<std::size_t>(dev->pageBitmapStride),
                         0);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  // The root has to exist before the scan, which looks up parents in its tree and takes no
  // attributes from pages that carry the root's id.
  dev->root = minifs_CreateNewObject(dev, nullptr, -1, MINIFS_OBJECT_TYPE_DIRECTORY, 0, 0, 0775);
  if (!dev->root) return 0;
  device_Scan(dev);
  return 1;
}

namespace {

void scan_data_page(minifs_device* dev, int page, const minifs_PageTags& tags) {
  // A data page can come before its object's header in page order, so the object may have to be
  // created here with type FILE and empty attributes; scan_header_page supplies the header when it
  // is met.
  minifs_Object* obj = minifs_FindOrCreateObjectById(dev, nullptr, tags.objectId(),
                                                     MINIFS_OBJECT_TYPE_FILE, 0, 0, 0);
  if (!obj) return;
  minifs_PutPageIntoObject(obj, tags.chunkId(), page, 1);
  // Chunk ids count from 1, so chunk 3 with 100 bytes reaches to 2 * kDataBytesPerChunk + 100. The
  // maximum is kept because chunks can be met in any order.
  const std::uint32_t extent = (tags.chunkId() - 1) * kDataBytesPerChunk + tags.byteCount();
  obj->scannedSize = std::max(obj->scannedSize, extent);
}

// Attaches a header page to its object, first finding or making the parent, since a child's header
// may be scanned before its directory's. The parent is looked for in the root tree, then among the
// objects still waiting in the scan list. When either update flag is set, no parent is looked up
// and a null one is passed on.
void scan_header_page(minifs_device* dev, int page, const minifs_PageTags& tags) {
  std::uint8_t data[kDataBytesPerChunk];
  device_ReadPage(dev, page, data, nullptr);
  const minifs_ObjectHeader h = minifs_ObjectHeader::decode(data);
  minifs_Object* parent = nullptr;
  if (h.flag_head != kFlagUpdating && h.flag_end != kFlagUpdating) {
    // A parent id that is no id (0 or negative) gets a placeholder of id 0 rather than
    // a fresh id: no page can name it, so it ends as an orphan either way, and a damaged
    // volume full of such headers cannot make each one search for a free id.
    const auto pid = static_cast<std::int32_t>(h.parent_obj_id);
    // A parent already met keeps the attributes its own header gave it; only a parent
    // not seen yet gets a placeholder.
    int top_level = 0;
    if (pid > 0) parent = minifs_FindObjectByIdFromRootTree(dev, static_cast<std::uint32_t>(pid));
    if (!parent && pid > 0)
      parent = minifs_FindObjectByIdFromScanTempList(dev, static_cast<std::uint32_t>(pid), &top_level);
    if (!parent)
      parent = minifs_FindOrCreateObjectById(dev, nullptr, pid > 0 ? pid : 0,
                                             MINIFS_OBJECT_TYPE_DIRECTORY, 0, 0, 0755);
  }
  minifs_Object* obj =
      minifs_FindOrCreateObjectById(dev, parent, tags.objectId(), h.type, h.yst_uid, h.yst_gid, h.yst_mode);
  if (!obj) return;
  // Each header met for an object replaces the one before, so the last in scan order decides its
  // attributes and its header page.
  obj->Header = h;
  obj->chunkId = page;
  obj->sum = static_cast<std::uint16_t>(h.name_length());
  if (h.type != MINIFS_OBJECT_TYPE_DIRECTORY) obj->fileSize = h.objectSize;
}

}  // namespace

// Rebuilds the volume's state in three steps: it reads the tags of the pages block by block, then
// recycles bad blocks, then deletes objects still without a place in the tree. Orphans can be
// judged only at the end, because a parent's header may lie in a later block than its children.
void device_Scan(minifs_device* dev) {
  for (int b = dev->StartBlock; b <= dev->EndBlock; ++b) {
    minifs_Block& blk = dev->blocks[static_cast<std::size_t>(b)];
    device_ClearBlockBits(dev, b);
    blk.blockInfo.pagesInUse = 0;
    blk.blockInfo.softDeletions = 0;
    // A bad block's pages are not read at all, so nothing stored in it reaches the object tree or
    // the page counters.
    if (device_IsBlockBad(dev, b)) {
      blk.blockInfo.needsRetiring = 1;
      blk.blockInfo.blockState = MINIFS_BLOCK_STATE_DEAD;
      console::out("block %d is bad\n", b);
      continue;
    }
    blk.blockInfo.blockState = MINIFS_BLOCK_STATE_SCANNING;
    // The SCANNING state keeps the loop going; finding the first unwritten page changes the state
    // and so settles what the block is.
    for (int c = 0; c < blk.page_count && blk.blockInfo.blockState == MINIFS_BLOCK_STATE_SCANNING;
         ++c) {
      const int page = blk.start_page + c;
      minifs_PageTags tags;
      device_ReadPage(dev, page, nullptr, &tags);
      // Six or more set bits mean a page in use, so up to two lost bits are tolerated. A deleted
      // page counts as free although only an erase makes it writable, which matches the counting
      // in minifs_DeletePage.
      if (popcount8(tags.pageStatus()) <= 5) {
        dev->FreePages++;
        continue;
      }
      // Pages are handed out in order within a block, so the first unwritten one means the rest
      // are unwritten too. If that is index 10 of 64, allocation resumes at page 10 and 54 pages
      // are added to FreePages.
      if (tags.objectId() == kUnwrittenObjectId) {
        if (c == 0) {
          blk.blockInfo.blockState = MINIFS_BLOCK_STATE_EMPTY;
          dev->ErasedBlocks++;
        } else {
          blk.blockInfo.blockState = MINIFS_BLOCK_STATE_ALLOCATING;
          dev->allocationBlock = b;
          dev->allocationPage = static_cast<std::uint32_t>(c);
        }
        dev->FreePages += blk.page_count - c;
        break;
      }
      // Chunk id 0 marks a header page, and any other id a data page.
      if (tags.chunkId() != 0) {
        device_SetPageBit(dev, b, c);
        blk.blockInfo.pagesInUse++;
        scan_data_page(dev, page, tags);
      } else if (tags.objectId() != kRootObjectId) {
        device_SetPageBit(dev, b, c);
        blk.blockInfo.pagesInUse++;
        scan_header_page(dev, page, tags);
      }
    }
    // No unwritten page was found, so the block has been used to its end.
    if (blk.blockInfo.blockState == MINIFS_BLOCK_STATE_SCANNING)
      blk.blockInfo.blockState = MINIFS_BLOCK_STATE_FULL;
    // Nothing in the block is live, so no later deletion would trigger its erase; it is reclaimed
    // now.
    if (blk.blockInfo.blockState == MINIFS_BLOCK_STATE_FULL && blk.blockInfo.pagesInUse == 0)
      minifs_BlockBecameDirty(dev, b);
  }
  // The marks are read again here, so a block retired during the pass above is tried as well as
  // those found bad at its start.
  for (int b = dev->StartBlock; b <= dev->EndBlock; ++b)
    if (device_IsBlockBad(dev, b)) minifs_BadBlockRecycling(dev, b);
  // The loop takes the first entry each time, so minifs_DeleteObject has to remove it from the
  // list or the loop would not end.
  while (minifs_Object* orphan = dev->scanTempList.first()) {
    // The stored name may fill all kNameBytes without a terminator; the extra zeroed byte ends it.
    char name[kNameBytes + 1] = {};
    std::memcpy(name, orphan->Header.name, kNameBytes);
    console::out("----------------------less file :%s\n", name);
    minifs_DeleteObject(orphan);
  }
}

}  // namespace romsmith::minifs
