// The partition descriptor and in-memory table, the per-version geometry with the
// process-wide current one, and the writers and readers of the three on-flash versions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "flash/layout.h"

struct partition_info {
  char name[8];
  std::uint32_t total_size;
  std::uint32_t used_size;
  std::uint32_t reserved_size;
  std::uint32_t start_addr;
  std::int8_t file_system_type;
  std::int8_t mode;
  std::uint8_t id;
  std::uint8_t update_tags;
  std::uint32_t partition_size;  // total_size - reserved_size; not stored on flash
  std::uint32_t crc_verify;      // not stored, not used
  std::uint32_t crc32;
  std::uint16_t version;
  std::int8_t crc32_enable;
  std::int8_t write_protect;
  std::uint8_t mtd_id;  // not stored, not used
};

struct partition_table {
  std::uint32_t magic;
  std::uint8_t count;
  partition_info tables[romsmith::flash::kMaxPartitions];
  std::uint8_t write_protect;
  std::uint8_t crc32_enable;
  std::int8_t version;       // table revision
  std::uint32_t crc_verify;  // the table's own CRC-32 as last written or read
};

struct table_ver_adapt {
  std::uint32_t version;
  std::uint32_t magic;
  std::uint32_t size;
  std::uint32_t part_num;
};

namespace romsmith::flash {

// The current geometry; version 1 at start.
const table_ver_adapt& table_sect();
// 2 and 4 select those versions, anything else version 1.
void init_table_sect(int version);

// Write `tbl` into `data` (len bytes) in version 1, 2 or 4 layout: -1 when len is
// below the version's size (nothing written), else 0; stores the CRC in tbl->crc_verify.
int flash_table_write(partition_table* tbl, std::uint8_t* data, std::size_t len);
int flash_table_v2_write(partition_table* tbl, std::uint8_t* data, std::size_t len);
int flash_table_v4_write(partition_table* tbl, std::uint8_t* data, std::size_t len);

// Read a table: -1 when len is short or the count too large (with its message), 1 on a
// checksum mismatch where the revision calls for the test, else 0.
int flash_table_read(partition_table* tbl, const std::uint8_t* data, std::size_t len);
int flash_table_v2_read(partition_table* tbl, const std::uint8_t* data, std::size_t len);
int flash_table_v4_read(partition_table* tbl, const std::uint8_t* data, std::size_t len);

// A table version as its magic names it: the version, its layout and its reader.
struct TableFormat {
  std::uint32_t magic;
  int version;
  TableLayout layout;
  int (*read)(partition_table* tbl, const std::uint8_t* data, std::size_t len);
};
// The format whose magic is `magic`; null for any other word.
const TableFormat* table_for_magic(std::uint32_t magic);

// 0 when the revision is 101 or less or the CRC of bytes 0..len-5 matches, else 1.
int check_table_crc(const partition_table* tbl, const std::uint8_t* data, std::size_t len);

// Writes with the writer chosen by `table_version` (2, 4, else 1).
int write_table_for_version(int table_version, partition_table* tbl, std::uint8_t* data,
                            std::size_t len);

}  // namespace romsmith::flash
