// diff: settings, partitions and the files of file-system partitions of two images.
#include "flash/examine/diff.h"

#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "common/console.h"
#include "common/json.h"
#include "common/md5.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "flash/examine/check.h"
#include "flash/examine/image_file.h"

namespace romsmith::flash {
namespace {

// One file as both sides describe it; fields a format lacks stay empty on both sides.
struct FileInfo {
  EntryInfo entry;
  std::array<std::uint8_t, 16> digest{};  // regular files: MD5 of the content
};
using Listing = std::map<std::string, FileInfo>;

// Both images stay mapped, but of each only a window's pages are held at a time while
// bytes are compared, and only the few a file system's reader is decoding while it
// reads them: the peak stays below the larger image.
constexpr std::size_t kWindow = std::size_t{16} << 20;

// The digest of a regular file's content; zeros when it cannot be read whole.
std::array<std::uint8_t, 16> digest_of(const FileReader& f) {
  Md5 m;
  if (!f.read_all([&m](const std::uint8_t* data, std::size_t n) {
        m.update(data, n);
        return true;
      }))
    return {};
  return m.finish();
}

// Every node below `n` into `out`; a second name of a file is a hard link to the first
// (in tree order), with no content of its own. Contents are digested through the row's
// open, or taken from `digests` where the load took them.
void list_nodes(const FsOps& ops, partition_data& p, const FileDigests* digests, const FsNode& n,
                std::map<std::uint64_t, std::string>& first, Listing& out) {
  for (const FsNode& c : n.children) {
    FileInfo f;
    f.entry = c.entry;
    auto [it, fresh] = c.link_id ? first.emplace(c.link_id, c.entry.path)
                                 : std::pair{first.end(), true};
    if (!fresh) {
      f.entry.type = EntryType::hardlink;
      f.entry.size = 0;
      f.entry.target = it->second;
    } else if (c.entry.type == EntryType::file && digests) {
      auto d = digests->find(c.entry.path);
      if (d != digests->end()) f.digest = d->second;
    } else if (c.entry.type == EntryType::file) {
      if (std::optional<FileReader> r = ops.open(p, c.entry.path.c_str())) f.digest = digest_of(*r);
    }
    out[c.entry.path] = std::move(f);
    list_nodes(ops, p, digests, c, first, out);
  }
}

// The used bytes a file system is read from: where the image file holds them or, for a
// partition the file holds only in part, in `held`, a copy with erased flash after the
// file's bytes, as the loader holds it.
ByteView used_of(const InspectPart& part, std::vector<std::uint8_t>& held) {
  if (part.bytes.size >= part.info.used_size) return part.used();
  held = part.with_erased_tail();
  return ByteView(held.data(), std::min<std::size_t>(part.info.used_size, held.size()));
}

// Reads the partition's file system into p: digesting the files as it goes where the
// row can, so that neither a copy of the partition nor its decoded files are held.
Status load_for_listing(const FsOps& ops, const InspectImage& img, const InspectPart& part,
                        partition_data& p, std::vector<std::uint8_t>& held, FileDigests& digests) {
  if (ops.load_digests) {
    // Each time another few MiB were decoded, every page of the partition goes: the
    // system maps the neighbours of a page read too, and those would otherwise stay.
    constexpr std::size_t kLetGoEvery = std::size_t{4} << 20;
    std::atomic<std::size_t> decoded{0};
    auto let_go = [&](ByteView v) {
      if (decoded.fetch_add(v.size) + v.size < kLetGoEvery) return;
      decoded = 0;
      img.drop(part.bytes);
    };
    return ops.load_digests(p, {used_of(part, held), let_go}, digests);
  }
  p.buf.emplace(part.with_erased_tail());
  img.drop(part.bytes);
  return ops.load(p);
}

// The files of a partition through its file system's row, or nullopt when the file
// system cannot be read.
std::optional<Listing> listing_of(const InspectImage& img, const InspectPart& part) {
  const FsOps* ops = fs_ops_for(part.info.file_system_type);
  if (!ops || !ops->load || !ops->tree || !ops->open) return std::nullopt;
  std::vector<std::uint8_t> held;  // outlives p, whose file system may read it
  partition_info info = part.info;
  partition_data p;
  p.info = &info;
  FileDigests digests;
  const Status loaded = load_for_listing(*ops, img, part, p, held, digests);
  // The pages the load read go before the other image's are read; they read back
  // unchanged should p.fs need them.
  img.drop(part.bytes);
  if (!loaded.is_ok() || !p.fs) return std::nullopt;
  std::optional<FsNode> root = ops->tree(p);
  if (!root) return std::nullopt;
  Listing out;
  std::map<std::uint64_t, std::string> first;
  list_nodes(*ops, p, ops->load_digests ? &digests : nullptr, *root, first, out);
  return out;
}

const char* type_text(EntryType t) {
  switch (t) {
    case EntryType::dir: return "directory";
    case EntryType::file: return "file";
    case EntryType::symlink: return "symlink";
    case EntryType::hardlink: return "hard link";
    case EntryType::chardev: return "character device";
    case EntryType::blockdev: return "block device";
    case EntryType::fifo: return "fifo";
    case EntryType::socket: return "socket";
    default: return "unknown";
  }
}

bool has_tree(int type) { return type == kFsCramfs || type == kFsSquashfs || type == kFsMinifs; }

std::string num(std::uint64_t v) { return std::to_string(v); }

// "xattr NAME added", "removed" or "changed", in name order.
void describe_xattr_changes(const squashfs::XattrList* a, const squashfs::XattrList* b,
                            std::vector<std::string>& what) {
  std::map<std::string, const std::vector<std::uint8_t>*> before, after;
  if (a) for (const squashfs::Xattr& x : *a) before[x.name] = &x.value;
  if (b) for (const squashfs::Xattr& x : *b) after[x.name] = &x.value;
  for (const auto& [name, value] : before) {
    auto it = after.find(name);
    if (it == after.end())
      what.push_back("xattr " + name + " removed");
    else if (*it->second != *value)
      what.push_back("xattr " + name + " changed");
  }
  for (const auto& [name, value] : after)
    if (!before.count(name)) what.push_back("xattr " + name + " added");
}

std::string describe_file_change(const FileInfo& fa, const FileInfo& fb) {
  const EntryInfo &a = fa.entry, &b = fb.entry;
  std::vector<std::string> what;
  if (a.type != b.type) what.push_back(std::string("type ") + type_text(a.type) + " -> " + type_text(b.type));
  if (a.type == b.type && a.type == EntryType::file && (a.size != b.size || fa.digest != fb.digest))
    what.push_back(a.size != b.size ? "content, size " + num(a.size) + " -> " + num(b.size) : "content");
  if (a.mode != b.mode) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "mode %04o -> %04o", a.mode, b.mode);
    what.push_back(buf);
  }
  if (a.uid != b.uid || a.gid != b.gid)
    what.push_back("owner " + num(a.uid) + ":" + num(a.gid) + " -> " + num(b.uid) + ":" + num(b.gid));
  if (a.mtime != b.mtime)
    what.push_back("time " + (a.mtime ? std::to_string(*a.mtime) : "none") + " -> " +
                   (b.mtime ? std::to_string(*b.mtime) : "none"));
  if (a.type == b.type && a.target != b.target) what.push_back("link target " + a.target + " -> " + b.target);
  if (a.type == b.type && (a.major != b.major || a.minor != b.minor))
    what.push_back("device " + num(a.major) + ":" + num(a.minor) + " -> " + num(b.major) + ":" + num(b.minor));
  describe_xattr_changes(a.xattrs.get(), b.xattrs.get(), what);
  std::string o;
  for (std::size_t i = 0; i < what.size(); ++i) o += (i ? ", " : "") + what[i];
  return o;
}

