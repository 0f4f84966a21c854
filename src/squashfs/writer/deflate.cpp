// The metadata block writer.
#include "squashfs/writer/deflate.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/console.h"

namespace romsmith::squashfs::writer {

// Tests eight bytes at a time, then the rest singly: 20 bytes take two words and four bytes.
// memcpy reads a word at any alignment. A zero length gives true.
bool all_zero(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

MetadataWriter::MetadataWriter(BlockEncoder* codec, bool stored, bool check_marker)
    : codec_(codec), stored_(stored), check_marker_(check_marker) {
  pending_.reserve(kMetadataSize);
}

Status MetadataWriter::append(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    std::size_t take = std::min(n, kMetadataSize - pending_.size());
    pending_.insert(pending_.end(), p, p + take);
    p += take;
    n -= take;
    // Flushed as soon as full, so block_position() names the block of the next byte.
    if (pending_.size() == kMetadataSize) ROMSMITH_TRY(flush_block());
  }
  return Status::ok();
}

// With nothing pending no block is added, so 16384 bytes make two blocks and not a third, empty
// one.
Status MetadataWriter::finish() {
  if (!pending_.empty()) ROMSMITH_TRY(flush_block());
  return Status::ok();
}

Status MetadataWriter::flush_block() {
  bool compressed = false;
  if (!stored_ && codec_) {
    Result<bool> r = codec_->compress(ByteView(pending_), scratch_);
    if (!r.ok()) return r.status();
    compressed = *r;
  }
  const std::vector<std::uint8_t>& body = compressed ? scratch_ : pending_;
  // Recorded before the header goes in, so the start is the position of the header's first byte.
  starts_.push_back(out_.size());
  std::uint8_t h[2];
  // The flag marks an uncompressed body; the length counts the body alone, without the header or
  // the marker byte.
  store_le16(h, static_cast<std::uint16_t>(body.size() | (compressed ? 0 : kMetadataStoredBit)));
  out_.insert(out_.end(), h, h + 2);
  if (check_marker_) out_.push_back(0xFF);
  out_.insert(out_.end(), body.begin(), body.end());
  pending_.clear();
  return Status::ok();
}

}  // namespace romsmith::squashfs::writer
