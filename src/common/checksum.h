// CRC-32 (IEEE 802.3, as zlib computes it, started from 0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsmith {

// CRC-32 of `n` bytes, continuing from `crc` (0 to start).
std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc = 0);

}  // namespace romsmith
