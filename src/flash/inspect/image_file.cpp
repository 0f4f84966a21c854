// Opening an image file for inspection without the loader's side effects.
#include "flash/inspect/image_file.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "flash/image.h"
#include "flash/parallel.h"

namespace romsmith::flash {
namespace {

constexpr std::size_t kMinImage = 1024;
constexpr std::size_t kGrid = 512;
constexpr char kZlibMagic[] = "zlibmode";
constexpr std::size_t kZlibMagicSize = 8;
constexpr std::size_t kBlockHead = 12;

bool layout_for(std::uint32_t magic, int* version, TableLayout* layout) {
  if (magic == kMagicV1) { *version = 1; *layout = kLayoutV1; return true; }
  if (magic == kMagicV2) { *version = 2; *layout = kLayoutV2; return true; }
  if (magic == kMagicV4) { *version = 4; *layout = kLayoutV4; return true; }
  return false;
}

int read_table(int version, partition_table* t, const std::uint8_t* at, std::size_t n) {
  if (version == 2) return flash_table_v2_read(t, at, n);
  if (version == 4) return flash_table_v4_read(t, at, n);
  return flash_table_read(t, at, n);
}

// Inflates one zlib-mode block into exactly `expect` bytes; false otherwise.
bool inflate_exact(ByteView in, std::vector<std::uint8_t>& out, std::size_t expect, std::string* why) {
  out.assign(expect, 0);
  z_stream s{};
  if (inflateInit(&s) != Z_OK) {
    *why = "zlib could not start";
    return false;
  }
  std::uint8_t spare = 0;
  s.next_in = const_cast<Bytef*>(in.data);
  s.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size, UINT32_MAX));
  s.next_out = expect ? out.data() : &spare;
  s.avail_out = static_cast<uInt>(expect);
  int r = inflate(&s, Z_FINISH);
  if (r == Z_BUF_ERROR && s.avail_out == 0) {
    // Out of room: see whether the stream holds more than the partition.
    s.next_out = &spare;
    s.avail_out = 1;
    r = inflate(&s, Z_FINISH);
    if (r == Z_STREAM_END || s.avail_out == 0) {
      *why = "block inflates to more than the partition's main area";
      inflateEnd(&s);
      return false;
    }
  }
  bool ok = r == Z_STREAM_END && s.total_out == expect;
  if (!ok) {
    if (r == Z_STREAM_END)
      *why = "block inflates to " + std::to_string(s.total_out) + " bytes, not the " +
             std::to_string(expect) + " of the partition's main area";
    else
      *why = std::string("block does not inflate (") + (s.msg ? s.msg : zError(r)) + ")";
  } else if (s.avail_in != 0) {
    *why = "block has " + std::to_string(s.avail_in) + " bytes after its zlib stream";
    ok = false;
  }
  inflateEnd(&s);
  return ok;
}

}  // namespace

std::vector<std::uint8_t> InspectPart::with_erased_tail() const {
  constexpr std::uint64_t kMaxErasedTail = 16u << 20;
  std::vector<std::uint8_t> v(bytes.data, bytes.data + bytes.size);
  v.resize(static_cast<std::size_t>(std::min<std::uint64_t>(info.total_size, bytes.size + kMaxErasedTail)), 0xFF);
  return v;
}

bool is_table_name(const char* name) { return name_equals(name, "TABLE"); }

