// Dispatch by file-system type code.
#include "flash/fs_ops.h"

#include "flash/image.h"

namespace romsmith::flash {

// A code without a row gives null, so callers must test the pointer before using an operation.
const FsOps* fs_ops_for(int type) {
  switch (type) {
    case kFsCramfs: return &cramfs_ops();
    case kFsSquashfs: return &squashfs_ops();
    case kFsMinifs: return &minifs_ops();
    default: return nullptr;
  }
}

}  // namespace romsmith::flash
