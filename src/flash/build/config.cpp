// The flash configuration file: settings, partition lines, data files, and the layout
// rules that turn "auto" addresses and sizes into a complete partition table.
#include "flash/build/config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/checksum.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/pieces.h"
#include "flash/host/fs_from_dir.h"
#include "flash/settings.h"

namespace romsmith::flash {
namespace {

constexpr std::uint32_t kAuto = 0xFFFFFFFFu;  // "auto" until resolved
constexpr std::uint32_t kAlign = 0x10000;     // 64 KiB
constexpr std::size_t kReadChunk = 1023;      // fgets size: at most 1022 characters
constexpr std::size_t kMaxPath = 254;
constexpr std::size_t kMaxDtbName = 255;

bool starts_with_nocase(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, std::strlen(prefix)) == 0;
}

bool equals_nocase(const std::string& s, const char* word) {
  return strcasecmp(s.c_str(), word) == 0;
}

std::vector<std::string> split_tokens(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::int8_t fs_type_code(const std::string& w) {
  struct Name {
    const char* word;
    int code;
  };
  static constexpr Name kNames[] = {
      {"RAW", kFsRaw},         {"CRAMFS", kFsCramfs}, {"ROMFS", kFsRomfs},
      {"JFFS2", kFsJffs2},     {"YAFFS2", kFsYaffs2}, {"YAFFS", kFsYaffs2},
      {"MINIFS", kFsMinifs},   {"RAMFS", kFsRamfs},   {"SQUASHFS", kFsSquashfs},
      {"UBIFS", kFsUbifs},     {"HIDE", kFsHide}};
  for (const Name& n : kNames)
    if (equals_nocase(w, n.word)) return static_cast<std::int8_t>(n.code);
  return -1;
}

// Where the reader is in a configuration, and what it said there. Warnings are values
// read as something other than what they say; the image is built as it always was,
// unless the strict setting makes any warning fail the load.
struct ConfPlace {
  const char* conf = "";
  int line = 0;
  int warnings = 0;
};

std::string say(const char* fmt, ...) ROMSMITH_PRINTF(1, 2);
std::string say(const char* fmt, ...) {
  char buf[640];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void warn(ConfPlace& at, const std::string& text) {
  ++at.warnings;
  console::err("%s:%d: %s\n", at.conf, at.line, text.c_str());
}

// An error of the line being read: "FILE:LINE: WHO: what: reason".
void line_error(const ConfPlace& at, const std::string& who, const std::string& what,
                const std::string& reason) {
  console::err("%s:%d: %s: %s: %s\n", at.conf, at.line, who.c_str(), what.c_str(), reason.c_str());
}

// The whole word is in str2int's syntax: digits with K/M/G/T multipliers, or "0x" and at
// most eight hexadecimal digits.
bool is_number_word(const std::string& w) {
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X'))
    return w.size() <= 10 && std::all_of(w.begin() + 2, w.end(), hex);
  if (w.empty() || !std::isdigit(static_cast<unsigned char>(w[0]))) return false;
  return std::all_of(w.begin(), w.end(), [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) || std::strchr("KMGTkmgt", c);
  });
}

// A number field of at most `max`; what else it holds is read as str2int reads it, and
// cut to the field, with a warning.
std::uint64_t number_field(ConfPlace& at, const char* what, const std::string& w,
                           std::uint64_t max) {
  const std::uint64_t v = str2int(w);
  if (!is_number_word(w)) {
    warn(at, say("%s \"%s\" is no number, read as %llu", what, w.c_str(),
                 static_cast<unsigned long long>(v & max)));
  } else if (v > max) {
    warn(at, say("%s %s is more than the field holds, read as %llu", what, w.c_str(),
                 static_cast<unsigned long long>(v & max)));
  }
  return v & max;
}

std::uint32_t number_or_auto(ConfPlace& at, const char* what, const std::string& w) {
  if (equals_nocase(w, "auto")) return kAuto;
  return static_cast<std::uint32_t>(number_field(at, what, w, 0xFFFFFFFFu));
}

// A boolean column or setting: "true" or "false" in any case; anything else is false.
int bool_field(ConfPlace& at, const char* what, const std::string& w) {
  if (!equals_nocase(w, "true") && !equals_nocase(w, "false"))
    warn(at, say("%s \"%s\" is neither true nor false, read as false", what, w.c_str()));
  return str2bool(w.c_str());
}

std::uint32_t align_up(std::uint32_t v) {
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(v) + (kAlign - 1)) &
                                    ~static_cast<std::uint64_t>(kAlign - 1));
}

