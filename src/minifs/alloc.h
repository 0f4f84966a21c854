// Space management of a mounted minifs volume: handing out pages in block order,
// deleting pages, erasing and retiring blocks, recycling bad blocks at mount, finding
// the block of a page, and the tnode pool.
#pragma once

#include "minifs/device.h"

namespace romsmith::minifs {

// The next free page (>= 1) or -1. useReserve 1 may take the last erased block.
int minifs_AllocatePage(minifs_device* dev, int useReserve);
// Marks a page deleted (markNAND 1) and updates the counters; erases a FULL block
// whose last live page this was.
void minifs_DeletePage(minifs_device* dev, int pageId, int markNAND);
void minifs_BlockBecameDirty(minifs_device* dev, int blockNo);
void minifs_BadBlockRecycling(minifs_device* dev, int blockNo);
int minifs_FindBlockForAllocation(minifs_device* dev);
// Block number holding `pageId`, or -1.
int minifs_FindBlock(minifs_device* dev, int pageId);
// A zeroed tnode, or null when memory is exhausted.
minifs_Tnode* minifs_GetTnode(minifs_device* dev);
void minifs_FreeTnode(minifs_device* dev, minifs_Tnode* tn);
int minifs_CreateTnodes(minifs_device* dev, int nTnodes);

}  // namespace romsmith::minifs
