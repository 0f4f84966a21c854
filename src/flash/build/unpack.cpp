// unpack: the image's trees, read through their rows, written into a fresh directory
// with image.conf and the `.meta` files; and the original dump.
#include "flash/build/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "common/progress.h"
#include "flash/build/config_text.h"
#include "flash/fs/ops.h"
#include "flash/host/extract.h"
#include "flash/host/fs_from_dir.h"
#include "flash/host/meta.h"
#include "flash/partition.h"

namespace romsmith::flash {
namespace {

// One partition's tree and the options that rebuild it.
struct FsDump {
  const FsOps* ops = nullptr;
  std::optional<FsNode> root;
  std::vector<std::string> options;
};

FsDump dump_of(partition_data& p) {
  FsDump f;
  f.ops = p.fs ? fs_ops_for(p.info->file_system_type) : nullptr;
  if (!f.ops || !f.ops->tree) return f;
  f.root = f.ops->tree(p);
  if (f.root && f.ops->options) f.options = f.ops->options(p);
  return f;
}

std::uint64_t content_bytes(const FsNode& n) {
  std::uint64_t sum = n.entry.type == EntryType::file ? n.entry.size : 0;
  for (const FsNode& c : n.children) sum += content_bytes(c);
  return sum;
}

// The meta, with a line after its options that, uncommented, has the next build copy
// the coded blocks of unchanged files out of the partition's own image beside it.
std::string meta_text(const Meta& meta, const std::string& name, int fs_type) {
  const std::string text = format_meta(meta);
  if (fs_type != kFsSquashfs && fs_type != kFsCramfs) return text;
  Meta head;
  head.options = meta.options;
  const std::size_t at = format_meta(head).size();
  return text.substr(0, at) + "# option base=" + name + ".bin\n" + text.substr(at);
}

// A partition name that can stand as a host file name and as a configuration token.
bool usable_partition_name(const std::string& n) {
  if (!is_plain_name(n) || n == "image.conf") return false;
  for (char c : n)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F || c == '#') return false;
  return true;
}

bool write_at(int dfd, const std::string& name, const void* data, std::size_t n) {
  const int fd = ::openat(dfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0644);
  if (fd < 0) return false;
  bool ok = host_fs::write_all(fd, data, n);
  if (::close(fd) != 0) ok = false;
  return ok;
}

Status write_fail(const std::string& what) {
  console::out("error: cannot write %s: %s\n", what.c_str(), std::strerror(errno));
  return Status::failed();
}

// An existing directory that is empty, or a new one.
Status prepare_dir(const char* dir) {
  struct ::stat st {};
  if (::lstat(dir, &st) == 0) {
    std::vector<host_fs::DirEntry> names;
    auto no_dots = [](const host_fs::DirEntry& e) { return e.name != "." && e.name != ".."; };
    if (!S_ISDIR(st.st_mode) || host_fs::scandir(dir, &names, no_dots, nullptr) != 0) {
      console::out("error: %s exists and is not an empty directory, nothing written\n", dir);
      return Status::failed();
    }
    return Status::ok();
  }
  if (::mkdir(dir, 0755) != 0) {
    console::out("error: cannot create %s: %s\n", dir, std::strerror(errno));
    return Status::failed();
  }
  return Status::ok();
}

}  // namespace

