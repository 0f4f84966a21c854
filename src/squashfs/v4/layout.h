// SquashFS 4.0 on-disk constants and the superblock record (little-endian, 96 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

#include "squashfs/layout.h"

namespace romsmith::squashfs::v4 {

// Holds the numbers and the superblock record that the SquashFS 4.0 reader and writer share. The
// record is a host-side struct, not an overlay of the image: read_super_block and
// encode_super_block move it field by field, in the order declared, which is also the order on
// disk. Table starts are byte positions in the image, and kInvalidBlock as the lookup or xattr
// start means there is no such table.
constexpr std::uint32_t kMagic = 0x73717368;  // "hsqs"
constexpr std::size_t kSuperBlockSize = 96;
constexpr std::uint16_t kMajor = 4;
constexpr std::uint16_t kMinor = 0;

// Owners and groups share one id table of a 16-bit count.
inline constexpr FormatLimits kLimits = {.format = "SquashFS 4",
                                         .max_name = kMaxNameLength,
                                         .max_target = kMaxTargetLength,
                                         .max_ids = 65535};

// Compressor ids (the compressors themselves: compressor.h).
constexpr int kZlibCompression = 1;
constexpr int kLzmaCompression = 2;
constexpr int kLzoCompression = 3;
constexpr int kXzCompression = 4;
constexpr int kLz4Compression = 5;
constexpr int kZstdCompression = 6;

// Offsets of superblock fields, for messages that point at them.
constexpr std::size_t kOffBlockSize = 12;
constexpr std::size_t kOffCompression = 20;
constexpr std::size_t kOffBlockLog = 22;
constexpr std::size_t kOffFlags = 24;
constexpr std::size_t kOffNoIds = 26;
constexpr std::size_t kOffMajor = 28;
constexpr std::size_t kOffMinor = 30;
constexpr std::size_t kOffBytesUsed = 40;
constexpr std::size_t kOffXattrTable = 56;
constexpr std::size_t kOffInodeTable = 64;
constexpr std::size_t kOffDirectoryTable = 72;
constexpr std::size_t kOffLookupTable = 88;

// Superblock flags.
constexpr std::uint16_t kNoInodes = 0x0001;      // inode and directory tables stored
constexpr std::uint16_t kNoData = 0x0002;        // data blocks stored
constexpr std::uint16_t kCheckData = 0x0004;     // version 3's marker bytes; not written by v4 tools
constexpr std::uint16_t kNoFragments = 0x0008;   // fragment blocks stored
constexpr std::uint16_t kNoFrag = 0x0010;        // no fragments used
constexpr std::uint16_t kAlwaysFrag = 0x0020;
constexpr std::uint16_t kDuplicates = 0x0040;
constexpr std::uint16_t kExportable = 0x0080;
constexpr std::uint16_t kNoXattrs = 0x0100;
constexpr std::uint16_t kNoXattr = 0x0200;
// Set when an options block follows the superblock, at kOptionsOffset.
constexpr std::uint16_t kCompressorOptions = 0x0400;

constexpr std::uint64_t kInvalidBlock = ~std::uint64_t{0};
constexpr std::uint32_t kInvalidFrag = 0xFFFFFFFF;
constexpr std::uint32_t kNoXattrIndex = 0xFFFFFFFF;  // an inode without extended attributes

// Inode types: basic 1..7, extended 8..14.
using squashfs::kDirType;
using squashfs::kFileType;
using squashfs::kSymlinkType;
using squashfs::kBlkdevType;
using squashfs::kChrdevType;
using squashfs::kFifoType;
using squashfs::kSocketType;
// An extended type is its basic type plus 7: a file is 9 here and 2 as a basic type.
constexpr int kLdirType = 8;
constexpr int kLregType = 9;
constexpr int kLsymlinkType = 10;
constexpr int kLblkdevType = 11;
constexpr int kLchrdevType = 12;
constexpr int kLfifoType = 13;
constexpr int kLsocketType = 14;

// Record sizes.
constexpr std::size_t kInodeHeaderSize = 16;
constexpr std::size_t kDirHeaderSize = 12;
constexpr std::size_t kDirEntrySize = 8;
constexpr std::size_t kFragmentEntrySize = 16;
constexpr std::size_t kOptionsOffset = 96;

// Xattr tables: the id table's header (key/value start u64, id count u32, unused u32)
// and its 16-byte entries (first pair's reference u64, pair count u32, listed size u32).
constexpr std::size_t kXattrHeaderSize = 16;
constexpr std::size_t kXattrIdEntrySize = 16;
// A key's type: the namespace in the low byte, the out-of-line mark for its value.
constexpr std::uint16_t kXattrUser = 0;
constexpr std::uint16_t kXattrTrusted = 1;
constexpr std::uint16_t kXattrSecurity = 2;
constexpr std::uint16_t kXattrValueOol = 0x0100;
constexpr const char* kXattrPrefixes[] = {"user.", "trusted.", "security."};

// Five 32-bit, six 16-bit and eight 64-bit fields: 20 + 12 + 64 = 96 bytes, kSuperBlockSize.
struct squashfs_super_block {
  std::uint32_t s_magic = 0;
  std::uint32_t inodes = 0;
  std::uint32_t mkfs_time = 0;
  std::uint32_t block_size = 0;
  std::uint32_t fragments = 0;
  std::uint16_t compression = 0;
  std::uint16_t block_log = 0;
  std::uint16_t flags = 0;
  std::uint16_t no_ids = 0;
  std::uint16_t s_major = 0;
  std::uint16_t s_minor = 0;
  // Metadata block position above bit 16, offset in the unpacked block below it: 0x12340056 is
  // block 0x1234, offset 0x56.
  std::uint64_t root_inode = 0;
  std::uint64_t bytes_used = 0;
  std::uint64_t id_table_start = 0;
  std::uint64_t xattr_id_table_start = 0;
  std::uint64_t inode_table_start = 0;
  std::uint64_t directory_table_start = 0;
  std::uint64_t fragment_table_start = 0;
  std::uint64_t lookup_table_start = 0;
};

}  // namespace romsmith::squashfs::v4
