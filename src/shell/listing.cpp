// Long and JSON listings of the open image.
#include "shell/listing.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <optional>
#include <vector>

#include "common/console.h"
#include "flash/build/release.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "flash/partition.h"
#include "flash/table.h"

namespace romsmith::shell {
namespace {

using flash::EntryInfo;
using flash::EntryType;

const char* type_name(EntryType t) {
  switch (t) {
    case EntryType::dir: return "dir";
    case EntryType::file: return "file";
    case EntryType::symlink: return "symlink";
    case EntryType::hardlink: return "hardlink";
    case EntryType::chardev: return "chardev";
    case EntryType::blockdev: return "blockdev";
    case EntryType::fifo: return "fifo";
    case EntryType::socket: return "socket";
    case EntryType::unknown: break;
  }
  return "unknown";
}

char type_letter(EntryType t) {
  switch (t) {
    case EntryType::dir: return 'd';
    case EntryType::symlink: return 'l';
    case EntryType::hardlink: return 'h';
    case EntryType::chardev: return 'c';
    case EntryType::blockdev: return 'b';
    case EntryType::fifo: return 'p';
    case EntryType::socket: return 's';
    case EntryType::file: return '-';
    case EntryType::unknown: break;
  }
  return '?';
}

// "drwxr-xr-x" with s/S and t/T for the set-id and sticky bits.
std::string mode_string(const EntryInfo& e) {
  std::string s(10, '-');
  s[0] = type_letter(e.type);
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i)
    if (e.mode & (0400u >> i)) s[static_cast<std::size_t>(i + 1)] = rwx[i];
  auto special = [&](std::size_t at, std::uint32_t bit, char on) {
    if (!(e.mode & bit)) return;
    s[at] = s[at] == '-' ? static_cast<char>(on - 'a' + 'A') : on;
  };
  special(3, 04000, 's');
  special(6, 02000, 's');
  special(9, 01000, 't');
  return s;
}

bool has_device(const EntryInfo& e) {
  return e.type == EntryType::chardev || e.type == EntryType::blockdev;
}

bool has_target(const EntryInfo& e) {
  return e.type == EntryType::symlink || e.type == EntryType::hardlink;
}

// The loaded file system's dispatch row, or null for raw partitions and for file
// systems that failed to load.
const flash::FsOps* walkable(partition_data& p) {
  const flash::FsOps* ops = p.info ? flash::fs_ops_for(p.info->file_system_type) : nullptr;
  return ops && ops->walk && p.fs ? ops : nullptr;
}

std::string hex32(std::uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

const char* boolean(bool b) { return b ? "true" : "false"; }

// [{"name": ..., "text": ...} or {"name": ..., "base64": ...}]: a value that is printable
// UTF-8 as text, any other (binary, or ending in a zero byte as SELinux labels do) in base64.
std::string xattrs_json(const squashfs::XattrList& xattrs) {
  std::string s = "[";
  for (const squashfs::Xattr& x : xattrs) {
    const std::string_view value(reinterpret_cast<const char*>(x.value.data()), x.value.size());
    s += (s.size() > 1 ? ", " : "") + std::string("{\"name\": ") + json_string(x.name);
    if (printable_utf8(value))
      s += ", \"text\": " + json_string(value) + "}";
    else
      s += ", \"base64\": \"" + base64(value) + "\"}";
  }
  return s + "]";
}

std::string entry_json(const EntryInfo& e) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode));
  std::string s = "{\"path\": " + json_string(e.path) + ", \"type\": \"" + type_name(e.type) +
                  "\", \"mode\": \"" + mode + "\", \"uid\": " + std::to_string(e.uid) +
                  ", \"gid\": " + std::to_string(e.gid);
  if (e.mtime) s += ", \"mtime\": " + std::to_string(*e.mtime);
  if (e.type == EntryType::file || e.type == EntryType::symlink)
    s += ", \"size\": " + std::to_string(e.size);
  if (has_target(e)) s += ", \"target\": " + json_string(e.target);
  if (has_device(e))
    s += ", \"major\": " + std::to_string(e.major) + ", \"minor\": " + std::to_string(e.minor);
  if (e.xattrs && !e.xattrs->empty()) s += ", \"xattrs\": " + xattrs_json(*e.xattrs);
  return s + "}";
}

}  // namespace


