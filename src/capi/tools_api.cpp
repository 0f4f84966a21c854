// Exported functions of the box's data tools and the default data conversion.
#include "capi/guard.h"
#include "flash/image.h"
#include "romsmith/romsmith.h"
#include "stb/convert/default_data.h"
#include "stb/tools/tools.h"

namespace capi = romsmith::capi;
namespace stb = romsmith::stb;

extern "C" {

ROMSMITH_API int tools_dbcopy(::flash* entry, const char* dir) {
  // Null arguments are turned away before the tool runs and give the same -1 as an exception.
  if (!entry || !dir) return -1;
  return capi::guard(-1, [&] { return stb::tools_dbcopy(entry, dir); });
}

ROMSMITH_API int tools_dbtodef(::flash* entry) {
  // This function answers 0, not -1, both for a null entry and for an exception; the guard's
  // failure value has to stay in step with this line.
  if (!entry) return 0;
  return capi::guard(0, [&] { return stb::tools_dbtodef(entry); });
}

ROMSMITH_API int tools_language(::flash* entry, const char* language) {
  if (!entry || !language) return -1;
  return capi::guard(-1, [&] { return stb::tools_language(entry, language); });
}

ROMSMITH_API int tools_keymap(::flash* entry, const char* filename) {
  if (!entry || !filename) return -1;
  return capi::guard(-1, [&] { return stb::tools_keymap(entry, filename); });
}

ROMSMITH_API int tools_default_db(::flash* entry, const char* filename) {
  if (!entry || !filename) return -1;
  return capi::guard(-1, [&] { return stb::tools_default_db(entry, filename); });
}

ROMSMITH_API int tools_datareset(::flash* entry) {
  if (!entry) return -1;
  // The reset yields a Status, unlike the other tools here, so it goes through finish: 0 when ok,
  // its C value when failed, and the process ends when fatal.
  return capi::guard(-1, [&] { return capi::finish(stb::tools_datareset(entry)); });
}

ROMSMITH_API void berkeley_2_default(const char* path, const char* file) {
  // With no result to return, null arguments are ignored silently.
  if (!path || !file) return;
  // The exported form has no result; callers that need one use the C++ layer.
  capi::guard(0, [&] {
    (void)stb::convert_default_data(path, file);
    // guard must return a value of its type T, so this 0 exists only to be dropped.
    return 0;
  });
}

}  // extern "C"