// Loader messages go to standard error while trees are read, so the listing stays clean.
class MessagesToErr {
 public:
  MessagesToErr() : out_(console::out_stream()), err_(console::err_stream()) { console::set_streams(err_, err_); }
  ~MessagesToErr() { console::set_streams(out_, err_); }
  MessagesToErr(const MessagesToErr&) = delete;
  MessagesToErr& operator=(const MessagesToErr&) = delete;

 private:
  FILE* out_;
  FILE* err_;
};

// Whether two spans hold the same bytes, compared a window at a time.
bool same_span(const InspectImage& ia, ByteView a, const InspectImage& ib, ByteView b) {
  if (a.size != b.size) return false;
  for (std::size_t at = 0; at < a.size; at += kWindow) {
    const std::size_t n = std::min(kWindow, a.size - at);
    const bool same = std::memcmp(a.data + at, b.data + at, n) == 0;
    ia.drop(ByteView(a.data + at, n));
    ib.drop(ByteView(b.data + at, n));
    if (!same) return false;
  }
  return true;
}

void compare_raw(const std::string& name, const InspectImage& ia, ByteView a, const InspectImage& ib,
                 ByteView b, std::vector<DiffLine>& out) {
  const std::size_t n = std::min(a.size, b.size);
  std::size_t first = SIZE_MAX, count = 0;
  for (std::size_t at = 0; at < n; at += kWindow) {
    const std::size_t end = std::min(n, at + kWindow);
    for (std::size_t i = at; i < end; ++i)
      if (a.data[i] != b.data[i]) {
        if (first == SIZE_MAX) first = i;
        ++count;
      }
    ia.drop(ByteView(a.data + at, end - at));
    ib.drop(ByteView(b.data + at, end - at));
  }
  count += std::max(a.size, b.size) - n;
  if (first == SIZE_MAX && a.size != b.size) first = n;
  if (count == 0) return;
  out.push_back({"raw", "differ", name, "first difference at " + rel(first) + ", " + num(count) + " bytes differ"});
}

