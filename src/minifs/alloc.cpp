// Page allocation, page deletion, block erasure and retirement, and the tnode pool.
#include "minifs/alloc.h"

#include <cstring>
#include <memory>
#include <new>

#include "common/console.h"
#include "minifs/objects.h"

namespace romsmith::minifs {

// Manages the space of a volume through three kinds of shared state in the device: block states,
// the page bitmap with its counters, and a free list of tnodes. Pages are handed out in order from
// one open block; when it is used up it becomes FULL, and deleting its last live page sends it
// through DIRTY to an erase, after which it is EMPTY and can be opened again. ErasedBlocks follows
// the number of EMPTY blocks, so each change into or out of that state must adjust it. A block
// whose erase fails ends as DEAD and is not chosen for allocation.
int minifs_FindBlockForAllocation(minifs_device* dev) {
  if (dev->ErasedBlocks <= 0) {
    console::out("minifs tragedy: no space during gc\n");
    return -1;
  }
  // The loop variable only limits the search to one full round; the position is
  // allocationBlockFinder, which carries on from the previous call so that blocks are used in
  // turn. With blocks 1 to 4 and the finder at 4, it steps to 5 and wraps to 1.
  for (int i = dev->StartBlock; i <= dev->EndBlock; ++i) {
    dev->allocationBlockFinder++;
    if (dev->allocationBlockFinder < dev->StartBlock || dev->allocationBlockFinder > dev->EndBlock)
      dev->allocationBlockFinder = dev->StartBlock;
    minifs_Block& b = dev->blocks[static_cast<std::size_t>(dev->allocationBlockFinder)];
    if (b.blockInfo.blockState == MINIFS_BLOCK_STATE_EMPTY) {
      b.blockInfo.blockState = MINIFS_BLOCK_STATE_ALLOCATING;
      dev->ErasedBlocks--;
      return dev->allocationBlockFinder;
    }
  }
  return -1;
}

int minifs_AllocatePage(minifs_device* dev, int useReserve) {
  if (dev->allocationBlock < 0) {
    dev->allocationBlock = minifs_FindBlockForAllocation(dev);
    dev->allocationPage = 0;
  }
  // This test follows the opening of a block, which has already lowered ErasedBlocks. With 3
  // erased and 2 reserved blocks, opening one leaves 2 and the call is refused, but the block
  // stays open for a later call that may use the reserve.
  if (!useReserve && dev->ErasedBlocks <= dev->ReservedBlocks) {
    console::out("Not enougth space ErasedBlocks=%d\n", dev->ErasedBlocks);
    return -1;
  }
  if (dev->allocationBlock < 0) {
    console::out("!!!!!!!!! Allocator out !!!!!!!!!!!!!!!!!\n");
    return -1;
  }
  const int blk = dev->allocationBlock;
  minifs_Block& b = dev->blocks[static_cast<std::size_t>(blk)];
  const int index = static_cast<int>(dev->allocationPage);
  const int page = b.start_page + index;
  b.blockInfo.pagesInUse++;
  device_SetPageBit(dev, blk, index);
  dev->allocationPage++;
  dev->FreePages--;
  // The page just handed out is live, so a block never turns FULL with no live pages here; its
  // erase is left to a later minifs_DeletePage.
  if (dev->allocationPage >= static_cast<std::uint32_t>(b.page_count)) {
    b.blockInfo.blockState = MINIFS_BLOCK_STATE_FULL;
    dev->allocationBlock = -1;
  }
  return page;
}

void minifs_DeletePage(minifs_device* dev, int pageId, int markNAND) {
  if (pageId < 1) return;
  const int block = minifs_FindBlock(dev, pageId);
  if (markNAND) {
    const minifs_PageTags mark = minifs_PageTags::deletion_mark();
    device_WritePage(dev, pageId, nullptr, &mark);
  }
  if (block < 0 || !device_HasBlock(dev, block)) return;
  minifs_Block& b = dev->blocks[static_cast<std::size_t>(block)];
  const minifs_BlockState st = b.blockInfo.blockState;
  // Only these two states have their counters changed here; for a block in another state, such as
  // SCANNING during the mount, the call ends after the optional mark.
  if (st != MINIFS_BLOCK_STATE_ALLOCATING && st != MINIFS_BLOCK_STATE_FULL) return;
  const int index = pageId - b.start_page;
  // Only a live page lowers the count: a second deletion of the same page (possible
  // only on a damaged volume) must not make the counters disagree with the bitmap.
  if (!device_CheckPageBit(dev, block, index)) return;
  dev->FreePages++;
  device_ClearPageBit(dev, block, index);
  b.blockInfo.pagesInUse--;
  // An ALLOCATING block is not erased even when its live count reaches zero, because
  // allocationPage still points into it.
  if (st == MINIFS_BLOCK_STATE_FULL && b.blockInfo.pagesInUse <= 0)
    minifs_BlockBecameDirty(dev, block);
}

void minifs_BlockBecameDirty(minifs_device* dev, int blockNo) {
  minifs_Block& b = dev->blocks[static_cast<std::size_t>(blockNo)];
  b.blockInfo.blockState = MINIFS_BLOCK_STATE_DIRTY;
  if (!b.blockInfo.needsRetiring) {
    if (device_EraseBlock(dev, blockNo)) {
      b.blockInfo.blockState = MINIFS_BLOCK_STATE_EMPTY;
      dev->ErasedBlocks++;
      b.blockInfo.pagesInUse = 0;
      b.blockInfo.softDeletions = 0;
      device_ClearBlockBits(dev, blockNo);
      return;
    }
    console::out("**>> Erasure failed %d\n", blockNo);
  }
  // These are the two pages whose tags device_IsBlockBad reads at the next mount. Null data leaves
  // their contents alone and writes the tags only.
  const minifs_PageTags mark = minifs_PageTags::retirement_mark();
  device_WritePage(dev, b.start_page, nullptr, &mark);
  device_WritePage(dev, b.start_page + 1, nullptr, &mark);
  b.blockInfo.blockState = MINIFS_BLOCK_STATE_DEAD;
  console::out("**>> Block %d retired\n", blockNo);
}

// Gives a block marked bad another chance: erasing resets its tags as well as its data, so the
// mark goes too. If the erase fails, the record is left untouched.
void minifs_BadBlockRecycling(minifs_device* dev, int blockNo) {
  if (!device_EraseBlock(dev, blockNo)) return;
  minifs_Block& b = dev->blocks[static_cast<std::size_t>(blockNo)];
  dev->ErasedBlocks++;
  b.blockInfo.pagesInUse = 0;
  b.blockInfo.softDeletions = 0;
  b.blockInfo.needsRetiring = 0;
  b.blockInfo.blockState = MINIFS_BLOCK_STATE_EMPTY;
  device_ClearBlockBits(dev, blockNo);
}

int minifs_FindBlock(minifs_device* dev, int pageId) {
  // The hint is checked against the block's real page range, so an outdated one costs only a
  // search. It starts at -1, and 0 is refused because entry 0 is unused.
  const int h = dev->blockHint;
  if (h > 0 && h <= dev->block_count) {
    const minifs_Block& b = dev->blocks[static_cast<std::size_t>(h)];
    if (pageId >= b.start_page && pageId < b.start_page + b.page_count) return h;
  }
  // The search needs blocks sorted by start_page, as ramdisk_Init lays them out. Entry 0 has no
  // pages, so it can never match and page 0 ends in -1.
  int low = 0, high = dev->block_count;
  while (low <= high) {
    const int mid = low + (high - low) / 2;
    const minifs_Block& b = dev->blocks[static_cast<std::size_t>(mid)];
    if (pageId < b.start_page) {
      high = mid - 1;
    } else if (pageId >= b.start_page + b.page_count) {
      low = mid + 1;
    } else {
      dev->blockHint = mid;
      return mid;
    }
  }
  return -1;
}

int minifs_CreateTnodes(minifs_device* dev, int nTnodes) {
  if (nTnodes <= 0) return 0;
  const auto n = static_cast<std::size_t>(nTnodes);
  minifs_Tnode* chunk = nullptr;
  try {
    auto block = std::make_unique<minifs_Tnode[]>(n);
    chunk = block.get();
    // The pool takes ownership before any node is linked, so a failed push_back frees the array
    // and leaves the free list as it was.
    dev->tnodePool.push_back(std::move(block));
  } catch (const std::bad_alloc&) {
    return 0;
  }
  std::memset(static_cast<void*>(chunk), 0, sizeof(minifs_Tnode) * n);
  // Free nodes are chained through internal[0]. For three nodes the chain is 0, 1, 2 and then the
  // old list.
  for (std::size_t i = 0; i + 1 < n; ++i) chunk[i].internal[0] = &chunk[i + 1];
  chunk[n - 1].internal[0] = dev->freeTnodes;
  dev->freeTnodes = chunk;
  return 1;
}

minifs_Tnode* minifs_GetTnode(minifs_device* dev) {
  if (!dev->freeTnodes && !minifs_CreateTnodes(dev, 10)) {
    console::out("minifs: Could not allocate Tnodes\n");
    return nullptr;
  }
  minifs_Tnode* tn = dev->freeTnodes;
  dev->freeTnodes = tn->internal[0];
  // The link must be read before this clears it; the node may also hold old contents, since
  // minifs_FreeTnode overwrites only the link.
  std::memset(static_cast<void*>(tn), 0, sizeof *tn);
  return tn;
}

void minifs_FreeTnode(minifs_device* dev, minifs_Tnode* tn) {
  if (!tn) return;
  tn->internal[0] = dev->freeTnodes;
  dev->freeTnodes = tn;
}

}  // namespace romsmith::minifs
