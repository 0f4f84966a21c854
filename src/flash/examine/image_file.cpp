// Opening an image file for inspection without the loader's side effects.
#include "flash/examine/image_file.h"

#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "common/pieces.h"
#include "flash/image.h"

namespace romsmith::flash {
namespace {

constexpr std::size_t kLargestKept = std::size_t{1} << 30;  // no image is larger

// A deflate stream codes at most 258 bytes in two bits: what `csize` bytes inflate to.
std::uint64_t most_inflated(std::uint64_t csize) { return csize * 1032 + 4096; }

// Inflates the `csize`-byte zlib-mode block at `at` of `fd`, read in pieces, into exactly
// `expect` bytes; failed, with why, otherwise. No more is allocated than the block can
// inflate to.
Status inflate_exact(int fd, std::uint64_t at, std::uint64_t csize, std::vector<std::uint8_t>& out,
                     std::size_t expect) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  thread_local std::vector<std::uint8_t> piece(kPiece);
  out.assign(static_cast<std::size_t>(std::min<std::uint64_t>(expect, most_inflated(csize))), 0);
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return Status::failed("zlib could not start");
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
        inflateEnd(&s);
        return Status::failed(std::string("block cannot be read (") +
                              (errno ? std::strerror(errno) : "file cut short") + ")");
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
    inflateEnd(&s);
    return Status::failed("block inflates to more than the partition's main area");
  }
  Status st;
  if (r == Z_STREAM_END && s.total_out != expect)
    st = Status::failed("block inflates to " + std::to_string(s.total_out) + " bytes, not the " +
                        std::to_string(expect) + " of the partition's main area");
  else if (r != Z_STREAM_END)
    st = Status::failed(std::string("block does not inflate (") + (s.msg ? s.msg : zError(r)) + ")");
  else if (const std::uint64_t after = s.avail_in + (csize - fed); after != 0)
    st = Status::failed("block has " + std::to_string(after) + " bytes after its zlib stream");
  inflateEnd(&s);
  return st;
}

