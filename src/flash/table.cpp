// Partition table versions 1, 2 and 4.
#include "flash/table.h"

#include <cstring>

#include "common/bytes.h"
#include "common/checksum.h"
#include "common/console.h"

namespace romsmith::flash {
namespace {

// Converts the partition table between its in-memory record and three big-endian byte layouts.
// write_table and read_table hold the whole format and take a TableLayout that says where things
// lie; the public read and write functions only bind a layout to them. A table is a header,
// fixed-size entries, two side arrays with each entry's version and CRC-32, and a trailer counted
// back from the end, whose checksum covers everything before it. The selected table_ver_adapt is
// separate process-wide state: reading and writing here don't consult it.
constexpr table_ver_adapt kV1{1, kMagicV1, kLayoutV1.size, kLayoutV1.part_num};
constexpr table_ver_adapt kV2{2, kMagicV2, kLayoutV2.size, kLayoutV2.part_num};
constexpr table_ver_adapt kV4{4, kMagicV4, kLayoutV4.size, kLayoutV4.part_num};
table_ver_adapt g_table_sect = kV1;

int write_table(const TableLayout& L, partition_table* tbl, std::uint8_t* data, std::size_t len) {
  if (!tbl || !data || len < L.size) return -1;
  // Unused entries and side-array slots stay 0xFF. The fill has to come first, since the checksum
  // covers those bytes too.
  std::memset(data, 0xFF, L.size);
  store_be32(data, tbl->magic);
  data[4] = tbl->count;
  // The writer trusts count; callers never pass more than part_num.
  std::uint32_t n = tbl->count < L.part_num ? tbl->count : L.part_num;
  // Without the reserved field, the entry fields after it lie this many bytes earlier; the name,
  // total and used sizes come before it and don't move.
  const std::uint32_t shift = L.has_reserved ? 0 : kEntryNoReservedShift;
  for (std::uint32_t i = 0; i < n; ++i) {
    const partition_info& p = tbl->tables[i];
    std::uint8_t* e = data + kEntriesAt + i * L.entry_size;
    std::memcpy(e + kEntryName, p.name, kEntryNameLen);
    store_be32(e + kEntryTotal, p.total_size);
    store_be32(e + kEntryUsed, p.used_size);
    if (L.has_reserved) store_be32(e + kEntryReserved, p.reserved_size);
    store_be32(e + kEntryStart - shift, p.start_addr);
    e[kEntryFsType - shift] = static_cast<std::uint8_t>(p.file_system_type);
    // Flag in the top bit, value in the low seven: mode 3 with the checksum on gives 0x83. An id
    // above 127 loses its top bit on the next line.
    e[kEntryModeCrc - shift] = static_cast<std::uint8_t>((p.crc32_enable ? 0x80 : 0) | (p.mode & 0x7F));
    e[kEntryIdProtect - shift] = static_cast<std::uint8_t>((p.write_protect ? 0x80 : 0) | (p.id & 0x7F));
    e[kEntryUpdateTags - shift] = static_cast<std::uint8_t>(p.update_tags & 0x03);
    store_be16(data + L.vb + 2 * i, p.version);
    store_be32(data + L.cb + 4 * i, p.crc32);
  }
  data[L.size - kTrailerWriteProtect] = tbl->write_protect;
  data[L.size - kTrailerCrcEnable] = tbl->crc32_enable;
  data[L.size - kTrailerRevision] = static_cast<std::uint8_t>(tbl->version);
  // Computed once every byte it covers is in place; the record gets the same value, so it agrees
  // with what was stored.
  std::uint32_t crc = crc32(data, L.size - kTrailerCrc);
  tbl->crc_verify = crc;
  store_be32(data + L.size - kTrailerCrc, crc);
  return 0;
}

// Returns -1 for a null argument, a short buffer or too many entries, 1 when the record was filled
// but the checksum doesn't match, and 0 otherwise. who and line only appear in the message.
int read_table(const TableLayout& L, const char* who, int line, partition_table* tbl,
               const std::uint8_t* data, std::size_t len) {
  if (!tbl || !data || len < L.size) return -1;
  tbl->magic = load_be32(data);
  tbl->count = data[4];
  tbl->crc_verify = load_be32(data + L.size - kTrailerCrc);
  tbl->version = static_cast<std::int8_t>(data[L.size - kTrailerRevision]);
  tbl->crc32_enable = data[L.size - kTrailerCrcEnable];
  tbl->write_protect = data[L.size - kTrailerWriteProtect];
  // Stops an oversized count before the loop indexes entries with it; the header fields above have
  // been overwritten by then.
  if (tbl->count > L.part_num) {
    console::out("%s,%d partition_num=%d error\n", who, line, tbl->count);
    return -1;
  }
  const std::uint32_t shift = L.has_reserved ? 0 : kEntryNoReservedShift;
  const bool flags = tbl->version > kRevisionWithFlags;
  for (std::uint32_t i = 0; i < tbl->count; ++i) {
    partition_info& p = tbl->tables[i];
    const std::uint8_t* e = data + kEntriesAt + i * L.entry_size;
    std::memcpy(p.name, e + kEntryName, kEntryNameLen - 1);  // the eighth byte is not taken
    p.total_size = load_be32(e + kEntryTotal);
    p.used_size = load_be32(e + kEntryUsed);
    if (L.has_reserved) {
      p.reserved_size = load_be32(e + kEntryReserved);
      p.partition_size = p.total_size - p.reserved_size;
    } else {
      p.partition_size = p.total_size;
    }
    p.start_addr = load_be32(e + kEntryStart - shift);
    p.file_system_type = static_cast<std::int8_t>(e[kEntryFsType - shift]);
    p.mode = static_cast<std::int8_t>(e[kEntryModeCrc - shift] & 0x7F);
    p.crc32_enable = static_cast<std::int8_t>(e[kEntryModeCrc - shift] >> 7);
    if (flags) {
      p.id = static_cast<std::uint8_t>(e[kEntryIdProtect - shift] & 0x7F);
      p.write_protect = static_cast<std::int8_t>(e[kEntryIdProtect - shift] >> 7);
    } else {
      // Older revisions carry no id or protect bit, so the position in the table stands in for the
      // id.
      p.id = static_cast<std::uint8_t>(i);
      p.write_protect = 0;
    }
    p.update_tags = static_cast<std::uint8_t>(e[kEntryUpdateTags - shift] & 0x03);
    p.crc32 = load_be32(data + L.cb + 4 * i);
    p.version = load_be16(data + L.vb + 2 * i);
  }
  // Given the layout's size, not len, because the checksum sits at the end of the table and the
  // buffer may be longer.
  return check_table_crc(tbl, data, L.size);
}

}  // namespace

const table_ver_adapt& table_sect() { return g_table_sect; }

void init_table_sect(int version) {
  g_table_sect = version == 2 ? kV2 : version == 4 ? kV4 : kV1;
}

int flash_table_write(partition_table* t, std::uint8_t* d, std::size_t len) {
  return write_table(kLayoutV1, t, d, len);
}
int flash_table_v2_write(partition_table* t, std::uint8_t* d, std::size_t len) {
  return write_table(kLayoutV2, t, d, len);
}
int flash_table_v4_write(partition_table* t, std::uint8_t* d, std::size_t len) {
  return write_table(kLayoutV4, t, d, len);
}
int flash_table_read(partition_table* t, const std::uint8_t* d, std::size_t len) {
  return read_table(kLayoutV1, "flash_table_read", 316, t, d, len);
}
int flash_table_v2_read(partition_table* t, const std::uint8_t* d, std::size_t len) {
  return read_table(kLayoutV2, "flash_table_v2_read", 413, t, d, len);
}
int flash_table_v4_read(partition_table* t, const std::uint8_t* d, std::size_t len) {
  return read_table(kLayoutV4, "flash_table_v4_read", 512, t, d, len);
}

const TableFormat* table_for_magic(std::uint32_t magic) {
  static constexpr TableFormat kFormats[] = {{kMagicV1, 1, kLayoutV1, flash_table_read},
                                             {kMagicV2, 2, kLayoutV2, flash_table_v2_read},
                                             {kMagicV4, 4, kLayoutV4, flash_table_v4_read}};
  for (const TableFormat& f : kFormats)
    if (f.magic == magic) return &f;
  return nullptr;
}

int check_table_crc(const partition_table* tbl, const std::uint8_t* data, std::size_t len) {
  if (tbl->version <= kRevisionWithFlags) return 0;
  // Keeps the unsigned subtraction below from wrapping; such a short table counts as a mismatch.
  if (len < kTrailerCrc) return 1;
  return crc32(data, len - kTrailerCrc) == load_be32(data + len - kTrailerCrc) ? 0 : 1;
}

int write_table_for_version(int table_version, partition_table* tbl, std::uint8_t* data,
                            std::size_t len) {
  if (table_version == 2) return flash_table_v2_write(tbl, data, len);
  if (table_version == 4) return flash_table_v4_write(tbl, data, len);
  return flash_table_write(tbl, data, len);
}

}  // namespace romsmith::flash
