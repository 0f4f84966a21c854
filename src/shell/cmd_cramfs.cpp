// mkcramfs.
#include <string>
#include <vector>

#include "common/console.h"
#include "flash/host/fs_from_dir.h"
#include "shell/commands.h"

namespace romsmith::shell {

int cmd_mkcramfs(int argc, char** argv) {
  if (argc < 2) return usage_error();
  if (argc < 3) {
    console::out("mkcramfs: no image file name given; nothing written\n");
    return -1;
  }
  // key=value options after the two names: base=, owners, uid, gid, exclusions.
  std::vector<std::string> items(argv + 3, argv + argc);
  const Status st = flash::make_cramfs_file(argv[1], argv[2], items);
  return handler_result(st, st.c_value());
}

}  // namespace romsmith::shell
