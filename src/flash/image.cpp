// Loading, sorting, lookup, partition dump and the two listings of an image.
#include "flash/image.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "common/checksum.h"
#include "common/console.h"
#include "common/finding.h"
#include "common/host_fs.h"
#include "flash/fs/ops.h"
#include "flash/image_words.h"

namespace romsmith::flash {
namespace {

constexpr std::size_t kMaxBeyondFile = 64u << 20;
constexpr std::size_t kCopyPiece = 1u << 20;

int read_table_at(::flash* img, const std::uint8_t* at, std::size_t remaining, int* version) {
  const TableFormat* format = table_for_magic(load_be32(at));
  if (!format) return 2;  // no magic here
  *version = format->version;
  return format->read(&img->flash_table, at, remaining);
}

// Says on standard error why `filename` is not opened; `where` is an offset, or empty.
Status refuse(const char* filename, const std::string& why, const std::string& where = "") {
  console::err("error: %s is not opened: %s%s\n", filename, why.c_str(),
               where.empty() ? "" : (" (" + where + ")").c_str());
  return Status::failed();
}

// Why the table found at `off` was refused by its reader (`r`, 1 or -1).
Status refuse_table(const char* filename, const host_fs::MappedFile& file, std::size_t off,
                    int version, int r) {
  const TableLayout& l = version == 2 ? kLayoutV2 : version == 4 ? kLayoutV4 : kLayoutV1;
  const std::size_t len = file.size();
  if (len - off < l.size) return refuse(filename, image_words::kTableCut, hex(off));
  if (r == 1)
    return refuse(filename,
                  image_words::table_crc(load_be32(file.data() + off + l.size - 4),
                                         crc32(file.data() + off, l.size - 4)),
                  hex(off + l.size - 4));
  return refuse(filename, image_words::table_count(file.data()[off + 4], version, l.part_num),
                hex(off + 4));
}

// Reads the first table on the grid into `img`; refused, said, when there is none or the
// first found cannot be read (a table too close to the end reads as short and is refused
// like a damaged one).
Status find_table(::flash* img, const char* filename, const host_fs::MappedFile& file) {
  const std::size_t len = file.size();
  for (std::size_t off = 0; off + 4 <= len; off += kTableGrid) {
    int version = 0;
    const int r = read_table_at(img, file.data() + off, len - off, &version);
    if (r == 2) continue;
    if (r != 0) return refuse_table(filename, file, off, version, r);
    img->loaded_table_at = static_cast<std::int64_t>(off);
    img->table_version = version;
    return Status::ok();
  }
  return refuse(filename, image_words::kNoTable);
}

// A file may stop short of the flash's erased end, but no partition starts further past
// it than the erased flash a load accepts: a damaged table would otherwise have a save
// write gigabytes of erased flash up to it.
Status check_starts(const ::flash* img, const char* filename, std::size_t len) {
  for (int j = 0; j < img->count; ++j) {
    const partition_info& in = img->flash_table.tables[j];
    const std::string name(in.name, ::strnlen(in.name, sizeof in.name));
    if (in.start_addr > len + kMaxBeyondFile) {
      console::err("error: partition %s starts at 0x%x, far past the end of the 0x%zx-byte image\n",
                   name.c_str(), in.start_addr, len);
      return Status::failed();
    }
    // Opened all the same: what the file lacks reads as erased flash.
    const std::uint64_t held =
        in.start_addr >= len ? 0 : std::min<std::uint64_t>(in.total_size, len - in.start_addr);
    if (held < in.total_size)
      console::err("warning: %s: %s: %s; the missing bytes read as erased flash (0xFF)\n",
                   filename, name.c_str(), image_words::past_end(in.total_size - held).c_str());
  }
  return Status::ok();
}

// The partition's buffer: the file's bytes, then erased flash up to total_size. None
// when the descriptor asks for more than can be had (see `budget`).
void read_partition(partition_data& p, host_fs::MappedFile& file, std::size_t& budget) {
  const std::size_t len = file.size();
  // A descriptor from a damaged table can ask for gigabytes per partition; a buffer
  // larger than both the file and kMaxBeyondFile is treated as one that cannot be had.
  if (p.info->total_size > std::max<std::size_t>(len, kMaxBeyondFile)) return;
  // So is one past the whole table's budget: every byte of the file in two
  // partitions, plus kMaxBeyondFile of erased flash after its end. Without it a few
  // KiB of table could claim gigabytes through many partitions.
  if (p.info->total_size > budget) return;
  budget -= p.info->total_size;
  // Each byte is written once: the file's, then erased flash for the bytes past its end.
  try {
    p.buf.emplace();
    p.buf->reserve(p.info->total_size);
    host_fs::populate(*p.buf);
    std::size_t start = p.info->start_addr;
    if (start < len) {
      std::size_t n = std::min<std::size_t>(p.info->total_size, len - start);
      // In pieces, each let go once copied: a partition's worth of the file's pages
      // would otherwise stay beside its copy until the load ends.
      for (std::size_t at = 0; at < n; at += kCopyPiece) {
        const std::size_t k = std::min(kCopyPiece, n - at);
        const std::uint8_t* from = file.data() + start + at;
        p.buf->insert(p.buf->end(), from, from + k);
        file.release(start + at, k);
      }
    }
    p.buf->resize(p.info->total_size, 0xFF);
  } catch (const std::bad_alloc&) {
    p.buf.reset();
  }
}

// The CRC verdict and the file system of a partition with a buffer.
Status load_contents(partition_data& p) {
  p.crc32_passed = crc32(p.buf->data(), used_bytes(p)) == p.info->crc32 ? 1 : 0;
  // Mounting a minifs volume may mark pages in its bytes; a damaged one is saved as read.
  if (crc_failed(p) && p.info->file_system_type == kFsMinifs) p.as_loaded = *p.buf;
  Status fs = load_partition_fs(p);
  return fs.is_fatal() ? fs : Status::ok();
}

Result<std::unique_ptr<::flash>> load(const char* filename, bool full) {
  host_fs::MappedFile file(filename);
  if (!file.ok()) return Status::failed();
  const std::size_t len = file.size();
  // A zlib-mode file holds no table on the grid; said first, since its other faults are
  // not what keeps it from opening.
  if (is_zlib_mode(file.view())) return refuse(filename, image_words::kZlibMode);
  if (len < kMinImage) return refuse(filename, image_words::kShortFile);
  std::unique_ptr<::flash> img(new (std::nothrow)::flash());
  if (!img) {
    console::out("memory calloc entry == NULL\n");
    return Status::failed();
  }
  const Status found = find_table(img.get(), filename, file);
  // The search may have read in much of the file, which is not needed again.
  file.release(0, len);
  ROMSMITH_TRY(found);
  init_table_sect(img->table_version);
  img->flash_size = static_cast<std::uint32_t>(len);
  img->count = img->flash_table.count;
  if (static_cast<std::uint32_t>(img->count) > table_sect().part_num) return Status::failed();
  ROMSMITH_TRY(check_starts(img.get(), filename, len));

  std::size_t budget = 2 * len + kMaxBeyondFile;
  for (int j = 0; j < img->count; ++j) {
    partition_data& p = img->list[static_cast<std::size_t>(j)];
    p.info = &img->flash_table.tables[j];
    p.fs.reset();
    if (name_equals(p.info->name, "TABLE")) {
      img->table_enable = 1;
      img->table_addr = p.info->start_addr;
    }
    read_partition(p, file, budget);
    if (full && p.buf) ROMSMITH_TRY(load_contents(p));
  }
  flash_sort(img.get());
  return img;
}

void print_listing(std::FILE* f, const ::flash* e, bool to_file) {
  char sz[3][32];
  const partition_table& t = e->flash_table;
  std::fprintf(f, "\n");
  std::fprintf(f, "Partition Version   :  %d\n", static_cast<int>(t.version));
  std::fprintf(f, "Flase Size          :  %s\n", get_size_str(sz[0], e->flash_size));
  std::fprintf(f, "Partition Count     :  %d\n", static_cast<int>(t.count));
  std::fprintf(f, "Partition MAX Count :  %d\n", static_cast<int>(table_sect().part_num));
  std::fprintf(f, "Table Enable        :  %s\n", e->table_enable ? "TRUE" : "FALSE");
  std::fprintf(f, "Write Protect       :  %s\n", t.write_protect ? "TRUE" : "FALSE");
  std::fprintf(f, "CRC32 Enable        :  %s\n", t.crc32_enable ? "TRUE" : "FALSE");
  std::fprintf(f, "Table CRC32         :  %X\n", t.crc_verify);
  std::fprintf(f, "\n");
  const std::string eq(108, '=');
  std::fprintf(f, "%s\n", eq.c_str());
  if (to_file)
    std::fprintf(f, "%-3s%-8s%-6s%-10s%-8s%8s%7s%8s%11s%11s%11s%7s%10s%3s\n", "ID", "NAME", "MODE", "FS",
       "CRC32", "UPDATE", "VERION", "START", "TOTAL_SIZE", "MAIN_SIZE", "USED_SIZE", "USE%",
       "RES_SIZE", "OK");
  else
    std::fprintf(f, "%-3s%-8s%-3s%-10s%8s%8s%7s%8s%11s%11s%11s%7s%10s%3s\n", "ID", "NAME", "", "FS", "CRC32",
       "UPDATE", "VERION", "START", "TOTAL_SIZE", "MAIN_SIZE", "USED_SIZE", "USE%", "RES_SIZE",
       "OK");
  std::fprintf(f, "%s\n", eq.c_str());
  for (int i = 0; i < e->count; ++i) {
    const partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!p.info) continue;
    const partition_info& in = *p.info;
    char name[9] = {};
    std::memcpy(name, in.name, 8);
    double use = in.partition_size ? 100.0 * in.used_size / in.partition_size : 0.0;
    char res[32];
    const char* fmt = to_file
        ? "%-3d%-8s%-6s%-10s%-8s%8u%7u %08x %-10s %-10s%-10s%5.1f%%  %-7s%3s\n"
        : "%-3d%-8s%-3s%-10s%-8s%8u%7u %08x %-10s %-10s%-10s%5.1f%%  %-7s%3s\n";
    std::fprintf(f, fmt, static_cast<int>(in.id), name, in.mode == 0 ? "RO" : "RW",
                 get_fstype(in.file_system_type), crc32str(in.crc32),
                 static_cast<unsigned>(in.update_tags), static_cast<unsigned>(in.version),
                 in.start_addr, get_size_str(sz[0], in.total_size),
                 get_size_str(sz[1], in.partition_size), get_size_str(sz[2], in.used_size), use,
                 get_size_str(res, in.reserved_size), p.crc32_passed ? "*" : " ");
  }
  std::fprintf(f, "%s\n\n", std::string(106, '-').c_str());
}

}  // namespace

