// Reading and writing the `.meta` text.
#include "flash/host/meta.h"

#include <cstdio>
#include <utility>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"

namespace romsmith::flash {
namespace {

// Turns the text of a meta into a Meta and back. parse_meta cuts the text into lines, splits them
// with fields_of and picks a parser by the first field; the line parsers return nullptr or a
// reason, which parse_meta prints with the source and line number before it fails. xattr and host
// lines name no path and belong to the entry line before them, so the order of lines carries
// meaning. format_meta writes the same form, keeping the entries' order, and escape_field and
// unescape_field let paths, targets and attribute names hold blanks.
constexpr char kHeading[] =
    "# romsmith meta 1\n"
    "# path type mode uid gid mtime [target | major minor]\n";

// Covers the separators of fields and lines, and the backslash itself, without which a name
// holding a literal "\x20" would read back as a space. Bytes from 0x80 up pass unchanged, so UTF-8
// names stay readable.
bool needs_escape(unsigned char c) { return c <= 0x20 || c == 0x7F || c == '\\'; }

// Serves the number fields too; parse_number turns down digits that its base lacks.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A whole field of digits in `base` (8 or 10) no greater than `max`.
bool parse_number(std::string_view s, int base, std::uint64_t max, std::uint32_t* out) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0 || d >= base) return false;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Checked after every digit, so `v` is at most `max` before the next multiplication and cannot
    // overflow. "0755" in base 8 runs through 0, 7, 61 and 493.
    if (v > max) return false;
  }
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// The views point into `line`, whose text must outlive them.
std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    // A carriage return separates too: fields never hold one unescaped.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (i < line.size() && blank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !blank(line[j])) ++j;
    // Blanks at the end of the line leave j equal to i, and no empty field is added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// "/" or "/a/b" with every component a plain name.
bool usable_path(const std::string& p) {
  if (p == "/") return true;
  if (p.size() < 2 || p[0] != '/') return false;
  std::size_t at = 1;
  // With <= a trailing slash still yields a last, empty part: for "/a/" the second round starts at
  // 3, the size, and hands an empty name to is_plain_name.
  while (at <= p.size()) {
    std::size_t end = p.find('/', at);
    if (end == std::string::npos) end = p.size();
    if (!is_plain_name(std::string_view(p).substr(at, end - at))) return false;
    at = end + 1;
  }
  return true;
}

// Returns nullptr or the reason for refusal; after a refusal `path` and `e` may be partly filled.
// The six common fields come first, then the type decides how many must follow.
const char* parse_entry(const std::vector<std::string_view>& f, std::string* path, MetaEntry* e) {
  if (f.size() < 6) return "too few fields";
  if (!unescape_field(f[0], path)) return "bad escape in path";
  if (!usable_path(*path)) return "path must be absolute, without empty, . or .. parts";
  if (f[1].size() != 1 || meta_mode_of_type(f[1][0]) == 0) return "unknown type";
  e->type = f[1][0];
  if (!parse_number(f[2], 8, 07777, &e->mode)) return "mode must be octal, at most 7777";
  if (!parse_number(f[3], 10, 0xFFFFFFFFu, &e->uid)) return "bad uid";
  if (!parse_number(f[4], 10, 0xFFFFFFFFu, &e->gid)) return "bad gid";
  if (!parse_number(f[5], 10, 0xFFFFFFFFu, &e->mtime)) return "bad mtime";
  switch (e->type) {
    case 'l':
      if (f.size() != 7) return "a link needs its target";
      if (!unescape_field(f[6], &e->target) || e->target.empty()) return "bad link target";
      return nullptr;
    case 'c':
    case 'b':
      if (f.size() != 8) return "a device needs major and minor numbers";
      // These ranges are the 12 bits of major and 20 bits of minor that encode_dev has room for.
      if (!parse_number(f[6], 10, 0xFFF, &e->major)) return "major out of range (0-4095)";
      if (!parse_number(f[7], 10, 0xFFFFF, &e->minor)) return "minor out of range (0-1048575)";
      return nullptr;
    default:
      if (f.size() != 6) return "too many fields";
      if (*path == "/" && e->type != 'd') return "the root must be a directory";
      return nullptr;
  }
}

