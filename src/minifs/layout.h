// The on-flash layout of a minifs volume: page and block geometry, the 12 tag bytes of
// a page, the object header held in a header page and the block records of a file's
// data stream. Multi-byte fields are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/bytes.h"
#include "common/format_limits.h"

namespace romsmith::minifs {

constexpr int kPageBytes = 512;
constexpr int kDataBytesPerChunk = 500;
constexpr int kTagBytes = 12;
constexpr int kPagesPerBlock = 128;
constexpr int kBlockBytes = kPagesPerBlock * kPageBytes;  // 65536, the erase unit
constexpr int kMaxBlocks = 1024;                           // blocks of a buffer ever used
constexpr std::uint32_t kMaxChunkId = 0xFFFFF;
constexpr std::uint32_t kUnwrittenObjectId = 0x3FFFF;      // all ones: never written
constexpr std::uint32_t kHeaderByteCount = 0x3FF;
constexpr std::uint32_t kRootObjectId = 1;
constexpr std::uint64_t kDefaultVolumeSize = 0x1400000;  // 20 MiB: a volume made without a size

// Object types stored in the header's `type` field.
enum minifs_obj_type : std::uint32_t {
  MINIFS_OBJECT_TYPE_UNKNOWN = 0,
  MINIFS_OBJECT_TYPE_FILE = 1,
  MINIFS_OBJECT_TYPE_SYMLINK = 2,
  MINIFS_OBJECT_TYPE_DIRECTORY = 3,
  MINIFS_OBJECT_TYPE_HARDLINK = 4,
  MINIFS_OBJECT_TYPE_SPECIAL = 5,
};

// Number of one bits of each byte value.
constexpr std::array<std::uint8_t, 256> make_count_bits_table() {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    int n = 0;
    for (int v = i; v; v >>= 1) n += v & 1;
    t[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n);
  }
  return t;
}
inline constexpr std::array<std::uint8_t, 256> minifs_countBitsTable = make_count_bits_table();
inline int popcount8(std::uint8_t v) { return minifs_countBitsTable[v]; }

// The 12 tag bytes at page offset 500, kept as the bytes themselves so that every bit
// written (padding included) is the bit read back.
//   word 0: chunkId (bits 0-19), serialNumber (20-21), byteCount (22-31)
//   word 1: objectId (0-17), ecc (18-29), unusedStuff (30-31)
//   byte 8 pageStatus, byte 9 blockStatus, bytes 10-11 padding
struct minifs_PageTags {
  std::array<std::uint8_t, kTagBytes> b{};

  // Every bit set: the starting point of every tag value written.
  static minifs_PageTags ones() {
    minifs_PageTags t;
    t.b.fill(0xFF);
    return t;
  }
  static minifs_PageTags from(const std::uint8_t* raw) {
    minifs_PageTags t;
    std::memcpy(t.b.data(), raw, kTagBytes);
    return t;
  }
  // A data page or header page tag: all bits one except the named fields.
  static minifs_PageTags chunk(std::uint32_t chunk_id, std::uint32_t serial,
                               std::uint32_t byte_count, std::uint32_t object_id) {
    minifs_PageTags t = ones();
    t.set_chunkId(chunk_id);
    t.set_serialNumber(serial);
    t.set_byteCount(byte_count);
    t.set_objectId(object_id);
    return t;
  }
  // Deletion mark: words all ones, pageStatus 0.
  static minifs_PageTags deletion_mark() {
    minifs_PageTags t = ones();
    t.b[8] = 0x00;
    return t;
  }
  // Retirement mark for the first two pages of a block: blockStatus 0.
  static minifs_PageTags retirement_mark() {
    minifs_PageTags t = ones();
    t.b[9] = 0x00;
    return t;
  }

  std::uint32_t word0() const { return load_le32(b.data()); }
  std::uint32_t word1() const { return load_le32(b.data() + 4); }
  void set_word0(std::uint32_t v) { store_le32(b.data(), v); }
  void set_word1(std::uint32_t v) { store_le32(b.data() + 4, v); }

  std::uint32_t chunkId() const { return word0() & 0xFFFFFu; }
  std::uint32_t serialNumber() const { return (word0() >> 20) & 3u; }
  std::uint32_t byteCount() const { return word0() >> 22; }
  std::uint32_t objectId() const { return word1() & 0x3FFFFu; }
  std::uint32_t ecc() const { return (word1() >> 18) & 0xFFFu; }
  std::uint32_t unusedStuff() const { return word1() >> 30; }
  std::uint8_t pageStatus() const { return b[8]; }
  std::uint8_t blockStatus() const { return b[9]; }

  void set_chunkId(std::uint32_t v) { set_word0((word0() & ~0xFFFFFu) | (v & 0xFFFFFu)); }
  void set_serialNumber(std::uint32_t v) {
    set_word0((word0() & ~(3u << 20)) | ((v & 3u) << 20));
  }
  void set_byteCount(std::uint32_t v) {
    set_word0((word0() & 0x3FFFFFu) | ((v & 0x3FFu) << 22));
  }
  void set_objectId(std::uint32_t v) { set_word1((word1() & ~0x3FFFFu) | (v & 0x3FFFFu)); }
};

// Object header, the first 244 of the 500 data bytes of a header page (the rest 0xFF).
constexpr std::size_t kObjectHeaderBytes = 244;
constexpr std::size_t kNameBytes = 33;   // a name of at most 32 bytes, zero-padded
constexpr std::size_t kMaxName = 32;
constexpr std::size_t kAliasBytes = 160;
constexpr std::size_t kMaxAlias = 158;
constexpr std::uint8_t kFlagUpdating = 0x5A;  // 'Z': header written at the start of an update
constexpr std::uint8_t kFlagDone = 0xFF;

