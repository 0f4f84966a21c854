// mkcramfs.
#include <string>
#include <vector>

#include "common/console.h"
#include "cramfs/writer.h"
#include "flash/fs/build_options.h"
#include "flash/host/fs_from_dir.h"
#include "flash/image.h"
#include "shell/commands.h"

namespace romsmith::shell {

int cmd_mkcramfs(int argc, char** argv) {
  if (argc < 2) return usage_error();
  if (argc < 3) {
    console::out("mkcramfs: no image file name given; nothing written\n");
    return -1;
  }
  // key=value options after the two names: base=FILE.
  flash::BuildOptions opts;
  std::vector<std::string> items(argv + 3, argv + argc);
  if (!flash::parse_build_options(items, flash::kFsCramfs, "mkcramfs", &opts).is_ok()) return kFailed;
  Result<std::unique_ptr<cramfs::PageBase>> base = flash::load_cramfs_base(opts, "mkcramfs");
  if (!base.ok()) return kFailed;
  const Status st = cramfs::mkfs_cramfs(argv[1], argv[2], (*base)->images() > 0 ? base->get() : nullptr);
  return handler_result(st, st.c_value());
}

}  // namespace romsmith::shell
