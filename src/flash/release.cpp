// Stamping and clearing the release information block.
#include "flash/release.h"

#include <cstring>

#include "common/bytes.h"
#include "common/checksum.h"
#include "common/console.h"
#include "flash/save.h"

namespace romsmith::flash {

Status flash_add_release(::flash* entry, unsigned release_flag, const char* str) {
  if (!entry || entry->count <= 0 || !entry->list[0].info) {
    console::out("error: the image has no partition to hold the release information\n");
    return Status::failed();
  }
  partition_data& p = entry->list[0];
  const partition_info& in = *p.info;
  if (in.partition_size < kReleaseFromEnd || !p.buf ||
      !ByteView(*p.buf).contains(in.partition_size - kReleaseFromEnd, kReleaseInfoSize)) {
    console::out("error: first partition %s (%u bytes, %zu in memory) cannot hold the %zu-byte "
                 "release information %zu bytes before its end\n",
                 partition_name(in).c_str(), in.partition_size, p.buf_size(), kReleaseInfoSize,
                 kReleaseFromEnd);
    return Status::failed();
  }

  std::uint8_t block[kReleaseInfoSize] = {};
  if (release_flag) {
    if (!str) str = "";
    store_le32(block, kReleaseMagic);
    std::size_t len = std::strlen(str);
    if (len + 1 > kReleaseStrSize) {
      console::out("warning: string_len(include null byte)=%d > relase_info_str_size=%d\n",
                   static_cast<int>(len + 1), static_cast<int>(kReleaseStrSize));
      len = kReleaseStrSize - 1;
    }
    std::memcpy(block + 4, str, len);
    store_le32(block + kReleaseCrcAt, crc32(block + 4, kReleaseStrSize));
  }
  std::memcpy(p.buf->data() + (in.partition_size - kReleaseFromEnd), block, sizeof block);
  return Status::ok();
}

std::optional<std::string> read_release(const ::flash* entry) {
  if (!entry || entry->count <= 0 || !entry->list[0].info) return std::nullopt;
  const partition_data& p = entry->list[0];
  const partition_info& in = *p.info;
  // Same bounds as in flash_add_release, checked before the offset is computed so that it can't
  // wrap.
  if (in.partition_size < kReleaseFromEnd || !p.buf) return std::nullopt;
  const std::size_t at = in.partition_size - kReleaseFromEnd;
  if (!ByteView(*p.buf).contains(at, kReleaseInfoSize)) return std::nullopt;
  const std::uint8_t* block = p.buf->data() + at;
  // A cleared or erased block stops at the magic; a stamped one whose string field was altered
  // stops at the checksum.
  if (load_le32(block) != kReleaseMagic ||
      load_le32(block + kReleaseCrcAt) != crc32(block + 4, kReleaseStrSize))
    return std::nullopt;
  const char* str = reinterpret_cast<const char*>(block + 4);
  // The length is bounded by the field, so a field with no zero byte still yields at most 248
  // characters.
  return std::string(str, strnlen(str, kReleaseStrSize));
}

}  // namespace romsmith::flash
