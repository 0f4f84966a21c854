// Writes the box's three channel stores into a directory: a few satellites, dozens of
// transponders and a few hundred programmes, as a scan on the box would leave them.
// Usage: stb_make_channels <dir>. The output is the same on every run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stb/convert/records.h"
#include "stb/store/minidb.h"

namespace stb = romsmith::stb;

namespace {

// One row drives both sat.db and tp.db: the first six fields are copied into a sat_record, while
// `transponders` only sets how many tp_records are generated for it.
struct Satellite {
  const char* name;
  std::uint16_t longitude;  // tenths of a degree
  // Non-zero for a position west of Greenwich, as in the 30.0W row; `longitude` itself stays
  // positive.
  std::uint8_t west;
  std::uint16_t lnb1, lnb2;
  std::uint8_t diseqc10;
  int transponders;
};

// The transponder counts add up to 44, which makes 44 * 7 = 308 programmes. Changing a row changes
// that total, on which the numbering of `pos` in main depends.
constexpr Satellite kSatellites[] = {
    {"Meridian 19.2E", 192, 0, 9750, 10600, 1, 14},
    {"Corona 13.0E", 130, 0, 9750, 10600, 2, 12},
    {"Polaris 28.2E", 282, 0, 9750, 10600, 3, 10},
    {"Atlantic 30.0W", 300, 1, 10750, 0, 4, 8},
};

constexpr const char* kGenres[] = {"News", "Sport", "Movie", "Kids", "Music", "Docu", "Travel", "Shop"};
constexpr std::uint32_t kSymbolRates[] = {22000, 27500, 29900};

// A small fixed pseudo-random sequence, so the stores are reproducible.
std::uint32_t next(std::uint32_t* state) {
  *state = *state * 1103515245u + 12345u;
  // The low bits of such a generator repeat after short cycles, so bits 16 to 30 are used, giving
  // 0 to 32767. Each call moves the shared state on: a draw added or dropped in main alters the
  // random values after it.
  return (*state >> 16) & 0x7FFF;
}

bool store(stb::IDB& db, std::int32_t key, const std::vector<std::uint8_t>& rec) {
  return db.Set(key, rec.data(), static_cast<int>(rec.size()));
}

// Removing the old file first keeps records of an earlier run out of the store. The result of
// unlink is ignored because on a first run there is nothing to remove.
bool open_fresh(stb::IDB& db, const std::string& path) {
  ::unlink(path.c_str());
  return db.Open(path.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  stb::IDBPtr db(stb::IDB::New());
  std::uint32_t rnd = 2024;

  // Gathered while the one database handle is on sat.db, and written once that store is closed and
  // tp.db opened.
  std::vector<stb::tp_record> tps;
  if (!open_fresh(*db, dir + "/sat.db")) return 1;
  std::uint32_t sat_id = 1;
  for (const Satellite& s : kSatellites) {
    stb::sat_record r;
    r.id = sat_id;
    r.tuner = 0;
    r.lnb1 = s.lnb1;
    r.lnb2 = s.lnb2;
    r.diseqc10 = s.diseqc10;
    r.diseqc_version = 2;
    r.switch_22K = 2;
    r.longitude = s.longitude;
    r.longitude_direct = s.west;
    // Copies no terminating zero and cuts a name longer than the field.
    std::memcpy(r.sat_name, s.name, std::min(std::strlen(s.name), sizeof r.sat_name));
    if (!store(*db, static_cast<std::int32_t>(r.id), stb::encode(r))) return 1;
    for (int t = 0; t < s.transponders; ++t) {
      stb::tp_record tp;
      // Ids run on across satellites: Meridian takes 100 to 113 and Corona starts at 114.
      tp.id = static_cast<std::uint32_t>(100 + tps.size());
      tp.sat_id = sat_id;
      // The random part is at most 19, well below the step of 147, so frequencies rise strictly
      // within a satellite.
      tp.frequency = 10714 + static_cast<std::uint32_t>(t) * 147 + next(&rnd) % 20;
      tp.symbol_rate = kSymbolRates[next(&rnd) % 3];
      tp.polar = static_cast<std::uint32_t>(t % 2);
      tps.push_back(tp);
    }
    ++sat_id;
  }
  db->Close();

  if (!open_fresh(*db, dir + "/tp.db")) return 1;
  for (const stb::tp_record& tp : tps)
    if (!store(*db, static_cast<std::int32_t>(tp.id), stb::encode(tp))) return 1;
  db->Close();

  // Seven programmes per transponder; keys in scan order, channel numbers (pos) in
  // another order, as after the user has sorted the list.
  if (!open_fresh(*db, dir + "/prog.db")) return 1;
  const std::uint32_t per_tp = 7;
  const auto total = static_cast<std::uint32_t>(tps.size()) * per_tp;
  std::uint32_t n = 0;
  for (const stb::tp_record& tp : tps) {
    // `n` is not reset per transponder; it numbers the programmes over the whole list.
    for (std::uint32_t k = 0; k < per_tp; ++k, ++n) {
      stb::prog_record p;
      p.id = static_cast<std::uint16_t>(1000 + n);
      p.tp_id = static_cast<std::uint16_t>(tp.id);
      p.sat_id = static_cast<std::uint16_t>(tp.sat_id);
      bool radio = k == per_tp - 1;
      // A radio programme makes no draw here, nor for video_type and ac3, so the order and number
      // of draws depend on `radio`.
      p.service_type = radio ? 1 : (next(&rnd) % 4 == 0 ? 2 : 0);
      p.audio_mode = 2;
      p.video_type = radio ? 0 : static_cast<std::uint8_t>(next(&rnd) % 3 == 0 ? 2 : 0);
      // Unique while per_tp is at most 10: transponder 100 gives 1000 to 1006, transponder 101
      // starts at 1010.
      p.service_id = static_cast<std::uint16_t>(tp.id * 10 + k);
      bool scrambled = next(&rnd) % 5 == 0;
      bool ac3 = !radio && next(&rnd) % 6 == 0;
      p.flags = static_cast<std::uint8_t>((scrambled ? 1 : 0) | (ac3 ? 0x40 : 0));
      p.favorite_flag = next(&rnd) % 9 == 0 ? 1u : 0u;
      // PIDs step by 0x10 per programme within separate bases, so they do not collide inside a
      // transponder: for k = 2 they are 0x120, 0x220, 0x320 and, with AC3, 0x328.
      p.pmt_pid = static_cast<std::uint16_t>(0x100 + k * 0x10);
      p.video_pid = radio ? 0 : static_cast<std::uint16_t>(0x200 + k * 0x10);
      // Radio has no video stream to carry the clock, so its PCR PID is that of its audio.
      p.pcr_pid = radio ? static_cast<std::uint16_t>(0x300 + k * 0x10) : p.video_pid;
      p.cur_audio_pid = static_cast<std::uint16_t>(0x300 + k * 0x10);
      p.ac3_pid = ac3 ? static_cast<std::uint16_t>(0x308 + k * 0x10) : 0;
      p.cur_audio_type = 1;
      p.cas_id = scrambled ? 0x0B00u + (n % 4) : 0;
      std::snprintf(p.prog_name, sizeof p.prog_name, "%s %s %u", radio ? "Radio" : "TV",
                    kGenres[n % 8], n + 1);
      // For example n = 9 gives 333 % 308 = 25. A satellite table whose total is a multiple of 37
      // would produce duplicate positions.
      p.pos = (n * 37) % total;  // a permutation: 37 and the total share no factor
      if (!store(*db, static_cast<std::int32_t>(n + 1), stb::encode(p))) return 1;
    }
  }
  db->Close();
  std::printf("wrote %zu satellites, %zu transponders, %u programmes to %s\n",
              std::size(kSatellites), tps.size(), total, dir.c_str());
  return 0;
}
