// Dispatch of partition paths to the partitions' file systems; update and dump.
#include "flash/access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/checksum.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "flash/fs/ops.h"
#include "flash/partition.h"

namespace romsmith::flash {
namespace {

// The partition and its dispatch row for a partition path, with a usable file system.
struct Target {
  partition_data* p = nullptr;
  const FsOps* ops = nullptr;
  std::string inner;
};

bool find_target(::flash* entry, const char* full_file, Target* t) {
  if (!entry || !full_file) return false;
  std::string part;
  if (parse_filename(full_file, &part, &t->inner) != 0) return false;
  t->p = flash_get_partition(entry, part.c_str());
  if (!t->p || !t->p->info) return false;
  t->ops = fs_ops_for(t->p->info->file_system_type);
  return t->ops != nullptr && static_cast<bool>(t->p->fs);
}


}  // namespace

int parse_filename(const char* filename, std::string* partition, std::string* file) {
  if (!filename) return -1;
  const char* slash = std::strchr(filename, '/');
  if (!slash) return -1;
  std::size_t plen = static_cast<std::size_t>(slash - filename);
  std::size_t flen = std::strlen(slash + 1);
  if (plen > kMaxPartitionName || flen > kMaxInnerPath) return -1;
  partition->assign(filename, plen);
  file->assign(slash + 1, flen);
  return 0;
}

int flash_read(::flash* entry, const char* full_file, std::uint8_t* buf, int size, int offset) {
  Target t;
  if (!find_target(entry, full_file, &t) || !t.ops->read) return -1;
  if (!buf || size < 0 || offset < 0) return -1;
  return t.ops->read(*t.p, t.inner.c_str(), buf, size, offset);
}

WriteOutcome write_file(::flash* entry, const char* full_file, const std::uint8_t* buf,
                        int size) {
  WriteOutcome w;
  if (full_file) w.path = full_file;
  Target t;
  if (!find_target(entry, full_file, &t) || !t.ops->write) return w;
  if (size < 0 || (!buf && size > 0)) return w;
  w.unusable = false;
  w.partition = partition_name(*t.p->info);
  w.path = t.inner;
  w.result = t.ops->write(*t.p, t.inner.c_str(), buf, size, &w.fault);
  if (w.stored()) {
    t.p->fs_edited = true;
    entry->modified = true;
  }
  return w;
}

WriteOutcome add_file(::flash* entry, const char* full_file, const char* local_file) {
  host_fs::MappedFile file(local_file);
  if (!file.ok() || file.size() > 0x7FFFFFFF) return WriteOutcome{};
  return write_file(entry, full_file, file.data(), static_cast<int>(file.size()));
}

void report_write_fault(const WriteOutcome& w) {
  if (w.stored() || (w.unusable && w.path.empty())) return;
  if (w.unusable) {
    console::err("error: %s is no path into a partition whose files can be written\n",
                 w.path.c_str());
    return;
  }
  const char* part = w.partition.c_str();
  const char* path = w.path.c_str();
  switch (w.fault) {
    case AddFault::none: return;
    case AddFault::relative_path:
      console::err("error: paths in %s begin with \"/\" (%s//%s); nothing written\n", part, part,
                   path);
      return;
    case AddFault::no_parent:
      console::err("error: the directory %s does not exist in %s; nothing written\n",
                   dirname(w.path).c_str(), part);
      return;
    case AddFault::parent_not_dir:
      console::err("error: %s is not a directory in %s; nothing written\n",
                   dirname(w.path).c_str(), part);
      return;
    case AddFault::is_directory:
      console::err("error: %s is a directory in %s and is not replaced by a file\n", path, part);
      return;
    case AddFault::bad_name:
      console::err("error: \"%s\" cannot name a file in %s; nothing written\n",
                   basename(w.path).c_str(), part);
      return;
    case AddFault::too_large:
      console::err("error: %s is larger than a file in %s can be; nothing written\n", path, part);
      return;
    case AddFault::not_stored:
      console::err("error: %s could not be stored in %s\n", path, part);
      return;
  }
}

int flash_write(::flash* entry, const char* full_file, const std::uint8_t* buf, int size) {
  return write_file(entry, full_file, buf, size).result;
}

int flash_add(::flash* entry, const char* full_file, const char* local_file) {
  return add_file(entry, full_file, local_file).result;
}

int remove_file(::flash* entry, const char* full_file, bool* removed) {
  if (removed) *removed = false;
  Target t;
  if (!find_target(entry, full_file, &t) || !t.ops->rm) return -1;
  const char* path = t.inner.c_str();
  const bool existed = t.ops->exists && t.ops->exists(*t.p, path) == 1;
  const int r = t.ops->rm(*t.p, path);
  if (existed && t.ops->exists(*t.p, path) != 1) {
    t.p->fs_edited = true;
    entry->modified = true;
    if (removed) *removed = true;
  }
  return r;
}

int flash_rm(::flash* entry, const char* full_file) {
  return remove_file(entry, full_file, nullptr);
}

Status flash_update(::flash* entry, const char* partition_name_, const std::uint8_t* buf,
                    int size) {
  if (!entry || size < 0 || (!buf && size > 0)) return Status::failed();
  partition_data* p = flash_get_partition(entry, partition_name_);
  if (partition_update(p, buf, static_cast<std::uint32_t>(size)) != 0) return Status::failed();
  // The trees are read again from the new bytes; a mounted minifs volume is mounted
  // again too, since the old one would go on writing its stale state into the buffer.
  int type = p->info->file_system_type;
  if (type == kFsCramfs || type == kFsSquashfs || (type == kFsMinifs && p->fs)) {
    Status fs = load_partition_fs(*p);  // drops the old tree or volume first
    if (fs.is_fatal()) return fs;
  }
  // The new bytes carry their own fresh checksum, and the tree is theirs.
  p->crc32_passed = 1;
  p->as_loaded.reset();
  p->fs_edited = false;
  entry->modified = true;
  return Status::ok();
}

Status flash_update_f(::flash* entry, const char* partition_name_, const char* filename) {
  host_fs::MappedFile file(filename);
  if (!file.ok()) return Status::failed();
  if (file.size() > 0x7FFFFFFF) return Status::failed();
  return flash_update(entry, partition_name_, file.data(), static_cast<int>(file.size()));
}

int flash_dump(::flash* entry, const char* path) {
  if (!entry || !path) return 0;
  if (!host_fs::is_directory(path)) {
    console::out("error: dump directory %s does not exist\n", path);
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
      console::out("error: cannot write %s: %s\n", bin.c_str(), std::strerror(errno));
      failed = true;
    }
    int type = p.info->file_system_type;
    const FsOps* ops = fs_ops_for(type);
    if (!ops) continue;
    const std::string dir = catpath(path, name);
    if (!host_fs::make_dir(dir)) {
      if (errno == ELOOP)
        console::out("error: %s is a symbolic link, not followed\n", dir.c_str());
      else
        console::out("error: cannot make directory %s: %s\n", dir.c_str(), std::strerror(errno));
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
      console::out("error: the files of partition %s were not all written to %s\n", name.c_str(),
                   dir.c_str());
      failed = true;
    }
  }
  if (!flash_save_conf(entry, catpath(path, "flash.conf").c_str())) failed = true;
  return failed ? -1 : 0;
}

