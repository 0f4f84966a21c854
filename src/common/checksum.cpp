// CRC-32 through zlib, in pieces so that lengths above 4 GiB cannot truncate; long
// runs on several threads, joined with crc32_combine.
#include "common/checksum.h"

#include <zlib.h>

#include <vector>

#include "common/pieces.h"

namespace romsmith {

namespace {

std::uint32_t crc32_serial(const void* data, std::size_t n, std::uint32_t crc) {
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

}  // namespace

std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc) {
  // Whole partitions are checked at every open and save: tens of MiB on one core would
  // be a visible wait. Below a few MiB a thread costs more than it saves.
  constexpr std::size_t kPiece = std::size_t{2} << 20;
  const std::size_t pieces = n < 4 * kPiece ? 1 : piece_count(n, kPiece);
  if (pieces < 4) return crc32_serial(data, n, crc);
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::vector<std::uint32_t> sums(pieces);
  std::vector<std::size_t> lengths(pieces);
  for_pieces(n, pieces, [&](std::size_t i, std::size_t at, std::size_t len) {
    sums[i] = crc32_serial(p + at, len, i == 0 ? crc : 0);
    lengths[i] = len;
    return true;
  });
  std::uint32_t c = sums[0];
  for (std::size_t i = 1; i < pieces; ++i)
    c = static_cast<std::uint32_t>(::crc32_combine(c, sums[i], static_cast<z_off_t>(lengths[i])));
  return c;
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
