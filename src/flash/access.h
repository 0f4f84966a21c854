// Files inside partitions, named by partition paths ("ROOT//etc/passwd"), and
// whole-partition replacement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/add_fault.h"
#include "flash/image.h"

namespace romsmith::flash {

constexpr std::size_t kMaxPartitionName = 63;
constexpr std::size_t kMaxInnerPath = 255;

// Splits at the first "/": 0 with both parts filled, -1 when there is no "/" (or a
// part is longer than the limits above).
int parse_filename(const char* filename, std::string* partition, std::string* file);

// What a write into a partition did: `result` is flash_write's (or flash_add's)
// result; `fault` says why nothing was stored (none when the file was stored).
// `unusable` marks a path whose partition or file system cannot be used (`path` then
// holds the whole partition path) and a local file that cannot be read (`path` empty),
// for which flash_write and flash_add give -1.
struct WriteOutcome {
  int result = -1;
  AddFault fault = AddFault::not_stored;
  bool unusable = true;
  std::string partition;  // the partition's name as the table has it
  std::string path;       // the path inside it
  bool stored() const { return fault == AddFault::none; }
};

// As flash_write and flash_add, with the outcome. A file that exists is replaced; a
// directory in the way is left alone. Marks the image (and the partition's file
// system) as edited when the file was stored.
WriteOutcome write_file(::flash* entry, const char* full_file, const std::uint8_t* buf, int size);
WriteOutcome add_file(::flash* entry, const char* full_file, const char* local_file);
// Prints on standard error why the write that gave `w` stored nothing; nothing when it
// stored the file or when the local file could not be read (its own message is out).
void report_write_fault(const WriteOutcome& w);

// As flash_rm; *removed (when given) tells whether the path named something that is
// now gone. Marks the image as edited when it was.
int remove_file(::flash* entry, const char* full_file, bool* removed);

int flash_read(::flash* entry, const char* full_file, std::uint8_t* buf, int size, int offset);
// Why flash_read of `full_file` gives no bytes: empty when it names an empty regular
// file, else a phrase that names the path (no partition path, no such partition, no
// file system that can be read, no such file, a directory or other non-file, a file
// whose content cannot be read).
std::string read_fault(::flash* entry, const char* full_file);
// The size of the regular file `full_file`, or nullopt when it names none.
std::optional<std::uint64_t> file_size(::flash* entry, const char* full_file);
int flash_write(::flash* entry, const char* full_file, const std::uint8_t* buf, int size);
int flash_add(::flash* entry, const char* full_file, const char* local_file);
int flash_rm(::flash* entry, const char* full_file);
// Replaces a partition's bytes and reads its file system again. Failed (-1): no such
// partition, bytes that do not fit, or (_f) a file that cannot be read. Fatal: the new
// file system's reader ends the process.
Status flash_update(::flash* entry, const char* partition_name, const std::uint8_t* buf, int size);
Status flash_update_f(::flash* entry, const char* partition_name, const char* filename);

}  // namespace romsmith::flash
