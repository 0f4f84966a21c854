// CRC-32 (IEEE 802.3, as zlib computes it, started from 0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsmith {

// CRC-32 of `n` bytes, continuing from `crc` (0 to start).
std::uint32_t crc32(const void* data, std::size_t n, std::uint32_t crc = 0);

// CRC-32 of `n` copies of `byte`, continuing from `crc`, in time logarithmic in `n`: a
// partition may claim gigabytes of erased flash past the end of its file.
std::uint32_t crc32_repeat(std::uint8_t byte, std::uint64_t n, std::uint32_t crc = 0);

}  // namespace romsmith