std::size_t used_bytes(const partition_data& p) {
  if (!p.info || !p.buf) return 0;
  return std::min<std::size_t>(p.info->used_size, p.buf->size());
}

bool crc_failed(const partition_data& p) {
  return p.info && p.buf && !p.crc32_passed && (p.info->crc32_enable || p.info->crc32 != 0);
}

Status load_partition_fs(partition_data& p) {
  p.fs.reset();
  if (!p.info || !p.buf) return Status::ok();
  const FsOps* ops = fs_ops_for(p.info->file_system_type);
  return ops && ops->load ? ops->load(p) : Status::ok();
}

Result<std::unique_ptr<::flash>> flash_load_bin(const char* filename) {
  return load(filename, true);
}
Result<std::unique_ptr<::flash>> flash_simple_load_bin(const char* filename) {
  return load(filename, false);
}

void flash_sort(::flash* entry) {
  if (!entry) return;
  auto begin = entry->list.begin();
  std::sort(begin, begin + std::clamp(entry->count, 0, kMaxPartitions),
            [](const partition_data& a, const partition_data& b) {
              std::uint32_t x = a.info ? a.info->start_addr : 0xFFFFFFFFu;
              std::uint32_t y = b.info ? b.info->start_addr : 0xFFFFFFFFu;
              return x < y;
            });
}

