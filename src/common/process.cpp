// end_process and its replaceable hook.
#include "common/process.h"

#include <cstdio>
#include <cstdlib>

namespace romsmith {
namespace {
void default_hook(int status) { std::exit(status); }
EndHook g_hook = default_hook;
}  // namespace

EndHook set_end_hook(EndHook hook) {
  EndHook old = g_hook;
  g_hook = hook ? hook : default_hook;
  return old;
}

void throwing_end_hook(int status) { throw ProcessEnded{status}; }

void end_process(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  g_hook(status);
  std::exit(status);  // a hook that returns still ends the process
}

}  // namespace romsmith
