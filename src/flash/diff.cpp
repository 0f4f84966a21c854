// diff: settings, partitions and the files of file-system partitions of two images.
#include "flash/diff.h"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "common/console.h"
#include "common/md5.h"
#include "cramfs/tree.h"
#include "flash/check.h"
#include "flash/image.h"
#include "flash/inspect.h"
#include "minifs/file.h"
#include "minifs/objects.h"
#include "squashfs/tree.h"

namespace romsmith::flash {
namespace {

// Compares two flash images and renders the differences as text or JSON. diff_image_files opens
// both images, compares their settings, pairs the partitions by name and appends a DiffLine for
// each difference it finds. For a pair holding the same kind of file system, listing_of turns both
// sides into maps from path to FileInfo, which are merged in path order; other pairs are compared
// byte by byte. diff_text and diff_json then format the finished report and compare nothing
// themselves. This limit bounds the recursion of the three tree walkers.
constexpr std::size_t kMaxDepth = 256;

// One file as both sides describe it; fields a format lacks stay zero on both sides.
struct FileInfo {
  char type = '?';  // d f l c b p s
  std::uint32_t perm = 0, uid = 0, gid = 0, rdev = 0;
  std::int64_t mtime = 0;
  std::uint64_t size = 0;
  std::array<std::uint8_t, 16> digest{};
  std::string target;
};
using Listing = std::map<std::string, FileInfo>;

// Looks at the file type bits of a Unix mode alone: 0100644 is 0x81A4, which masks to 0x8000 and
// gives 'f'.
char type_of(std::uint32_t mode) {
  switch (mode & 0xF000) {
    case 0x4000: return 'd';
    case 0x8000: return 'f';
    case 0xA000: return 'l';
    case 0x2000: return 'c';
    case 0x6000: return 'b';
    case 0x1000: return 'p';
    case 0xC000: return 's';
    default: return '?';
  }
}

// Adds the entries below `dir` to `out`, keyed by their path from the root, such as "/etc/passwd".
// The root itself gets no entry, since the walk starts at its children with an empty path. The
// modification time is left at zero, so it cannot differ between two cramfs listings.
void list_cramfs(const cramfs::entry* dir, const std::string& path, std::size_t depth, Listing& out) {
  if (depth > kMaxDepth) return;
  for (const cramfs::entry* e = dir->child; e; e = e->next) {
    const std::string p = path + "/" + e->name;
    FileInfo f;
    f.type = type_of(e->mode);
    f.perm = e->mode & 07777;
    f.uid = e->uid;
    f.gid = e->gid;
    if (f.type == 'f') {
      const std::size_t n = e->buf ? e->buf->size() : 0;
      f.size = n;
      // The digest stands in for the content, so a listing need not keep the file's bytes. An
      // empty file passes null with length 0.
      f.digest = md5(e->buf && n ? e->buf->data() : nullptr, n);
    } else if (f.type == 'l') {
      f.target = e->link_target.value_or("");
    } else if (f.type == 'c' || f.type == 'b') {
      // A cramfs device node keeps its device number in the size field.
      f.rdev = e->size;
    }
    out[p] = f;
    if (f.type == 'd') list_cramfs(e, p, depth + 1, out);
  }
}

// Same walk as list_cramfs over a SquashFS tree, which also supplies modification times. File
// contents are read from the entries' buffers, so the loaded tree has to outlive the walk.
void list_squashfs(const squashfs::squashfs_entry* dir, const std::string& path, std::size_t depth,
                   Listing& out) {
  if (depth > kMaxDepth) return;
  for (const squashfs::squashfs_entry* e = dir->child; e; e = e->next) {
    const std::string p = path + "/" + e->name;
    FileInfo f;
    f.type = type_of(static_cast<std::uint32_t>(e->stbuf.st_mode));
    f.perm = static_cast<std::uint32_t>(e->stbuf.st_mode) & 07777;
    f.uid = static_cast<std::uint32_t>(e->stbuf.st_uid);
    f.gid = static_cast<std::uint32_t>(e->stbuf.st_gid);
    f.mtime = e->stbuf.st_mtime_;
    if (f.type == 'f') {
      f.size = e->buf.size();
      f.digest = md5(e->buf.empty() ? nullptr : e->buf.data(), e->buf.size());
    } else if (f.type == 'l') {
      f.target = e->cur_inode.symlink;
    } else if (f.type == 'c' || f.type == 'b') {
      f.rdev = static_cast<std::uint32_t>(e->stbuf.st_rdev);
    }
    out[p] = f;
    if (f.type == 'd') list_squashfs(e, p, depth + 1, out);
  }
}

// Same walk over a mounted minifs volume. It needs the device as well as the object, because file
// contents are read through an open handle rather than from a buffer in the tree.
void list_minifs(minifs::minifs_device* dev, minifs::minifs_Object* dir, const std::string& path,
                 std::size_t depth, Listing& out) {
  if (depth > kMaxDepth) return;
  for (minifs::minifs_Object* c : dir->children) {
    // Objects that are deleted or unlinked are no longer part of the visible tree, so they must
    // not show up as files of the image.
    if (c->deleted || c->unlinked) continue;
    const minifs::minifs_ObjectHeader& h = c->Header;
    const std::string p = path + "/" +
                          std::string(reinterpret_cast<const char*>(h.name), std::min(h.name_length(), minifs::kMaxName));
    FileInfo f;
    // The object's own kind decides for directories, files and symbolic links; the mode bits are
    // consulted just for what remains, such as devices and pipes.
    f.type = c->is_directory() ? 'd' : c->is_file() ? 'f'
           : h.type == minifs::MINIFS_OBJECT_TYPE_SYMLINK ? 'l' : type_of(h.yst_mode);
    f.perm = h.yst_mode & 07777;
    f.uid = h.yst_uid;
    f.gid = h.yst_gid;
    f.mtime = h.yst_mtime;
    if (f.type == 'f') {
      std::vector<std::uint8_t> data;
      // The listing path also serves as the path to open, which works because listing_of mounts
      // the volume at "/".
      if (minifs::minifs_Handle* fh = minifs::minifs_open(dev, p.c_str(), 0, 0)) {
        data.resize(minifs::minifs_size(fh));
        int n = data.empty() ? 0 : minifs::minifs_read(fh, data.data(), static_cast<std::uint32_t>(data.size()), 0);
        // Shrinks the buffer to what was really read, so that the size and digest below describe
        // the same bytes.
        data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        (void)minifs::minifs_close(fh);
      }
      f.size = data.size();
      f.digest = md5(data.empty() ? nullptr : data.data(), data.size());
    } else if (f.type == 'l') {
      // The alias may fill its field with no terminating zero, so the length is bounded by the
      // field.
      f.target.assign(reinterpret_cast<const char*>(h.alias), strnlen(reinterpret_cast<const char*>(h.alias), minifs::kAliasBytes));
    }
    out[p] = f;
    if (f.type == 'd') list_minifs(dev, c, p, depth + 1, out);
  }
}

// The files of a partition, or nullopt when its file system cannot be read.
std::optional<Listing> listing_of(const InspectPart& p) {
  // Loads one partition's file system and flattens it. The loaded tree or mounted device lives
  // just for the call; the listing holds its own strings and digests and stays valid afterwards.
  Listing out;
  ByteView used = p.used();
  switch (p.info.file_system_type) {
    case kFsCramfs: {
      auto t = cramfs::cramfs_load_memory(used.data, used.size);
      if (!t) return std::nullopt;
      list_cramfs(t->get(), "", 0, out);
      return out;
    }
    case kFsSquashfs: {
      auto t = squashfs::squashfs_load_memory(used);
      if (!t || !(*t)->root_entry) return std::nullopt;
      list_squashfs((*t)->root_entry, "", 0, out);
      return out;
    }
    case kFsMinifs: {
      // Mounting gets a private copy because it may change the bytes, and the caller may still
      // compare the originals. The copy covers the partition's bytes, not just the used ones, and
      // is filled up to the full partition size with 0xFF, the value of erased flash.
      std::vector<std::uint8_t> copy(p.bytes.data, p.bytes.data + p.bytes.size);
      copy.resize(p.info.total_size, 0xFF);
      minifs::minifs_device* dev = minifs::minifs_mount("", "/", copy.data(), copy.size());
      if (!dev) return std::nullopt;
      if (dev->root) list_minifs(dev, dev->root, "", 0, out);
      // The device works on `copy`, so it is unmounted before that buffer goes out of scope, and
      // after the walk that reads through it.
      minifs::minifs_umount(dev);
      return out;
    }
    default: return std::nullopt;
  }
}

// These types must match the cases of listing_of: a type named here without a case there would be
// reported as unreadable.
bool has_tree(int type) { return type == kFsCramfs || type == kFsSquashfs || type == kFsMinifs; }

std::string num(std::uint64_t v) { return std::to_string(v); }

// Builds the text between the brackets of a changed file, joining the differences with commas. An
// empty result means the two entries are equal, and the caller then adds no line.
std::string describe_file_change(const FileInfo& a, const FileInfo& b) {
  std::vector<std::string> what;
  if (a.type != b.type) what.push_back(std::string("type ") + a.type + " -> " + b.type);
  // Content, link target and device number are compared just when both sides have the same type.
  // After a type change those fields would differ as a mere consequence of it. A size change is
  // named with both sizes; equal sizes with different digests give "content" alone.
  if (a.type == b.type && a.type == 'f' && (a.size != b.size || a.digest != b.digest))
    what.push_back(a.size != b.size ? "content, size " + num(a.size) + " -> " + num(b.size) : "content");
  if (a.perm != b.perm) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "mode %04o -> %04o", a.perm, b.perm);
    what.push_back(buf);
  }
  if (a.uid != b.uid || a.gid != b.gid)
    what.push_back("owner " + num(a.uid) + ":" + num(a.gid) + " -> " + num(b.uid) + ":" + num(b.gid));
  if (a.mtime != b.mtime) what.push_back("time " + std::to_string(a.mtime) + " -> " + std::to_string(b.mtime));
  if (a.type == b.type && a.target != b.target) what.push_back("link target " + a.target + " -> " + b.target);
  // Splits the number in the Linux layout: the major is bits 8 to 19, the minor is the low 8 bits
  // plus the bits from 20 up. 0x0801 prints as 8:1, and 0x00100801 as 8:257.
  if (a.type == b.type && a.rdev != b.rdev)
    what.push_back("device " + num(a.rdev >> 8 & 0xFFF) + ":" + num((a.rdev & 0xFF) | (a.rdev >> 12 & 0xFFF00)) +
                   " -> " + num(b.rdev >> 8 & 0xFFF) + ":" + num((b.rdev & 0xFF) | (b.rdev >> 12 & 0xFFF00)));
  std::string o;
  for (std::size_t i = 0; i < what.size(); ++i) o += (i ? ", " : "") + what[i];
  return o;
}

