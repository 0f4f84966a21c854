// Checked access to binary fields: views, a forward reader that fails instead of
// reading past its bytes, an appending writer, and shift-based load/store helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace romsmith {

// The order of the stored bytes, not of the host; a reader or writer is given one and keeps it for
// all its fields.
enum class Endian { little, big };

struct ByteView {  // borrowed; the owner outlives every view
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;

  ByteView() = default;
  ByteView(const std::uint8_t* d, std::size_t n) : data(d), size(n) {}
  // Implicit, so a vector can be passed where a view is expected. Growing the vector may move its
  // storage and leave the view dangling.
  ByteView(const std::vector<std::uint8_t>& v) : data(v.data()), size(v.size()) {}  // NOLINT

  // True when [at, at + n) lies inside the view; cannot wrap whatever at and n are.
  bool contains(std::size_t at, std::size_t n) const { return at <= size && n <= size - at; }
  ByteView sub(std::size_t at, std::size_t n) const {
    // A range that does not fit gives an empty view, never a shortened one. With size 10, sub(8,
    // 2) has two bytes and sub(8, 3) has none.
    return contains(at, n) ? ByteView(data + at, n) : ByteView();
  }
};

// The load helpers build values by shifts, so neither host byte order nor alignment of p matters.
// They check no bounds: p must have the full width readable.
inline std::uint16_t load_le16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t load_le32(const std::uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
  // shifted into the sign bit.
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t load_le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(load_le32(p)) |
         (static_cast<std::uint64_t>(load_le32(p + 4)) << 32);
}
inline std::uint16_t load_be16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t load_be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}
inline void store_le16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void store_le32(std::uint8_t* p, std::uint32_t v) {
  // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void store_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void store_be32(std::uint8_t* p, std::uint32_t v) {
  // The shifts run 24, 16, 8, 0, so 0x12345678 is stored as 12 34 56 78.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

// Reads forward. The first short read sets failed(); after that the reader stops
// moving and returns zeros, so a header can be decoded whole and checked once.
class ByteReader {
 public:
  ByteReader(ByteView bytes, Endian order) : bytes_(bytes), order_(order) {}

  std::uint8_t u8() {
    if (!ensure(1)) return 0;
    return bytes_.data[pos_++];
  }
  std::uint16_t u16() {
    if (!ensure(2)) return 0;
    const std::uint8_t* p = bytes_.data + pos_;
    pos_ += 2;
    return order_ == Endian::little ? load_le16(p) : load_be16(p);
  }
  std::uint32_t u32() {
    if (!ensure(4)) return 0;
    const std::uint8_t* p = bytes_.data + pos_;
    pos_ += 4;
    return order_ == Endian::little ? load_le32(p) : load_be32(p);
  }
  std::uint64_t u64() {
    // The two initialisers run in order, so a always holds the earlier four bytes; merging both
    // calls into one expression would leave their order open.
    std::uint64_t a = u32(), b = u32();
    return order_ == Endian::little ? (a | (b << 32)) : ((a << 32) | b);
  }
  ByteView take(std::size_t n) {  // a sub-view, no copy
    // An empty view also results from a successful take(0), so failed() is what tells the two
    // apart.
    if (!ensure(n)) return ByteView();
    ByteView v(bytes_.data + pos_, n);
    pos_ += n;
    return v;
  }
  // The position moves only when ensure succeeds; the comma expression then yields true.
  bool skip(std::size_t n) { return ensure(n) && ((pos_ += n), true); }
  bool seek(std::size_t at) {
    // Seeking exactly to the end is allowed. A reader that has failed stays failed, so seeking
    // back does not revive it.
    if (failed_ || at > bytes_.size) return fail();
    pos_ = at;
    return true;
  }
  std::size_t offset() const { return pos_; }
  // Cannot wrap, because ensure and seek keep pos_ at or below the size.
  std::size_t remaining() const { return bytes_.size - pos_; }
  bool failed() const { return failed_; }

 private:
  bool fail() {
    failed_ = true;
    return false;
  }
  // Gate for every forward move: it fails for good on the first short read and leaves pos_ where
  // it was.
  bool ensure(std::size_t n) {
    if (failed_ || !bytes_.contains(pos_, n)) return fail();
    return true;
  }
  ByteView bytes_;
  Endian order_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// Appends to a byte vector. Slots reserved for sizes and checksums are patched later.
class ByteWriter {
 public:
  // Keeps a reference, so the vector must outlive the writer. Bytes already in it stay, and
  // offsets and size() count from the vector's start, not from the writer's first byte.
  ByteWriter(std::vector<std::uint8_t>& out, Endian order) : out_(out), order_(order) {}
  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) {
    std::uint8_t b[2];
    order_ == Endian::little ? store_le16(b, v) : store_be16(b, v);
    bytes(b, 2);
  }
  void u32(std::uint32_t v) {
    std::uint8_t b[4];
    order_ == Endian::little ? store_le32(b, v) : store_be32(b, v);
    bytes(b, 4);
  }
  void u64(std::uint64_t v) {
    // Writes the halves in the order in which ByteReader::u64 reads them back.
    if (order_ == Endian::little) {
      u32(static_cast<std::uint32_t>(v));
      u32(static_cast<std::uint32_t>(v >> 32));
    } else {
      u32(static_cast<std::uint32_t>(v >> 32));
      u32(static_cast<std::uint32_t>(v));
    }
  }
  void bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    // The source must not lie inside the target vector, since insert does not accept a range of
    // its own elements.
    out_.insert(out_.end(), b, b + n);
  }
  void fill(std::uint8_t v, std::size_t n) { out_.insert(out_.end(), n, v); }
  // Gives an offset rather than a pointer because later appends may move the storage. On a vector
  // of 8 bytes it returns 8 and leaves the size at 12.
  std::size_t reserve_u32() {
    std::size_t at = out_.size();
    out_.insert(out_.end(), 4, 0);
    return at;
  }
  void patch_u32(std::size_t at, std::uint32_t v) {
    // Overwrites four bytes in place without a bounds check, so at should be an offset from
    // reserve_u32.
    order_ == Endian::little ? store_le32(out_.data() + at, v) : store_be32(out_.data() + at, v);
  }
  std::size_t size() const { return out_.size(); }

 private:
  std::vector<std::uint8_t>& out_;
  Endian order_;
};

}  // namespace romsmith
