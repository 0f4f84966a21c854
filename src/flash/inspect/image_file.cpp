// Opening an image file for inspection without the loader's side effects.
#include "flash/inspect/image_file.h"

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "flash/image.h"
#include "flash/parallel.h"

namespace romsmith::flash {
namespace {

constexpr std::size_t kGrid = 512;
constexpr std::size_t kBlockHead = 12;
constexpr std::size_t kLargestKept = std::size_t{1} << 30;  // no image is larger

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

// A deflate stream codes at most 258 bytes in two bits: what `csize` bytes inflate to.
std::uint64_t most_inflated(std::uint64_t csize) { return csize * 1032 + 4096; }

// Inflates the `csize`-byte zlib-mode block at `at` of `fd`, read in pieces, into exactly
// `expect` bytes; false otherwise. No more is allocated than the block can inflate to.
bool inflate_exact(int fd, std::uint64_t at, std::uint64_t csize, std::vector<std::uint8_t>& out,
                   std::size_t expect, std::string* why) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  thread_local std::vector<std::uint8_t> piece(kPiece);
  out.assign(static_cast<std::size_t>(std::min<std::uint64_t>(expect, most_inflated(csize))), 0);
  z_stream s{};
  if (inflateInit(&s) != Z_OK) {
    *why = "zlib could not start";
    return false;
  }
  std::uint8_t spare = 0;
  bool past_end = false;  // the partition is full: one more byte says the block is too big
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  std::uint64_t fed = 0;
  int r = Z_OK;
  for (;;) {
    if (s.avail_in == 0 && fed < csize) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, csize - fed));
      if (host_fs::pread_all(fd, at + fed, piece.data(), n) != n) {
        *why = std::string("block cannot be read (") + (errno ? std::strerror(errno) : "file cut short") + ")";
        inflateEnd(&s);
        return false;
      }
      fed += n;
      s.next_in = piece.data();
      s.avail_in = static_cast<uInt>(n);
    }
    if (s.avail_out == 0) {
      if (past_end) break;
      if (out.size() < expect) {
        // Reached only if a block beats the bound above.
        const std::size_t done = out.size();
        out.resize(expect, 0);
        s.next_out = out.data() + done;
        s.avail_out = static_cast<uInt>(expect - done);
      } else {
        past_end = true;
        s.next_out = &spare;
        s.avail_out = 1;
      }
    }
    r = inflate(&s, Z_NO_FLUSH);
    if (r == Z_STREAM_END || (r != Z_OK && r != Z_BUF_ERROR)) break;
    if (r == Z_BUF_ERROR && s.avail_in == 0 && fed == csize && s.avail_out != 0) break;  // cut short
  }
  if (past_end && s.avail_out == 0) {
    *why = "block inflates to more than the partition's main area";
    inflateEnd(&s);
    return false;
  }
  bool ok = r == Z_STREAM_END && s.total_out == expect;
  if (!ok) {
    if (r == Z_STREAM_END)
      *why = "block inflates to " + std::to_string(s.total_out) + " bytes, not the " +
             std::to_string(expect) + " of the partition's main area";
    else
      *why = std::string("block does not inflate (") + (s.msg ? s.msg : zError(r)) + ")";
  } else if (const std::uint64_t after = s.avail_in + (csize - fed); after != 0) {
    *why = "block has " + std::to_string(after) + " bytes after its zlib stream";
    ok = false;
  }
  inflateEnd(&s);
  return ok;
}

// Every grid offset of the mapped file `fd` holding a table magic. Holes read as zeros,
// which hold none: they are passed over unread. The pages read stay mapped for the
// checks that follow, unless the file is larger than any image.
void find_copies(int fd, const InspectImage& img, std::vector<std::size_t>& copies) {
  constexpr std::size_t kWindow = std::size_t{64} << 20;  // a multiple of the grid
  const host_fs::MappedFile& file = img.file;
  const std::uint8_t* d = file.data();
  const std::size_t len = file.size();
  std::size_t at = 0;
  while (at < len) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    std::size_t from = data < 0 ? at : std::max(at, static_cast<std::size_t>(data) / kGrid * kGrid);
    const off_t hole = data < 0 ? -1 : ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
    const std::size_t to = hole < 0 ? len : std::min(len, static_cast<std::size_t>(hole));
    for (; from < to; from += kWindow) {
      const std::size_t end = std::min(to, from + kWindow);
      int v;
      TableLayout l;
      for (std::size_t off = from; off < end && off + 4 <= len; off += kGrid)
        if (layout_for(load_be32(d + off), &v, &l)) copies.push_back(off);
      img.let_go(ByteView(d + from, end - from));
    }
    at = (std::max(to, at + 1) + kGrid - 1) / kGrid * kGrid;
  }
}

}  // namespace

