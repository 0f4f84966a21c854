// The image model: the `flash` record with its partition table and partitions, the
// file-system type codes, loading (full and raw), lookup, partition dump and listings.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/status.h"
#include "flash/table.h"

namespace romsmith::flash {

// File-system type codes.
constexpr int kFsRaw = 0;
constexpr int kFsRomfs = 1;
constexpr int kFsCramfs = 2;
constexpr int kFsJffs2 = 3;
constexpr int kFsYaffs2 = 4;
constexpr int kFsRamfs = 5;
constexpr int kFsSquashfs = 6;
constexpr int kFsUbifs = 7;
constexpr int kFsHide = 126;
constexpr int kFsMinifs = 127;

// A partition's editable file system, owned by the partition. The object's type
// follows the partition's file_system_type (cramfs tree, SquashFS tree, mounted
// minifs volume); the deleter given to set() releases it.
class FsObject {
 public:
  template <typename T>
  void set(T* object, void (*release)(T*)) {
    if (!object) {
      obj_.reset();
      return;
    }
    obj_ = std::shared_ptr<void>(object, [release](void* p) { release(static_cast<T*>(p)); });
  }
  template <typename T>
  void set(std::unique_ptr<T> object) {
    obj_ = std::shared_ptr<void>(object.release(), [](void* p) { delete static_cast<T*>(p); });
  }
  template <typename T>
  T* get() const {
    return static_cast<T*>(obj_.get());
  }
  void reset() { obj_.reset(); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  std::shared_ptr<void> obj_;
};

}  // namespace romsmith::flash

struct partition_data {
  partition_info* info = nullptr;                   // an element of flash_table.tables
  std::optional<std::vector<std::uint8_t>> buf;     // total_size bytes; none: no data
  romsmith::flash::FsObject fs;
  std::optional<std::string> file_name;             // from a configuration
  int crc32_passed = 0;
  // Files of the partition's file system were changed since it was read or rebuilt.
  bool fs_edited = false;
  // A damaged partition's bytes as read, where reading its file system may change them.
  std::optional<std::vector<std::uint8_t>> as_loaded;

  // Bytes of data held (0 without a buffer).
  std::size_t buf_size() const { return buf ? buf->size() : 0; }
  std::uint8_t* data() { return buf ? buf->data() : nullptr; }
};

struct flash {
  std::array<partition_data, romsmith::flash::kMaxPartitions> list;
  int count = 0;
  std::uint32_t flash_size = 0;
  std::uint32_t block_size = 0;
  std::uint32_t table_addr = 0;
  int table_enable = 0;
  partition_table flash_table{};
  int new_style = 0;
  int table_version = 0;
  // Changed since it was loaded or last saved with its file systems rebuilt.
  bool modified = false;
  // Where the table of an image loaded from a file was found; -1 for a built image.
  std::int64_t loaded_table_at = -1;
};

namespace romsmith::flash {

// Reads the file system of `p` (types 2, 6, 127) into p.fs through its dispatch row:
// the row's status (ok for types without a row or a partition without bytes).
Status load_partition_fs(partition_data& p);

// Full load: table found on a 512-byte grid, partitions cut out, checksums checked,
// file systems read. Failed: no image, the reason on standard error (a table cut short
// or failing its CRC, a zlib-mode file, no table, a short file) besides what the readers
// print. A partition past the end of the file loads as erased flash, with a warning on
// standard error. Fatal: a
// file system's reader ends the process with that status; no later partition is read.
Result<std::unique_ptr<::flash>> flash_load_bin(const char* filename);
// Raw load: as the full load without checksums and file systems (never fatal).
Result<std::unique_ptr<::flash>> flash_simple_load_bin(const char* filename);
// The used bytes of a partition: used_size clamped to the bytes held.
std::size_t used_bytes(const partition_data& p);
// True for a partition holding data whose stored CRC-32 did not match it at load. One
// that carries no checksum (its flag off and a stored value of 0) never counts.
bool crc_failed(const partition_data& p);
void flash_sort(::flash* entry);
partition_data* flash_get_partition(::flash* entry, const char* partition_name);
int flash_partition_dump(::flash* entry, const char* partition_name, const char* filename);
void flash_printf(const ::flash* entry);
void flash_table_printf2file(const ::flash* entry, const char* filename);
const char* get_fstype(int type);
char* get_size_str(char* size_str, std::uint32_t size);  // size_str: at least 32 bytes
const char* crc32str(std::uint32_t crc);
// Case-insensitive ASCII comparison of partition names.
bool name_equals(const char* a, const char* b);

}  // namespace romsmith::flash
