// A partition's content replaced in place, and its name: what the rows, access and
// saving share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "flash/image.h"

namespace romsmith::flash {

// Replaces the content of `p` by `size` bytes from `buf` (null with size 0 empties it):
// used_size, crc32, main area refilled with 0xFF then the bytes. -1 (message printed,
// nothing changed) when p is null or the bytes do not fit the main area or the buffer.
int partition_update(partition_data* p, const std::uint8_t* buf, std::size_t size);
// As partition_update, with the new bytes written into the buffer by `fill` (given the
// buffer's start; null when there is no room) once the checks have passed and the main
// area is refilled. -1 also when fill returns false: used_size and crc32 are then
// unchanged, the buffer's bytes undefined.
int partition_update_with(partition_data* p, std::size_t size,
                          const std::function<bool(std::uint8_t*)>& fill);

// The partition's name as a string (at most 8 characters).
std::string partition_name(const partition_info& in);

}  // namespace romsmith::flash
