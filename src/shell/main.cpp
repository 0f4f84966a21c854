// The romsmith executable.
#include <csignal>

#include "shell/shell.h"

int main(int argc, char** argv) {
  // Past a file-size limit a write then fails with EFBIG, which the writers report and
  // clean up after, instead of the process dying with its temporary files left behind.
  std::signal(SIGXFSZ, SIG_IGN);
  return romsmith::shell::shell_main(argc, argv);
}