// Loader messages go to standard error while trees are read, so the listing stays clean.
class MessagesToErr {
 public:
  // Both streams are saved before the switch, and the destructor puts them back, so early exits
  // from the scope restore them too.
  MessagesToErr() : out_(console::out_stream()), err_(console::err_stream()) { console::set_streams(err_, err_); }
  ~MessagesToErr() { console::set_streams(out_, err_); }
  MessagesToErr(const MessagesToErr&) = delete;
  MessagesToErr& operator=(const MessagesToErr&) = delete;

 private:
  FILE* out_;
  FILE* err_;
};

// Adds at most one line for two byte ranges. Bytes that exist on one side alone count as
// different: with 100 and 110 bytes that agree over the first 100, the first difference is at 100
// and the count is 10. Identical ranges add nothing.
void compare_raw(const std::string& name, ByteView a, ByteView b, std::vector<DiffLine>& out) {
  const std::size_t n = std::min(a.size, b.size);
  std::size_t first = SIZE_MAX, count = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (a.data[i] != b.data[i]) {
      if (first == SIZE_MAX) first = i;
      ++count;
    }
  count += std::max(a.size, b.size) - n;
  if (first == SIZE_MAX && a.size != b.size) first = n;
  if (count == 0) return;
  out.push_back({"raw", "differ", name, "first difference at " + rel(first) + ", " + num(count) + " bytes differ"});
}

}  // namespace