Result<std::unique_ptr<InspectImage>> inspect_open(const char* path, unsigned threads) {
  auto img = std::make_unique<InspectImage>();
  img->file = host_fs::MappedFile(path);
  if (!img->file.ok()) return Status::failed("cannot be read");
  const std::uint8_t* d = img->file.data();
  const std::size_t len = img->file.size();
  if (len < kMinImage) return Status::failed("shorter than 1024 bytes");
  img->zlib_mode = std::memcmp(d, kZlibMagic, kZlibMagicSize) == 0;
  if (img->zlib_mode) {
    img->table_at = kZlibMagicSize;
    img->copies.push_back(kZlibMagicSize);
  } else {
    for (std::size_t off = 0; off + 4 <= len; off += kGrid) {
      int v;
      TableLayout l;
      if (layout_for(load_be32(d + off), &v, &l)) img->copies.push_back(off);
    }
    if (img->copies.empty()) return Status::failed("no partition table on the 512-byte grid");
    img->table_at = img->copies.front();
  }
  if (!layout_for(load_be32(d + img->table_at), &img->version, &img->layout)) return Status::failed("no partition table after the zlib-mode magic");
  const std::size_t at = img->table_at;
  if (len - at < img->layout.size) {
    img->table_result = -1;
    img->problems.push_back({"table cut short by the end of the file", hex(at)});
    return img;
  }
  const std::uint32_t count = d[at + 4];
  if (count > img->layout.part_num) {
    img->table_result = -1;
    img->problems.push_back({"table counts " + std::to_string(count) + " partitions, version " +
                                 std::to_string(img->version) + " holds at most " +
                                 std::to_string(img->layout.part_num),
                             hex(at + 4)});
    return img;
  }
  img->table_result = read_table(img->version, &img->table, d + at, img->layout.size);

  for (std::uint32_t j = 0; j < count; ++j) {
    InspectPart p;
    p.info = img->table.tables[j];
    p.index = j;
    char name[8] = {};
    std::memcpy(name, p.info.name, 7);
    p.name = name;
    img->parts.push_back(std::move(p));
  }
  std::stable_sort(img->parts.begin(), img->parts.end(), [](const InspectPart& a, const InspectPart& b) {
    return a.info.start_addr < b.info.start_addr;
  });

  if (!img->zlib_mode) {
    for (InspectPart& p : img->parts) {
      const std::uint64_t start = p.info.start_addr, total = p.info.total_size;
      const std::uint64_t held = start >= len ? 0 : std::min<std::uint64_t>(total, len - start);
      p.bytes = ByteView(held ? d + start : nullptr, static_cast<std::size_t>(held));
      p.missing = total - held;
    }
    return img;
  }

  // zlib mode: the tables, then one block per partition with data, in address order.
  std::size_t pos = kZlibMagicSize;
  for (InspectPart& p : img->parts) {
    if (!is_table_name(p.name.c_str())) continue;
    if (len - std::min(pos, len) < img->layout.size) {
      p.present = false;
      img->problems.push_back({"zlib-mode table copy cut short", hex(pos)});
      continue;
    }
    p.bytes = ByteView(d + pos, img->layout.size);
    p.block_at = pos;
    pos += img->layout.size;
  }
  std::vector<std::pair<InspectPart*, ByteView>> blocks;
  for (InspectPart& p : img->parts) {
    if (is_table_name(p.name.c_str())) continue;
    p.present = false;
    if (pos >= len || len - pos < kBlockHead) continue;
    char stored[9] = {};
    std::memcpy(stored, d + pos, 8);
    // The header holds the name as saved (up to 8 bytes); the table keeps 7 of them.
    if (p.name.empty() || std::strncmp(stored, p.name.c_str(), 7) != 0 ||
        (p.name.size() < 7 && stored[p.name.size()] != 0))
      continue;  // a partition saved without data has no block
    const std::uint32_t csize = load_le32(d + pos + 8);
    p.present = true;
    p.block_at = pos;
    if (csize > len - pos - kBlockHead) {
      img->problems.push_back({"block of " + p.name + " runs past the end of the file", hex(pos)});
      pos = len;
      p.present = false;
      break;
    }
    blocks.emplace_back(&p, ByteView(d + pos + kBlockHead, csize));
    pos += kBlockHead + csize;
  }
  if (pos < len)
    img->problems.push_back({"bytes after the last block name no partition in address order", hex(pos)});
  std::vector<std::string> whys(blocks.size());
  unsigned hw = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  parallel_for(
      blocks.size(),
      [&](std::size_t i) {
        InspectPart& p = *blocks[i].first;
        if (!inflate_exact(blocks[i].second, p.own, p.info.partition_size, &whys[i])) {
          p.own.clear();
          p.own.shrink_to_fit();
        }
        p.bytes = ByteView(p.own.data(), p.own.size());
      },
      hw);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (!whys[i].empty()) img->problems.push_back({whys[i] + " (" + blocks[i].first->name + ")", hex(blocks[i].first->block_at)});
  return img;
}

}  // namespace romsmith::flash
