// On-disk facts both SquashFS versions share: the metadata block and the data block sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsmith::squashfs {

// Bytes of a metadata block before compression; every block of a table but the last is full.
constexpr std::size_t kMetadataSize = 8192;

// Data blocks are powers of two from 4 KiB to 1 MiB.
constexpr int kMinBlockLog = 12;
constexpr int kMaxBlockLog = 20;

// log2 of a valid data block size, 0 for any other size.
constexpr int block_log_of(std::uint32_t block_size) {
  for (int n = kMinBlockLog; n <= kMaxBlockLog; ++n)
    if (block_size == (1u << n)) return n;
  return 0;
}

}  // namespace romsmith::squashfs
