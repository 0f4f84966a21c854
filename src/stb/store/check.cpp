// The check of a record store's bytes: the header, then each record's length and, for
// live records, its CRC-16, as opening the store would find them.
#include "stb/store/check.h"

#include <string>

#include "stb/store/crc16.h"
#include "stb/store/layout.h"

namespace romsmith::stb {

void check_store(ByteView s, const std::string& name, Findings& f) {
  if (s.size < kSuperSize || load_le32(s.data) != kDbMagic) {
    f.push_back({"record store without its header", name});
    return;
  }
  std::uint64_t off = kSuperSize;
  while (off + kRecordHeaderSize <= s.size) {
    const std::uint8_t* h = s.data + off;
    const std::uint8_t flags = h[0];
    const std::uint16_t crc = load_le16(h + 2), len = load_le16(h + 4);
    const std::int32_t key = static_cast<std::int32_t>(load_le32(h + 8));
    const std::string where = name + ", record at " + hex(off);
    if (flags != 0) {
      if (!s.contains(off + kRecordHeaderSize, len)) {
        f.push_back({"record store ends inside a record (torn write; the record is lost)", where});
        return;
      }
      if ((flags & kFlagLive) && update_crc16(h + kRecordHeaderSize, len, 0) != crc) {
        f.push_back({"record of key " + std::to_string(key) +
                         " fails its CRC-16 (the store refuses to open)",
                     where});
      }
    }
    off += round_power2(std::uint32_t{len} + kRecordHeaderSize);
  }
  if (off < s.size) f.push_back({"record store ends inside a record header", name + ", " + hex(off)});
}

}  // namespace romsmith::stb
