// Dispatch of partition paths to the partitions' file systems: reads, writes, get and
// update.
#include "flash/access.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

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

// flash_read, write_file and remove_file resolve their path here. For "ROOT//etc/passwd" the
// partition looked up is "ROOT" and inner becomes "/etc/passwd". On false, t may be half filled,
// so callers must not use it.
bool find_target(::flash* entry, const char* full_file, Target* t) {
  if (!entry || !full_file) return false;
  std::string part;
  if (parse_filename(full_file, &part, &t->inner) != 0) return false;
  t->p = flash_get_partition(entry, part.c_str());
  if (!t->p || !t->p->info) return false;
  t->ops = fs_ops_for(t->p->info->file_system_type);
  // Both conditions are needed: a type can have a dispatch row while this partition's own file
  // system is not loaded, and the operations work on that loaded state.
  return t->ops != nullptr && static_cast<bool>(t->p->fs);
}

// The node `full_file` names, when its partition has a file system that can be walked.
std::optional<EntryInfo> find_entry(::flash* entry, const char* full_file) {
  Target t;
  if (!find_target(entry, full_file, &t) || !t.ops->walk) return std::nullopt;
  std::optional<EntryInfo> found;
  t.ops->walk(*t.p, t.inner.c_str(), false, [&](const EntryInfo& e) {
    found = e;
    return false;
  });
  return found;
}


}  // namespace

// The split falls on the first slash only, so any later slash stays in the inner path.
// "ROOT//etc/passwd" has plen 4 and flen 11, which gives "ROOT" and "/etc/passwd". "ROOT/" is
// accepted with an empty inner path, and "/x" with an empty partition name.
int parse_filename(const char* filename, std::string* partition, std::string* file) {
  if (!filename) return -1;
  const char* slash = std::strchr(filename, '/');
  if (!slash) return -1;
  std::size_t plen = static_cast<std::size_t>(slash - filename);
  std::size_t flen = std::strlen(slash + 1);
  // Both lengths are tested before either string is assigned, so a refused path leaves the two
  // outputs as they were.
  if (plen > kMaxPartitionName || flen > kMaxInnerPath) return -1;
  partition->assign(filename, plen);
  file->assign(slash + 1, flen);
  return 0;
}

int flash_read(::flash* entry, const char* full_file, std::uint8_t* buf, int size, int offset) {
  Target t;
  if (!find_target(entry, full_file, &t) || !t.ops->open) return -1;
  if (!buf || size < 0 || offset < 0) return -1;
  return read_file(*t.ops, *t.p, t.inner.c_str(), buf, size, offset);
}

std::string read_fault(::flash* entry, const char* full_file) {
  const std::string path = full_file ? full_file : "";
  std::string part, inner;
  if (parse_filename(full_file, &part, &inner) != 0)
    return path + " is no path into a partition (PARTITION//PATH)";
  partition_data* p = flash_get_partition(entry, part.c_str());
  if (!p || !p->info) return "no partition is named " + part;
  const FsOps* ops = fs_ops_for(p->info->file_system_type);
  if (!ops) return "partition " + part + " holds no file system whose files can be read";
  if (!p->fs) return "the file system of partition " + part + " could not be read when opened";
  std::optional<EntryInfo> e = find_entry(entry, full_file);
  if (!e) return "no file " + inner + " in partition " + part;
  // A hard link reads as the file it names.
  if (e->type == EntryType::hardlink && !e->target.empty())
    e = find_entry(entry, (part + "/" + e->target).c_str());
  if (!e) return "the file " + path + " links to is missing";
  if (e->type == EntryType::dir) return path + " is a directory";
  if (e->type != EntryType::file) return path + " is no regular file";
  if (e->size == 0) return "";
  return "the content of " + path + " could not be read";
}

std::optional<std::uint64_t> file_size(::flash* entry, const char* full_file) {
  std::optional<EntryInfo> e = find_entry(entry, full_file);
  if (!e || e->type != EntryType::file) return std::nullopt;
  return e->size;
}

