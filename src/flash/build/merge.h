// Merged files: a configuration and the used bytes of its partitions in one file, and
// unpacking such a file into a directory.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/status.h"
#include "flash/image.h"

namespace romsmith::flash {

// On disk, little-endian: the header, then sub_file_num descriptors, then the members'
// bytes in descriptor order without gaps.
struct merge_head_s {
  char magic[8];  // "mergebin", no terminator
  std::int32_t sub_file_num;
};
struct merge_sub_file_s {
  char name[256];  // zero-terminated, zero-filled
  std::uint32_t start_addr;  // absolute offset of the member in the merged file
  std::uint32_t len;
};
constexpr char kMergeMagic[] = "mergebin";
constexpr std::size_t kMergeMagicSize = 8;
constexpr std::size_t kMergeHeadSize = 12;
constexpr std::size_t kMergeNameSize = 256;
constexpr std::size_t kMergeSubFileSize = 264;
static_assert(sizeof(merge_head_s) == kMergeHeadSize && sizeof(merge_sub_file_s) == kMergeSubFileSize);

// Writes the configuration `conf_file_name` and every partition of `entry` that has a
// source file (the TABLE partition gets the table and a table file in basedir first)
// into `file_name`, with ".merge" appended unless the name contains it. Failed (-1)
// when the table file or the output cannot be created; fatal (1) for an over-long file
// name or an unreadable configuration. The output appears only when complete.
Status image_merge(const char* conf_file_name, ::flash* entry, const char* file_name);

// Unpacks the merged file into `dir` (null: file_name + ".split"). Members land inside
// that directory under the last component of their stored names. Failed (-1) for a file
// that is not a merged file, a damaged one (nothing written then) or a member that cannot
// be created; fatal (1) when the file cannot be mapped.
Status image_split(const char* file_name, const char* dir);

}  // namespace romsmith::flash