// A data file checked and opened while its line is read; its bytes are read once the
// layout is known, straight into the partition's buffer, and the file must not have
// changed meanwhile.
struct DataRead {
  std::unique_ptr<host_fs::InputFile> file;  // null when all the bytes are in prefix
  std::size_t size = 0;                      // bytes of the file
  std::string path;
  std::vector<std::uint8_t> prefix;          // a kernel's device tree, put before the file
  bool built = false;  // a file system made from a directory: saved as built, never rebuilt
};

// Opens a data file: an existing, non-empty regular file, opened without waiting (a fifo
// is refused). Anything else is handed to x_fmmap, which prints its usual message; nullopt
// then, with the reason in *why.
std::optional<DataRead> open_data(const std::string& path, std::string* why) {
  DataRead d;
  auto in = std::make_unique<host_fs::InputFile>(path);
  if (in->ok() && in->size() > 0) {
    d.size = static_cast<std::size_t>(in->size());
    d.path = path;
    d.file = std::move(in);
    return d;
  }
  *why = in->ok() ? "empty file" : in->reason();
  in.reset();
  host_fs::MappedFile f(path.c_str());
  if (!f.ok()) return std::nullopt;
  // Mappable after all (the file changed under us): take it as it is now.
  d.prefix.assign(f.data(), f.data() + f.size());
  d.path = path;
  return d;
}

// Reads the data file's bytes to `dst`: false when they cannot all be read or the
// file changed since it was opened (its reason in the file's error()).
bool read_data(DataRead& d, std::uint8_t* dst) {
  return !d.file || (d.file->read_at(0, dst, d.size) && d.file->unchanged());
}

// One partition line as read, before it is placed in the record.
struct PartLine {
  partition_info info{};
  std::optional<DataRead> read;
  std::optional<std::string> file_name;
};

// Reads the whole data file into memory (for the device tree); false with the reason
// in *why.
bool read_whole(const std::string& path, std::vector<std::uint8_t>* out, std::string* why) {
  std::optional<DataRead> d = open_data(path, why);
  if (!d) return false;
  *out = std::move(d->prefix);
  const std::size_t at = out->size();
  out->resize(at + d->size);
  if (!read_data(*d, out->data() + at)) {
    console::out("error: reading %s failed: %s\n", path.c_str(), d->file->reason().c_str());
    *why = d->file->reason();
    return false;
  }
  return true;
}

// The fixed columns of a partition line, each checked for what it is read as.
void read_columns(const std::vector<std::string>& tok, ConfPlace& at, partition_info& in) {
  auto col = [&tok](std::size_t i) -> const std::string* {
    return i < tok.size() ? &tok[i] : nullptr;
  };
  std::strncpy(in.name, tok[0].c_str(), 7);
  in.name[7] = '\0';
  if (tok[0].size() > 7)
    warn(at, say("partition name %s read as %s (a table holds 7 characters)", tok[0].c_str(),
                 in.name));
  if (const std::string* c = col(2))
    in.crc32_enable = static_cast<std::int8_t>(bool_field(at, "checksum flag", *c));
  if (const std::string* c = col(3)) {
    const std::int8_t type = fs_type_code(*c);
    if (type < 0) warn(at, say("type %s is no file-system type, read as RAW", c->c_str()));
    in.file_system_type = type < 0 ? static_cast<std::int8_t>(kFsRaw) : type;
  }
  if (const std::string* c = col(4)) {
    in.mode = equals_nocase(*c, "rw") ? 1 : 0;
    if (!equals_nocase(*c, "rw") && !equals_nocase(*c, "ro"))
      warn(at, say("mode %s is neither ro nor rw, read as ro", c->c_str()));
  }
  if (const std::string* c = col(5))
    in.update_tags = static_cast<std::uint8_t>(number_field(at, "update tags", *c, 0xFF));
  if (const std::string* c = col(6))
    in.version = static_cast<std::uint16_t>(number_field(at, "version", *c, 0xFFFF));
  if (const std::string* c = col(7)) in.start_addr = number_or_auto(at, "start address", *c);
  if (const std::string* c = col(8)) in.total_size = number_or_auto(at, "total size", *c);
  in.partition_size = in.total_size;
  if (const std::string* c = col(9)) in.reserved_size = number_or_auto(at, "reserved size", *c);
  if (table_sect().version == 1) {
    if (in.reserved_size != 0 && in.reserved_size != kAuto)
      warn(at, say("reserved size %s read as 0 (a version 1 table has no reserved sizes)",
                   tok[9].c_str()));
    in.reserved_size = 0;
  }
  if (tok.size() < 10)
    warn(at, say("a partition line of %zu columns, the %zu missing read as 0", tok.size(),
                 10 - tok.size()));
}

