// Stamping and clearing the release information block.
#include "flash/build/release.h"

#include <algorithm>
#include <cstring>

#include "common/bytes.h"
#include "common/checksum.h"
#include "common/console.h"
#include "flash/build/save.h"

namespace romsmith::flash {
namespace {

// The block may only go over erased flash, a cleared block (all zero) or a stamped
// one (magic and CRC-32 of its string field): anything else is someone's data, such
// as the code of a boot loader that fills its partition.
bool may_hold_release_block(const std::uint8_t* at) {
  // Looks at all 256 bytes, so a block that is partly erased and partly zero passes neither test.
  const auto all = [at](std::uint8_t v) {
    return std::all_of(at, at + kReleaseInfoSize, [v](std::uint8_t b) { return b == v; });
  };
  if (all(0xFF) || all(0x00)) return true;
  // The magic alone could occur in other data, so the checksum must match too. It covers the whole
  // string field with its padding, just as flash_add_release computes it.
  return load_le32(at) == kReleaseMagic &&
         load_le32(at + kReleaseCrcAt) == crc32(at + 4, kReleaseStrSize);
}

}  // namespace

// Does its checks first, builds the block in a local buffer and copies it over in one step at the
// end, so a refusal leaves the partition as it was.
Status flash_add_release(::flash* entry, unsigned release_flag, const char* str) {
  if (!entry || entry->count <= 0 || !entry->list[0].info) {
    console::out("error: the image has no partition to hold the release information\n");
    return Status::failed();
  }
  partition_data& p = entry->list[0];
  const partition_info& in = *p.info;
  // The size test guards the unsigned subtraction after it from wrapping. The buffer is tested
  // separately because it may be shorter than the partition. A size of 0x10000 puts the block at
  // 0xFE00 to 0xFEFF.
  if (in.partition_size < kReleaseFromEnd || !p.buf ||
      !ByteView(*p.buf).contains(in.partition_size - kReleaseFromEnd, kReleaseInfoSize)) {
    console::out("error: first partition %s (%u bytes, %zu in memory) cannot hold the %zu-byte "
                 "release information %zu bytes before its end\n",
                 partition_name(in).c_str(), in.partition_size, p.buf_size(), kReleaseInfoSize,
                 kReleaseFromEnd);
    return Status::failed();
  }

  std::uint8_t* place = p.buf->data() + (in.partition_size - kReleaseFromEnd);
  if (!may_hold_release_block(place)) {
    console::err("error: the release information goes at offset 0x%x of partition %s (0x%x in "
                 "the image), where the bytes are neither erased (0xFF) nor a release block; "
                 "nothing written\n",
                 static_cast<unsigned>(in.partition_size - kReleaseFromEnd),
                 partition_name(in).c_str(),
                 static_cast<unsigned>(in.start_addr + (in.partition_size - kReleaseFromEnd)));
    return Status::failed();
  }

  // With flag 0 these zeros are the cleared block, which a later call accepts as a place to stamp.
  // When stamping, they supply the terminator and padding.
  std::uint8_t block[kReleaseInfoSize] = {};
  if (release_flag) {
    if (!str) str = "";
    store_le32(block, kReleaseMagic);
    std::size_t len = std::strlen(str);
    // 247 characters plus the terminator just fit; 248 or more are cut to 247.
    if (len + 1 > kReleaseStrSize) {
      console::out("warning: string_len(include null byte)=%d > relase_info_str_size=%d\n",
                   static_cast<int>(len + 1), static_cast<int>(kReleaseStrSize));
      len = kReleaseStrSize - 1;
    }
    std::memcpy(block + 4, str, len);
    // Must follow the copy, since it sums the field as it will be stored.
    store_le32(block + kReleaseCrcAt, crc32(block + 4, kReleaseStrSize));
  }
  std::memcpy(place, block, sizeof block);
  return Status::ok();
}

// A block stamped with an empty string gives an empty string, not nullopt.
std::optional<std::string> read_release(const ::flash* entry) {
  if (!entry || entry->count <= 0 || !entry->list[0].info) return std::nullopt;
  const partition_data& p = entry->list[0];
  const partition_info& in = *p.info;
  if (in.partition_size < kReleaseFromEnd || !p.buf) return std::nullopt;
  const std::size_t at = in.partition_size - kReleaseFromEnd;
  if (!ByteView(*p.buf).contains(at, kReleaseInfoSize)) return std::nullopt;
  const std::uint8_t* block = p.buf->data() + at;
  if (load_le32(block) != kReleaseMagic ||
      load_le32(block + kReleaseCrcAt) != crc32(block + 4, kReleaseStrSize))
    return std::nullopt;
  const char* str = reinterpret_cast<const char*>(block + 4);
  // The checksum does not prove there is a terminator, so the search is limited to the field.
  return std::string(str, strnlen(str, kReleaseStrSize));
}

}  // namespace romsmith::flash
