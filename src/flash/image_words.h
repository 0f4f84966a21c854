// What open and check both say about an image file they cannot use, and the test they
// share for a zlib-mode image.
#pragma once

#include <cstdint>
#include <string>

#include "common/bytes.h"

namespace romsmith::flash {

// True when `file` starts with the zlib-mode magic.
bool is_zlib_mode(ByteView file);

// What check and open both say about an image file they cannot use, worded once: a
// phrase without the file's name or the offset it concerns.
namespace image_words {
constexpr const char* kShortFile = "shorter than 1024 bytes";
constexpr const char* kNoTable = "no partition table on the 512-byte grid";
constexpr const char* kNoTableAfterZlibMagic = "no partition table after the zlib-mode magic";
constexpr const char* kTableCut = "table cut short by the end of the file";
constexpr const char* kZlibMode =
    "a zlib-mode image, which open does not read: check, diff and map read it as it is, and "
    "mkflash of its configuration with \"zlibmode false\" builds the plain image open reads";
std::string table_count(std::uint32_t count, int version, std::uint32_t max);
std::string table_crc(std::uint32_t stored, std::uint32_t computed);
std::string past_end(std::uint64_t missing);
std::string overlaps_table(std::uint64_t table_at);
}  // namespace image_words

}  // namespace romsmith::flash