bool builds_from_directory(const partition_info& in, const std::string& path) {
  return (in.file_system_type == kFsCramfs || in.file_system_type == kFsSquashfs ||
          in.file_system_type == kFsMinifs) &&
         host_fs::is_directory(path);
}

// Fills `pl` from the tokens of one partition line. Failed, the line named, for a data
// file or directory that gives no data (missing, unreadable, empty or too large), a
// missing device tree or a file system that cannot be built from its directory.
Status read_partition_line(const std::vector<std::string>& tok, ConfPlace& at, PartLine* pl) {
  partition_info& in = pl->info;
  read_columns(tok, at, in);
  const std::string* file = tok.size() > 1 ? &tok[1] : nullptr;
  const bool has_file = file && !equals_nocase(*file, "NULL");
  FlashSettings& s = flash_settings();
  const std::string path = has_file ? s.basedir + "/" + *file : std::string();
  // The columns after the tenth are the build options of a directory's file system.
  const bool from_dir = has_file && !starts_with_nocase(tok[0], "table") &&
                        builds_from_directory(in, path);
  if (tok.size() > 10 && !from_dir) {
    std::string extra;
    for (std::size_t i = 10; i < tok.size(); ++i) extra += (i > 10 ? " " : "") + tok[i];
    warn(at, say("columns after the tenth (%s) ignored: only a file system built from a "
                 "directory takes options",
                 extra.c_str()));
  }
  if (starts_with_nocase(tok[0], "table")) {
    in.used_size = table_sect().size;
    if (has_file) s.table_file_name = *file;
    return Status::ok();
  }
  if (!has_file) return Status::ok();

  if (path.size() > kMaxPath) {
    console::out("error: path of %s is longer than %d characters\n", file->c_str(),
                 static_cast<int>(kMaxPath));
    line_error(at, tok[0], *file, say("path longer than %d characters", static_cast<int>(kMaxPath)));
    return Status::failed();
  }
  if (from_dir) {
    std::vector<std::string> options(tok.begin() + std::min<std::size_t>(tok.size(), 10), tok.end());
    // A base image is looked up beside the configuration, as data files are.
    for (std::string& o : options)
      if (o.rfind("base=", 0) == 0 && o.size() > 5 && o[5] != '/') o = "base=" + s.basedir + "/" + o.substr(5);
    // Built in a buffer with room for the whole partition, which becomes its buffer.
    const std::size_t room = in.total_size == kAuto ? 0 : in.total_size;
    Result<std::vector<std::uint8_t>> image =
        build_fs_from_directory(in.file_system_type, path, options, file->c_str(), room);
    if (!image.ok()) {
      line_error(at, tok[0], *file, "the file system could not be built from the directory");
      return image.status();
    }
    pl->read.emplace();
    pl->read->prefix = image.take();
    pl->read->path = path;
    pl->read->built = true;
    in.used_size = static_cast<std::uint32_t>(pl->read->prefix.size());
    pl->file_name = *file;
    return Status::ok();
  }
  std::string why;
  std::optional<DataRead> d = open_data(path, &why);
  if (!d) {
    line_error(at, tok[0], *file, why);
    return Status::failed();
  }
  if (starts_with_nocase(tok[0], "KERNEL") && !s.dtb_file.empty()) {
    std::vector<std::uint8_t> dtb;
    if (!read_whole(s.basedir + "/" + s.dtb_file, &dtb, &why)) {
      line_error(at, tok[0], "dtb_file " + s.dtb_file, why);
      return Status::failed();
    }
    dtb.insert(dtb.end(), d->prefix.begin(), d->prefix.end());
    d->prefix.swap(dtb);
  }
  const std::size_t used = d->prefix.size() + d->size;
  if (used > 0xFFFFFFFFu) {
    console::out("error: file %s is larger than 4 GiB\n", file->c_str());
    line_error(at, tok[0], *file, "larger than 4 GiB");
    return Status::failed();
  }
  in.used_size = static_cast<std::uint32_t>(used);
  pl->read = std::move(d);
  pl->file_name = *file;
  return Status::ok();
}

