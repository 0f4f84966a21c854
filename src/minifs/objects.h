// The object engine of a mounted minifs volume: object records in a tree under the
// root, tnode trees mapping chunks to pages, the one-chunk write-back cache, header
// writes, deletion, garbage collection, the mount scan's object steps, and the
// compressor and checksum used for file data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "minifs/device.h"
#include "minifs/layout.h"
#include "minifs/list.h"

namespace romsmith::minifs {

struct minifs_Handle;

// A tnode: 8 children (internal levels) or 16 page references (level 0). A reference
// is the whole page number; 0 means no page.
union minifs_Tnode {
  minifs_Tnode* internal[8];
  std::uint32_t level0[16];
};

struct minifs_ChunkCache {
  int chunkId = -1;
  int dirty = 0;
  int Bytes = 0;  // bytes from the chunk's start to write back; > 0: write at flush
  std::uint8_t data[kDataBytesPerChunk] = {};
};

struct minifs_Object {
  ListLink<minifs_Object> siblings{this};
  unsigned deleted : 1 = 0;
  unsigned softDeleted : 1 = 0;
  unsigned fake : 1 = 0;
  unsigned unlinked : 1 = 0;
  unsigned dirty : 1 = 0;
  unsigned valid : 1 = 0;
  std::uint8_t serial = 0;
  std::uint16_t sum = 0;  // name length
  int chunkId = -1;       // page of the current header page, -1 when none
  int dataChunks = 0;
  std::uint32_t objectId = 0;
  std::uint32_t inUse = 0;
  minifs_ChunkCache Cache;
  minifs_ObjectHeader Header;
  minifs_device* device = nullptr;
  minifs_Object* parent = nullptr;
  // Files: the data stream. Kept beside `children` rather than in a union, so that a
  // damaged volume whose pages disagree about an object's type cannot corrupt memory.
  std::uint32_t fileSize = 0;
  std::uint32_t scannedSize = 0;
  int topLevel = 0;
  minifs_Tnode* topNode = nullptr;
  // Directories.
  ListLink<minifs_Object> children;
  minifs_Handle* handle = nullptr;

  minifs_Object() = default;
  minifs_Object(const minifs_Object&) = delete;
  minifs_Object& operator=(const minifs_Object&) = delete;

  bool is_directory() const { return Header.type == MINIFS_OBJECT_TYPE_DIRECTORY; }
  bool is_file() const { return Header.type == MINIFS_OBJECT_TYPE_FILE; }
};

// Objects.
minifs_Object* minifs_CreateNewObject(minifs_device* dev, minifs_Object* parent,
                                      std::int64_t objectId, std::uint32_t type,
                                      std::uint32_t uid, std::uint32_t gid, std::uint32_t mode);
minifs_Object* minifs_FindOrCreateObjectById(minifs_device* dev, minifs_Object* parent,
                                             std::int64_t objectId, std::uint32_t type,
                                             std::uint32_t uid, std::uint32_t gid,
                                             std::uint32_t mode);
minifs_Object* minifs_FindObjectByIdFromRootTree(minifs_device* dev, std::uint32_t objectId);
minifs_Object* minifs_FindObjectByIdFromScanTempList(minifs_device* dev, std::uint32_t objectId,
                                                     int* top_level);
minifs_Object* minifs_FindObjectByName(minifs_device* dev, const char* name);
minifs_Object* minifs_CreateNewObjectByName(minifs_device* dev, const char* name,
                                            std::uint32_t type, std::uint32_t uid,
                                            std::uint32_t gid, std::uint32_t mode,
                                            minifs_Object* equiv_obj, const char* alias);
// The new header page (>= 1) or a negative value. force -1 writes the 'Z' marks.
int minifs_UpdateObjectHeader(minifs_Object* obj, const char* name, int force);
int minifs_DeleteObject(minifs_Object* object);
void minifs_FreeObject(minifs_Object* object);
void minifs_DoGenericObjectDeletion(minifs_Object* object);
// True when `obj` is the root or hangs below it.
bool minifs_InRootTree(const minifs_Object* obj);
using TraversalFn = void (*)(minifs_Object* obj, void* ctx);
int minifs_Traversal(minifs_device* dev, minifs_Object* parent, TraversalFn process, void* ctx);
// Absolute path of `object` in `path` (at most `size` bytes with the terminator).
char* minifs_GetObjectPath(const minifs_Object* object, char* path, std::size_t size);
void minifs_ShowPage(minifs_Object* object);

// Chunks and data.
int minifs_FindPageInFile(minifs_Object* object, std::uint32_t chunk, minifs_PageTags* tags);
bool minifs_TagsMatch(const minifs_PageTags& tags, std::uint32_t objectId,
                      std::uint32_t pageInObject);
int minifs_PutPageIntoObject(minifs_Object* object, std::uint32_t chunk, int pageInDevice,
                             int inScan);
int minifs_WriteChunkToObject(minifs_Object* object, std::uint32_t chunk,
                              const std::uint8_t* buffer, int nBytes, int useReserve);
void minifs_ReadChunkFromObject(minifs_Object* object, std::uint32_t chunk, std::uint8_t* buffer);
int minifs_WriteDataToObject(minifs_Object* object, const std::uint8_t* buffer,
                             std::uint32_t offset, int nBytes);
int minifs_ReadDataFromObject(minifs_Object* object, std::uint8_t* buffer, std::uint32_t offset,
                              int nBytes);
void minifs_FlushObjectPageCache(minifs_Object* object);
int minifs_FlushObject(minifs_Object* object);

// Pages.
int minifs_WriteNewPageToDevice(minifs_device* dev, const std::uint8_t* data,
                                const minifs_PageTags* tags, int useReserve);
int minifs_CheckGarbageCollection(minifs_device* dev);
int minifs_FindDirtiestBlock(minifs_device* dev, int aggressive);
int minifs_GarbageCollectBlock(minifs_device* dev, int block);

// Compressor (zlib level 9) and checksum. Both codec calls return 0 and set *destLen to
// the output length, or -1. Not reentrant: one stream state per direction.
int minifs_compress(std::uint8_t* dest, std::size_t* destLen, const std::uint8_t* source,
                    std::size_t sourceLen);
int minifs_uncompress(std::uint8_t* dest, std::size_t* destLen, const std::uint8_t* source,
                      std::size_t sourceLen);
std::uint32_t minifs_crc32(std::uint32_t crc, const std::uint8_t* buf, std::size_t len);

// Called when an object with an open handle is deleted: the handle stops referring to it.
void minifs_DetachHandle(minifs_Handle* h);

}  // namespace romsmith::minifs
