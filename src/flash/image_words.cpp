// The shared words of open and check.
#include "flash/image_words.h"

#include <cstring>

#include "common/finding.h"
#include "flash/layout.h"

namespace romsmith::flash {

bool is_zlib_mode(ByteView file) {
  return file.contains(0, kZlibModeMagicSize) && std::memcmp(file.data, kZlibModeMagic, kZlibModeMagicSize) == 0;
}

namespace image_words {
std::string table_count(std::uint32_t count, int version, std::uint32_t max) {
  return "table counts " + std::to_string(count) + " partitions, version " + std::to_string(version) +
         " holds at most " + std::to_string(max);
}
std::string table_crc(std::uint32_t stored, std::uint32_t computed) {
  return "table CRC-32 " + hex(stored) + " does not match its bytes (" + hex(computed) + ")";
}
std::string past_end(std::uint64_t missing) {
  return "partition ends " + std::to_string(missing) + " bytes past the end of the file";
}
std::string overlaps_table(std::uint64_t table_at) { return "partition overlaps the table at " + hex(table_at); }
}  // namespace image_words

}  // namespace romsmith::flash