// Reads one partition's data into a buffer of its total size, 0xFF after the data, with
// the data's CRC-32 when the partition carries one.
struct FillJob {
  partition_data* p = nullptr;
  DataRead* read = nullptr;
  std::vector<std::uint8_t> buf;
  int error = 0;  // 0 done, ENOMEM: no memory, EIO: see the file's reason()
};

void run_fill(FillJob& j) {
  const partition_info& in = *j.p->info;
  try {
    if (j.read->built && j.read->prefix.capacity() >= in.total_size) {
      j.buf = std::move(j.read->prefix);  // built with room for the partition
      j.buf.resize(in.total_size, 0xFF);
      return;
    }
    j.buf.reserve(in.total_size);
    host_fs::populate(j.buf);
    j.buf.resize(in.used_size);
    if (!j.read->prefix.empty())
      std::memcpy(j.buf.data(), j.read->prefix.data(), j.read->prefix.size());
    if (!read_data(*j.read, j.buf.data() + j.read->prefix.size())) {
      j.error = EIO;
      return;
    }
    j.buf.resize(in.total_size, 0xFF);
  } catch (...) {
    j.error = ENOMEM;
  }
}

Status layout_error(const char* conf) {
  console::out("please check the config of %s\n\n", conf);
  return Status::fatal(1);
}

// The configuration line of partition i (file order) beside a layout error.
struct LineOf {
  const char* conf;
  const std::vector<int>& lines;
  void say(const partition_info& in, int i, const char* what) const {
    console::err("%s:%d: %s: %s\n", conf, lines[static_cast<std::size_t>(i)], in.name, what);
  }
};

