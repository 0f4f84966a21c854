// On-disk facts of the little-endian cramfs format: superblock and inode layouts,
// magic, flags and the writer's hard limits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bytes.h"
#include "common/format_limits.h"

namespace romsmith::cramfs {

constexpr std::uint32_t kMagic = 0x28CD3D45;
constexpr char kSignature[] = "Compressed ROMFS";  // 16 bytes, no terminator on disk
constexpr char kVolumeName[] = "Compressed";
constexpr std::size_t kSuperSize = 76;
constexpr std::size_t kInodeSize = 12;
// A superblock that is not at offset 0 may sit behind a 512-byte pad.
constexpr std::size_t kPadOffset = 512;

// Superblock field offsets.
constexpr std::size_t kOffMagic = 0;
constexpr std::size_t kOffSize = 4;
constexpr std::size_t kOffFlags = 8;
constexpr std::size_t kOffFuture = 12;
constexpr std::size_t kOffSignature = 16;
constexpr std::size_t kOffCrc = 32;
constexpr std::size_t kOffEdition = 36;
constexpr std::size_t kOffBlocks = 40;
constexpr std::size_t kOffFiles = 44;
constexpr std::size_t kOffName = 48;
constexpr std::size_t kOffRoot = 64;

// Feature flags.
constexpr std::uint32_t kFlagFsidVersion2 = 0x1;
constexpr std::uint32_t kFlagSortedDirs = 0x2;
constexpr std::uint32_t kFlagHoles = 0x100;
constexpr std::uint32_t kFlagShiftedRootOffset = 0x400;
// Bits a reader of this format version understands.
constexpr std::uint32_t kSupportedFlags = 0xFF;

// Content is cut into pages of this size; each page is one zlib stream.
constexpr std::uint32_t kBlockSize = 4096;
// A compressed block never exceeds two pages.
constexpr std::uint32_t kMaxCompressedBlock = 2 * kBlockSize;

// Inode bit-field widths.
constexpr std::uint32_t kMaxUid = 0xFFFF;
constexpr std::uint32_t kMaxFileSize = 0xFFFFFF;  // 24-bit size field
constexpr std::uint32_t kMaxGid = 0xFF;
constexpr std::uint32_t kMaxNameLen = 252;  // 6-bit count of 4-byte units
constexpr std::uint32_t kMaxOffset = 0x0FFFFFFF;  // largest data offset the writer accepts
// The largest image whose offsets and sizes the format can hold.
constexpr std::uint32_t kMaxImageSize = 0x11003FFB;

// Writer limits.
constexpr std::size_t kMaxInputNameLen = 255;
constexpr std::size_t kMaxEntries = 100;

// What an inode holds, as every builder of the format checks it; a link's target is
// stored as its content.
inline constexpr FormatLimits kLimits = {.format = "cramfs",
                                         .max_name = kMaxNameLen,
                                         .max_file = kMaxFileSize,
                                         .max_uid = kMaxUid,
                                         .max_gid = kMaxGid,
                                         .max_target = kMaxFileSize,
                                         .max_image = kMaxImageSize};

// The three words of an inode, decoded.
struct cramfs_inode {
  std::uint32_t mode = 0;     // 16 bits
  std::uint32_t uid = 0;      // 16 bits
  std::uint32_t size = 0;     // 24 bits
  std::uint32_t gid = 0;      // 8 bits
  std::uint32_t namelen = 0;  // 6 bits, in 4-byte units
  std::uint32_t offset = 0;   // 26 bits, in 4-byte units
};

inline cramfs_inode decode_inode(const std::uint8_t* p) {
  const std::uint32_t w0 = load_le32(p);
  const std::uint32_t w1 = load_le32(p + 4);
  const std::uint32_t w2 = load_le32(p + 8);
  cramfs_inode i;
  i.mode = w0 & 0xFFFF;
  i.uid = w0 >> 16;
  i.size = w1 & 0xFFFFFF;
  i.gid = w1 >> 24;
  i.namelen = w2 & 0x3F;
  i.offset = w2 >> 6;
  return i;
}

inline void encode_inode(std::uint8_t* p, const cramfs_inode& i) {
  store_le32(p, (i.mode & 0xFFFF) | ((i.uid & 0xFFFF) << 16));
  store_le32(p + 4, (i.size & 0xFFFFFF) | ((i.gid & 0xFF) << 24));
  store_le32(p + 8, (i.namelen & 0x3F) | (i.offset << 6));
}

// File type bits of a mode.
constexpr std::uint32_t kTypeMask = 0xF000;
constexpr std::uint32_t kTypeDir = 0x4000;
constexpr std::uint32_t kTypeReg = 0x8000;
constexpr std::uint32_t kTypeLink = 0xA000;
inline bool is_dir(std::uint32_t mode) { return (mode & kTypeMask) == kTypeDir; }
inline bool is_reg(std::uint32_t mode) { return (mode & kTypeMask) == kTypeReg; }
inline bool is_link(std::uint32_t mode) { return (mode & kTypeMask) == kTypeLink; }

// Bytes a directory entry takes: the inode and its name padded to 4.
inline std::uint32_t dirent_size(std::size_t name_len) {
  return static_cast<std::uint32_t>(kInodeSize + ((name_len + 3) & ~static_cast<std::size_t>(3)));
}

inline std::uint32_t block_count(std::uint32_t size) {
  return size == 0 ? 0 : (size - 1) / kBlockSize + 1;
}

}  // namespace romsmith::cramfs