// The outcome starts as a failure (result -1, unusable set) and is upgraded step by step, so each
// early return already describes what went wrong.
WriteOutcome write_file(::flash* entry, const char* full_file, const std::uint8_t* buf,
                        int size) {
  WriteOutcome w;
  // The whole partition path is stored first, for the returns below. Once the target is known to
  // be usable it is replaced by the path inside the partition.
  if (full_file) w.path = full_file;
  Target t;
  if (!find_target(entry, full_file, &t) || !t.ops->write) return w;
  // A null buffer is accepted only together with size 0.
  if (size < 0 || (!buf && size > 0)) return w;
  // From here on the partition is known, and w.fault, filled by the file system's write, carries
  // the reason for a failure.
  w.unusable = false;
  w.partition = partition_name(*t.p->info);
  w.path = t.inner;
  w.result = t.ops->write(*t.p, t.inner.c_str(), buf, size, &w.fault);
  // The edit flags follow the fault, not the integer result. Since fault starts as not_stored, a
  // write that leaves it alone marks nothing as edited.
  if (w.stored()) {
    t.p->fs_edited = true;
    entry->modified = true;
  }
  return w;
}

WriteOutcome add_file(::flash* entry, const char* full_file, const char* local_file) {
  host_fs::MappedFile file(local_file);
  // The size is passed on as an int, so anything above 0x7FFFFFFF is refused before the cast. The
  // default outcome returned here has an empty path, on which report_write_fault stays silent.
  if (!file.ok() || file.size() > 0x7FFFFFFF) return WriteOutcome{};
  return write_file(entry, full_file, file.data(), static_cast<int>(file.size()));
}

void report_write_fault(const WriteOutcome& w) {
  if (w.stored() || (w.unusable && w.path.empty())) return;
  // In this state partition is still empty and path holds the full partition path, so the message
  // can use only the path.
  if (w.unusable) {
    console::err("error: %s is no path into a partition whose files can be written\n",
                 w.path.c_str());
    return;
  }
  const char* part = w.partition.c_str();
  const char* path = w.path.c_str();
  // There is no default case, so a value added to AddFault prints nothing until it gets a case
  // here.
  switch (w.fault) {
    case AddFault::none: return;
    case AddFault::relative_path:
      // The bracketed text shows the spelling that would work: for partition ROOT and path
      // "etc/passwd" it reads "ROOT//etc/passwd".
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

// Whether something was removed is judged by asking exists before and after the call,
// independently of what rm returns. The caller gets rm's own result unchanged, and *removed is set
// to false first so that it is valid on every return.
int remove_file(::flash* entry, const char* full_file, bool* removed) {
  if (removed) *removed = false;
  Target t;
  if (!find_target(entry, full_file, &t) || !t.ops->rm) return -1;
  const char* path = t.inner.c_str();
  // A row without an exists operation makes existed false. The second exists call below is reached
  // only when existed is true, so it needs no pointer test of its own.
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

// The order matters: the bytes are replaced first, then the file system is read from them, and
// only then are the partition's flags reset to describe the new content.
Status flash_update(::flash* entry, const char* partition_name_, const std::uint8_t* buf,
                    int size) {
  // A negative size has to be refused here, because the cast to 32 unsigned bits below would turn
  // -1 into 0xFFFFFFFF.
  if (!entry || size < 0 || (!buf && size > 0)) return Status::failed();
  partition_data* p = flash_get_partition(entry, partition_name_);
  // A name that matches no partition has to end here, since p is dereferenced on the following
  // lines.
  if (partition_update(p, buf, static_cast<std::uint32_t>(size)) != 0) return Status::failed();
  // The trees are read again from the new bytes; a mounted minifs volume is mounted
  // again too, since the old one would go on writing its stale state into the buffer.
  int type = p->info->file_system_type;
  // Cramfs and squashfs are read again even if no tree was loaded before, so an update can make an
  // unreadable partition readable. Minifs is mounted again only if it was mounted already.
  if (type == kFsCramfs || type == kFsSquashfs || (type == kFsMinifs && p->fs)) {
    Status fs = load_partition_fs(*p);  // drops the old tree or volume first
    // Only a fatal status stops the update. With any other load failure the bytes are still in
    // place, so the call goes on and reports success.
    if (fs.is_fatal()) return fs;
  }
  // The new bytes carry their own fresh checksum, and the tree is theirs.
  p->crc32_passed = 1;
  p->as_loaded.reset();
  // The partition's tree now agrees with its bytes, so no file edit is pending there, while the
  // image as a whole has changed.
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

}  // namespace romsmith::flash
