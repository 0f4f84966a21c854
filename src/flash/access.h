// Files inside partitions, named by partition paths ("ROOT//etc/passwd"), and
// whole-partition replacement and dumps.
#pragma once

#include <cstdint>
#include <string>

#include "flash/image.h"

namespace romsmith::flash {

constexpr std::size_t kMaxPartitionName = 63;
constexpr std::size_t kMaxInnerPath = 255;

// Splits at the first "/": 0 with both parts filled, -1 when there is no "/" (or a
// part is longer than the limits above).
int parse_filename(const char* filename, std::string* partition, std::string* file);

int flash_read(::flash* entry, const char* full_file, std::uint8_t* buf, int size, int offset);
int flash_write(::flash* entry, const char* full_file, const std::uint8_t* buf, int size);
int flash_add(::flash* entry, const char* full_file, const char* local_file);
int flash_rm(::flash* entry, const char* full_file);
// Replaces a partition's bytes and reads its file system again. Failed (-1): no such
// partition, bytes that do not fit, or (_f) a file that cannot be read. Fatal: the new
// file system's reader ends the process.
Status flash_update(::flash* entry, const char* partition_name, const std::uint8_t* buf, int size);
Status flash_update_f(::flash* entry, const char* partition_name, const char* filename);
int flash_dump(::flash* entry, const char* path);
// Writes the dump's summary file; prints its heading on standard output.
void flash_save_conf(const ::flash* entry, const char* filename);

}  // namespace romsmith::flash
