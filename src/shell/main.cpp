// The romsmith executable.
#include <csignal>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "shell/shell.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG, which the writers report and
  // clean up after, instead of the process dying with its temporary files left behind.
  std::signal(SIGXFSZ, SIG_IGN);
#if defined(__GLIBC__)
  // A load gives every file's content a buffer of its own on many threads at once; an
  // arena grown a page run at a time has them queue on the address-space lock.
  mallopt(M_TOP_PAD, 16 << 20);
#endif
  return romsmith::shell::shell_main(argc, argv);
}