// Lowercase hex after "0x".
std::string hex_value(const std::vector<std::uint8_t>& v) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "0x";
  for (std::uint8_t c : v) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool parse_hex_value(std::string_view s, std::vector<std::uint8_t>* out) {
  // The length must be even, prefix included. "0x" alone is an empty value; "0x0aff" gives the
  // bytes 10 and 255.
  if (s.size() < 2 || s[0] != '0' || (s[1] != 'x' && s[1] != 'X') || s.size() % 2 != 0) return false;
  out->clear();
  for (std::size_t i = 2; i < s.size(); i += 2) {
    const int hi = hex_digit(s[i]), lo = hex_digit(s[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return true;
}

// Limits of the Linux interface: a name of at most 255 bytes, a value of at most 64 KiB.
constexpr std::size_t kXattrNameMax = 255;
constexpr std::size_t kXattrValueMax = 65536;

// `e` is the entry of the last entry line, null when there is none or an option line came between.
const char* parse_xattr(const std::vector<std::string_view>& f, MetaEntry* e) {
  if (!e) return "an xattr line must follow its entry's line";
  if (f.size() != 3) return "an xattr line is: xattr name 0xHEX";
  squashfs::Xattr x;
  // Measured after unescaping, so the limit counts real bytes. An escape can also bring in a zero
  // byte, which a C string name cannot hold.
  if (!unescape_field(f[1], &x.name) || x.name.empty() || x.name.size() > kXattrNameMax ||
      x.name.find('\0') != std::string::npos)
    return "bad xattr name";
  if (!parse_hex_value(f[2], &x.value) || x.value.size() > kXattrValueMax)
    return "an xattr value is 0x and up to 65536 bytes in hex";
  for (const squashfs::Xattr& y : e->xattrs)
    if (y.name == x.name) return "xattr listed twice";
  e->xattrs.push_back(std::move(x));
  return nullptr;
}

const char* parse_host(const std::vector<std::string_view>& f, MetaEntry* e) {
  if (!e) return "a host line must follow its entry's line";
  if (e->host) return "host line given twice";
  // Parsed into a local stamp, so `e` gets both numbers or neither.
  HostStamp h;
  if (f.size() != 3 || !parse_number(f[1], 8, 07777, &h.mode) || !parse_number(f[2], 10, 0xFFFFFFFFu, &h.mtime))
    return "a host line is: host mode mtime";
  e->host = h;
  return nullptr;
}

}  // namespace

// A space becomes "\x20", so the result holds no separator and stays one field. An empty input
// gives an empty string, which fields_of would not return as a field.
std::string escape_field(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size());
  for (char ch : raw) {
    // Where char is signed, a byte from 0x80 up is negative and would pass as <= 0x20 without the
    // cast.
    const auto c = static_cast<unsigned char>(ch);
    if (needs_escape(c)) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Takes back what escape_field writes, and upper-case digits as well. On failure `out` holds the
// part decoded so far.
bool unescape_field(std::string_view field, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\') {
      out->push_back(field[i]);
      continue;
    }
    // An escape is four characters counted from the backslash, so one cut short by the end of the
    // field fails before anything past it is read.
    if (field.size() - i < 4 || field[i + 1] != 'x') return false;
    const int hi = hex_digit(field[i + 2]);
    const int lo = hex_digit(field[i + 3]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    // Three here and one from the loop step over the whole escape.
    i += 3;
  }
  return true;
}

char meta_type_of_mode(std::uint32_t mode) {
  switch (mode & 0170000) {
    case 0040000: return 'd';
    case 0100000: return 'f';
    case 0120000: return 'l';
    case 0020000: return 'c';
    case 0060000: return 'b';
    case 0010000: return 'p';
    case 0140000: return 's';
    default: return 0;
  }
}

// The reverse of meta_type_of_mode. parse_entry also uses its 0 to recognise unknown type letters.
std::uint32_t meta_mode_of_type(char type) {
  switch (type) {
    case 'd': return 0040000;
    case 'f': return 0100000;
    case 'l': return 0120000;
    case 'c': return 0020000;
    case 'b': return 0060000;
    case 'p': return 0010000;
    case 's': return 0140000;
    default: return 0;
  }
}

// The low 8 bits of minor stay at the bottom, major takes bits 8 to 19, and the rest of minor goes
// above. Major 8 with minor 300 (0x12C) gives 0x2C | 0x800 | 0x100000 = 0x10082C.
std::uint32_t encode_dev(std::uint32_t major, std::uint32_t minor) {
  return (minor & 0xFFu) | ((major & 0xFFFu) << 8) | ((minor & ~0xFFu) << 12);
}

Result<Meta> parse_meta(std::string_view text, const char* source) {
  Meta meta;
  MetaEntry* last = nullptr;  // the entry xattr and host lines add to
  std::size_t line_no = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    // The last line may lack its newline.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    // Counted before blank and comment lines are skipped, so that messages give the line an editor
    // shows.
    ++line_no;
    // Carriage returns end a line however many there are: an option value never keeps one.
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::vector<std::string_view> f = fields_of(line);
    // Skipping leaves `last` alone: comments and blank lines may stand between an entry and its
    // xattr lines.
    if (f.empty() || f[0][0] == '#') continue;
    const char* why = nullptr;
    // The keywords cannot hide an entry, since an entry's path must start with "/".
    if (f[0] == "option") {
      if (f.size() != 2 || f[1].find('=') == std::string_view::npos)
        why = "an option line is: option key=value";
      else
        meta.options.emplace_back(f[1]);
      // An option line ends the entry, so an xattr or host line right after it is refused.
      last = nullptr;
    } else if (f[0] == "xattr") {
      why = parse_xattr(f, last);
    } else if (f[0] == "host") {
      why = parse_host(f, last);
    } else {
      std::string path;
      MetaEntry e;
      why = parse_entry(f, &path, &e);
      if (!why) {
        auto [it, fresh] = meta.entries.emplace(path, e);
        if (!fresh) why = "path listed twice";
        // Points at the stored entry, not at the local `e`, so that the lines that follow change
        // what is returned.
        last = &it->second;
      }
      if (!why) meta.order.push_back(std::move(path));
    }
    // The first bad line ends the parse, and no partial Meta is returned.
    if (why) {
      console::out("error: %s:%zu: %s\n", source, line_no, why);
      return Status::failed();
    }
  }
  return meta;
}

Result<Meta> read_meta_file(const std::string& path) {
  std::optional<std::vector<std::uint8_t>> bytes = host_fs::read_file(path);
  if (!bytes) {
    console::out("error: cannot read %s\n", path.c_str());
    return Status::failed();
  }
  // The view borrows from `bytes`, which lives until parse_meta has returned.
  return parse_meta(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                    path.c_str());
}

std::string format_meta(const Meta& meta) {
  std::string out = kHeading;
  // Options go out unescaped, so one holding a blank would not read back as a single field.
  for (const std::string& o : meta.options) out += "option " + o + "\n";
  char num[96];
  for (const std::string& path : meta.order) {
    auto it = meta.entries.find(path);
    // A path in `order` without an entry is skipped, and entries missing from `order` are not
    // written.
    if (it == meta.entries.end()) continue;
    const MetaEntry& e = it->second;
    out += escape_field(path);
    // The field order is the one parse_entry reads: a set-uid root program might give "/bin/su f
    // 4755 0 0 0".
    std::snprintf(num, sizeof num, " %c %04o %u %u %u", e.type, e.mode, e.uid, e.gid, e.mtime);
    out += num;
    if (e.type == 'l') {
      out += ' ';
      out += escape_field(e.target);
    } else if (e.type == 'c' || e.type == 'b') {
      std::snprintf(num, sizeof num, " %u %u", e.major, e.minor);
      out += num;
    }
    out += '\n';
    // These lines must come directly after their entry's, as parse_meta adds them to the entry
    // read last.
    for (const squashfs::Xattr& x : e.xattrs)
      out += "xattr " + escape_field(x.name) + " " + hex_value(x.value) + "\n";
    if (e.host) {
      std::snprintf(num, sizeof num, "host %04o %u\n", e.host->mode, e.host->mtime);
      out += num;
    }
  }
  return out;
}

}  // namespace romsmith::flash
