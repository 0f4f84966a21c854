// The two output streams every message goes through. Tests may point them at
// other files to capture output.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace romsmith::console {

#if defined(__GNUC__)
#define ROMSMITH_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define ROMSMITH_PRINTF(a, b)
#endif

// printf-style output to standard output / standard error.
void out(const char* fmt, ...) ROMSMITH_PRINTF(1, 2);
void err(const char* fmt, ...) ROMSMITH_PRINTF(1, 2);
// An informational line of a loader (a cramfs entry it keeps without content, say):
// printf-style to standard output, nothing while notes are off. Never a warning or an
// error: those stay on out or err.
void note(const char* fmt, ...) ROMSMITH_PRINTF(1, 2);
// Turns the loaders' notes off (the shell's --quiet) or on again.
void set_notes(bool on);
// Raw bytes to standard output (for `cat`).
void out_bytes(const void* data, std::size_t n);
void flush();

FILE* out_stream();
FILE* err_stream();
// Redirects the streams (nullptr restores stdout / stderr). For tests.
void set_streams(FILE* out, FILE* err);

// What a thread said while holding, in order. Work run ahead of the step it belongs to
// (on a thread beside it) says its messages in that step's place, or not at all.
class Held {
 public:
  void append(bool to_err, const char* data, std::size_t n);
  bool empty() const;
  // Prints it all to the streams, in the order said, and forgets it; into what the
  // calling thread holds, when it holds.
  void replay();

 private:
  std::vector<std::pair<bool, std::string>> parts_;  // (to standard error, text)
};

// While alive, what the calling thread prints goes into `held` instead.
class HoldOutput {
 public:
  explicit HoldOutput(Held& held);
  ~HoldOutput();
  HoldOutput(const HoldOutput&) = delete;
  HoldOutput& operator=(const HoldOutput&) = delete;

 private:
  Held* previous_;
};

}  // namespace romsmith::console