bool name_equals(const char* a, const char* b) {
  if (!a || !b) return false;
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
    if (!x) return true;
  }
}

partition_data* flash_get_partition(::flash* entry, const char* partition_name) {
  if (!entry || !partition_name) return nullptr;
  for (int i = 0; i < entry->count && i < kMaxPartitions; ++i) {
    partition_data& p = entry->list[static_cast<std::size_t>(i)];
    if (p.info) {
      char name[9] = {};
      std::memcpy(name, p.info->name, 8);
      if (name_equals(name, partition_name)) return &p;
    }
  }
  return nullptr;
}

int flash_partition_dump(::flash* entry, const char* partition_name, const char* filename) {
  partition_data* p = flash_get_partition(entry, partition_name);
  if (!p) {
    console::out("error: %s not exist!\n", partition_name ? partition_name : "");
    return -1;
  }
  // A new file put in place whole: a link under the name is replaced, never followed.
  std::optional<host_fs::AtomicFile> out;
  if (filename) out.emplace(filename);
  if (!out || !out->ok()) {
    console::out("error: open %s falied!\n", filename ? filename : "");
    return -1;
  }
  std::size_t n = used_bytes(*p);
  if ((n && std::fwrite(p->buf->data(), 1, n, out->file()) != n) || !out->commit()) {
    console::out("error: cannot write %s: %s\n", filename, std::strerror(errno));
    return -1;
  }
  return 0;
}

