// The one place that ends the process. Tests and fuzzers replace the hook so that a
// documented exit becomes an exception they can catch.
#pragma once

namespace romsmith {

using EndHook = void (*)(int status);

// Flushes both console streams, then calls the hook (default: std::exit).
[[noreturn]] void end_process(int status);

// Installs `hook` (nullptr restores the default) and returns the previous one.
EndHook set_end_hook(EndHook hook);

// What the test hook throws; carries the exit status the process would have had.
struct ProcessEnded {
  int status;
};

// A hook that throws ProcessEnded.
void throwing_end_hook(int status);

}  // namespace romsmith
