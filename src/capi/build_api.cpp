// Exported functions of configuration reading, saving and the release block.
#include "capi/guard.h"
#include "flash/build/config.h"
#include "flash/build/release.h"
#include "flash/build/save.h"
#include "romsmith/romsmith.h"

namespace capi = romsmith::capi;
namespace fl = romsmith::flash;

extern "C" {

// Exposes configuration loading, saving and the release block as C functions. Null images, file
// names and configurations are turned away first; the rest runs inside guard, where finish
// converts the result.
ROMSMITH_API ::flash* flash_load_conf(const char* conf) {
  if (!conf) return nullptr;
  // The template argument is spelled out because a bare nullptr would deduce std::nullptr_t, which
  // cannot carry the image pointer. finish releases the unique_ptr, so the caller must call
  // flash_free.
  return capi::guard<::flash*>(nullptr, [&] { return capi::finish(fl::flash_load_conf(conf)); });
}

ROMSMITH_API int flash_save(::flash* entry, const char* filename, int unchanged_fs) {
  if (!entry || !filename) return -1;
  return capi::guard(-1, [&] { return capi::finish(fl::flash_save(entry, filename, unchanged_fs)); });
}

ROMSMITH_API int flash_simple_save(::flash* entry, const char* filename) {
  if (!entry || !filename) return -1;
  return capi::guard(-1, [&] { return capi::finish(fl::flash_simple_save(entry, filename)); });
}

ROMSMITH_API int flash_add_release(::flash* entry, unsigned release_flag, char* str) {
  if (!entry) return -1;
  return capi::guard(-1, [&] { return capi::finish(fl::flash_add_release(entry, release_flag, str)); });
}

}  // extern "C"
