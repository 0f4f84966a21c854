// mkminifs and unminifs.
#include "common/console.h"
#include "common/numbers.h"
#include "shell/commands.h"

namespace romsmith::shell {

int cmd_mkminifs(int argc, char** argv) {
  if (argc < 3) return usage_error();
  if (argc == 4 && (str2int(argv[3]) & 0xFFFF) != 0) {
    console::out("the size must align in 64K!!!\n");
    return usage_error();
  }
  return not_available("mkminifs");
}

int cmd_unminifs(int argc, char** argv) {
  if (argc < 3) return usage_error();
  (void)argv;
  return not_available("unminifs");
}

}  // namespace romsmith::shell
