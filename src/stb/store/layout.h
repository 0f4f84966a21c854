// On-disk facts of the record store file: an 8-byte header, then power-of-two slots,
// each a 12-byte record header and the record's data. Little-endian throughout.
#pragma once

#include <cstdint>

namespace romsmith::stb {

constexpr std::uint32_t kDbMagic = 0xFBFBBFBF;  // bytes BF BF FB FB
constexpr std::uint32_t kSuperSize = 8;          // magic, count
constexpr std::uint32_t kRecordHeaderSize = 12;
constexpr int kMaxRecordSize = 65535;            // len is 16 bits

// flags of a slot: 0 free; bit 0 live; bit 1 data written and covered by crc.
constexpr std::uint8_t kFlagLive = 1;
constexpr std::uint8_t kFlagData = 2;

// db_super: offset 0 magic, 4 count.
struct db_super {
  std::uint32_t magic = kDbMagic;
  std::uint32_t count = 0;
};

// db_record: 0 flags, 1 padding, 2 crc, 4 len, 6 padding, 8 key.
struct db_record {
  std::uint8_t flags = 0;
  std::uint16_t crc = 0;
  std::uint16_t len = 0;
  std::int32_t key = 0;
};

// The smallest power of two that is at least `val` (1 for 0 and 1).
constexpr std::uint32_t round_power2(std::uint32_t val) {
  std::uint32_t r = 1;
  while (r < val) r <<= 1;
  return r;
}

}  // namespace romsmith::stb