// Resolves "auto" starts and sizes, replaces the written totals and checks that the
// layout fits. Partitions are still in file order.
Status resolve_layout(::flash* img, const char* conf, const LineOf& line_of) {
  partition_table& t = img->flash_table;
  const int n = img->count;
  for (int i = 0; i < n; ++i) {
    partition_info& in = t.tables[i];
    if (in.total_size == kAuto) in.total_size = in.used_size;
    if (in.reserved_size == kAuto) in.reserved_size = 0;
    if (i == 0) {
      if (in.start_addr == kAuto) in.start_addr = 0;
      continue;
    }
    const partition_info& prev = t.tables[i - 1];
    if (in.start_addr == kAuto) in.start_addr = align_up(prev.start_addr + prev.total_size);
    if (name_equals(in.name, "TABLE")) {
      img->table_enable = 1;
      img->table_addr = in.start_addr;
    }
    if (in.file_system_type == kFsMinifs && (in.start_addr & (kAlign - 1)) != 0) {
      console::out("minifs start address must be aligned 64K\n");
      line_of.say(in, i, "a minifs partition must start on a 64 KiB boundary");
      return Status::failed();
    }
  }
  if (img->flash_size == 0) {
    for (int i = 0; i < n; ++i) {
      if (t.tables[i].total_size == 0 && t.tables[i].used_size == 0) {
        console::out("error: The total size and used size can not auto meanwhile\n");
        line_of.say(t.tables[i], i, "total size auto and no data: no size to take");
        return Status::fatal(1);
      }
    }
  }
  std::uint64_t sum = 0;
  for (int i = 0; i < n; ++i) {
    partition_info& in = t.tables[i];
    if (i + 1 < n) {
      const partition_info& next = t.tables[i + 1];
      if (next.start_addr <= in.start_addr) {
        console::out("error: total size %s  (TOTAL size < = 0x0)\n", in.name);
        line_of.say(in, i, "the next partition does not start after this one");
        return layout_error(conf);
      }
      in.total_size = next.start_addr - in.start_addr;
    } else if (img->flash_size != 0) {
      // A start beyond the flash wraps to a size the sum test below refuses.
      in.total_size = img->flash_size - in.start_addr;
    }
    sum += in.total_size;
    if (img->flash_size != 0 && sum > img->flash_size) {
      console::out("Total partition size is %d, out flash size %d, please check.\n",
                   static_cast<int>(sum), static_cast<int>(img->flash_size));
      line_of.say(in, i, "ends beyond flash_size");
      return Status::fatal(1);
    }
    if (in.reserved_size > in.total_size) {
      console::out("error: partition %s (RESERVED size = 0x%x) > (TOTAL size = 0x%x)\n", in.name,
                   in.reserved_size, in.total_size);
      line_of.say(in, i, "reserved size above the total size");
      return layout_error(conf);
    }
    in.partition_size = in.total_size - in.reserved_size;
    img->list[static_cast<std::size_t>(i)].crc32_passed = 1;
  }
  if (img->flash_size == 0) {
    if (sum > 0xFFFFFFFFu) {
      console::out("Total partition size is %llu, more than a flash can hold, please check.\n",
                   static_cast<unsigned long long>(sum));
      return Status::fatal(1);
    }
    img->flash_size = static_cast<std::uint32_t>(sum);
  }
  for (int i = 0; i < n; ++i) {
    const partition_info& in = t.tables[i];
    if (in.used_size > in.partition_size) {
      console::out("error: partition %s (FILE size = 0x%x) > (PART size = 0x%x)\n", in.name,
                   in.used_size, in.partition_size);
      line_of.say(in, i, "its data is larger than the partition");
      return layout_error(conf);
    }
  }
  return Status::ok();
}

Status part_count_error() {
  console::out("No more than %d the number of partitions.\n",
               static_cast<int>(table_sect().part_num));
  return Status::fatal(1);
}

// The settings lines, as the command table lists commands: a line starting with the key
// (in any case) sets what its first value word says. The first matching row wins.
struct Setting {
  const char* key;
  Status (*apply)(::flash& img, const std::string& value, ConfPlace& at);
};

const Setting kSettings[] = {
    {"flash_size",
     [](::flash& img, const std::string& v, ConfPlace& at) {
       img.flash_size = starts_with_nocase(v, "auto")
                            ? 0
                            : static_cast<std::uint32_t>(number_field(at, "flash_size", v, 0xFFFFFFFFu));
       return Status::ok();
     }},
    {"block_size",
     [](::flash& img, const std::string& v, ConfPlace& at) {
       img.block_size = static_cast<std::uint32_t>(number_field(at, "block_size", v, 0xFFFFFFFFu));
       return Status::ok();
     }},
    {"table_enable",
     [](::flash& img, const std::string& v, ConfPlace& at) {
       img.table_enable = bool_field(at, "table_enable", v);
       return Status::ok();
     }},
    {"write_protect",
     [](::flash& img, const std::string& v, ConfPlace& at) {
       img.flash_table.write_protect = static_cast<std::uint8_t>(bool_field(at, "write_protect", v));
       return Status::ok();
     }},
    {"crc32",
     [](::flash& img, const std::string& v, ConfPlace& at) {
       img.flash_table.crc32_enable = static_cast<std::uint8_t>(bool_field(at, "crc32", v));
       return Status::ok();
     }},
    {"zlibmode",
     [](::flash& img, const std::string& v, ConfPlace& at) {
       img.new_style = bool_field(at, "zlibmode", v);
       return Status::ok();
     }},
    {"table_version",
     [](::flash& img, const std::string& v, ConfPlace& at) {
       img.table_version =
           static_cast<int>(static_cast<std::uint32_t>(number_field(at, "table_version", v, 0xFFFFFFFFu)));
       init_table_sect(img.table_version);
       if (img.table_version != 1 && img.table_version != 2 && img.table_version != 4)
         warn(at, say("table_version %s is no table version (1, 2 or 4), read as 1", v.c_str()));
       return Status::ok();
     }},
    {"dtb_file",
     [](::flash&, const std::string& v, ConfPlace& at) {
       if (v.size() > kMaxDtbName) {
         console::out("error: dtb_file name is longer than %d characters\n",
                      static_cast<int>(kMaxDtbName));
         console::err("%s:%d: dtb_file: name longer than %d characters\n", at.conf, at.line,
                      static_cast<int>(kMaxDtbName));
         return Status::failed();
       }
       flash_settings().dtb_file = v;
       return Status::ok();
     }},
};

