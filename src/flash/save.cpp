// Assembly and saving of images.
#include "flash/save.h"

#include <algorithm>
#include <cstring>

#include "common/checksum.h"
#include "common/console.h"

namespace romsmith::flash {

int partition_update(partition_data* p, const std::uint8_t* buf, std::uint32_t size) {
  if (!p || !p->info) return -1;
  partition_info& in = *p->info;
  if (in.partition_size != 0 && size > in.partition_size) {
    console::out("error: %s(%d) partition_size(%d) < new size(%d)\n", "partition_update", 1210,
                 static_cast<int>(in.partition_size), static_cast<int>(size));
    return -1;
  }
  // Never past the buffer, whatever the descriptor says.
  if (size > p->buf_size()) {
    console::out("error: %s(%d) partition_size(%d) < new size(%d)\n", "partition_update", 1210,
                 static_cast<int>(p->buf_size()), static_cast<int>(size));
    return -1;
  }
  in.used_size = size;
  in.crc32 = crc32(buf, buf ? size : 0);
  if (p->buf) {
    std::size_t fill = std::min<std::size_t>(in.partition_size, p->buf->size());
    std::memset(p->buf->data(), 0xFF, fill);
    if (size) std::memcpy(p->buf->data(), buf, size);
  }
  return 0;
}

}  // namespace romsmith::flash
