// The squashfs row of the file-system dispatch table.
#include "flash/fs_ops.h"
#include "flash/image.h"

namespace romsmith::flash {

const FsOps& squashfs_ops() {
  static const FsOps ops{.type = kFsSquashfs};
  return ops;
}

}  // namespace romsmith::flash
