// Metadata tables: one block, a whole table with its block map, an indexed table.
#include "squashfs/reader/metadata.h"

#include "common/console.h"

namespace romsmith::squashfs::reader {

namespace {

// Turns runs of compressed metadata blocks into flat byte vectors. Both table readers go through
// read_block, which checks one block, appends its bytes and hands back the next position.
// read_table follows blocks laid end to end and records where each one begins, and locate later
// uses that map to turn a block and offset into an index; read_indexed instead takes each block's
// position from a pointer list. Faults come back as false, with a message unless quiet is set.
template <typename... Args>
void say(bool quiet, const char* format, Args... args) {
  if (!quiet) console::err(format, args...);
}

}  // namespace

std::optional<std::size_t> MetaTable::locate(std::uint64_t block, std::uint32_t offset) const {
  auto it = blocks.find(block);
  if (it == blocks.end()) return std::nullopt;
  std::size_t at = it->second + offset;
  // The first test catches a sum that wrapped around. An offset exactly at the end passes, so a
  // caller must still check the length before reading there.
  if (at < it->second || at > bytes->size()) return std::nullopt;
  return at;
}

bool MetaReader::read_block(std::uint64_t pos, std::vector<std::uint8_t>& out,
                            std::uint64_t* next) const {
  std::size_t header = check_marker ? 3 : 2;
  // Testing pos first keeps the narrowing cast from turning a huge position into a small valid
  // one.
  if (pos > image.size || !image.contains(static_cast<std::size_t>(pos), header)) {
    say(quiet, "squashfs error: [%s %d] read_block: failed to read block @0x%llx\n", "read_block",
                 101, static_cast<unsigned long long>(pos));
    return false;
  }
  const std::uint8_t* p = image.data + pos;
  std::uint16_t word = load_le16(p);
  bool stored = (word & 0x8000) != 0;
  // The low 15 bits are the length and the top bit marks uncompressed bytes: 0x8010 is 16 stored
  // bytes, 0x0010 is 16 compressed ones.
  std::size_t length = word & 0x7FFF;
  if ((check_marker && p[2] != 0xFF) || length == 0 || length > kMetadataSize ||
      !image.contains(static_cast<std::size_t>(pos) + header, length)) {
    say(quiet, "squashfs error: [%s %d] read_block: failed to read block @0x%llx\n", "read_block",
                 102, static_cast<unsigned long long>(pos));
    return false;
  }
  ByteView in(p + header, length);
  std::size_t at = out.size();
  if (stored) {
    out.insert(out.end(), in.data, in.data + in.size);
  } else {
    // The decoder writes straight into the vector, so room for a full block is made first, then
    // cut to the decoded size, or back to the old size on failure.
    out.resize(at + kMetadataSize);
    codec::Decoded r = decode(in, out.data() + at, kMetadataSize);
    if (!r.ok) {
      out.resize(at);
      say(quiet, "squashfs error: [%s %d] %s uncompress failed with error code %d\n",
                   "read_block", 103, codec_name, r.code);
      say(quiet, "squashfs error: [%s %d] read_block: failed to read block @0x%llx\n",
                   "read_block", 104, static_cast<unsigned long long>(pos));
      return false;
    }
    out.resize(at + r.size);
  }
  *next = pos + header + length;
  return true;
}

bool MetaReader::read_table(std::uint64_t start, std::uint64_t end, MetaTable& table) const {
  std::vector<std::uint8_t>& out = *table.bytes;
  out.clear();
  table.blocks.clear();
  if (end > image.size) end = image.size;
  std::uint64_t pos = start;
  while (pos < end) {
    if (out.capacity() - out.size() < kMetadataSize) out.reserve(out.size() + 16 * kMetadataSize);
    // Recorded before the read, while out.size() is still the offset where this block's bytes will
    // begin.
    table.blocks.emplace(pos - start, out.size());
    std::uint64_t next = 0;
    if (!read_block(pos, out, &next)) return false;
    if (next > end) {
      say(quiet, "squashfs error: [%s %d] read_block: failed to read block @0x%llx\n",
                   "read_table", 111, static_cast<unsigned long long>(pos));
      return false;
    }
    pos = next;
  }
  return true;
}

bool MetaReader::read_indexed(std::uint64_t index_start, std::uint64_t count,
                              std::size_t entry_size, std::vector<std::uint8_t>& out) const {
  out.clear();
  if (count == 0) return true;
  std::uint64_t bytes = count * entry_size;
  // Rounds up, so one byte past a full block needs a second pointer.
  std::uint64_t nblocks = (bytes + kMetadataSize - 1) / kMetadataSize;
  if (index_start > image.size ||
      !image.contains(static_cast<std::size_t>(index_start), static_cast<std::size_t>(nblocks * 8))) {
    say(quiet, "squashfs error: %s %d read on filesystem failed because %s\n", "read_indexed",
                 121, "the table index lies outside the image");
    return false;
  }
  out.reserve(static_cast<std::size_t>(nblocks * kMetadataSize));
  for (std::uint64_t i = 0; i < nblocks; ++i) {
    // List entries are absolute image positions, unlike the table-relative keys of read_table.
    std::uint64_t pos = load_le64(image.data + index_start + i * 8);
    std::uint64_t next = 0;
    std::size_t before = out.size();
    if (!read_block(pos, out, &next)) return false;
    // Every block but the last is full.
    if (i + 1 < nblocks && out.size() - before != kMetadataSize) {
      say(quiet, "squashfs error: [%s %d] read_block: failed to read block @0x%llx\n",
                   "read_indexed", 122, static_cast<unsigned long long>(pos));
      return false;
    }
  }
  if (out.size() < bytes) {
    say(quiet, "squashfs error: %s %d read on filesystem failed because %s\n", "read_indexed",
                 123, "the table is shorter than its entries");
    return false;
  }
  // Drops whatever the last block holds beyond the final entry.
  out.resize(static_cast<std::size_t>(bytes));
  return true;
}

}  // namespace romsmith::squashfs::reader
