// SquashFS 3.x on-disk constants and the packed superblock record (little-endian,
// 119 bytes). The LZMA variant differs only in its magic and its per-block codec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "squashfs/layout.h"

namespace romsmith::squashfs::v3 {

constexpr std::uint32_t kMagic = 0x73717368;      // "hsqs": zlib blocks only
constexpr std::uint32_t kMagicLzma = 0x71736873;  // "shsq": zlib or LZMA per block
constexpr std::uint32_t kMagicSwap = 0x68737173;  // "sqsh"
constexpr std::uint32_t kMagicLzmaSwap = 0x73687371;  // "qshs"
constexpr std::size_t kSuperBlockSize = 119;
constexpr std::uint16_t kMajor = 3;

// An inode holds 8-bit indexes into a uid and a gid table (gid index 255: the uid).
inline constexpr FormatLimits kLimits = {.format = "SquashFS 3",
                                         .max_name = kMaxNameLength,
                                         .max_target = kMaxTargetLength,
                                         .max_uids = 255,
                                         .max_gids = 255};

// Offsets of superblock fields, for messages that point at them.
constexpr std::size_t kOffMajor = 28;
constexpr std::size_t kOffMinor = 30;
constexpr std::size_t kOffBlockLog = 34;
constexpr std::size_t kOffBlockSize = 51;
constexpr std::size_t kOffBytesUsed = 63;
constexpr std::size_t kOffUidTable = 71;
constexpr std::size_t kOffGuidTable = 79;
constexpr std::size_t kOffInodeTable = 87;
constexpr std::size_t kOffDirectoryTable = 95;
constexpr std::size_t kOffLookupTable = 111;

// Superblock flags (8 bits).
constexpr std::uint8_t kNoInodes = 0x01;
constexpr std::uint8_t kNoData = 0x02;
constexpr std::uint8_t kCheckData = 0x04;  // marker byte 0xFF after every metadata header
constexpr std::uint8_t kNoFragments = 0x08;
constexpr std::uint8_t kNoFrag = 0x10;
constexpr std::uint8_t kAlwaysFrag = 0x20;
constexpr std::uint8_t kDuplicates = 0x40;
constexpr std::uint8_t kExportable = 0x80;

constexpr std::uint8_t kMarkerByte = 0xFF;
constexpr std::uint8_t kGidSameAsUid = 255;  // gid index meaning "gid = this uid"
constexpr std::uint32_t kInvalidFrag = 0xFFFFFFFF;
constexpr std::uint8_t kLzmaFirstByte = 0x5D;  // lc 3, lp 0, pb 2
constexpr std::size_t kLzmaHeaderSize = 13;    // 5 property bytes + 8-byte length

// Inode types.
using squashfs::kDirType;
using squashfs::kFileType;
using squashfs::kSymlinkType;
using squashfs::kBlkdevType;
using squashfs::kChrdevType;
using squashfs::kFifoType;
using squashfs::kSocketType;
constexpr int kLdirType = 8;
constexpr int kLregType = 9;

constexpr std::size_t kInodeHeaderSize = 12;
constexpr std::size_t kDirHeaderSize = 9;
constexpr std::size_t kDirEntrySize = 5;
constexpr std::size_t kFragmentEntrySize = 16;

struct squashfs_super_block {
  std::uint32_t s_magic = 0;
  std::uint32_t inodes = 0;
  std::uint32_t bytes_used_2 = 0;
  std::uint32_t uid_start_2 = 0;
  std::uint32_t guid_start_2 = 0;
  std::uint32_t inode_table_start_2 = 0;
  std::uint32_t directory_table_start_2 = 0;
  std::uint16_t s_major = 0;
  std::uint16_t s_minor = 0;
  std::uint16_t block_size_1 = 0;
  std::uint16_t block_log = 0;
  std::uint8_t flags = 0;
  std::uint8_t no_uids = 0;
  std::uint8_t no_guids = 0;
  std::uint32_t mkfs_time = 0;
  std::uint64_t root_inode = 0;
  std::uint32_t block_size = 0;
  std::uint32_t fragments = 0;
  std::uint32_t fragment_table_start_2 = 0;
  std::uint64_t bytes_used = 0;
  std::uint64_t uid_start = 0;
  std::uint64_t guid_start = 0;
  std::uint64_t inode_table_start = 0;
  std::uint64_t directory_table_start = 0;
  std::uint64_t fragment_table_start = 0;
  std::uint64_t lookup_table_start = 0;
};

}  // namespace romsmith::squashfs::v3
