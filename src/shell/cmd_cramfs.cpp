// mkcramfs.
#include "shell/commands.h"

namespace romsmith::shell {

int cmd_mkcramfs(int argc, char** argv) {
  if (argc < 2) return usage_error();
  (void)argv;
  return not_available("mkcramfs");
}

}  // namespace romsmith::shell
