// Exported functions that enumerate an image: partitions, a partition's nodes, one
// path's node, and where the library's messages go.
#include <cstring>
#include <string>

#include "capi/guard.h"
#include "common/console.h"
#include "flash/access.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "romsmith/romsmith.h"

namespace capi = romsmith::capi;
namespace fl = romsmith::flash;

namespace {

// Lets C callers enumerate an image: its partitions, the nodes of one partition's file system, or
// the node at one path. Listing and stat both find the partition, check through walkable that its
// file system can be walked, and convert each visited EntryInfo with to_c. The converted strings
// are borrowed, so the EntryInfo must outlive their use: a listing lends them for one callback,
// and stat keeps a copy per thread.
int c_type(fl::EntryType t) {
  switch (t) {
    case fl::EntryType::dir: return FLASH_ENTRY_DIR;
    case fl::EntryType::file: return FLASH_ENTRY_FILE;
    case fl::EntryType::symlink: return FLASH_ENTRY_SYMLINK;
    case fl::EntryType::hardlink: return FLASH_ENTRY_HARDLINK;
    case fl::EntryType::chardev: return FLASH_ENTRY_CHARDEV;
    case fl::EntryType::blockdev: return FLASH_ENTRY_BLOCKDEV;
    case fl::EntryType::fifo: return FLASH_ENTRY_FIFO;
    case fl::EntryType::socket: return FLASH_ENTRY_SOCKET;
    case fl::EntryType::unknown: break;
  }
  // Reached by unknown and by a value outside the enumeration. With no default in the switch, a
  // compiler can warn when a new EntryType lacks a case.
  return FLASH_ENTRY_UNKNOWN;
}

// The C view of `e`; its strings point into `e`.
flash_entry_info to_c(const fl::EntryInfo& e) {
  flash_entry_info c{};
  c.path = e.path.c_str();
  c.type = c_type(e.type);
  c.mode = e.mode;
  c.uid = e.uid;
  c.gid = e.gid;
  c.size = e.size;
  c.has_mtime = e.mtime ? 1 : 0;
  c.mtime = e.mtime.value_or(0);
  c.major = e.major;
  c.minor = e.minor;
  c.target = e.target.c_str();
  return c;
}

// The partition's row when its file system is loaded and can be walked.
const fl::FsOps* walkable(partition_data* p) {
  if (!p || !p->info || !p->fs) return nullptr;
  const fl::FsOps* ops = fl::fs_ops_for(p->info->file_system_type);
  return ops && ops->walk ? ops : nullptr;
}

}  // namespace

extern "C" {

ROMSMITH_API int flash_partition_count(::flash* entry) {
  if (!entry) return -1;
  int n = 0;
  // Slots without info are not counted, so the result can be below entry->count;
  // flash_partition_get skips the same slots, which keeps its indexes in step.
  for (int i = 0; i < entry->count && i < fl::kMaxPartitions; ++i)
    if (entry->list[static_cast<std::size_t>(i)].info) ++n;
  return n;
}

ROMSMITH_API int flash_partition_get(::flash* entry, int index, flash_partition_desc* out) {
  if (!entry || !out || index < 0) return -1;
  for (int i = 0; i < entry->count && i < fl::kMaxPartitions; ++i) {
    const partition_data& p = entry->list[static_cast<std::size_t>(i)];
    // An empty slot is skipped before index is touched, so index counts filled slots only. With
    // index 1 and slots A, empty, B: A lowers index to 0, the empty slot leaves it, and B is
    // taken.
    if (!p.info || index-- > 0) continue;
    const partition_info& in = *p.info;
    *out = flash_partition_desc{};
    std::memcpy(out->name, in.name, sizeof in.name);
    out->name[8] = '\0';
    out->id = in.id;
    out->fs_type = in.file_system_type;
    out->fs_name = fl::get_fstype(in.file_system_type);
    out->mode = in.mode;
    out->start_addr = in.start_addr;
    out->total_size = in.total_size;
    out->partition_size = in.partition_size;
    out->used_size = in.used_size;
    out->reserved_size = in.reserved_size;
    out->crc32 = in.crc32;
    out->crc32_ok = p.crc32_passed ? 1 : 0;
    out->crc32_enable = in.crc32_enable;
    out->write_protect = in.write_protect;
    out->update_tags = in.update_tags;
    out->version = in.version;
    out->fs_loaded = p.fs ? 1 : 0;
    return 0;
  }
  return -1;
}

ROMSMITH_API int flash_list(::flash* entry, const char* partition_name, flash_entry_fn fn,
                            void* ctx) {
  if (!entry || !partition_name || !fn) return -1;
  return capi::guard(-1, [&] {
    partition_data* p = fl::flash_get_partition(entry, partition_name);
    const fl::FsOps* ops = walkable(p);
    if (!ops) return -1;
    int calls = 0;
    ops->walk(*p, "/", true, [&](const fl::EntryInfo& e) {
      // Counted before fn runs, so the call that stops the listing is included in the result.
      ++calls;
      const flash_entry_info c = to_c(e);
      return fn(&c, ctx) == 0;
    });
    return calls;
  });
}

ROMSMITH_API int flash_stat(::flash* entry, const char* full_file, flash_entry_info* out) {
  if (!entry || !full_file || !out) return -2;
  return capi::guard(-2, [&] {
    std::string part, inner;
    if (fl::parse_filename(full_file, &part, &inner) != 0) return -2;
    partition_data* p = fl::flash_get_partition(entry, part.c_str());
    const fl::FsOps* ops = walkable(p);
    if (!ops) return -2;
    // The C view points into this object's strings, so it must outlive the return. The next
    // successful visit in the same thread overwrites it, ending the earlier result's strings.
    thread_local fl::EntryInfo kept;
    bool seen = false;
    // The false flag asks for the named node alone, where flash_list passes true. Success needs
    // both a result of 1 and a visit that filled kept; otherwise *out stays untouched.
    if (ops->walk(*p, inner.c_str(), false, [&](const fl::EntryInfo& e) {
          kept = e;
          seen = true;
          return true;
        }) != 1 ||
        !seen)
      return -1;
    *out = to_c(kept);
    return 0;
  });
}

ROMSMITH_API void flash_set_streams(FILE* out, FILE* err) { romsmith::console::set_streams(out, err); }

}  // extern "C"
