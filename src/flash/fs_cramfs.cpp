// The cramfs row of the file-system dispatch table.
#include "flash/fs_ops.h"
#include "flash/image.h"

namespace romsmith::flash {

const FsOps& cramfs_ops() {
  static const FsOps ops{.type = kFsCramfs};
  return ops;
}

}  // namespace romsmith::flash
