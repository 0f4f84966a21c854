// The minifs row of the file-system dispatch table.
#include "flash/fs_ops.h"
#include "flash/image.h"

namespace romsmith::flash {

const FsOps& minifs_ops() {
  static const FsOps ops{.type = kFsMinifs};
  return ops;
}

}  // namespace romsmith::flash
