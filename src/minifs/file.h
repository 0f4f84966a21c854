// The path and file interface of a minifs volume: mounting over a memory buffer, open
// files held whole in memory as 8 KiB blocks and written back as block records at sync,
// and the path operations.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "minifs/device.h"
#include "minifs/layout.h"
#include "minifs/objects.h"

namespace romsmith::minifs {

constexpr int kOpenReadWrite = 0x002;  // the access every caller asks for; not checked
constexpr int kOpenCreate = 0x100;     // create, replacing whatever object has the path

// One 8192-byte content block of an open file.
struct cache {
  block_info info;  // the block's record header as last read or written
  std::uint8_t data[kContentBlockSize];
  char dirty;
};

struct minifs_Handle {
  minifs_Object* obj = nullptr;  // null once the object was deleted under the handle
  std::uint32_t blockCount = 0;
  std::array<std::unique_ptr<cache>, kMaxContentBlocks> blocks;
  std::uint32_t blockSize = kContentBlockSize;
  std::uint32_t blockTotalSize = 0;
  // Blocks up to the last one the volume holds a record of, as the cache last found.
  std::uint32_t recordedBlocks = 0;
  int dirty = 0;
  int ref = 0;
};

// Mounts a volume over `buffer` (null: a fresh all-0xFF volume of `size` bytes made by
// the device). The caller's buffer is written in place and must outlive the volume and
// not move. Null when the volume cannot be set up (fewer than two 64 KiB blocks, no
// memory). `init` null selects the memory device.
minifs_device* minifs_mount(const char* devname, const char* path, std::uint8_t* buffer,
                            std::size_t size, DeviceFn init = nullptr);
// Frees the volume; writes nothing. Handles still open are detached (their later
// minifs_close only frees them).
void minifs_umount(minifs_device* device);

// Files. flags & 0x100: create and replace. Null when the path names nothing (without
// create), names a non-file (without create), or cannot be created.
minifs_Handle* minifs_open(minifs_device* device, const char* path, int flags, std::uint32_t mode);
// Syncs, then drops one open; 0, or -1 for a missing handle or object.
int minifs_close(minifs_Handle* h);
// The whole content of the file at `path`; nullopt when it cannot be opened or read
// whole (a damaged size or block).
std::optional<std::vector<std::uint8_t>> minifs_read_file(minifs_device* device, const char* path);
// Bytes copied (0 at or beyond the end), or -1.
int minifs_read(minifs_Handle* h, void* buffer_in, std::uint32_t nbyte, std::uint32_t offset);
// Bytes accepted (a file holds at most 8 MiB), or -1.
int minifs_write(minifs_Handle* h, const void* buffer_in, std::uint32_t nbyte,
                 std::uint32_t offset);
// 0 written, 1 nothing to write, -1 failure (the volume could not hold the file).
int minifs_sync(minifs_Handle* h);
int minifs_truncate(minifs_Handle* h, std::uint32_t size);
std::uint32_t minifs_size(minifs_Handle* h);
// Loads and unpacks every record of the file once per handle; 0, or -1 on a damaged
// record.
int minifs_cache(minifs_Handle* h);

// Paths (absolute, or relative to the root).
int minifs_mkdir(minifs_device* device, const char* path, std::uint32_t mode);
int minifs_rmdir(minifs_device* device, const char* path);
int minifs_rmfile(minifs_device* device, const char* path);
int minifs_rename(minifs_device* device, const char* oldPath, const char* newPath);
int minifs_symlink(minifs_device* device, const char* oldPath, const char* newPath);
int minifs_readlink(minifs_device* device, const char* oldPath, char* newPath, std::size_t size);
// 1 when the path names an object, 2 when it does not.
int minifs_exists(minifs_device* device, const char* filename);
int minifs_finfo(minifs_device* device, const char* path);

}  // namespace romsmith::minifs
