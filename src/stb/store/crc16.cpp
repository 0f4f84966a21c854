// Table-driven CRC-16 of the record store.
#include "stb/store/crc16.h"

#include <array>

namespace romsmith::stb {
namespace {

// Computes the checksum a byte at a time from a table built at compile time, each entry being the
// effect of eight single-bit steps.
constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned r = i << 8;
    for (int b = 0; b < 8; ++b) r = (r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1);
    t[i] = static_cast<std::uint16_t>(r);
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kTable = make_table();
static_assert(kTable[1] == 0x1021);

}  // namespace

// Complementing on entry and exit cancels out between calls, so passing one result as the next
// `crc` continues the checksum over split data.
std::uint16_t update_crc16(const std::uint8_t* buf, std::uint16_t len, std::uint16_t crc) {
  unsigned reg = static_cast<std::uint16_t>(~crc);
  for (std::uint16_t i = 0; i < len; ++i)
    reg = ((reg << 8) & 0xFFFF) ^ kTable[((reg >> 8) ^ buf[i]) & 0xFF];
  return static_cast<std::uint16_t>(~reg);
}

}  // namespace romsmith::stb
