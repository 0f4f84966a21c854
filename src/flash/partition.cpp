// A partition's content replaced in place, and its name.
#include "flash/partition.h"

#include <algorithm>
#include <cstring>

#include "common/checksum.h"
#include "common/console.h"

namespace romsmith::flash {

std::string partition_name(const partition_info& in) {
  return std::string(in.name, ::strnlen(in.name, sizeof in.name));
}

namespace {

// partition_update and partition_update_with; `bytes`: the caller has new bytes to give.
int update(partition_data* p, std::size_t size, bool bytes,
           const std::function<bool(std::uint8_t*)>& fill) {
  if (!p || !p->info) return -1;
  partition_info& in = *p->info;
  if (in.partition_size != 0 && size > in.partition_size) {
    console::out("error: %s(%d) partition_size(%d) < new size(%d)\n", "partition_update", 1210,
                 static_cast<int>(in.partition_size), static_cast<int>(size));
    return -1;
  }
  if (size > 0 && !bytes) return -1;
  // A partition without data gets a buffer of its total size for the new content.
  const std::size_t room = p->buf ? p->buf->size() : in.total_size;
  if (size > room) {
    console::out("error: %s: %s holds %zu bytes, new content has %zu\n", "partition_update",
                 partition_name(in).c_str(), room, size);
    return -1;
  }
  if (!p->buf && room > 0) p->buf.emplace(room, 0xFF);
  if (p->buf) {
    std::size_t refill = std::min<std::size_t>(in.partition_size, p->buf->size());
    std::memset(p->buf->data(), 0xFF, refill);
  }
  if (!fill(p->data())) return -1;
  in.used_size = static_cast<std::uint32_t>(size);
  in.crc32 = crc32(p->data(), size);
  return 0;
}

}  // namespace

int partition_update(partition_data* p, const std::uint8_t* buf, std::size_t size) {
  return update(p, size, buf != nullptr, [&](std::uint8_t* dst) {
    if (size) std::memcpy(dst, buf, size);
    return true;
  });
}

int partition_update_with(partition_data* p, std::size_t size,
                          const std::function<bool(std::uint8_t*)>& fill) {
  return update(p, size, true, fill);
}

}  // namespace romsmith::flash