// `path` opened, or failed with what diff says about it.
Result<std::unique_ptr<InspectImage>> open_image(const char* path) {
  Result<std::unique_ptr<InspectImage>> img = inspect_open(path, 0, true);
  if (!img) return Status::failed(std::string(path) + " is not a flash image (" + img.status().message() + ")");
  return img;
}

// The image-wide settings.
void compare_settings(const InspectImage& a, const InspectImage& b, DiffReport& r) {
  auto setting = [&](const char* name, std::int64_t x, std::int64_t y) {
    if (x != y) r.lines.push_back({"setting", "changed", name, std::to_string(x) + " -> " + std::to_string(y)});
  };
  setting("table_version", a.version, b.version);
  setting("table_revision", a.table.version, b.table.version);
  setting("table_offset", static_cast<std::int64_t>(a.table_at), static_cast<std::int64_t>(b.table_at));
  setting("zlibmode", a.zlib_mode, b.zlib_mode);
  setting("write_protect", a.table.write_protect, b.table.write_protect);
  setting("crc32", a.table.crc32_enable, b.table.crc32_enable);
  setting("partition_count", a.table.count, b.table.count);
  if (!a.zlib_mode && !b.zlib_mode)
    setting("flash_size", static_cast<std::int64_t>(a.file_size()), static_cast<std::int64_t>(b.file_size()));
}

// Partitions by name (ignoring case, as lookups do), in name order; either side null
// where only the other image has the name.
using PartPairs = std::map<std::string, std::pair<const InspectPart*, const InspectPart*>>;
PartPairs pair_partitions(const InspectImage& a, const InspectImage& b) {
  auto key = [](const std::string& n) {
    std::string k = n;
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
  };
  std::map<std::string, const InspectPart*> pa, pb;
  for (const InspectPart& p : a.parts) pa.emplace(key(p.name), &p);
  for (const InspectPart& p : b.parts) pb.emplace(key(p.name), &p);
  PartPairs all;
  for (auto& [k, p] : pa) all[k].first = p;
  for (auto& [k, p] : pb) all[k].second = p;
  return all;
}

