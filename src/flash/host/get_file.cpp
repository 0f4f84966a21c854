// get: the inverse of add, for files of any size.
#include "flash/host/get_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/host_fs.h"
#include "cramfs/tree.h"
#include "flash/access.h"
#include "minifs/file.h"
#include "minifs/objects.h"
#include "squashfs/tree.h"

namespace romsmith::flash {
namespace {

namespace mfs = minifs;

// "/a/b" from "a//b/", as the trees name their nodes.
std::string tree_path(const std::string& inner) {
  std::string out;
  for (char c : inner) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    if (out.empty() && c != '/') out.push_back('/');
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "/" : out;
}

}  // namespace

Status flash_get(::flash* entry, const char* full_file, const char* local_file) {
  std::string part, inner;
  if (!entry || !full_file || !local_file || parse_filename(full_file, &part, &inner) != 0) {
    console::out("error: %s is no <partition>/<path> name\n", full_file ? full_file : "");
    return Status::failed();
  }
  partition_data* p = flash_get_partition(entry, part.c_str());
  if (!p || !p->info || !p->fs) {
    console::out("error: %s has no file system that could be read\n", part.c_str());
    return Status::failed();
  }
  const std::string path = tree_path(inner);
  std::vector<std::uint8_t> owned;
  ByteView bytes;
  bool found = false;
  switch (p->info->file_system_type) {
    case kFsCramfs: {
      const cramfs::entry* e = cramfs::cramfs_find(p->fs.get<cramfs::entry>(), path.c_str());
      if (e && (e->mode & 0170000) == 0100000) {
        found = true;
        // The loader keeps whole 4096-byte blocks; the file is its first `size` bytes.
        if (e->buf) {
          owned.resize(std::min<std::size_t>(e->buf.size(), e->size));
          e->buf.read(0, owned.data(), owned.size());
          bytes = ByteView(owned);
        }
      }
      break;
    }
    case kFsSquashfs: {
      auto* d = p->fs.get<squashfs::squashfs_data>();
      const squashfs::squashfs_entry* e =
          d->root_entry ? squashfs::squashfs_find(d->root_entry, path.c_str()) : nullptr;
      if (e && (e->stbuf.st_mode & 0170000) == 0100000) {
        found = true;
        bytes = ByteView(e->buf);
      }
      break;
    }
    case kFsMinifs: {
      auto* dev = p->fs.get<mfs::minifs_device>();
      mfs::minifs_Object* o = mfs::minifs_FindObjectByName(dev, path.c_str());
      if (o && o->is_file()) {
        if (mfs::minifs_Handle* h = mfs::minifs_open(dev, path.c_str(), mfs::kOpenReadWrite, 0664)) {
          owned.resize(mfs::minifs_size(h));
          const int got = owned.empty() ? 0
                                        : mfs::minifs_read(h, owned.data(),
                                                           static_cast<std::uint32_t>(owned.size()), 0);
          mfs::minifs_close(h);
          found = got == static_cast<int>(owned.size());
          bytes = ByteView(owned);
        }
      }
      break;
    }
    default:
      break;
  }
  if (!found) {
    console::out("error: %s is no regular file in the image\n", full_file);
    return Status::failed();
  }
  if (!host_fs::write_file(local_file, bytes.data, bytes.size)) {
    console::out("error: cannot write %s: %s\n", local_file, std::strerror(errno));
    return Status::failed();
  }
  return Status::ok();
}

}  // namespace romsmith::flash
