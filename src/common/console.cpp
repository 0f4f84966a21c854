// Console streams.
#include "common/console.h"

#include <cstdarg>

namespace romsmith::console {
namespace {
FILE* g_out = nullptr;
FILE* g_err = nullptr;
}  // namespace

FILE* out_stream() { return g_out ? g_out : stdout; }
FILE* err_stream() { return g_err ? g_err : stderr; }

void set_streams(FILE* o, FILE* e) {
  g_out = o;
  g_err = e;
}

void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(out_stream(), fmt, ap);
  va_end(ap);
}

void err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(err_stream(), fmt, ap);
  va_end(ap);
}

void out_bytes(const void* data, std::size_t n) {
  if (n) std::fwrite(data, 1, n, out_stream());
}

void flush() {
  std::fflush(out_stream());
  std::fflush(err_stream());
}

}  // namespace romsmith::console
