// Offsets, sizes and magic numbers of the on-flash partition table versions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace romsmith::flash {

constexpr int kMaxPartitions = 84;        // the largest part_num of any version
constexpr std::uint32_t kMagicV1 = 0xAABCDEFA;
constexpr std::uint32_t kMagicV2 = 0xDD1C2BFA;
constexpr std::uint32_t kMagicV4 = 0xFF3E4D1C;
constexpr std::uint32_t kTableGrid = 512;  // a loader looks for the table at multiples of this
constexpr std::size_t kMinImage = 1024;    // a loader refuses a shorter file

struct TableLayout {
  std::uint32_t size;        // bytes of the table on flash
  std::uint32_t part_num;    // most partitions
  std::uint32_t entry_size;  // bytes of one entry
  std::uint32_t vb;          // offset of the version array
  std::uint32_t cb;          // offset of the checksum array
  bool has_reserved;         // entries carry reserved_size
};

constexpr std::uint32_t kEntriesAt = 5;
constexpr TableLayout kLayoutV1{512, 12, 24, 293, 413, false};
constexpr TableLayout kLayoutV2{1024, 24, 28, 677, 817, true};
constexpr TableLayout kLayoutV4{3072, 84, 28, 2357, 2525, true};

// Entry fields (versions 2 and 4; version 1 has no reserved_size, so the fields from
// start_addr on sit 4 bytes earlier).
constexpr std::uint32_t kEntryName = 0;
constexpr std::uint32_t kEntryNameLen = 8;
constexpr std::uint32_t kEntryTotal = 8;
constexpr std::uint32_t kEntryUsed = 12;
constexpr std::uint32_t kEntryReserved = 16;
constexpr std::uint32_t kEntryStart = 20;
constexpr std::uint32_t kEntryFsType = 24;
constexpr std::uint32_t kEntryModeCrc = 25;     // bit 7 CRC-32 enabled, bits 0-6 mode
constexpr std::uint32_t kEntryIdProtect = 26;   // bit 7 write protect, bits 0-6 id
constexpr std::uint32_t kEntryUpdateTags = 27;  // bits 0-1
// What version 1 lacks: the fields from kEntryStart on sit this much earlier.
constexpr std::uint32_t kEntryNoReservedShift = 4;

// The trailer, counted back from the end of the table.
constexpr std::uint32_t kTrailerWriteProtect = 7;
constexpr std::uint32_t kTrailerCrcEnable = 6;
constexpr std::uint32_t kTrailerRevision = 5;
constexpr std::uint32_t kTrailerCrc = 4;

// A zlib-mode image starts with this magic, then the compressed partitions.
constexpr char kZlibModeMagic[] = "zlibmode";  // 8 bytes on disk, no terminator
constexpr std::size_t kZlibModeMagicSize = 8;

// Table revisions above this carry id / write_protect bits and a checked CRC.
constexpr int kRevisionWithFlags = 101;
constexpr int kBuiltRevision = 102;

// zlib mode: after the magic, the table copies, then for each partition with data in
// address order a block header and the zlib stream of its partition_size bytes. The
// header: the name padded with zero bytes, then the number of compressed bytes that
// follow (little-endian).
struct compress_partition_head_s {
  char name[8];
  std::uint32_t compress_size;
};
constexpr std::size_t kCompressHeadSize = 12;
constexpr std::size_t kCompressHeadName = 0;
constexpr std::size_t kCompressHeadNameLen = 8;
constexpr std::size_t kCompressHeadLength = 8;  // where compress_size sits
static_assert(sizeof(compress_partition_head_s) == kCompressHeadSize);
static_assert(offsetof(compress_partition_head_s, compress_size) == kCompressHeadLength);

}  // namespace romsmith::flash
