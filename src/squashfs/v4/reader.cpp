#include "squashfs/v4/reader.h"
namespace romsmith::squashfs::v4 {
bool read_super_block(ByteView, squashfs_super_block*) { return false; }
Status squashfs_load_4(squashfs_data&, ByteView) { return Status::failed(); }
}