// Returns early, with `trouble` set and `ok` still unset by this function, when an image cannot be
// opened or its table cannot be read. Differences are not trouble: they leave `ok` true and appear
// in `lines`.
DiffReport diff_image_files(const char* path_a, const char* path_b) {
  DiffReport r;
  std::string why;
  std::unique_ptr<InspectImage> a = inspect_open(path_a, &why);
  if (!a) {
    r.trouble = std::string(path_a) + " is not a flash image (" + why + ")";
    return r;
  }
  std::unique_ptr<InspectImage> b = inspect_open(path_b, &why);
  if (!b) {
    r.trouble = std::string(path_b) + " is not a flash image (" + why + ")";
    return r;
  }
  if (a->table_result == -1 || b->table_result == -1) {
    r.trouble = std::string(a->table_result == -1 ? path_a : path_b) + ": the partition table cannot be read";
    return r;
  }
  // From here on the comparison runs to its end; a file system that cannot be read clears this
  // again but does not stop the loop.
  r.ok = true;
  auto setting = [&](const char* name, std::int64_t x, std::int64_t y) {
    if (x != y) r.lines.push_back({"setting", "changed", name, std::to_string(x) + " -> " + std::to_string(y)});
  };
  setting("table_version", a->version, b->version);
  setting("table_revision", a->table.version, b->table.version);
  setting("table_offset", static_cast<std::int64_t>(a->table_at), static_cast<std::int64_t>(b->table_at));
  setting("zlibmode", a->zlib_mode, b->zlib_mode);
  setting("write_protect", a->table.write_protect, b->table.write_protect);
  setting("crc32", a->table.crc32_enable, b->table.crc32_enable);
  setting("partition_count", a->table.count, b->table.count);
  // The length of a zlib-mode file depends on how well its content compressed, so it says nothing
  // about the flash size.
  if (!a->zlib_mode && !b->zlib_mode)
    setting("flash_size", static_cast<std::int64_t>(a->file_size()), static_cast<std::int64_t>(b->file_size()));

  // Partitions by name (ignoring case, as lookups do); the listing in name order.
  auto key = [](const std::string& n) {
    std::string k = n;
    // The cast matters: std::toupper is undefined for a negative char, which a name byte above
    // 0x7F can be.
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  };
  std::map<std::string, const InspectPart*> pa, pb;
  // emplace keeps the first partition when two names have the same key. The maps hold pointers
  // into a->parts and b->parts, so both images must stay loaded until the loop ends.
  for (const InspectPart& p : a->parts) pa.emplace(key(p.name), &p);
  for (const InspectPart& p : b->parts) pb.emplace(key(p.name), &p);
  // The union of both key sets: a name found in one image alone leaves the other pointer null,
  // which the loop reports as removed or added.
  std::map<std::string, std::pair<const InspectPart*, const InspectPart*>> all;
  for (auto& [k, p] : pa) all[k].first = p;
  for (auto& [k, p] : pb) all[k].second = p;
  char sz[32];
  for (auto& [k, pair] : all) {
    const InspectPart* x = pair.first;
    const InspectPart* y = pair.second;
    if (!x || !y) {
      const InspectPart* p = x ? x : y;
      char at[32];
      std::snprintf(at, sizeof at, "0x%x", p->info.start_addr);
      r.lines.push_back({"partition", x ? "removed" : "added", p->name,
                         std::string(get_fstype(p->info.file_system_type)) + " at " + at + ", " +
                             get_size_str(sz, p->info.total_size)});
      continue;
    }
    const partition_info &i = x->info, &j = y->info;
    const std::string& name = y->name;
    if (i.start_addr != j.start_addr) r.lines.push_back({"partition", "moved", name, hex(i.start_addr) + " -> " + hex(j.start_addr)});
    if (i.total_size != j.total_size) r.lines.push_back({"partition", "resized", name, num(i.total_size) + " -> " + num(j.total_size)});
    if (i.file_system_type != j.file_system_type)
      r.lines.push_back({"partition", "type changed", name,
                         std::string(get_fstype(i.file_system_type)) + " -> " + get_fstype(j.file_system_type)});
    if (i.crc32 != j.crc32) r.lines.push_back({"partition", "CRC changed", name, hex(i.crc32) + " -> " + hex(j.crc32)});
    auto field = [&](const char* f, std::int64_t u, std::int64_t v) {
      if (u != v) r.lines.push_back({"partition", std::string(f) + " changed", name, std::to_string(u) + " -> " + std::to_string(v)});
    };
    field("used_size", i.used_size, j.used_size);
    field("reserved_size", i.reserved_size, j.reserved_size);
    field("mode", i.mode, j.mode);
    field("version", i.version, j.version);
    field("update_tags", i.update_tags, j.update_tags);
    field("id", i.id, j.id);
    field("crc32_enable", i.crc32_enable, j.crc32_enable);
    field("write_protect", i.write_protect, j.write_protect);
    if (is_table_name(name.c_str())) continue;  // its changes are the settings above
    ByteView ua = x->used(), ub = y->used();
    // The size test comes first so that memcmp never gets a null pointer with an empty range.
    const bool same_bytes = ua.size == ub.size && (ua.size == 0 || std::memcmp(ua.data, ub.data, ua.size) == 0);
    // For a file system, equal used bytes are enough to stop here. For other types the bytes past
    // the used size must match as well; if they do not, the pair goes on to compare_raw.
    if (same_bytes && (has_tree(j.file_system_type) || (x->bytes.size == y->bytes.size &&
                                                         (x->bytes.size == 0 || std::memcmp(x->bytes.data, y->bytes.data, x->bytes.size) == 0))))
      continue;
    // Files can be matched up just when both sides hold the same kind of file system. After a type
    // change the raw bytes are compared instead.
    if (i.file_system_type == j.file_system_type && has_tree(j.file_system_type)) {
      std::optional<Listing> la, lb;
      {
        // The inner scope ends the redirection as soon as both trees are read.
        MessagesToErr quiet;
        la = listing_of(*x);
        lb = listing_of(*y);
      }
      if (!la || !lb) {
        r.lines.push_back({"partition", "unreadable", name,
                           std::string("the file system of ") + (!la ? path_a : path_b) + " cannot be read"});
        r.ok = false;
        r.trouble = name + ": a file system cannot be read";
        // Without two listings, the raw comparison still tells where the bytes differ.
        compare_raw(name, x->bytes, y->bytes, r.lines);
        continue;
      }
      std::size_t before = r.lines.size();
      auto ia = la->begin(), ib = lb->begin();
      // Both maps are sorted by path, so one pass pairs them up, always handling the smaller path
      // first. With /a and /c in A, and /b and /c in B, it reports /a removed, then /b added, then
      // compares the two /c entries.
      while (ia != la->end() || ib != lb->end()) {
        if (ib == lb->end() || (ia != la->end() && ia->first < ib->first)) {
          r.lines.push_back({"file", "removed", name + ":" + ia->first, ""});
          ++ia;
        } else if (ia == la->end() || ib->first < ia->first) {
          r.lines.push_back({"file", "added", name + ":" + ib->first, ""});
          ++ib;
        } else {
          std::string d = describe_file_change(ia->second, ib->second);
          if (!d.empty()) r.lines.push_back({"file", "changed", name + ":" + ia->first, d});
          ++ia;
          ++ib;
        }
      }
      // The bytes were found to differ above, yet no file did, for example because the same files
      // were compressed or laid out differently. One line says so, or the change would go
      // unreported.
      if (r.lines.size() == before)
        r.lines.push_back({"partition", "bytes changed", name, "same files, different image bytes"});
      continue;
    }
    compare_raw(name, x->bytes, y->bytes, r.lines);
  }
  return r;
}

