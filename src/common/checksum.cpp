// CRC-32 through zlib, in pieces so that lengths above 4 GiB cannot truncate.
#include "common/checksum.h"

#include <zlib.h>

namespace romsmith {

std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc) {
  const auto* p = static_cast<const Bytef*>(data);
  uLong c = crc;
  while (n > 0) {
    uInt piece = n > 0x40000000u ? 0x40000000u : static_cast<uInt>(n);
    c = ::crc32(c, p, piece);
    p += piece;
    n -= piece;
  }
  return static_cast<std::uint32_t>(c);
}

std::uint32_t crc32_repeat(std::uint8_t byte, std::uint64_t n, std::uint32_t crc) {
  static_assert(sizeof(z_off_t) >= sizeof(std::uint64_t), "run lengths need 64 bits");
  // The CRC of 2^k copies, doubled each round, joined in wherever n has a bit set; all
  // pieces hold the same byte, so the order they are joined in does not matter.
  uLong run = ::crc32(0, &byte, 1);
  std::uint64_t run_len = 1;
  uLong c = crc;
  while (n > 0) {
    if (n & 1) c = ::crc32_combine(c, run, static_cast<z_off_t>(run_len));
    n >>= 1;
    if (n > 0) {
      run = ::crc32_combine(run, run, static_cast<z_off_t>(run_len));
      run_len <<= 1;
    }
  }
  return static_cast<std::uint32_t>(c);
}

}  // namespace romsmith
