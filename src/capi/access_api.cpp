// Exported functions of file access across partitions.
#include "capi/guard.h"
#include "flash/access.h"
#include "flash/build/unpack.h"
#include "romsmith/romsmith.h"

namespace capi = romsmith::capi;
namespace fl = romsmith::flash;

namespace {
// Exposes reading, writing, adding, removing and dumping files inside partitions, and replacing a
// partition's content, as C functions over the C++ layer. Calls that already give an int pass it
// through unchanged, while the two updates convert a Status first. An exception from below becomes
// the fallback value handed to guard.
const std::uint8_t* bytes(const char* p) { return reinterpret_cast<const std::uint8_t*>(p); }
}  // namespace

extern "C" {

ROMSMITH_API int flash_read(::flash* entry, const char* full_file, char* buf, int size,
                            int offset) {
  return capi::guard(-1, [&] {
    return fl::flash_read(entry, full_file, reinterpret_cast<std::uint8_t*>(buf), size, offset);
  });
}

ROMSMITH_API int flash_write(::flash* entry, const char* full_file, const char* buf, int size) {
  return capi::guard(-1, [&] { return fl::flash_write(entry, full_file, bytes(buf), size); });
}

ROMSMITH_API int flash_add(::flash* entry, const char* full_file, const char* local_file) {
  return capi::guard(-1, [&] { return fl::flash_add(entry, full_file, local_file); });
}

ROMSMITH_API int flash_rm(::flash* entry, const char* full_file) {
  return capi::guard(-1, [&] { return fl::flash_rm(entry, full_file); });
}

ROMSMITH_API int flash_update(::flash* entry, const char* partition_name, const char* buf,
                              int size) {
  return capi::guard(-1, [&] {
    // The inner call gives a Status, so finish has to turn it into an int: ok is 0, failed is the
    // status's own C value, and fatal ends the process. The -1 given to guard covers exceptions
    // only.
    return capi::finish(fl::flash_update(entry, partition_name, bytes(buf), size));
  });
}

ROMSMITH_API int flash_update_f(::flash* entry, const char* partition_name, const char* filename) {
  return capi::guard(-1, [&] {
    return capi::finish(fl::flash_update_f(entry, partition_name, filename));
  });
}

ROMSMITH_API int flash_dump(::flash* entry, const char* path) {
  return capi::guard(0, [&] { return fl::flash_dump(entry, path); });
}

}  // extern "C"