const Setting* setting_for(const std::string& line) {
  for (const Setting& row : kSettings)
    if (starts_with_nocase(line, row.key)) return &row;
  return nullptr;
}

// Edit distance of two short words, in any case; for telling a misspelt key.
std::size_t distance_nocase(const std::string& a, const std::string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

// A setting line's key and value as the reader takes them.
Status read_setting(const Setting& row, const std::vector<std::string>& tok, ::flash& img,
                    ConfPlace& at) {
  if (!equals_nocase(tok[0], row.key))
    warn(at, say("setting %s read as %s", tok[0].c_str(), row.key));
  if (tok.size() < 2 && std::strcmp(row.key, "dtb_file") != 0)
    warn(at, say("%s without a value, read as %s", row.key,
                 std::strstr("table_enable write_protect crc32 zlibmode", row.key) ? "false" : "0"));
  if (tok.size() > 2) warn(at, say("%s: words after the value (%s ...) ignored", row.key, tok[2].c_str()));
  return row.apply(img, tok.size() > 1 ? tok[1] : std::string(), at);
}

// A partition line that may be a misspelt setting says so before it is read.
void warn_misspelt_key(const std::vector<std::string>& tok, ConfPlace& at) {
  if (tok.size() > 3) return;
  for (const Setting& row : kSettings) {
    if (distance_nocase(tok[0], row.key) <= 2) {
      warn(at, say("%s is no setting (%s?), read as a partition line", tok[0].c_str(), row.key));
      return;
    }
  }
}

// Two partitions of one name: commands that find a partition by its name reach the
// first only. TABLE copies are written on purpose.
void warn_duplicate_names(const ::flash& img, const std::vector<int>& lines, ConfPlace& at) {
  for (int i = 1; i < img.count; ++i) {
    const char* name = img.flash_table.tables[i].name;
    if (name_equals(name, "TABLE")) continue;
    for (int j = 0; j < i; ++j) {
      if (std::strcmp(img.flash_table.tables[j].name, name) != 0) continue;
      at.line = lines[static_cast<std::size_t>(i)];
      warn(at, say("partition name %s used again (first on line %d): commands naming it reach "
                   "the first only",
                   name, lines[static_cast<std::size_t>(j)]));
      break;
    }
  }
}

// The data files of the partition lines, by line index.
using Reads = std::vector<std::optional<DataRead>>;

Status strict_failure(const ConfPlace& at) {
  console::err("%s:%d: --strict: a warning is an error; nothing built\n", at.conf, at.line);
  return Status::failed();
}

// Reads the settings and partition lines of `f` into img (partitions in file order) and
// their data files into `reads`; the number of partitions. `lines` gets each partition's
// line number.
Result<int> read_lines(std::FILE* f, ::flash& img, Reads& reads, ConfPlace& at,
                       std::vector<int>& lines) {
  const bool strict = flash_settings().strict;
  int count = 0;
  char raw[kReadChunk];
  bool line_start = true;  // the rest of a longer line is read as its own line
  while (std::fgets(raw, static_cast<int>(sizeof raw), f)) {
    if (line_start) ++at.line;
    const std::size_t got = std::strlen(raw);
    line_start = got > 0 && raw[got - 1] == '\n';
    std::string line = trim(std::string_view(raw));
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> tok = split_tokens(line);
    if (const Setting* row = setting_for(line)) {
      ROMSMITH_TRY(read_setting(*row, tok, img, at));
      if (strict && at.warnings > 0) return strict_failure(at);
      continue;
    }
    warn_misspelt_key(tok, at);
    if (strict && at.warnings > 0) return strict_failure(at);
    PartLine pl;
    Status st = read_partition_line(tok, at, &pl);
    if (!st) return st;
    if (strict && at.warnings > 0) return strict_failure(at);
    if (static_cast<std::uint32_t>(count) >= table_sect().part_num) {
      console::err("%s:%d: %s: more partitions than a table holds\n", at.conf, at.line, tok[0].c_str());
      return part_count_error();
    }
    const std::size_t i = static_cast<std::size_t>(count++);
    img.flash_table.tables[i] = pl.info;
    partition_data& p = img.list[i];
    p.info = &img.flash_table.tables[i];
    p.file_name = std::move(pl.file_name);
    reads[i] = std::move(pl.read);
    lines[i] = at.line;
  }
  console::out("\n");
  // A later "table_version" line may have shrunk the geometry below the lines read.
  if (static_cast<std::uint32_t>(count) > table_sect().part_num) {
    console::err("%s: %d partitions, the table_version in force holds %u\n", at.conf, count,
                 static_cast<unsigned>(table_sect().part_num));
    return part_count_error();
  }
  if (count == 0) {
    console::out("error: no partition line in %s\n", at.conf);
    return Status::failed();
  }
  img.count = count;
  warn_duplicate_names(img, lines, at);
  if (strict && at.warnings > 0) return strict_failure(at);
  return count;
}

// The partitions' data, read on a few threads now that every size is known. A file
// that cannot be read whole, or changed meanwhile, fails the load, as does no memory.
Status fill_data(::flash& img, Reads& reads) {
  partition_table& t = img.flash_table;
  std::vector<FillJob> jobs;
  for (int i = 0; i < img.count; ++i) {
    partition_data& p = img.list[static_cast<std::size_t>(i)];
    p.info->id = static_cast<std::uint8_t>(i);
    std::optional<DataRead>& r = reads[static_cast<std::size_t>(p.info - t.tables)];
    if (r) jobs.push_back(FillJob{&p, &*r, {}, 0});
  }
  parallel_for(jobs.size(), [&jobs](std::size_t k) { run_fill(jobs[k]); });
  for (FillJob& j : jobs) {
    partition_info& in = *j.p->info;
    if (j.error == ENOMEM) {
      console::out("error: no memory for the %u bytes of partition %s\n", in.total_size, in.name);
      return Status::failed();
    }
    if (j.error) {
      // A partition left empty or holding bytes of two versions is no image to write.
      console::out("error: reading %s failed: %s\n", j.read->path.c_str(),
                   j.read->file->reason().c_str());
      return Status::failed();
    }
    j.p->buf = std::move(j.buf);
  }
  return Status::ok();
}

// Erased flash for the partitions without data (zlib-mode images keep none).
Status allocate_empty(::flash& img) {
  for (int i = 0; i < img.count; ++i) {
    partition_data& p = img.list[static_cast<std::size_t>(i)];
    if (p.buf || img.new_style) continue;
    try {
      p.buf.emplace();
      p.buf->reserve(p.info->total_size);
      host_fs::populate(*p.buf);
      p.buf->resize(p.info->total_size, 0xFF);
    } catch (const std::bad_alloc&) {
      console::out("error: no memory for the %u bytes of partition %s\n", p.info->total_size,
                   p.info->name);
      return Status::failed();
    }
  }
  return Status::ok();
}

Status load_file_systems(::flash& img, const Reads& reads) {
  for (int i = 0; i < img.count; ++i) {
    partition_data& p = img.list[static_cast<std::size_t>(i)];
    const int type = p.info->file_system_type;
    const std::optional<DataRead>& r = reads[static_cast<std::size_t>(p.info - img.flash_table.tables)];
    if (r && r->built) continue;
    // minifs volumes of a configured image stay unmounted: their data is saved as is.
    if (p.buf && (type == kFsCramfs || type == kFsSquashfs)) {
      Status fs = load_partition_fs(p);
      if (fs.is_fatal()) return fs;
    }
  }
  return Status::ok();
}

// CRC-32 of every partition with the flag; in parallel, as each is independent.
void refresh_crcs(::flash& img, const Reads& reads) {
  partition_table& t = img.flash_table;
  std::vector<std::uint32_t> crcs(static_cast<std::size_t>(img.count), 0);
  parallel_for(crcs.size(), [&](std::size_t i) {
    const partition_data& p = img.list[i];
    if (p.info->crc32_enable && !name_equals(p.info->name, "TABLE"))
      crcs[i] = crc32(p.buf ? p.buf->data() : nullptr, used_bytes(p));
  });
  for (int i = 0; i < img.count; ++i) {
    partition_info& in = *img.list[static_cast<std::size_t>(i)].info;
    if (name_equals(in.name, "TABLE")) continue;
    if (!in.crc32_enable) {
      in.crc32 = 0;
      continue;
    }
    const std::uint32_t crc = crcs[static_cast<std::size_t>(i)];
    if (crc != in.crc32) {
      // Data read from a file had no checksum before this one: that is no update.
      if (!reads[static_cast<std::size_t>(&in - t.tables)])
        console::out("update partition %s crc32, old_crc32=0x%x, new_crc32=0x%x\n", in.name,
                     in.crc32, crc);
      in.crc32 = crc;
    }
  }
}

// Saving writes the table into the partitions named TABLE; without one the image holds
// no table, and only the separate table file can tell its layout.
void warn_without_table(const ::flash& img, const char* conf) {
  for (int i = 0; i < img.count; ++i)
    if (name_equals(img.flash_table.tables[i].name, "TABLE")) return;
  console::err("%s: warning: no TABLE partition: the image written holds no partition table and "
               "cannot be opened again (only the separate table file holds it)\n",
               conf);
}

}  // namespace