// Every grid offset of the mapped file `fd` holding a table magic. Holes read as zeros,
// which hold none: they are passed over unread. The pages read stay mapped for the
// checks that follow, unless the file is larger than any image.
void find_copies(int fd, const InspectImage& img, std::vector<std::size_t>& copies) {
  constexpr std::size_t kWindow = std::size_t{4} << 20;  // a multiple of the grid
  const host_fs::MappedFile& file = img.file;
  const std::uint8_t* d = file.data();
  const std::size_t len = file.size();
  std::size_t at = 0;
  while (at < len) {
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    std::size_t from = data < 0 ? at : std::max(at, static_cast<std::size_t>(data) / kTableGrid * kTableGrid);
    const off_t hole = data < 0 ? -1 : ::lseek(fd, static_cast<off_t>(from), SEEK_HOLE);
    const std::size_t to = hole < 0 ? len : std::min(len, static_cast<std::size_t>(hole));
    for (; from < to; from += kWindow) {
      const std::size_t end = std::min(to, from + kWindow);
      for (std::size_t off = from; off < end && off + 4 <= len; off += kTableGrid)
        if (table_for_magic(load_be32(d + off))) copies.push_back(off);
      img.let_go(ByteView(d + from, end - from));
    }
    at = (std::max(to, at + 1) + kTableGrid - 1) / kTableGrid * kTableGrid;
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

namespace {

// The mapped file and the table in use: after the zlib-mode magic, or the first on the
// grid, every grid offset holding a table magic being a copy. A huge file that is no
// image (a sparse disk file, say) is refused without being read whole or held in memory.
Result<const TableFormat*> find_table(InspectImage& img, host_fs::InputFile& in) {
  const std::uint64_t len64 = in.size();
  if (len64 < kMinImage) return Status::failed(image_words::kShortFile);
  std::uint8_t head[kZlibModeMagicSize];
  if (!in.read_at(0, head, sizeof head)) return Status::failed("cannot be read: " + in.reason());
  img.zlib_mode = is_zlib_mode(ByteView(head, sizeof head));
  if (img.zlib_mode) {
    img.table_at = kZlibModeMagicSize;
    img.copies.push_back(kZlibModeMagicSize);
  }
  img.file = host_fs::MappedFile(in.fd(), static_cast<std::size_t>(len64));
  if (!img.file.ok()) return Status::failed(std::string("cannot be mapped: ") + std::strerror(errno));
  if (!img.zlib_mode) {
    find_copies(in.fd(), img, img.copies);
    if (img.copies.empty()) return Status::failed(image_words::kNoTable);
    img.table_at = img.copies.front();
  }
  const TableFormat* format = table_for_magic(load_be32(img.file.data() + img.table_at));
  if (!format) return Status::failed(image_words::kNoTableAfterZlibMagic);
  img.version = format->version;
  img.layout = format->layout;
  return format;
}

// Reads the table and its descriptors, by start address (equal starts in table order);
// false, with the problem noted, when there is no table to read them from.
bool read_descriptors(InspectImage& img, const TableFormat& format) {
  const std::uint8_t* d = img.file.data();
  const std::size_t at = img.table_at;
  if (img.file.size() - at < img.layout.size) {
    img.table_result = -1;
    img.problems.push_back({image_words::kTableCut, hex(at)});
    return false;
  }
  const std::uint32_t count = d[at + 4];
  if (count > img.layout.part_num) {
    img.table_result = -1;
    img.problems.push_back(
        {image_words::table_count(count, img.version, img.layout.part_num), hex(at + 4)});
    return false;
  }
  img.table_result = format.read(&img.table, d + at, img.layout.size);
  for (std::uint32_t j = 0; j < count; ++j) {
    InspectPart p;
    p.info = img.table.tables[j];
    p.index = j;
    char name[8] = {};
    std::memcpy(name, p.info.name, 7);
    p.name = name;
    img.parts.push_back(std::move(p));
  }
  std::stable_sort(img.parts.begin(), img.parts.end(), [](const InspectPart& a, const InspectPart& b) {
    return a.info.start_addr < b.info.start_addr;
  });
  return true;
}

// A plain image: each partition's bytes where the table puts them, as far as the file goes.
void cut_plain(InspectImage& img) {
  const std::uint8_t* d = img.file.data();
  const std::size_t len = img.file.size();
  for (InspectPart& p : img.parts) {
    const std::uint64_t start = p.info.start_addr, total = p.info.total_size;
    const std::uint64_t held = start >= len ? 0 : std::min<std::uint64_t>(total, len - start);
    p.bytes = ByteView(held ? d + start : nullptr, static_cast<std::size_t>(held));
    p.missing = total - held;
  }
}

using Block = std::pair<InspectPart*, std::uint64_t>;  // a partition and its block's size

// zlib mode: the table copies, then one block per partition with data, in address
// order. Returns the blocks to inflate.
std::vector<Block> cut_zlib_mode(InspectImage& img) {
  const std::uint8_t* d = img.file.data();
  const std::size_t len = img.file.size();
  std::size_t pos = kZlibModeMagicSize;
  for (InspectPart& p : img.parts) {
    if (!is_table_name(p.name.c_str())) continue;
    if (len - std::min(pos, len) < img.layout.size) {
      p.present = false;
      img.problems.push_back({"zlib-mode table copy cut short", hex(pos)});
      continue;
    }
    p.bytes = ByteView(d + pos, img.layout.size);
    p.block_at = pos;
    pos += img.layout.size;
  }
  std::vector<Block> blocks;
  for (InspectPart& p : img.parts) {
    if (is_table_name(p.name.c_str())) continue;
    p.present = false;
    if (pos >= len || len - pos < kCompressHeadSize) continue;
    char stored[kCompressHeadNameLen + 1] = {};
    std::memcpy(stored, d + pos + kCompressHeadName, kCompressHeadNameLen);
    // The header holds the name as saved (up to 8 bytes); the table keeps 7 of them.
    if (p.name.empty() || std::strncmp(stored, p.name.c_str(), 7) != 0 ||
        (p.name.size() < 7 && stored[p.name.size()] != 0))
      continue;  // a partition saved without data has no block
    const std::uint32_t csize = load_le32(d + pos + kCompressHeadLength);
    p.present = true;
    p.block_at = pos;
    if (csize > len - pos - kCompressHeadSize) {
      img.problems.push_back({"block of " + p.name + " runs past the end of the file", hex(pos)});
      pos = len;
      p.present = false;
      break;
    }
    blocks.emplace_back(&p, csize);
    pos += kCompressHeadSize + csize;
  }
  if (pos < len)
    img.problems.push_back({"bytes after the last block name no partition in address order", hex(pos)});
  return blocks;
}

// Inflates the blocks from `fd` on `threads` threads; a block that fails leaves its
// partition without bytes, and a problem in block order.
void inflate_blocks(InspectImage& img, int fd, const std::vector<Block>& blocks, unsigned threads) {
  std::vector<Status> results(blocks.size());
  parallel_for(
      blocks.size(),
      [&](std::size_t i) {
        InspectPart& p = *blocks[i].first;
        results[i] = inflate_exact(fd, p.block_at + kCompressHeadSize, blocks[i].second, p.own,
                                   p.info.partition_size);
        if (!results[i]) {
          p.own.clear();
          p.own.shrink_to_fit();
        }
        p.bytes = ByteView(p.own.data(), p.own.size());
      },
      threads);
  for (std::size_t i = 0; i < blocks.size(); ++i)
    if (!results[i])
      img.problems.push_back({results[i].message() + " (" + blocks[i].first->name + ")", hex(blocks[i].first->block_at)});
}

}  // namespace

Result<std::unique_ptr<InspectImage>> inspect_open(const char* path, unsigned threads, bool windowed) {
  auto img = std::make_unique<InspectImage>();
  img->windowed = windowed;
  host_fs::InputFile in(path);
  if (!in.ok()) return Status::failed("cannot be read: " + in.reason());
  const Result<const TableFormat*> format = find_table(*img, in);
  if (!format) return format.status();
  if (!read_descriptors(*img, **format)) return img;
  if (!img->zlib_mode) {
    cut_plain(*img);
    return img;
  }
  const std::vector<Block> blocks = cut_zlib_mode(*img);
  inflate_blocks(*img, in.fd(), blocks, threads ? threads : std::max(1u, std::thread::hardware_concurrency()));
  return img;
}

}  // namespace romsmith::flash
