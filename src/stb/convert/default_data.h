// Conversion of a directory's three channel stores (sat.db, tp.db, prog.db) into the
// box's default data file.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/status.h"

namespace romsmith::stb {

// Code of an LNB local-oscillator frequency (MHz): its position in the fixed table of
// ten frequencies, 0 when it is not there.
std::uint32_t lnb_exchange(std::uint32_t lnb);

// Sort orders of the three tables over zero-padded records: 1 when a's key (sat id,
// tp sat_id, prog pos, as unsigned 32-bit values) is greater, else -1.
int cmp_sat(const std::uint8_t* a, const std::uint8_t* b);
int cmp_tp(const std::uint8_t* a, const std::uint8_t* b);
int cmp_prog(const std::uint8_t* a, const std::uint8_t* b);

// Identifier -> position in a sorted table: the pairs in table order, and an index
// from each identifier to the position of its first pair.
struct id_map {
  struct pair {
    std::uint32_t id;
    std::uint32_t pos;
  };
  std::vector<pair> map;
  std::unordered_map<std::uint32_t, std::uint32_t> first;

  void add(std::uint32_t id, std::uint32_t pos) {
    map.push_back({id, pos});
    first.emplace(id, pos);  // keeps the earlier pair of a repeated id
  }
};
// The position of the first pair holding `id`; 0 when none does.
std::uint32_t get_mapid(const id_map& m, std::uint32_t id);

// Reads the stores under `path`, writes `file` (a new file put in its place when whole)
// and prints the conversion's messages. ok when the file was written whole; failed when
// `file` cannot be created (nothing printed), when a store is refused or a record cannot
// be read, or when writing the file fails: an existing `file` is then kept as it was,
// and none is left where there was none.
Status convert_default_data(const char* path, const char* file);
// The same into the open, empty file `fd` (left open, and emptied again when a write
// fails); `file` names it in the messages.
Status convert_default_data_to(const char* path, int fd, const char* file);

// The packed default data file for already sorted, zero-padded records (68, 20 and
// 136 bytes each).
std::vector<std::uint8_t> pack_default_data(const std::vector<std::uint8_t>& sats,
                                            const std::vector<std::uint8_t>& tps,
                                            const std::vector<std::uint8_t>& progs);

}  // namespace romsmith::stb