void flash_printf(const ::flash* entry) {
  if (!entry) return;
  print_listing(console::out_stream(), entry, false);
}

void flash_table_printf2file(const ::flash* entry, const char* filename) {
  if (!entry) return;
  std::optional<host_fs::AtomicFile> out;
  if (filename) out.emplace(filename);
  if (!out || !out->ok()) {
    console::out("error: %s\n", std::strerror(filename ? errno : EINVAL));
    return;
  }
  print_listing(out->file(), entry, true);
  if (!out->commit()) console::out("error: %s\n", std::strerror(errno));
}

const char* get_fstype(int type) {
  switch (type) {
    case kFsRaw: return "RAW";
    case kFsRomfs: return "ROMFS";
    case kFsCramfs: return "CRAMFS";
    case kFsJffs2: return "JFFS2";
    case kFsYaffs2: return "YAFFS2";
    case kFsSquashfs: return "SQUASHFS";
    case kFsUbifs: return "UBIFS";
    case kFsHide: return "HIDE";
    case kFsMinifs: return "MINIFS";
    default: return "UNKNOWN";
  }
}

char* get_size_str(char* s, std::uint32_t size) {
  if (size >= 1048576u)
    std::snprintf(s, 32, "%6.2f MB", size / 1048576.0);
  else if (size >= 1024u)
    std::snprintf(s, 32, "%6.2f KB", size / 1024.0);
  else
    std::snprintf(s, 32, "%6d  B", static_cast<int>(size));
  return s;
}

const char* crc32str(std::uint32_t crc) {
  static char buf[16];
  if (crc)
    std::snprintf(buf, sizeof buf, "%08X", crc);
  else
    std::memcpy(buf, "        ", 9);
  return buf;
}

}  // namespace romsmith::flash