bool flash_save_conf(const ::flash* entry, const char* filename) {
  // A new file put in place whole: a link planted under the name is replaced.
  host_fs::AtomicFile out(filename);
  std::FILE* f = out.file();
  if (!f) {
    console::out("error: cannot write %s: %s\n", filename, std::strerror(errno));
    return false;
  }
  console::out("%-3s%-8s%-3s%-10s%-10s%-9s%10s%11s%9s%5s\n", "ID", "NAME", "", "FS", "CRC32",
               "START", "SIZE", "USED", "USE%", "PASS");
  const partition_table& t = entry->flash_table;
  std::fprintf(f, "flash_size\t= 0x%x\n", entry->flash_size);
  std::fprintf(f, "block_size\t= 0x%x\n", entry->block_size);
  std::fprintf(f, "write_protect\t= %s\n", t.write_protect ? "TRUE" : "FALSE");
  std::fprintf(f, "crc32\t= %s\n\n", t.crc32_enable ? "TRUE" : "FALSE");
  for (int i = 0; i < entry->count && i < kMaxPartitions; ++i) {
    const partition_data& p = entry->list[static_cast<std::size_t>(i)];
    if (!p.info) continue;
    const std::string name = partition_name(*p.info);
    std::fprintf(f, "%-10sBIN.%-16s%-8s%-10s%-3s0x%08x 0x%08x\n", name.c_str(), name.c_str(),
                 p.info->crc32_enable ? "TRUE" : "FALSE", get_fstype(p.info->file_system_type),
                 p.info->mode ? "RW" : "RO", p.info->start_addr, p.info->total_size);
  }
  if (!out.commit()) {
    console::out("error: cannot write %s: %s\n", filename, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace romsmith::flash