Status unpack_image(const char* image, const char* dir) {
  Result<std::unique_ptr<::flash>> loaded = flash_load_bin(image);
  if (!loaded.ok()) {
    if (loaded.status().is_fatal()) return loaded.status();
    console::out("error: %s is not a flash image that can be loaded, nothing written\n", image);
    return Status::failed();
  }
  std::unique_ptr<::flash> img = loaded.take();
  const partition_table& t = img->flash_table;
  std::set<std::string> names;
  for (int i = 0; i < t.count && i < kMaxPartitions; ++i) {
    const std::string n = partition_name(t.tables[i]);
    if (!usable_partition_name(n) || !names.insert(n).second) {
      console::out("error: partition name <%s> cannot be unpacked, nothing written\n",
                   printable(n).c_str());
      return Status::failed();
    }
  }
  ROMSMITH_TRY(prepare_dir(dir));
  const int root_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root_fd < 0) return write_fail(dir);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{root_fd};

  std::vector<std::string> fs_dirs(static_cast<std::size_t>(t.count));
  std::vector<std::vector<std::string>> fs_options(static_cast<std::size_t>(t.count));
  std::vector<FsDump> dumps(static_cast<std::size_t>(std::max(img->count, 0)));
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    partition_data& p = img->list[i];
    if (!name_equals(partition_name(*p.info).c_str(), "TABLE")) total += used_bytes(p);
    dumps[i] = dump_of(p);
    if (dumps[i].root) total += content_bytes(*dumps[i].root);
  }
  progress::Progress bar;
  bar.start("unpacking", total);
  for (std::size_t i = 0; i < dumps.size(); ++i) {
    partition_data& p = img->list[i];
    const std::string name = partition_name(*p.info);
    const std::size_t k = static_cast<std::size_t>(p.info - t.tables);
    const std::size_t used = used_bytes(p);
    if (!name_equals(name.c_str(), "TABLE") && used > 0) {
      if (!write_at(root_fd, name + ".bin", p.data(), used))
        return write_fail(std::string(dir) + "/" + name + ".bin");
      bar.advance(used);
    }
    const FsDump& f = dumps[i];
    if (!f.root) continue;
    Meta meta;
    meta.options = f.options;
    // What the directory builders cannot make again is left out (and said).
    const HostLimits limits = limits_for(p.info->file_system_type);
    const ExtractSettings settings{limits.format, limits.special_nodes, &bar};
    const FileOpener open = [&](const std::string& path) { return f.ops->open(p, path.c_str()); };
    ROMSMITH_TRY(extract_tree(root_fd, *f.root, name, open, settings, &meta));
    const std::string text = meta_text(meta, name, p.info->file_system_type);
    if (!write_at(root_fd, name + ".meta", text.data(), text.size()))
      return write_fail(std::string(dir) + "/" + name + ".meta");
    fs_dirs[k] = name;
    fs_options[k] = f.options;
  }
  const std::string conf = image_conf_text(*img, basename(image).c_str(), fs_dirs, fs_options);
  if (!write_at(root_fd, "image.conf", conf.data(), conf.size()))
    return write_fail(std::string(dir) + "/image.conf");
  return Status::ok();
}

int flash_dump(::flash* entry, const char* path) {
  if (!entry || !path) return 0;
  if (!host_fs::is_directory(path)) {
    console::err("error: dump directory %s does not exist\n", path);
    return -1;
  }
  bool failed = false;
  for (int i = 0; i < entry->count && i < kMaxPartitions; ++i) {
    partition_data& p = entry->list[static_cast<std::size_t>(i)];
    if (!p.info) continue;
    const std::string name = partition_name(*p.info);
    // Partition names come from the image: never let one leave the dump directory.
    if (!is_plain_name(name)) {
      console::out("warning: partition name \"%s\" cannot name a file, skipped\n", name.c_str());
      continue;
    }
    // Written whole as a new file: a link planted under the name is replaced, not followed.
    const std::string bin = catpath(path, "BIN." + name);
    std::size_t n = used_bytes(p);
    if (!host_fs::write_file(bin, n ? p.buf->data() : nullptr, n)) {
      console::err("error: cannot write %s: %s\n", bin.c_str(), std::strerror(errno));
      failed = true;
    }
    int type = p.info->file_system_type;
    const FsOps* ops = fs_ops_for(type);
    if (!ops) continue;
    const std::string dir = catpath(path, name);
    if (!host_fs::make_dir(dir)) {
      if (errno == ELOOP)
        console::err("error: %s is a symbolic link, not followed\n", dir.c_str());
      else
        console::err("error: cannot make directory %s: %s\n", dir.c_str(), std::strerror(errno));
      failed = true;
      continue;
    }
    if (!p.fs || !ops->dump) {
      console::out(type == kFsMinifs   ? "minifs_load_memory error.\n"
                   : type == kFsCramfs ? "cramfs_load_memory error.\n"
                                       : "squashfs_load_memory error.\n");
      continue;
    }
    if (ops->dump(p, dir.c_str()) < 0) {
      console::err("error: the files of partition %s were not all written to %s\n", name.c_str(),
                   dir.c_str());
      failed = true;
    }
  }
  if (!flash_save_conf(entry, catpath(path, "flash.conf").c_str())) failed = true;
  return failed ? -1 : 0;
}

}  // namespace romsmith::flash
