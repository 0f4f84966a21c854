// On-disk facts both SquashFS versions share: the metadata block and data block sizes, the
// basic inode types.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/format_limits.h"

namespace romsmith::squashfs {

// Bytes of a metadata block before compression; every block of a table but the last is full.
constexpr std::size_t kMetadataSize = 8192;

// Set in a metadata block's header, and in a data block's size word: stored, not compressed.
constexpr std::uint16_t kMetadataStoredBit = 0x8000;
constexpr std::uint32_t kDataStoredBit = 0x01000000;

// Data blocks are powers of two from 4 KiB to 1 MiB.
constexpr int kMinBlockLog = 12;
constexpr int kMaxBlockLog = 20;

// A directory entry's name: 1 to 256 bytes. A symbolic link's target: below 64 KiB.
constexpr std::size_t kMaxNameLength = 256;
constexpr std::size_t kMaxTargetLength = 65535;

// Basic inode types, the same numbers in both versions.
constexpr int kDirType = 1;
constexpr int kFileType = 2;
constexpr int kSymlinkType = 3;
constexpr int kBlkdevType = 4;
constexpr int kChrdevType = 5;
constexpr int kFifoType = 6;
constexpr int kSocketType = 7;

// log2 of a valid data block size, 0 for any other size.
constexpr int block_log_of(std::uint32_t block_size) {
  for (int n = kMinBlockLog; n <= kMaxBlockLog; ++n)
    if (block_size == (1u << n)) return n;
  return 0;
}

}  // namespace romsmith::squashfs
