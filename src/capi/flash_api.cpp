// Exported functions of the image model.
#include "capi/guard.h"
#include "flash/image.h"
#include "romsmith/romsmith.h"

namespace capi = romsmith::capi;
namespace fl = romsmith::flash;

extern "C" {

ROMSMITH_API ::flash* flash_load_bin(const char* filename) {
  if (!filename) return nullptr;
  // The loaded image leaves its unique_ptr in finish and belongs to the caller from here on. Any
  // failure that does not end the process comes back as null.
  return capi::guard<::flash*>(nullptr, [&] { return capi::finish(fl::flash_load_bin(filename)); });
}

ROMSMITH_API ::flash* flash_simple_load_bin(const char* filename) {
  if (!filename) return nullptr;
  return capi::guard<::flash*>(nullptr,
                               [&] { return capi::finish(fl::flash_simple_load_bin(filename)); });
}

ROMSMITH_API int flash_free(::flash* entry) {
  // Matches the loaders, whose objects come out of a unique_ptr with the default deleter. Deleting
  // null does nothing, so a null entry also returns 0. Pointers into the image's partitions are
  // dead after this.
  delete entry;  // partitions release their buffers and file systems
  return 0;
}

ROMSMITH_API partition_data* flash_get_partition(::flash* entry, const char* partition_name) {
  return fl::flash_get_partition(entry, partition_name);
}

ROMSMITH_API int flash_partition_dump(::flash* entry, const char* partition_name,
                                      const char* filename) {
  if (!entry) return -1;
  // The inner int is returned as it is; -1 also stands for a null entry or an exception.
  return capi::guard(-1, [&] { return fl::flash_partition_dump(entry, partition_name, filename); });
}

ROMSMITH_API void flash_printf(::flash* entry) { fl::flash_printf(entry); }

ROMSMITH_API void flash_table_printf2file(::flash* entry, const char* filename) {
  fl::flash_table_printf2file(entry, filename);
}

}  // extern "C"
