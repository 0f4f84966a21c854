// The minifs row of the file-system dispatch table: a mounted volume over the whole
// partition buffer.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "common/host_fs.h"
#include "flash/fs_ops.h"
#include "flash/image.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"

namespace romsmith::flash {
namespace {

namespace mfs = romsmith::minifs;

mfs::minifs_device* volume(partition_data& p) { return p.fs.get<mfs::minifs_device>(); }

Status minifs_load_fs(partition_data& p) {
  p.fs.reset();
  if (!p.info || !p.buf || p.buf->empty()) return Status::failed();
  const std::size_t size = std::min<std::size_t>(p.info->total_size, p.buf->size());
  mfs::minifs_device* dev = mfs::minifs_mount("", "/", p.buf->data(), size, nullptr);
  if (!dev) return Status::failed();
  p.fs.set<mfs::minifs_device>(dev, [](mfs::minifs_device* d) { mfs::minifs_umount(d); });
  return Status::ok();
}

int minifs_read_fs(partition_data& p, const char* path, std::uint8_t* buf, int size, int offset) {
  mfs::minifs_device* dev = volume(p);
  if (!dev) return -1;
  mfs::minifs_Handle* h = mfs::minifs_open(dev, path, 2, 0664);
  if (!h) return 0;
  const int r = size <= 0 || offset < 0
                    ? 0
                    : mfs::minifs_read(h, buf, static_cast<std::uint32_t>(size),
                                       static_cast<std::uint32_t>(offset));
  mfs::minifs_close(h);
  return r;
}

int minifs_write_fs(partition_data& p, const char* path, const std::uint8_t* buf, int size) {
  mfs::minifs_device* dev = volume(p);
  if (!dev) return -1;
  mfs::minifs_Handle* h = mfs::minifs_open(dev, path, 0x102, 0664);
  if (!h) return -1;
  const std::uint32_t n = size > 0 ? static_cast<std::uint32_t>(size) : 0;
  const int written = n ? mfs::minifs_write(h, buf, n, 0) : 0;
  // Sync before closing: only a sync tells whether the volume could hold the file.
  const int synced = mfs::minifs_sync(h);
  mfs::minifs_close(h);
  if (written < 0 || static_cast<std::uint32_t>(written) < n || synced < 0) {
    // A file stored only in part would read back as good data.
    mfs::minifs_rmfile(dev, path);
    return -1;
  }
  return written;
}

int minifs_rm_fs(partition_data& p, const char* path) {
  mfs::minifs_device* dev = volume(p);
  return dev ? mfs::minifs_rmfile(dev, path) : -1;
}

int minifs_exists_fs(partition_data& p, const char* name) {
  mfs::minifs_device* dev = volume(p);
  return dev && mfs::minifs_exists(dev, name) == 1 ? 1 : 0;
}

void minifs_ls_fs(partition_data& p) {
  if (mfs::minifs_device* dev = volume(p)) mfs::minifs_ls(dev->root, 0);
}

int minifs_dump_fs(partition_data& p, const char* dir) {
  mfs::minifs_device* dev = volume(p);
  return dev ? mfs::minifs_dump(dev, dir, "/") : -1;
}

Result<std::optional<std::vector<std::uint8_t>>> minifs_rebuild_fs(partition_data& p) {
  mfs::minifs_device* dev = volume(p);
  if (!dev || !p.buf) return std::optional<std::vector<std::uint8_t>>{};
  std::vector<std::uint8_t> image;
  // An empty volume has an empty image, which cannot be mapped but must still replace
  // the old content (or removed files would come back).
  if (mfs::minifs_image_size(dev) > 0) {
    std::size_t n = 0;
    const std::uint8_t* m = mfs::minifs_mmap(dev, &n);
    if (!m) return std::optional<std::vector<std::uint8_t>>{};
    image.assign(m, m + n);
    host_fs::x_munmap(m, n);
  }
  if (image.size() > p.buf->size()) return std::optional<std::vector<std::uint8_t>>{};
  // The partition is about to hold the compacted image, whose pages sit elsewhere than
  // the mounted volume's: lay the buffer out that way now and mount it again, so that
  // the volume keeps matching its bytes after the save.
  std::fill(p.buf->begin(), p.buf->end(), 0xFF);
  std::copy(image.begin(), image.end(), p.buf->begin());
  (void)minifs_load_fs(p);  // a volume that will not mount again is saved all the same
  // The mount may have marked pages (files whose update never finished); hand back the
  // bytes as they now are, so that the saved partition and the volume agree.
  std::copy(p.buf->begin(), p.buf->begin() + static_cast<std::ptrdiff_t>(image.size()), image.begin());
  return std::optional<std::vector<std::uint8_t>>(std::move(image));
}

}  // namespace

const FsOps& minifs_ops() {
  static const FsOps ops{.type = kFsMinifs,
                         .load = minifs_load_fs,
                         .read = minifs_read_fs,
                         .write = minifs_write_fs,
                         .rm = minifs_rm_fs,
                         .exists = minifs_exists_fs,
                         .ls = minifs_ls_fs,
                         .dump = minifs_dump_fs,
                         .rebuild = minifs_rebuild_fs};
  return ops;
}

}  // namespace romsmith::flash
