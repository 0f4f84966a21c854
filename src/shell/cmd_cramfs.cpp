// mkcramfs.
#include <cstdio>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/process.h"
#include "cramfs/writer.h"
#include "flash/host/build_options.h"
#include "flash/host/fs_from_dir.h"
#include "flash/image.h"
#include "shell/commands.h"

namespace romsmith::shell {

namespace {

// key=value arguments after the two make it a directory build as a configuration's
// CRAMFS directory is built: the meta beside the directory, owners, exclusions.
int mkcramfs_with_options(int argc, char** argv) {
  std::vector<std::string> options(argv + 3, argv + argc);
  Result<std::vector<std::uint8_t>> image =
      flash::build_fs_from_directory(flash::kFsCramfs, argv[1], options, "mkcramfs");
  if (image.status().is_fatal()) end_process(image.status().exit_status());
  if (!image.ok()) return 1;
  host_fs::AtomicFile out(argv[2]);
  if (!out.ok() || (!image->empty() && std::fwrite(image->data(), 1, image->size(), out.file()) != image->size()) ||
      !out.commit()) {
    console::out("error: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

}  // namespace

int cmd_mkcramfs(int argc, char** argv) {
  if (argc < 2) return usage_error();
  if (argc < 3) {
    console::out("mkcramfs: no image file name given; nothing written\n");
    return -1;
  }
  // key=value options after the two names. base=FILE alone keeps mkcramfs's own build;
  // owners, uid, gid and exclusions make it a directory build (the meta beside it too).
  flash::BuildOptions opts;
  std::vector<std::string> items(argv + 3, argv + argc);
  if (!flash::parse_build_options(items, flash::kFsCramfs, "mkcramfs", &opts).is_ok()) return 1;
  if (opts.owners || opts.uid || opts.gid || !opts.excludes.empty() || !opts.exclude_from.empty())
    return mkcramfs_with_options(argc, argv);
  Result<std::unique_ptr<cramfs::PageBase>> base = flash::load_cramfs_base(opts, "mkcramfs");
  if (!base.ok()) return 1;
  flash::warn_xattrs_not_stored(argv[1], "cramfs");
  Status st = cramfs::mkfs_cramfs(argv[1], argv[2], (*base)->images() > 0 ? base->get() : nullptr);
  if (st.is_fatal()) end_process(st.exit_status());
  return st.is_ok() ? 0 : st.c_value();
}

}  // namespace romsmith::shell