std::vector<std::uint8_t> InspectPart::with_erased_tail() const {
  constexpr std::uint64_t kMaxErasedTail = 16u << 20;
  std::vector<std::uint8_t> v(bytes.data, bytes.data + bytes.size);
  v.resize(static_cast<std::size_t>(std::min<std::uint64_t>(info.total_size, bytes.size + kMaxErasedTail)), 0xFF);
  return v;
}

void InspectImage::let_go(ByteView v) const {
  if (windowed || file.size() > kLargestKept) drop(v);
}

void InspectImage::drop(ByteView v) const {
  const auto at = reinterpret_cast<std::uintptr_t>(v.data), base = reinterpret_cast<std::uintptr_t>(file.data());
  if (!v.data || at < base || at - base >= file.size()) return;
  file.release(at - base, v.size);
}

bool is_table_name(const char* name) { return name_equals(name, "TABLE"); }


std::unique_ptr<InspectImage> inspect_open(const char* path, std::string* why, unsigned threads,
                                           bool windowed) {
  auto img = std::make_unique<InspectImage>();
  img->windowed = windowed;
  // A huge file that is no image (a sparse disk file, say) is refused without being
  // read whole or held in memory.
  host_fs::InputFile in(path);
  if (!in.ok()) {
    *why = "cannot be read: " + in.reason();
    return nullptr;
  }
  const std::uint64_t len64 = in.size();
  if (len64 < kMinImage) {
    *why = image_words::kShortFile;
    return nullptr;
  }
  std::uint8_t head[kZlibModeMagicSize];
  if (!in.read_at(0, head, sizeof head)) {
    *why = "cannot be read: " + in.reason();
    return nullptr;
  }
  img->zlib_mode = is_zlib_mode(ByteView(head, sizeof head));
  if (img->zlib_mode) {
    img->table_at = kZlibModeMagicSize;
    img->copies.push_back(kZlibModeMagicSize);
  }
  img->file = host_fs::MappedFile(in.fd(), static_cast<std::size_t>(len64));
  if (!img->file.ok()) {
    *why = std::string("cannot be mapped: ") + std::strerror(errno);
    return nullptr;
  }
  if (!img->zlib_mode) {
    find_copies(in.fd(), *img, img->copies);
    if (img->copies.empty()) {
      *why = image_words::kNoTable;
      return nullptr;
    }
    img->table_at = img->copies.front();
  }
  const std::uint8_t* d = img->file.data();
  const std::size_t len = img->file.size();
  if (!layout_for(load_be32(d + img->table_at), &img->version, &img->layout)) {
    *why = image_words::kNoTableAfterZlibMagic;
    return nullptr;
  }
  const std::size_t at = img->table_at;
  if (len - at < img->layout.size) {
    img->table_result = -1;
    img->problems.push_back({image_words::kTableCut, hex(at)});
    return img;
  }
  const std::uint32_t count = d[at + 4];
  if (count > img->layout.part_num) {
    img->table_result = -1;
    img->problems.push_back(
        {image_words::table_count(count, img->version, img->layout.part_num), hex(at + 4)});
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
  std::size_t pos = kZlibModeMagicSize;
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
  std::vector<std::pair<InspectPart*, std::uint64_t>> blocks;  // and the block's size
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
    blocks.emplace_back(&p, csize);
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
        if (!inflate_exact(in.fd(), p.block_at + kBlockHead, blocks[i].second, p.own, p.info.partition_size,
                           &whys[i])) {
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
