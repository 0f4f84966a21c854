// Dispatch by file-system type code.
#include "flash/fs/ops.h"

#include <algorithm>

#include "flash/image.h"

namespace romsmith::flash {

// Picks a file system's row by its type code and holds the helpers that rows and their callers
// share. Reads of a byte range go through the row's own open, so the range is cut to the file's
// length here once for every format. An unsupported type yields null, which a caller has to test
// before using the row.
EntryType entry_type_of_mode(std::uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000: return EntryType::dir;
    case 0100000: return EntryType::file;
    case 0120000: return EntryType::symlink;
    case 0020000: return EntryType::chardev;
    case 0060000: return EntryType::blockdev;
    case 0010000: return EntryType::fifo;
    case 0140000: return EntryType::socket;
    default: return EntryType::unknown;
  }
}

std::string from_root(const char* name) {
  std::string path = name;
  if (path.empty() || path[0] != '/') path.insert(path.begin(), '/');
  return path;
}

int read_file(const FsOps& ops, partition_data& p, const char* path, std::uint8_t* buf,
              int size, int offset) {
  if (!p.fs || !ops.open) return -1;
  if (size <= 0 || offset < 0) return 0;
  std::optional<FileReader> f = ops.open(p, path);
  if (!f || static_cast<std::uint64_t>(offset) >= f->size()) return 0;
  const auto at = static_cast<std::uint64_t>(offset);
  // At offset 90 of a 100-byte file, a request for 50 bytes is cut to 10.
  const auto n =
      static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(size), f->size() - at));
  return f->read(at, buf, n) ? static_cast<int>(n) : -1;
}

const FsOps* fs_ops_for(int type) {
  switch (type) {
    case kFsCramfs: return &cramfs_ops();
    case kFsSquashfs: return &squashfs_ops();
    case kFsMinifs: return &minifs_ops();
    default: return nullptr;
  }
}

}  // namespace romsmith::flash