// The table entry's fields of a partition both images have.
void compare_entries(const InspectPart& x, const InspectPart& y, DiffReport& r) {
  const partition_info &i = x.info, &j = y.info;
  const std::string& name = y.name;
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
}

// The files of one file-system partition on both sides.
void compare_files(const InspectImage& a, const InspectPart& x, const InspectImage& b,
                   const InspectPart& y, const char* path_a, const char* path_b, DiffReport& r) {
  const std::string& name = y.name;
  std::optional<Listing> la, lb;
  {
    MessagesToErr quiet;
    la = listing_of(a, x);
    lb = listing_of(b, y);
  }
  if (!la || !lb) {
    r.lines.push_back({"partition", "unreadable", name,
                       std::string("the file system of ") + (!la ? path_a : path_b) + " cannot be read"});
    r.status = Status::failed(name + ": a file system cannot be read");
    compare_raw(name, a, x.bytes, b, y.bytes, r.lines);
    return;
  }
  std::size_t before = r.lines.size();
  auto ia = la->begin(), ib = lb->begin();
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
  if (r.lines.size() == before)
    r.lines.push_back({"partition", "bytes changed", name, "same files, different image bytes"});
}

// One partition name: added, removed, or its entry, then its files or bytes.
void compare_partition(const InspectImage& a, const InspectPart* x, const InspectImage& b,
                       const InspectPart* y, const char* path_a, const char* path_b, DiffReport& r) {
  if (!x || !y) {
    const InspectPart* p = x ? x : y;
    char sz[32];
    char at[32];
    std::snprintf(at, sizeof at, "0x%x", p->info.start_addr);
    r.lines.push_back({"partition", x ? "removed" : "added", p->name,
                       std::string(get_fstype(p->info.file_system_type)) + " at " + at + ", " +
                           get_size_str(sz, p->info.total_size)});
    return;
  }
  compare_entries(*x, *y, r);
  const partition_info &i = x->info, &j = y->info;
  if (is_table_name(y->name.c_str())) return;  // its changes are the settings above
  const bool same_bytes = same_span(a, x->used(), b, y->used());
  if (same_bytes && (has_tree(j.file_system_type) || same_span(a, x->bytes, b, y->bytes))) return;
  if (i.file_system_type == j.file_system_type && has_tree(j.file_system_type))
    compare_files(a, *x, b, *y, path_a, path_b, r);
  else
    compare_raw(y->name, a, x->bytes, b, y->bytes, r.lines);
}

}  // namespace

DiffReport diff_image_files(const char* path_a, const char* path_b) {
  DiffReport r;
  Result<std::unique_ptr<InspectImage>> opened_a = open_image(path_a);
  // B is opened only when A could be; either failure is the first said.
  Result<std::unique_ptr<InspectImage>> opened_b = opened_a ? open_image(path_b) : opened_a.status();
  if (!opened_b) {
    r.status = opened_b.status();
    return r;
  }
  const std::unique_ptr<InspectImage> a = opened_a.take(), b = opened_b.take();
  if (a->table_result == -1 || b->table_result == -1) {
    r.status = Status::failed(std::string(a->table_result == -1 ? path_a : path_b) +
                              ": the partition table cannot be read");
    return r;
  }
  compare_settings(*a, *b, r);
  for (auto& [k, pair] : pair_partitions(*a, *b))
    compare_partition(*a, pair.first, *b, pair.second, path_a, path_b, r);
  return r;
}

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

std::string diff_json(const char* a, const char* b, const DiffReport& r) {
  JsonWriter w;
  w.begin_object().key("a").str(a).key("b").str(b).key("same").boolean(r.status.is_ok() && r.lines.empty());
  if (!r.status) w.key("trouble").str(r.status.message());
  w.key("changes").begin_array();
  for (const DiffLine& l : r.lines) {
    w.begin_object().key("kind").str(l.kind).key("change").str(l.change);
    w.key("name").str(l.name).key("detail").str(l.detail).end_object();
  }
  w.end_array().end_object();
  return w.take() + "\n";
}

}  // namespace romsmith::flash
