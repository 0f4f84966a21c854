// The release information block: a stamped (or cleared) release string near the end of
// an image's first partition.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"
#include "flash/image.h"

namespace romsmith::flash {

// On disk, 256 bytes little-endian.
struct release_info_s {
  std::uint32_t magic;  // kReleaseMagic when stamped, 0 when cleared
  char str[248];        // at most 247 characters, zero-terminated and zero-filled
  std::uint32_t crc32;  // CRC-32 of the whole str field; 0 when cleared
};
constexpr std::uint32_t kReleaseMagic = 0x12345678;
constexpr std::size_t kReleaseInfoSize = 256;
constexpr std::size_t kReleaseStrSize = 248;
constexpr std::size_t kReleaseCrcAt = 252;
// The block starts this many bytes before the end of the first partition's main area.
constexpr std::size_t kReleaseFromEnd = 512;
static_assert(sizeof(release_info_s) == kReleaseInfoSize &&
              offsetof(release_info_s, crc32) == kReleaseCrcAt);

// Writes a block holding `str` (release_flag non-zero; over-long strings are cut to 247
// characters after a warning) or a cleared block (flag 0) into the first partition of
// `entry`. Failed, with a message and nothing changed, when the image has no partition,
// its first partition is under 512 bytes or has no data in memory, or the block's place
// holds bytes that are neither erased (0xFF), nor a cleared (zero) or stamped block.
Status flash_add_release(::flash* entry, unsigned release_flag, const char* str);

// The string of a stamped block in the first partition: nullopt when the image has no
// such block (none written, cleared, or its checksum does not match).
std::optional<std::string> read_release(const ::flash* entry);

}  // namespace romsmith::flash
