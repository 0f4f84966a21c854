// Saving an image record: file-system rebuilds, the table, the plain and zlib-mode
// layouts, the separate table file, and replacing a partition's content.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "common/host_fs.h"
#include "common/status.h"
#include "flash/image.h"
#include "flash/partition.h"

namespace romsmith::flash {

using host_fs::AtomicFile;


// The compressor of the zlib-mode layout, replaceable so tests can make it fail;
// null restores the chunked compressor on every core. Same contract as compress2.
using CompressFn = int (*)(std::uint8_t* dst, unsigned long* dst_len, const std::uint8_t* src,
                           unsigned long src_len, int level);
void set_compress_for_test(CompressFn fn);

// Writes the zlib-mode layout to `fp`. Fatal (status 1) on a compression error;
// failed when writing fails.
Status write_flash_zlibmode(::flash* entry, std::FILE* fp);

// How saving rebuilds the file systems.
struct SaveOptions {
  // Copy the coded blocks of files unchanged since the image was read (SquashFS data
  // and fragment blocks, cramfs pages) instead of coding everything again.
  bool reuse_blocks = false;
};

// Saves `entry` to `filename` (rebuilding file systems unless unchanged_fs), then the
// separate table file into basedir. Failed (-1) with its message; fatal on a zlib-mode
// compression error. An existing file is replaced only once the new one is complete.
// A plain image is written only when it would open again: failed, nothing written, when
// a partition would overwrite the table a loader finds, another table would stand before
// it, or the image would be under 1024 bytes; the written table is read back.
Status flash_save(::flash* entry, const char* filename, int unchanged_fs,
                  const SaveOptions& how = {});

// Writes the raw partitions only, each at its start address.
Status flash_simple_save(::flash* entry, const char* filename);

// As flash_simple_save, for writing a file back in place after a raw load: the new file
// starts as a copy of the current one and keeps its length, so bytes that no partition
// covers (gaps, anything after the last partition) keep their values.
Status flash_simple_save_over(::flash* entry, const char* filename);

// Checks every TABLE partition's buffer can take the table (allocating one of the
// table size where there is none) and writes the table into it with the image's
// version writer. Failed, with a message, for a buffer smaller than the table.
Status write_tables(::flash* entry);

}  // namespace romsmith::flash
