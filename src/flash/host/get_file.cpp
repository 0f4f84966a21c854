// get: the inverse of add, for files of any size, through the partition's row.
#include "flash/host/get_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "common/console.h"
#include "common/host_fs.h"
#include "flash/access.h"
#include "flash/fs/ops.h"
#include "flash/host/xattrs.h"

namespace romsmith::flash {
namespace {

// "/a/b" from "a//b/", as the trees name their nodes.
std::string tree_path(const std::string& inner) {
  std::string out;
  for (char c : inner) {
    // A slash after a slash is dropped, so no empty part reaches the look-up.
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    if (out.empty() && c != '/') out.push_back('/');
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  // An empty inner path becomes "/", the root, which the regular-file test below then turns down.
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
  const FsOps* ops = p && p->info ? fs_ops_for(p->info->file_system_type) : nullptr;
  if (!p || !p->fs || !ops || !ops->open) {
    console::out("error: %s has no file system that could be read\n", part.c_str());
    return Status::failed();
  }
  const std::string path = tree_path(inner);
  std::optional<EntryInfo> node;
  // The callback keeps the entry it is handed and returns false to end the walk. Without a walk
  // function `node` stays empty, and the path is reported as no regular file.
  if (ops->walk) ops->walk(*p, path.c_str(), false, [&](const EntryInfo& e) {
    node = e;
    return false;
  });
  const bool regular = node && node->type == EntryType::file;
  std::optional<FileReader> file = regular ? ops->open(*p, path.c_str()) : std::nullopt;
  if (!file) {
    console::out("error: %s is no regular file in the image\n", full_file);
    return Status::failed();
  }
  // The returns below that come before commit() leave an existing `local_file` as it was.
  host_fs::AtomicFile out(local_file);
  bool wrote = out.ok();
  // Two flags keep the causes apart: `wrote` turns false when the host takes fewer bytes than
  // given, while `read` false with `wrote` still true means the image's content failed.
  const bool read = wrote && file->read_all([&](const std::uint8_t* data, std::size_t n) {
    wrote = std::fwrite(data, 1, n, out.file()) == n;
    return wrote;
  });
  // The xattrs go on after the content: writing to a file drops its capabilities.
  if (wrote && read && node->xattrs) {
    // The buffered bytes have to reach the file here; left for the commit, they would be written
    // after the attributes were set.
    wrote = std::fflush(out.file()) == 0;
    if (wrote) HostXattrs().set_fd(::fileno(out.file()), *node->xattrs, local_file);
  }
  if (wrote && !read) {
    console::err("error: %s is damaged in the image and cannot be read whole; nothing written\n",
                 full_file);
    return Status::failed();
  }
  if (!wrote || !out.commit()) {
    console::out("error: cannot write %s: %s\n", local_file, std::strerror(errno));
    return Status::failed();
  }
  return Status::ok();
}

}  // namespace romsmith::flash
