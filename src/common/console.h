// The two output streams every message goes through. Tests may point them at
// other files to capture output.
#pragma once

#include <cstdio>

namespace romsmith::console {

#if defined(__GNUC__)
#define ROMSMITH_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define ROMSMITH_PRINTF(a, b)
#endif

// printf-style output to standard output / standard error.
void out(const char* fmt, ...) ROMSMITH_PRINTF(1, 2);
void err(const char* fmt, ...) ROMSMITH_PRINTF(1, 2);
// Raw bytes to standard output (for `cat`).
void out_bytes(const void* data, std::size_t n);
void flush();

FILE* out_stream();
FILE* err_stream();
// Redirects the streams (nullptr restores stdout / stderr). For tests.
void set_streams(FILE* out, FILE* err);

}  // namespace romsmith::console
