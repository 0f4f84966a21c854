// mkcramfs.
#include "common/console.h"
#include "cramfs/writer.h"
#include "shell/commands.h"

namespace romsmith::shell {

int cmd_mkcramfs(int argc, char** argv) {
  if (argc < 2) return usage_error();
  if (argc < 3) {
    console::out("mkcramfs: no image file name given; nothing written\n");
    return -1;
  }
  const Status st = cramfs::mkfs_cramfs(argv[1], argv[2]);
  return handler_result(st, st.c_value());
}

}  // namespace romsmith::shell