struct minifs_ObjectHeader {
  std::uint8_t flag_head = kFlagDone;          // 0
  std::uint8_t name[kNameBytes] = {};          // 1
  std::uint8_t pad1[2] = {};                   // 34
  std::uint32_t yst_mode = 0;                  // 36
  std::uint32_t yst_uid = 0;                   // 40
  std::uint32_t yst_gid = 0;                   // 44
  std::uint32_t yst_atime = 0;                 // 48
  std::uint32_t yst_mtime = 0;                 // 52
  std::uint32_t yst_ctime = 0;                 // 56
  std::uint32_t objectSize = 0;                // 60
  std::uint32_t rawFileSize = 0;               // 64
  std::uint32_t type = 0;                      // 68
  std::uint32_t parent_obj_id = 0;             // 72
  std::int32_t equiv_id = 0;                   // 76
  std::uint8_t alias[kAliasBytes] = {};        // 80
  std::uint8_t flag_end = kFlagDone;           // 240
  std::uint8_t pad2[3] = {};                   // 241

  // Length of the stored name: bytes before the first zero, at most 33.
  std::size_t name_length() const {
    std::size_t n = 0;
    while (n < kNameBytes && name[n]) ++n;
    return n;
  }
  void encode(std::uint8_t* out) const;  // 244 bytes
  static minifs_ObjectHeader decode(const std::uint8_t* in);  // 244 bytes
};

inline void minifs_ObjectHeader::encode(std::uint8_t* out) const {
  out[0] = flag_head;
  std::memcpy(out + 1, name, kNameBytes);
  std::memcpy(out + 34, pad1, 2);
  store_le32(out + 36, yst_mode);
  store_le32(out + 40, yst_uid);
  store_le32(out + 44, yst_gid);
  store_le32(out + 48, yst_atime);
  store_le32(out + 52, yst_mtime);
  store_le32(out + 56, yst_ctime);
  store_le32(out + 60, objectSize);
  store_le32(out + 64, rawFileSize);
  store_le32(out + 68, type);
  store_le32(out + 72, parent_obj_id);
  store_le32(out + 76, static_cast<std::uint32_t>(equiv_id));
  std::memcpy(out + 80, alias, kAliasBytes);
  out[240] = flag_end;
  std::memcpy(out + 241, pad2, 3);
}

inline minifs_ObjectHeader minifs_ObjectHeader::decode(const std::uint8_t* in) {
  minifs_ObjectHeader h;
  h.flag_head = in[0];
  std::memcpy(h.name, in + 1, kNameBytes);
  std::memcpy(h.pad1, in + 34, 2);
  h.yst_mode = load_le32(in + 36);
  h.yst_uid = load_le32(in + 40);
  h.yst_gid = load_le32(in + 44);
  h.yst_atime = load_le32(in + 48);
  h.yst_mtime = load_le32(in + 52);
  h.yst_ctime = load_le32(in + 56);
  h.objectSize = load_le32(in + 60);
  h.rawFileSize = load_le32(in + 64);
  h.type = load_le32(in + 68);
  h.parent_obj_id = load_le32(in + 72);
  h.equiv_id = static_cast<std::int32_t>(load_le32(in + 76));
  std::memcpy(h.alias, in + 80, kAliasBytes);
  h.flag_end = in[240];
  std::memcpy(h.pad2, in + 241, 3);
  return h;
}

// Block record header of a file's data stream; one record per 8192-byte block.
constexpr std::uint32_t kBlockMagic = 0xABCD;
constexpr std::size_t kBlockInfoBytes = 12;
constexpr std::uint32_t kContentBlockSize = 8192;
constexpr std::uint32_t kMaxCompressed = 0x1FF3;  // 8179: larger deflated blocks go raw
constexpr std::uint32_t kMaxContentBlocks = 1024;
constexpr std::uint32_t kMaxFileSize = kContentBlockSize * kMaxContentBlocks;  // 8 MiB
constexpr std::size_t kMaxVolumePath = 127;  // bytes of a path inside the volume

// What a volume holds, as every builder of the format checks it.
inline constexpr FormatLimits kLimits = {.format = "minifs",
                                         .max_name = kMaxName,
                                         .max_path = kMaxVolumePath,
                                         .max_file = kMaxFileSize,
                                         .max_target = kAliasBytes - 1,
                                         .special_nodes = false};

struct block_info {
  std::uint32_t magic = 0;        // 0: 0xABCD
  std::uint32_t crc = 0;          // 4: CRC-32 of the payload as stored
  std::uint16_t comprSize = 0;    // 8: payload length, at most 8192
  std::uint8_t sizeLow = 0;       // 10: low byte ^ high byte of comprSize
  std::uint8_t is_compress = 0;   // 11: 1 zlib stream, 0 raw block

  void encode(std::uint8_t* out) const {
    store_le32(out, magic);
    store_le32(out + 4, crc);
    store_le16(out + 8, comprSize);
    out[10] = sizeLow;
    out[11] = is_compress;
  }
  static block_info decode(const std::uint8_t* in) {
    block_info b;
    b.magic = load_le32(in);
    b.crc = load_le32(in + 4);
    b.comprSize = load_le16(in + 8);
    b.sizeLow = in[10];
    b.is_compress = in[11];
    return b;
  }
  static std::uint8_t check_byte(std::uint16_t size) {
    return static_cast<std::uint8_t>((size & 0xFF) ^ (size >> 8));
  }
};

}  // namespace romsmith::minifs