// Writes one line per difference, in report order. Files get wording like that of the diff tool;
// the rest follow one pattern, such as "setting changed: crc32 (0 -> 1)". `trouble` is not printed
// here.
std::string diff_text(const DiffReport& r) {
  std::string o;
  for (const DiffLine& l : r.lines) {
    if (l.kind == "file") {
      if (l.change == "removed") o += "Only in A: " + l.name + "\n";
      else if (l.change == "added") o += "Only in B: " + l.name + "\n";
      else o += "Files A:" + l.name + " and B:" + l.name + " differ (" + l.detail + ")\n";
    } else {
      o += l.kind + " " + l.change + ": " + l.name + (l.detail.empty() ? "" : " (" + l.detail + ")") + "\n";
    }
  }
  return o;
}

// Writes one JSON object and a newline. "same" needs both an empty change list and `ok`, so a
// comparison that stopped early with no lines is not taken for a match. "trouble" is left out when
// there is none.
std::string diff_json(const char* a, const char* b, const DiffReport& r) {
  std::string o = "{\"a\": " + json_quote(a) + ", \"b\": " + json_quote(b) +
                  ", \"same\": " + (r.ok && r.lines.empty() ? "true" : "false");
  if (!r.trouble.empty()) o += ", \"trouble\": " + json_quote(r.trouble);
  o += ", \"changes\": [";
  for (std::size_t i = 0; i < r.lines.size(); ++i) {
    const DiffLine& l = r.lines[i];
    o += std::string(i ? ", " : "") + "{\"kind\": " + json_quote(l.kind) + ", \"change\": " + json_quote(l.change) +
         ", \"name\": " + json_quote(l.name) + ", \"detail\": " + json_quote(l.detail) + "}";
  }
  return o + "]}\n";
}

}  // namespace romsmith::flash
