// Assembly and saving of images.
#pragma once

#include <cstdint>

#include "flash/image.h"

namespace romsmith::flash {

// Replaces the content of `p` by `size` bytes of `buf` (null with size 0 empties it):
// new used size and CRC-32, the main area refilled with 0xFF then the bytes. -1 when p
// is null or the bytes do not fit (with its message).
int partition_update(partition_data* p, const std::uint8_t* buf, std::uint32_t size);

}  // namespace romsmith::flash
