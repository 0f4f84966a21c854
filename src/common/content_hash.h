// A fast 64-bit hash of a byte range, for telling contents apart before comparing them
// (never as proof that two contents are equal).
#pragma once

#include <cstdint>
#include <cstring>

#include "common/bytes.h"

namespace romsmith {

// Four lanes of multiplied words folded in by xor and rotation (the multiplications stay
// off the lanes' dependency chains): about as fast as memory is read, several times a CRC.
inline std::uint64_t content_hash(ByteView v) {
  constexpr std::uint64_t k = 0x9E3779B97F4A7C15u;
  const std::uint8_t* p = v.data;
  const std::size_t n = v.size;
  std::uint64_t h[4] = {n, n ^ k, ~n, n * k};
  auto fold = [](std::uint64_t x, std::uint64_t w) {
    x ^= w * k;
    return (x << 27) | (x >> 37);
  };
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int j = 0; j < 4; ++j) h[j] = fold(h[j], load_le64(p + i + 8 * j));
  std::uint8_t rest[32] = {};
  if (n > i) std::memcpy(rest, p + i, n - i);
  for (int j = 0; j < 4; ++j) h[j] = fold(h[j], load_le64(rest + 8 * j));
  std::uint64_t x = fold(fold(fold(h[0], h[1]), h[2]), h[3]);
  x = (x ^ (x >> 33)) * k;
  return x ^ (x >> 29);
}

}  // namespace romsmith
