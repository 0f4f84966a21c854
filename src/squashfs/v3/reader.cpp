#include "squashfs/v3/reader.h"
namespace romsmith::squashfs::v3 {
bool read_super_block(ByteView, squashfs_super_block*) { return false; }
Status squashfs_load_3(squashfs_data&, ByteView) { return Status::failed(); }
}
