// A mounted minifs volume (`minifs_device`), its per-block records, the page device
// over a memory buffer (`ramdisk`), the thin device layer above it and the mount scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "minifs/layout.h"
#include "minifs/list.h"

namespace romsmith::minifs {

struct minifs_Object;
union minifs_Tnode;
struct minifs_device;

enum minifs_BlockState : std::uint32_t {
  MINIFS_BLOCK_STATE_UNKNOWN = 0,
  MINIFS_BLOCK_STATE_SCANNING = 1,
  MINIFS_BLOCK_STATE_EMPTY = 2,
  MINIFS_BLOCK_STATE_ALLOCATING = 3,
  MINIFS_BLOCK_STATE_FULL = 4,
  MINIFS_BLOCK_STATE_DIRTY = 5,
  MINIFS_BLOCK_STATE_DEAD = 6,
};

struct minifs_BlockInfo {
  int softDeletions = 0;  // always 0 here
  int pagesInUse = 0;     // live pages of the block
  minifs_BlockState blockState = MINIFS_BLOCK_STATE_UNKNOWN;
  unsigned needsRetiring = 0;
};

struct minifs_Block {
  int page_count = 0;
  int start_page = 0;
  minifs_BlockInfo blockInfo;
};

// The page device over memory.
struct ramdisk_Device {
  std::uint8_t* memory = nullptr;
  int nBlocks = 0;
  int size = 0;
  int malloced = 0;
  std::vector<std::uint8_t> own;  // the memory when malloced
};

// Id index of every object record of the volume (root tree and scan list alike), so
// that lookups by id and the choice of a new id do not walk the tree.
struct ObjectIndex {
  std::unordered_multimap<std::uint32_t, minifs_Object*> by_id;
  std::vector<std::uint64_t> used;  // bit n: some record has id n (ids below kIdBits)
  static constexpr std::uint32_t kIdBits = 0x40000;
  void add(minifs_Object* obj);
  void remove(minifs_Object* obj);
  bool has(std::uint32_t id) const;
  // The smallest id >= from whose bit is clear, or kIdBits when all are set.
  std::uint32_t first_clear(std::uint32_t from) const;
};

using PageWriteFn = int (*)(minifs_device* dev, int page, const std::uint8_t* data,
                            const minifs_PageTags* tags);
using PageReadFn = int (*)(minifs_device* dev, int page, std::uint8_t* data,
                           minifs_PageTags* tags);
using BlockEraseFn = int (*)(minifs_device* dev, int block);
using DeviceFn = int (*)(minifs_device* dev);

struct minifs_device {
  int StartBlock = 0;
  int EndBlock = 0;
  int block_count = 0;
  int page_count = 0;
  std::vector<minifs_Block> blocks;  // 0 ... block_count; entry 0 unused
  int DataBytesPerChunk = 0;
  std::uint32_t PagesMinBlock = 0;
  std::uint32_t PagesMaxBlock = 0;
  int ReservedBlocks = 0;
  int FreePages = 0;
  int currentDirtyChecker = 0;
  std::vector<std::uint8_t> pageBits;
  int pageBitmapStride = 0;
  // Tnodes hold whole page numbers, so no page shares a reference: the group is one page.
  std::uint16_t pageGroupBits = 0;
  std::uint16_t pageGroupSize = 1;
  int ErasedBlocks = 0;
  int allocationBlock = -1;
  std::uint32_t allocationPage = 0;
  int allocationBlockFinder = 0;
  std::string devname;
  std::string rootPath;
  std::size_t size = 0;
  std::uint8_t* buffer = nullptr;
  std::unique_ptr<ramdisk_Device> self;
  minifs_Object* root = nullptr;
  void* zdata = nullptr;
  minifs_Tnode* freeTnodes = nullptr;
  ListLink<minifs_Object> scanTempList;
  PageWriteFn writePage = nullptr;
  PageReadFn readPage = nullptr;
  BlockEraseFn eraseBlock = nullptr;
  DeviceFn Init = nullptr;
  DeviceFn Release = nullptr;

  // Engine state beyond the record: the tnode pool's memory, the block lookup hint and
  // the id index.
  std::vector<std::unique_ptr<minifs_Tnode[]>> tnodePool;
  int blockHint = -1;
  ObjectIndex index;

  minifs_device() = default;
  minifs_device(const minifs_device&) = delete;
  minifs_device& operator=(const minifs_device&) = delete;
};

// Device layer. Page numbers count from 1; a tag or data pointer may be null.
int device_ReadPage(minifs_device* dev, int page, std::uint8_t* data, minifs_PageTags* tags,
                    int doErrorCorrection = 0);
int device_WritePage(minifs_device* dev, int page, const std::uint8_t* data,
                     const minifs_PageTags* tags);
int device_EraseBlock(minifs_device* dev, int blockInNAND);
int device_IsBlockBad(minifs_device* dev, int blk);
int device_CheckPageBit(const minifs_device* dev, int blk, int page);
int device_StillSomePageBits(const minifs_device* dev, int blk);
void device_SetPageBit(minifs_device* dev, int blk, int page);
void device_ClearPageBit(minifs_device* dev, int blk, int page);
void device_ClearBlockBits(minifs_device* dev, int blk);
// 1 when `blk` has a bitmap row (StartBlock ... EndBlock).
bool device_HasBlock(const minifs_device* dev, int blk);
// Prepares an initialised device and scans it: 1, or 0 for an unusable geometry.
int device_Init(minifs_device* dev);
void device_Scan(minifs_device* dev);

// The page device over memory.
int ramdisk_Init(minifs_device* dev);
int ramdisk_ReadPage(minifs_device* dev, int pageInNAND, std::uint8_t* data,
                     minifs_PageTags* tags);
int ramdisk_WritePage(minifs_device* dev, int pageInNAND, const std::uint8_t* data,
                      const minifs_PageTags* tags);
int ramdisk_EraseBlock(minifs_device* dev, int blockNumber);
int ramdisk_Release(minifs_device* dev);

}  // namespace romsmith::minifs