void print_long_listing(partition_data& p) {
  const flash::FsOps* ops = walkable(p);
  if (!ops) {
    const bool unreadable = flash::fs_ops_for(p.info->file_system_type) != nullptr;
    console::out("%s: %s %s; %u of %u bytes used\n", flash::partition_name(*p.info).c_str(),
                 flash::get_fstype(p.info->file_system_type),
                 unreadable ? "file system that could not be read" : "partition, no file system listing",
                 p.info->used_size, p.info->total_size);
    return;
  }
  ops->walk(p, "/", true, [](const EntryInfo& e) {
    char size[32];
    if (has_device(e))
      std::snprintf(size, sizeof size, "%4u, %4u", e.major, e.minor);
    else
      std::snprintf(size, sizeof size, "%10" PRIu64, e.size);
    std::string when;
    if (e.mtime) {
      // UTC, so a listing reads the same on every host.
      const std::time_t t = static_cast<std::time_t>(*e.mtime);
      std::tm tm{};
      char b[32];
      if (gmtime_r(&t, &tm) && std::strftime(b, sizeof b, " %Y-%m-%d %H:%M:%S", &tm)) when = b;
    }
    console::out("%s %5u %5u %s%s %s", mode_string(e).c_str(), e.uid, e.gid, size, when.c_str(),
                 e.path.c_str());
    if (e.type == EntryType::symlink) console::out(" -> %s", e.target.c_str());
    if (e.type == EntryType::hardlink) console::out(" => %s", e.target.c_str());
    console::out("\n");
    return true;
  });
}

void print_table_json(const ::flash& image) {
  const partition_table& t = image.flash_table;
  const std::optional<std::string> release = flash::read_release(&image);
  console::out("{\n");
  console::out(" \"table_format\": %d,\n", image.table_version);
  console::out(" \"table_version\": %d,\n", static_cast<int>(t.version));
  console::out(" \"flash_size\": %u,\n", image.flash_size);
  console::out(" \"block_size\": %u,\n", image.block_size);
  console::out(" \"table_enable\": %s,\n", boolean(image.table_enable != 0));
  console::out(" \"write_protect\": %s,\n", boolean(t.write_protect != 0));
  console::out(" \"crc32_enable\": %s,\n", boolean(t.crc32_enable != 0));
  console::out(" \"table_crc32\": \"%s\",\n", hex32(t.crc_verify).c_str());
  console::out(" \"max_partitions\": %u,\n", flash::table_sect().part_num);
  console::out(" \"release\": %s,\n", release ? json_string(*release).c_str() : "null");
  console::out(" \"partitions\": [");
  const char* sep = "\n";
  bool any = false;
  for (int i = 0; i < image.count && i < flash::kMaxPartitions; ++i) {
    const partition_data& p = image.list[static_cast<std::size_t>(i)];
    if (!p.info) continue;
    const partition_info& in = *p.info;
    console::out(
        "%s  {\"id\": %u, \"name\": %s, \"fs\": \"%s\", \"fs_type\": %d, \"mode\": \"%s\", "
        "\"start\": %u, \"total_size\": %u, \"partition_size\": %u, \"used_size\": %u, "
        "\"reserved_size\": %u, \"crc32\": \"%s\", \"crc32_ok\": %s, \"crc32_enable\": %s, "
        "\"write_protect\": %s, \"update\": %u, \"version\": %u, \"loaded\": %s}",
        sep, static_cast<unsigned>(in.id), json_string(flash::partition_name(in)).c_str(),
        flash::get_fstype(in.file_system_type), static_cast<int>(in.file_system_type),
        in.mode == 0 ? "ro" : "rw", in.start_addr, in.total_size, in.partition_size, in.used_size,
        in.reserved_size, hex32(in.crc32).c_str(), boolean(p.crc32_passed != 0),
        boolean(in.crc32_enable != 0), boolean(in.write_protect != 0),
        static_cast<unsigned>(in.update_tags), static_cast<unsigned>(in.version),
        boolean(static_cast<bool>(p.fs)));
    sep = ",\n";
    any = true;
  }
  console::out("%s]\n}\n", any ? "\n " : "");
}

void print_partition_json(partition_data& p) {
  const partition_info& in = *p.info;
  const flash::FsOps* ops = walkable(p);
  console::out("{\n \"partition\": %s,\n \"fs\": \"%s\",\n \"used_size\": %u,\n \"loaded\": %s,\n",
               json_string(flash::partition_name(in)).c_str(), flash::get_fstype(in.file_system_type),
               in.used_size, boolean(ops != nullptr));
  if (ops && ops->compression) {
    if (std::optional<flash::Compression> c = ops->compression(p)) {
      std::string items;
      for (const std::string& o : c->options) items += (items.empty() ? "" : ", ") + json_string(o);
      console::out(" \"compressor\": %s,\n \"compressor_options\": [%s],\n", json_string(c->name).c_str(),
                   items.c_str());
    }
  }
  console::out(" \"entries\": [");
  const char* sep = "\n";
  bool any = false;
  if (ops)
    ops->walk(p, "/", true, [&](const EntryInfo& e) {
      console::out("%s  %s", sep, entry_json(e).c_str());
      sep = ",\n";
      any = true;
      return true;
    });
  console::out("%s]\n}\n", any ? "\n " : "");
}

}  // namespace romsmith::shell
