// Mounting, open files held in memory as 8 KiB blocks and their record stream, and the
// path operations of a minifs volume.
#include "minifs/file.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/console.h"
#include "minifs/alloc.h"

namespace romsmith::minifs {

namespace {

// The pointers are copied into a vector and the index is emptied first, so the map is not being
// walked while its objects are deleted. The root pointer is cleared and the scan list linked back
// to itself, leaving the device with no pointer to a freed object.
void free_all_objects(minifs_device* dev) {
  std::vector<minifs_Object*> all;
  all.reserve(dev->index.by_id.size());
  for (auto& [id, obj] : dev->index.by_id) all.push_back(obj);
  dev->index.by_id.clear();
  for (minifs_Object* obj : all) {
    // The handle is cut loose, not freed: whoever opened it still holds the pointer, and its last
    // minifs_close frees it.
    if (obj->handle) minifs_DetachHandle(obj->handle);
    delete obj;
  }
  dev->root = nullptr;
  dev->scanTempList.next = dev->scanTempList.prev = &dev->scanTempList;
}

// The object's data stream, bounded by its length.
int stream_read(minifs_Object* obj, std::uint8_t* buf, std::uint32_t pos, std::uint32_t n) {
  // Testing pos first keeps the subtraction below from wrapping. With fileSize 100, pos 90 and n
  // 16, the read is cut to 10 bytes.
  if (pos >= obj->fileSize) return 0;
  n = std::min(n, obj->fileSize - pos);
  return minifs_ReadDataFromObject(obj, buf, pos, static_cast<int>(n));
}

int stream_write(minifs_Object* obj, const std::uint8_t* buf, std::uint32_t pos, std::uint32_t n) {
  return minifs_WriteDataToObject(obj, buf, pos, static_cast<int>(n));
}

// Makes the blocks covering [offset, offset + nbyte), up to the 1024 a file may hold.
void increment(minifs_Handle* h, std::uint32_t nbyte, std::uint32_t offset) {
  // The sum is taken in 64 bits because offset + nbyte can pass 4 GiB and would wrap in 32.
  const std::uint64_t end = static_cast<std::uint64_t>(offset) + nbyte;
  if (end <= h->blockTotalSize) return;
  // Rounds up to whole blocks: an end of 8192 needs 1 block, an end of 8193 needs 2.
  const std::uint64_t need =
      std::min<std::uint64_t>((end + kContentBlockSize - 1) / kContentBlockSize, kMaxContentBlocks);
  if (need <= h->blockCount) return;
  h->blockCount = static_cast<std::uint32_t>(need);
  for (std::uint32_t i = 0; i < h->blockCount; ++i) {
    if (h->blocks[i]) continue;
    // The parentheses zero the new block, so parts of a file that were never written read as zeros
    // and the block starts out not dirty.
    h->blocks[i].reset(new (std::nothrow) cache());
    if (!h->blocks[i]) {
      console::out("Out memory....");
      // Lowering the count to the first missing block keeps the rule that each index below
      // blockCount has a block. Reads and writes stop at that count and return a short result
      // instead of touching a null pointer.
      h->blockCount = i;
      break;
    }
    h->blocks[i]->info.magic = kBlockMagic;
    h->blockTotalSize += kContentBlockSize;
  }
}

// True when minifs_CreateNewObjectByName can make an object at `path`.
bool creatable(minifs_device* dev, const char* path) {
  // Splits at the last slash: "/a/b" looks up "/a" as the parent, while "/b" leaves an empty
  // directory part, which stands for the root.
  const char* slash = std::strrchr(path, '/');
  if (!slash) return false;
  const std::size_t len = std::strlen(slash + 1);
  if (len == 0 || len > kMaxName) return false;
  const std::string dir(path, static_cast<std::size_t>(slash - path));
  minifs_Object* parent = dir.empty() ? dev->root : minifs_FindObjectByName(dev, dir.c_str());
  return parent && parent->is_directory();
}

// Releases the blocks alone; the caller must lower blockCount and blockTotalSize to match.
void free_blocks_from(minifs_Handle* h, std::uint32_t first) {
  for (std::uint32_t i = first; i < kMaxContentBlocks; ++i) h->blocks[i].reset();
}

}  // namespace

// Breaks the link in both directions and leaves the reference count as it is. From then on the
// file calls see a null obj and return their failure value, and minifs_close still counts down to
// the delete.
void minifs_DetachHandle(minifs_Handle* h) {
  if (!h) return;
  if (h->obj) h->obj->handle = nullptr;
  h->obj = nullptr;
}

// Fills in the geometry, runs the device's Init, then device_Init. Null is returned on failure,
// after what was built so far has been released.
minifs_device* minifs_mount(const char* devname, const char* path, std::uint8_t* buffer,
                            std::size_t size, DeviceFn init) {
  minifs_device* dev = new (std::nothrow) minifs_device();
  if (!dev) return nullptr;
  try {
    dev->ReservedBlocks = 0;
    dev->StartBlock = 1;
    dev->EndBlock = kMaxBlocks;
    dev->devname = devname ? devname : "";
    dev->rootPath = path ? path : "";
    dev->buffer = buffer;
    dev->size = size;
    dev->Init = init ? init : ramdisk_Init;
    if (!dev->Init(dev)) {
      delete dev;
      return nullptr;
    }
    // Init has succeeded by now, so from here a failure has to drop the objects already indexed
    // and call Release before the device itself goes.
    if (!device_Init(dev)) {
      free_all_objects(dev);
      if (dev->Release) dev->Release(dev);
      delete dev;
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    free_all_objects(dev);
    if (dev->Release) dev->Release(dev);
    delete dev;
    return nullptr;
  }
  return dev;
}

// Objects go first, while the device is still whole, so that open handles are detached before the
// storage under them is released. Unsynced blocks are not written, so callers must sync or close
// their files beforehand.
void minifs_umount(minifs_device* device) {
  if (!device) return;
  free_all_objects(device);
  device->pageBits.clear();
  device->devname.clear();
  if (device->Release) device->Release(device);
  device->tnodePool.clear();
  delete device;
}

// ---- files ----

minifs_Handle* minifs_open(minifs_device* device, const char* path, int flags, std::uint32_t mode) {
  if (!device || !path) return nullptr;
  minifs_Object* obj = minifs_FindObjectByName(device, path);
  const bool create = (flags & kOpenCreate) != 0;
  if (obj && create) {
    // The root is never replaced, and an object is not deleted for a path that cannot
    // name its replacement (one without '/', say).
    if (obj == device->root || !creatable(device, path)) return nullptr;
    if (obj->handle) minifs_close(obj->handle);
    // Deleting detaches every remaining open of the old object.
    minifs_DeleteObject(obj);
    obj = nullptr;
  }
  // With create set, obj is null here either because the path was free or because the old object
  // has just been deleted; both lead to a new file.
  if (!obj) {
    if (!create) return nullptr;
    obj = minifs_CreateNewObjectByName(device, path, MINIFS_OBJECT_TYPE_FILE, 0, 0, mode, nullptr,
                                       nullptr);
    if (!obj) return nullptr;
  } else if (!obj->is_file()) {
    return nullptr;
  }
  // An object has at most one handle. Further opens share it, with its blocks and unsynced data,
  // and each one adds a reference that needs its own minifs_close.
  if (!obj->handle) {
    auto* h = new (std::nothrow) minifs_Handle();
    if (!h) return nullptr;
    h->obj = obj;
    h->blockSize = kContentBlockSize;
    obj->handle = h;
  }
  obj->handle->ref++;
  return obj->handle;
}

// The outcome of the sync is not passed on; a caller that must know whether the data was stored
// calls minifs_sync itself first, as copy_file_process does.
int minifs_close(minifs_Handle* h) {
  if (!h) return -1;
  (void)minifs_sync(h);
  // Has to be read before the handle may be deleted below.
  const int result = h->obj ? 0 : -1;
  if (--h->ref <= 0) {
    // Without this the object would keep a pointer to freed memory, and the next open would reuse
    // it instead of making a new handle.
    if (h->obj) h->obj->handle = nullptr;
    delete h;
  }
  return result;
}

// Walks the stream record by record, each one a header of kBlockInfoBytes followed by comprSize
// payload bytes, and unpacks record i into block i. Read, write and truncate call it before they
// touch the blocks.
int minifs_cache(minifs_Handle* h) {
  if (!h || !h->obj) return -1;
  minifs_Object* obj = h->obj;
  const std::uint32_t raw = obj->Header.rawFileSize;
  // Blocks already in memory may hold writes the stream does not have yet, so they are never
  // loaded over.
  if (raw == 0 || h->blockCount != 0) return 0;
  std::vector<std::uint8_t> scratch;
  try {
    scratch.resize(kContentBlockSize);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // All blocks for the stated size are made up front and zeroed, so one without a record reads as
  // zeros.
  increment(h, std::min(raw, kMaxFileSize), 0);
  if (h->blockCount == 0) return 0;
  std::uint32_t pos = 0;
  std::uint32_t recorded = 0;
  for (std::uint32_t i = 0; i < h->blockCount; ++i) {
    cache& blk = *h->blocks[i];
    std::uint8_t hdr[kBlockInfoBytes];
    const int got = stream_read(obj, hdr, pos, kBlockInfoBytes);
    pos += static_cast<std::uint32_t>(std::max(got, 0));
    // A record header the stream does not hold whole reads as a block never written.
    if (got < static_cast<int>(kBlockInfoBytes)) continue;
    const block_info info = block_info::decode(hdr);
    if (info.magic != kBlockMagic) continue;
    recorded = i + 1;
    blk.info = info;
    // Checked before the payload is read, because scratch holds one content block and a larger
    // comprSize would run past its end.
    if (info.comprSize > kContentBlockSize || info.sizeLow != block_info::check_byte(info.comprSize))
      return -1;
    std::fill(scratch.begin(), scratch.end(), 0);
    const int body = stream_read(obj, scratch.data(), pos, info.comprSize);
    pos += static_cast<std::uint32_t>(std::max(body, 0));
    if (body != static_cast<int>(info.comprSize)) return -1;  // record cut off by the stream end
    // The checksum covers the payload as stored, before unpacking, just as minifs_sync computes
    // it.
    const std::uint32_t crc = minifs_crc32(0, scratch.data(), info.comprSize);
    if (crc != info.crc) {
      console::out("warning: Block CRC error 0x%x : 0x%x\n", crc, info.crc);
      return -1;
    }
    if (info.is_compress == 1) {
      std::size_t len = kContentBlockSize;
      if (minifs_uncompress(blk.data, &len, scratch.data(), info.comprSize) != 0) {
        console::out("waring: uncompress error!\n");
        return -1;
      }
    } else {
      std::memcpy(blk.data, scratch.data(), info.comprSize);
    }
  }
  // This is the index of the last record found plus one: records for blocks 0 and 2 give 3.
  // export_file compares it with the claimed file size.
  h->recordedBlocks = recorded;
  return 0;
}

int minifs_write(minifs_Handle* h, const void* buffer_in, std::uint32_t nbyte,
                 std::uint32_t offset) {
  if (!h || !h->obj) return -1;
  // The old content must be loaded first, since a write may cover just part of a block and the
  // rest of that block is written back at sync.
  if (minifs_cache(h) < 0) return -1;
  if (offset >= kMaxFileSize) return 0;
  // Clamps at the 8 MiB limit: 100 bytes at offset 8388600 are cut to 8.
  if (static_cast<std::uint64_t>(offset) + nbyte > kMaxFileSize) nbyte = kMaxFileSize - offset;
  if (nbyte == 0) return 0;
  if (!buffer_in) return -1;
  increment(h, nbyte, offset);
  const auto* src = static_cast<const std::uint8_t*>(buffer_in);
  std::uint32_t done = 0;
  // Copies piece by piece, split at block borders: 10 bytes at offset 8190 become 2 bytes at the
  // end of block 0 and 8 at the start of block 1.
  while (done < nbyte) {
    const std::uint32_t at = offset + done;
    const std::uint32_t idx = at / kContentBlockSize;
    if (idx >= h->blockCount) break;
    const std::uint32_t in = at % kContentBlockSize;
    const std::uint32_t n = std::min(kContentBlockSize - in, nbyte - done);
    cache& blk = *h->blocks[idx];
    std::memcpy(blk.data + in, src + done, n);
    blk.dirty = 1;
    done += n;
  }
  minifs_Object* obj = h->obj;
  // The size grows when the write ends past it; overwriting inside the file leaves it alone.
  if (offset + done > obj->Header.rawFileSize) obj->Header.rawFileSize = offset + done;
  h->dirty = 1;
  return static_cast<int>(done);
}

std::optional<std::vector<std::uint8_t>> minifs_read_file(minifs_device* device, const char* path) {
  minifs_Handle* h = minifs_open(device, path, kOpenReadWrite, 0664);
  if (!h) return std::nullopt;
  const std::uint32_t size = minifs_size(h);
  if (size > kMaxFileSize) {  // a damaged header: no file could hold that much
    minifs_close(h);
    return std::nullopt;
  }
  std::vector<std::uint8_t> bytes(size);
  const int got = bytes.empty() ? 0 : minifs_read(h, bytes.data(), size, 0);
  minifs_close(h);
  if (got < 0 || static_cast<std::size_t>(got) != bytes.size()) return std::nullopt;
  return bytes;
}

int minifs_read(minifs_Handle* h, void* buffer_in, std::uint32_t nbyte, std::uint32_t offset) {
  if (!h || !h->obj) return -1;
  if (minifs_cache(h) < 0) return -1;
  const std::uint32_t raw = h->obj->Header.rawFileSize;
  if (offset >= raw) return 0;
  // Cannot wrap, as offset is known to be below raw here.
  nbyte = std::min(nbyte, raw - offset);
  if (nbyte == 0) return 0;
  if (!buffer_in) return -1;
  auto* dst = static_cast<std::uint8_t*>(buffer_in);
  std::uint32_t done = 0;
  while (done < nbyte) {
    const std::uint32_t at = offset + done;
    const std::uint32_t idx = at / kContentBlockSize;
    if (idx >= h->blockCount) break;
    const std::uint32_t in = at % kContentBlockSize;
    const std::uint32_t n = std::min(kContentBlockSize - in, nbyte - done);
    std::memcpy(dst + done, h->blocks[idx]->data + in, n);
    done += n;
  }
  return static_cast<int>(done);
}

// Writes the stream again from the first dirty block to the end. Records vary in length, so a
// block that packs to a new size moves each record after it, even those whose content did not
// change.
int minifs_sync(minifs_Handle* h) {
  if (!h || !h->obj) return -1;
  minifs_Object* obj = h->obj;
  if (!h->dirty) return 1;
  // A file truncated to nothing has no block but still needs its header written.
  if (h->blockCount == 0 && !obj->dirty) return 1;
  std::vector<std::uint8_t> scratch;
  try {
    scratch.resize(kContentBlockSize);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  if (minifs_UpdateObjectHeader(obj, nullptr, -1) <= 0) {
    console::out("err: %s, %d.\n", "minifs_sync", 373);
    return -1;
  }
  std::uint32_t pos = 0;
  bool started = false;
  for (std::uint32_t i = 0; i < h->blockCount; ++i) {
    cache& blk = *h->blocks[i];
    if (blk.dirty) started = true;
    if (!started) {
      // A clean record before the first dirty one stays where it is; its stored length is enough
      // to step over it.
      pos += static_cast<std::uint32_t>(kBlockInfoBytes) + blk.info.comprSize;
      continue;
    }
    std::size_t len = kContentBlockSize;
    const std::uint8_t* payload = scratch.data();
    std::uint8_t compressed = 1;
    // A block that fails to pack, or packs to more than kMaxCompressed bytes, is stored as its
    // plain 8192 bytes with is_compress 0, which minifs_cache copies without unpacking.
    if (minifs_compress(scratch.data(), &len, blk.data, kContentBlockSize) != 0 ||
        len > kMaxCompressed) {
      payload = blk.data;
      len = kContentBlockSize;
      compressed = 0;
    }
    block_info info;
    info.magic = kBlockMagic;
    info.crc = minifs_crc32(0, payload, len);
    info.comprSize = static_cast<std::uint16_t>(len);
    info.sizeLow = block_info::check_byte(info.comprSize);
    info.is_compress = compressed;
    std::uint8_t hdr[kBlockInfoBytes];
    info.encode(hdr);
    const auto n = static_cast<std::uint32_t>(len);
    if (stream_write(obj, hdr, pos, kBlockInfoBytes) < static_cast<int>(kBlockInfoBytes) ||
        stream_write(obj, payload, pos + static_cast<std::uint32_t>(kBlockInfoBytes), n) <
            static_cast<int>(n))
      return -1;
    pos += static_cast<std::uint32_t>(kBlockInfoBytes) + n;
    // Keeps the in-memory header equal to the stored one, because the next sync takes comprSize
    // from it to find the following records.
    blk.info = info;
    blk.dirty = 0;
  }
  // The final header replaces the in-progress one even when no record changed.
  obj->dirty = 1;
  if (!minifs_FlushObject(obj)) return -1;  // the handle stays dirty for a later sync
  h->dirty = 0;
  h->recordedBlocks = h->blockCount;
  return 0;
}

// Shrinks and never extends: a size at or above the current one returns 0 with nothing changed.
// The new end reaches the volume at the next sync.
int minifs_truncate(minifs_Handle* h, std::uint32_t size) {
  if (!h || !h->obj || h->obj->is_directory()) return -1;
  minifs_Object* obj = h->obj;
  if (size >= obj->Header.rawFileSize) return 0;
  // Must come before fileSize is zeroed, since stream_read stops at fileSize and would find no
  // records afterwards.
  if (minifs_cache(h) < 0) return -1;
  obj->Header.objectSize = 0;
  obj->fileSize = 0;
  obj->Header.rawFileSize = size;
  // For size 10000 this keeps 2 blocks, and tail is 1808, so bytes 1808 to 8191 of block 1 are
  // cleared. Size 0 keeps none.
  const std::uint32_t kept =
      std::min(h->blockCount, (size + kContentBlockSize - 1) / kContentBlockSize);
  const std::uint32_t tail = size % kContentBlockSize;
  if (kept > 0) {
    cache& last = *h->blocks[kept - 1];
    // The stream is rewritten from the last kept block on, so that the records before
    // it stay readable; bytes past the new end become zeros, as a later growth expects.
    last.dirty = 1;
    if (tail) std::memset(last.data + tail, 0, kContentBlockSize - tail);
  }
  free_blocks_from(h, kept);
  h->blockCount = kept;
  // increment returns early on the strength of this total, so a stale larger value would keep a
  // later write from getting its blocks.
  h->blockTotalSize = kept * kContentBlockSize;
  h->dirty = 1;
  obj->dirty = 1;
  return 0;
}

std::uint32_t minifs_size(minifs_Handle* h) {
  return h && h->obj ? h->obj->Header.rawFileSize : 0;
}

// ---- paths ----

int minifs_mkdir(minifs_device* device, const char* path, std::uint32_t mode) {
  if (!device || !path) return -1;
  // An existing path counts as success, whatever its type, and its mode is not changed.
  if (minifs_FindObjectByName(device, path)) return 0;
  return minifs_CreateNewObjectByName(device, path, MINIFS_OBJECT_TYPE_DIRECTORY, 0, 0, mode,
                                      nullptr, nullptr)
             ? 0
             : -1;
}

// Returns 0 for the root or a path that names nothing, otherwise what minifs_DeleteObject returns.
// The type is not looked at, which lets minifs_rmfile share it.
int minifs_rmdir(minifs_device* device, const char* path) {
  if (!device || !path) return 0;
  minifs_Object* obj = minifs_FindObjectByName(device, path);
  if (!obj || obj == device->root) return 0;
  return minifs_DeleteObject(obj);
}

int minifs_rmfile(minifs_device* device, const char* path) { return minifs_rmdir(device, path); }

// The checks all come before the first change, so a refused rename leaves the tree as it was.
int minifs_rename(minifs_device* device, const char* oldPath, const char* newPath) {
  if (!device || !oldPath || !newPath) return -1;
  minifs_Object* obj = minifs_FindObjectByName(device, oldPath);
  if (!obj || obj == device->root) return -1;
  const char* slash = std::strrchr(newPath, '/');
  if (!slash) return -1;
  minifs_Object* parent;
  if (slash == newPath) {
    parent = device->root;
  } else {
    const std::string dir(newPath, static_cast<std::size_t>(slash - newPath));
    parent = minifs_FindObjectByName(device, dir.c_str());
  }
  if (!parent || !parent->is_directory()) return -1;
  const char* last = slash + 1;
  const std::size_t len = std::strlen(last);
  if (len == 0 || len > kMaxName) return -1;
  // A directory cannot move into its own subtree.
  for (const minifs_Object* o = parent; o; o = o->parent)
    if (o == obj) return -1;
  // The object is taken out of its old sibling list before it joins the new one, as it has a
  // single link node for both. The parent pointer and the parent id in the header must change
  // together with it.
  obj->siblings.unlink();
  parent->children.push_front(&obj->siblings);
  obj->parent = parent;
  obj->Header.parent_obj_id = parent->objectId;
  // Clearing the field first leaves no tail of a longer old name behind a shorter new one.
  std::memset(obj->Header.name, 0, kNameBytes);
  std::memcpy(obj->Header.name, last, len);
  return minifs_UpdateObjectHeader(obj, last, 1) >= 0 ? 0 : -1;
}

// oldPath is the link's target and is handed on as given, without a lookup here; newPath is where
// the link itself is made.
int minifs_symlink(minifs_device* device, const char* oldPath, const char* newPath) {
  if (!device || !oldPath || !newPath) return -1;
  return minifs_CreateNewObjectByName(device, newPath, MINIFS_OBJECT_TYPE_SYMLINK, 0, 0, 0644,
                                      nullptr, oldPath)
             ? 0
             : -1;
}

int minifs_readlink(minifs_device* device, const char* oldPath, char* newPath, std::size_t size) {
  if (!device || !oldPath || !newPath) return 0;
  minifs_Object* obj = minifs_FindObjectByName(device, oldPath);
  if (!obj || obj->Header.type != MINIFS_OBJECT_TYPE_SYMLINK) return 0;
  const auto* alias = reinterpret_cast<const char*>(obj->Header.alias);
  // The length is bounded because a target may fill the whole field with no terminator.
  const std::size_t len = strnlen(alias, kAliasBytes);
  const std::size_t n = std::min(len, size);
  std::memcpy(newPath, alias, n);
  // The result is terminated when there is room: a 5-byte target in a 5-byte buffer comes back
  // without a NUL.
  if (n < size) newPath[n] = '\0';
  return 0;
}

// Both answers are nonzero, so compare with 1 rather than testing for truth. A null argument
// counts as absent.
int minifs_exists(minifs_device* device, const char* filename) {
  return device && filename && minifs_FindObjectByName(device, filename) ? 1 : 2;
}

int minifs_finfo(minifs_device* device, const char* path) {
  minifs_Object* obj = device && path ? minifs_FindObjectByName(device, path) : nullptr;
  if (!obj) return 0;
  minifs_ShowPage(obj);
  return 1;
}

}  // namespace romsmith::minifs
