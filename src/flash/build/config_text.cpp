// The configuration writers: image.conf for unpack, flash.conf for dump.
#include "flash/build/config_text.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/host_fs.h"
#include "flash/partition.h"

namespace romsmith::flash {
namespace {

// The configuration's name of a type code: the listing's, but for RAMFS, which
// listings call UNKNOWN; null for a code no configuration names.
const char* conf_type_name(int type) {
  if (type == kFsRamfs) return "RAMFS";
  const char* n = get_fstype(type);
  return std::strcmp(n, "UNKNOWN") == 0 ? nullptr : n;
}

}  // namespace

std::string image_conf_text(const ::flash& img, const char* source,
                            const std::vector<std::string>& fs_dirs,
                            const std::vector<std::vector<std::string>>& fs_options) {
  const partition_table& t = img.flash_table;
  std::string out;
  char line[512];
  auto add = [&out](const char* s) { out += s; };
  std::snprintf(line, sizeof line,
                "# Written by romsmith unpack from %s; mkflash builds the same image from it.\n",
                source);
  add(line);
  add("# From the partition table: its version, write-protect and checksum flags.\n");
  std::snprintf(line, sizeof line, "table_version  %d\n", img.table_version);
  add(line);
  // table_enable and the TABLE line only matter to a configuration with a table.
  std::snprintf(line, sizeof line, "table_enable   %s\n", img.table_enable ? "true" : "false");
  add(line);
  std::snprintf(line, sizeof line, "write_protect  %s\ncrc32          %s\n",
                t.write_protect ? "true" : "false", t.crc32_enable ? "true" : "false");
  add(line);
  add("# The image file's length, and the erase block (an image does not store one).\n");
  std::snprintf(line, sizeof line, "flash_size     0x%x\nblock_size     0x%x\n", img.flash_size,
                img.block_size);
  add(line);
  add("# A loaded image is in the plain layout; a device tree is already in KERNEL.bin.\n");
  add("zlibmode       false\n\n");
  add("# name  file  crc  type  mode  update  version  start  total  reserved  [options]\n");
  for (int i = 0; i < t.count && i < kMaxPartitions; ++i) {
    const partition_info& in = t.tables[i];
    const std::string name = partition_name(in);
    const char* type = conf_type_name(in.file_system_type);
    if (!type) {
      console::err("warning: partition %s has file-system type %d, which a configuration "
                   "cannot name; written as RAW\n", name.c_str(), in.file_system_type);
      type = "RAW";
    }
    const bool is_table = name_equals(name.c_str(), "TABLE");
    const std::size_t k = static_cast<std::size_t>(i);
    std::string file = "NULL";
    const char* from = "";
    if (!is_table && k < fs_dirs.size() && !fs_dirs[k].empty()) {
      file = fs_dirs[k];
      from = ", built from its directory";
    } else if (!is_table && in.used_size > 0) {
      file = name + ".bin";
      from = ", data from its .bin";
    }
    std::snprintf(line, sizeof line,
                  "# table entry %d: %s, id %u, %u bytes used, CRC-32 0x%08x%s\n", i,
                  get_fstype(in.file_system_type), in.id, in.used_size, in.crc32, from);
    add(line);
    std::snprintf(line, sizeof line, "%-7s %-10s %-5s %-8s %s %3u %5u 0x%08x 0x%08x 0x%08x",
                  name.c_str(), file.c_str(), in.crc32_enable ? "true" : "false", type,
                  in.mode == 1 ? "rw" : "ro", in.update_tags & 3u, in.version, in.start_addr,
                  in.total_size, in.reserved_size);
    add(line);
    if (k < fs_options.size())
      for (const std::string& o : fs_options[k]) out += " " + o;
    add("\n");
    if (in.write_protect)
      console::err("warning: partition %s is write-protected in its table; a configuration "
                   "cannot say so\n", name.c_str());
    const std::uint64_t end = std::uint64_t{in.start_addr} + in.total_size;
    if (i + 1 < t.count && t.tables[i + 1].start_addr != end)
      console::err("warning: partition %s does not end where the next one starts; mkflash "
                   "sizes it to the next start\n", name.c_str());
    if (i + 1 == t.count && end != img.flash_size)
      console::err("warning: partition %s does not end with the image; mkflash sizes it to "
                   "the end\n", name.c_str());
  }
  return out;
}

bool flash_save_conf(const ::flash* entry, const char* filename) {
  // A new file put in place whole: a link planted under the name is replaced.
  host_fs::AtomicFile out(filename);
  std::FILE* f = out.file();
  if (!f) {
    console::err("error: cannot write %s: %s\n", filename, std::strerror(errno));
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
    console::err("error: cannot write %s: %s\n", filename, std::strerror(errno));
    return false;
  }
  return true;
}

}  // namespace romsmith::flash