int str2bool(const char* value) { return value && strcasecmp(value, "true") == 0 ? 1 : 0; }

Result<std::unique_ptr<::flash>> flash_load_conf(const char* conf) {
  if (!conf) return Status::failed();
  // Opened without waiting: a fifo or a directory under the name cannot be read.
  host_fs::InputFile conf_file(conf);
  const int fd = conf_file.ok() ? ::dup(conf_file.fd()) : -1;
  std::FILE* f = fd >= 0 ? ::fdopen(fd, "r") : nullptr;
  if (!f && fd >= 0) ::close(fd);
  if (!f) {
    console::out("error: can't open file \"%s\"!\n", conf);
    return Status::failed();
  }
  struct Closer {
    std::FILE* f;
    ~Closer() { std::fclose(f); }
  } closer{f};

  std::unique_ptr<::flash> img(new (std::nothrow)::flash());
  if (!img) {
    console::out("memory calloc entry == NULL\n");
    return Status::failed();
  }
  FlashSettings& s = flash_settings();
  s.basedir = dirname(conf);
  s.dtb_file.clear();  // a device tree belongs to the configuration that names it
  init_table_sect(1);  // geometry and table_version agree unless "table_version" says more

  Reads reads(kMaxPartitions);
  ConfPlace at{conf};
  std::vector<int> lines(kMaxPartitions, 0);
  Result<int> count = read_lines(f, *img, reads, at, lines);
  if (!count) return count.status();
  img->count = *count;
  ROMSMITH_TRY(resolve_layout(img.get(), conf, LineOf{conf, lines}));
  warn_without_table(*img, conf);
  partition_table& t = img->flash_table;
  t.magic = table_sect().magic;
  t.count = static_cast<std::uint8_t>(*count);
  flash_sort(img.get());

  ROMSMITH_TRY(fill_data(*img, reads));
  ROMSMITH_TRY(allocate_empty(*img));
  t.version = static_cast<std::int8_t>(kBuiltRevision);
  ROMSMITH_TRY(load_file_systems(*img, reads));
  refresh_crcs(*img, reads);
  return img;
}

}  // namespace romsmith::flash
