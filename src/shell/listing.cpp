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

// Prints the open image's partition table as JSON, or one partition's tree as text lines or JSON.
// walkable decides whether there is a tree at all; if so, the file system's walk function hands
// each entry to a lambda, which formats it with mode_string or entry_json and prints it at once.
// Nothing is collected first, so the JSON printers keep track of the commas as they go. Both
// partition printers read p.info without testing it, so the caller must pass a partition that has
// a descriptor.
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

// The letters are those of ls, with two additions: h for a hard link entry, and ? for a type that
// is not known.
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
  // The mask starts at the owner's read bit, 0400, and moves right once per column; i = 8 tests
  // 0001 and fills s[9]. Mode 0754 gives "rwxr-xr--" after the type letter.
  for (int i = 0; i < 9; ++i)
    if (e.mode & (0400u >> i)) s[static_cast<std::size_t>(i + 1)] = rwx[i];
  // These bits share the column of an execute bit, so this must run after the loop above has
  // filled it. With execute set the letter is small, without it a capital: 04755 shows "rws" for
  // the owner, 04644 shows "rwS".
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
  // The result always has ten characters, as 0x1f becomes "0x0000001f", so 16 bytes hold it with
  // its final null.
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

using Layout = JsonWriter::Layout;

// [{"name": ..., "text": ...} or {"name": ..., "base64": ...}]: a value that is printable
// UTF-8 as text, any other (binary, or ending in a zero byte as SELinux labels do) in base64.
void xattrs_json(JsonWriter& w, const squashfs::XattrList& xattrs) {
  w.begin_array();
  for (const squashfs::Xattr& x : xattrs) {
    const std::string_view value(reinterpret_cast<const char*>(x.value.data()), x.value.size());
    w.begin_object().key("name").str(x.name);
    if (printable_utf8(value)) w.key("text").str(value);
    else w.key("base64").str(base64(value));
    w.end_object();
  }
  w.end_array();
}

void entry_json(JsonWriter& w, const EntryInfo& e) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e.mode));
  w.begin_object().key("path").str(e.path).key("type").str(type_name(e.type));
  w.key("mode").str(mode).key("uid").num(e.uid).key("gid").num(e.gid);
  if (e.mtime) w.key("mtime").num(*e.mtime);
  if (e.type == EntryType::file || e.type == EntryType::symlink) w.key("size").num(e.size);
  if (has_target(e)) w.key("target").str(e.target);
  if (has_device(e)) w.key("major").num(e.major).key("minor").num(e.minor);
  if (e.xattrs && !e.xattrs->empty()) xattrs_json(w.key("xattrs"), *e.xattrs);
  w.end_object();
}

void partition_json(JsonWriter& w, const partition_data& p) {
  const partition_info& in = *p.info;
  w.begin_object().key("id").num(static_cast<unsigned>(in.id));
  w.key("name").str(flash::partition_name(in)).key("fs").str(flash::get_fstype(in.file_system_type));
  w.key("fs_type").num(static_cast<int>(in.file_system_type)).key("mode").str(in.mode == 0 ? "ro" : "rw");
  w.key("start").num(in.start_addr).key("total_size").num(in.total_size);
  w.key("partition_size").num(in.partition_size).key("used_size").num(in.used_size);
  w.key("reserved_size").num(in.reserved_size).key("crc32").str(hex32(in.crc32));
  w.key("crc32_ok").boolean(p.crc32_passed != 0).key("crc32_enable").boolean(in.crc32_enable != 0);
  w.key("write_protect").boolean(in.write_protect != 0);
  w.key("update").num(static_cast<unsigned>(in.update_tags));
  w.key("version").num(static_cast<unsigned>(in.version)).key("loaded").boolean(static_cast<bool>(p.fs));
  w.end_object();
}

}  // namespace


void print_long_listing(partition_data& p) {
  const flash::FsOps* ops = walkable(p);
  if (!ops) {
    // walkable returned null either for a type without a dispatch row or for one that has a row
    // but no usable tree. Asking for the row again tells the two apart for the message.
    const bool unreadable = flash::fs_ops_for(p.info->file_system_type) != nullptr;
    console::out("%s: %s %s; %u of %u bytes used\n", flash::partition_name(*p.info).c_str(),
                 flash::get_fstype(p.info->file_system_type),
                 unreadable ? "file system that could not be read" : "partition, no file system listing",
                 p.info->used_size, p.info->total_size);
    return;
  }
  ops->walk(p, "/", true, [](const EntryInfo& e) {
    char size[32];
    // Device numbers take the place of the size. Four digits, a comma, a space and four digits
    // make ten columns, the same width as the size below, so the paths stay in line.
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
      // If the time cannot be converted or formatted, the entry is still listed, without a date.
      // The leading space belongs to the format, so an absent date leaves no gap.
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
  JsonWriter w;
  w.begin_object(Layout::lines).key("table_format").num(image.table_version);
  w.key("table_version").num(static_cast<int>(t.version)).key("flash_size").num(image.flash_size);
  w.key("block_size").num(image.block_size).key("table_enable").boolean(image.table_enable != 0);
  w.key("write_protect").boolean(t.write_protect != 0).key("crc32_enable").boolean(t.crc32_enable != 0);
  w.key("table_crc32").str(hex32(t.crc_verify)).key("max_partitions").num(flash::table_sect().part_num);
  w.key("release");
  if (release) w.str(*release);
  else w.null();
  w.key("partitions").begin_array(Layout::lines);
  for (int i = 0; i < image.count && i < flash::kMaxPartitions; ++i) {
    const partition_data& p = image.list[static_cast<std::size_t>(i)];
    if (p.info) partition_json(w, p);
  }
  w.end_array().end_object();
  console::out("%s\n", w.take().c_str());
}

void print_partition_json(partition_data& p) {
  const partition_info& in = *p.info;
  const flash::FsOps* ops = walkable(p);
  JsonWriter w;
  w.begin_object(Layout::lines).key("partition").str(flash::partition_name(in));
  w.key("fs").str(flash::get_fstype(in.file_system_type)).key("used_size").num(in.used_size);
  w.key("loaded").boolean(ops != nullptr);
  if (ops && ops->compression) {
    if (std::optional<flash::Compression> c = ops->compression(p)) {
      w.key("compressor").str(c->name).key("compressor_options").begin_array();
      for (const std::string& o : c->options) w.str(o);
      w.end_array();
    }
  }
  w.key("entries").begin_array(Layout::lines);
  if (ops)
    ops->walk(p, "/", true, [&](const EntryInfo& e) {
      entry_json(w, e);
      console::out("%s", w.take().c_str());  // as the walk goes
      return true;
    });
  w.end_array().end_object();
  console::out("%s\n", w.take().c_str());
}

}  // namespace romsmith::shell
