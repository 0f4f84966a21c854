// The default data conversion: read the three stores, sort each table, pack every
// record into its bit-field form and replace identifiers by table positions.
#include "stb/convert/default_data.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <unordered_map>

#include "common/host_fs.h"
#include "common/bytes.h"
#include "common/console.h"
#include "stb/convert/layout.h"
#include "stb/store/minidb.h"

namespace romsmith::stb {
namespace {

// Builds one default data image from three keyed stores. convert_default_data_to drives the work
// with one IDB object: read_table loads a store into a flat array of fixed-size records,
// sort_records orders it, and the store is closed before the next is opened. pack_default_data
// then turns the sorted arrays into the file's bytes, where records refer to each other by array
// position, so sorting has to come before packing. Writing starts only once the whole image exists
// in memory, and convert_default_data commits the target only after a full write.
constexpr const char* kSource = "berkeley/api/minidb_ops";

// The position in this table is the code stored in the file, so reordering or inserting values
// changes the meaning of codes already written. The output fields are 4 bits wide, which allows
// codes up to 15.
constexpr std::array<std::uint32_t, 10> kSatLnb = {5150,  5700,  5750,  9750,  10000,
                                                   10600, 10700, 10750, 11250, 11300};

struct StoreTable {
  const char* store;  // "/sat.db", ...
  std::uint32_t record_size;
  int open_line;
  int record_line;
  const char* record_error;
};

constexpr StoreTable kSatTable = {"/sat.db", kSatRecordSize, 269, 281,
                                 " *** get sat data from db error *** "};
constexpr StoreTable kTpTable = {"/tp.db", kTpRecordSize, 301, 313,
                                " *** get tp data from db error *** "};
constexpr StoreTable kProgTable = {"/prog.db", kProgRecordSize, 333, 345,
                                  " *** get prog data from db error *** "};

// Reads every record of one store, in key order, each cut or zero-padded to
// record_size bytes. Prints the table's message and fails when the store is refused
// or a record cannot be read.
Status read_table(IDB& db, const std::string& dir, const StoreTable& t,
                  std::vector<std::uint8_t>* out) {
  std::string name = dir + t.store;
  // On success the store is left open and the caller closes it. A record error closes it here,
  // after the cursor is gone.
  if (!db.Open(name.c_str())) {
    console::out("%s at %s %d\n", "file open failed", kSource, t.open_line);
    return Status::failed();
  }
  std::uint32_t n = db.Count();
  // Zero-filling up front supplies the padding, since the copy below writes only the bytes a
  // record has. The product is computed as size_t so that it is not cut to 32 bits.
  out->assign(std::size_t{n} * t.record_size, 0);
  std::size_t got = 0;
  {
    // The inner scope ends the cursor's life before the caller can close the store; the error path
    // resets it by hand to keep the same order.
    std::unique_ptr<ICursor> cur = db.CreateCursor();
    while (!cur->Eof()) {
      std::uint32_t size = 0;
      RecordData rec = cur->GetRaw(&size);
      if (!rec) {
        console::out("%s at %s %d\n", t.record_error, kSource, t.record_line);
        cur.reset();
        db.Close();
        return Status::failed();
      }
      if (got == n) {  // defensive: the snapshot holds exactly Count() keys
        out->resize(out->size() + t.record_size, 0);
        ++n;
      }
      std::memcpy(out->data() + got * t.record_size, rec.get(), std::min(size, t.record_size));
      ++got;
      cur->Next();
    }
  }
  // Drops the unused zero records when the cursor yields fewer records than Count() announced.
  out->resize(got * t.record_size);
  return Status::ok();
}

// Stable sort of fixed-size records by the key `cmp` compares.
void sort_records(std::vector<std::uint8_t>* records, std::uint32_t size,
                  int (*cmp)(const std::uint8_t*, const std::uint8_t*)) {
  std::size_t n = records->size() / size;
  // Pointers are sorted instead of records, then the records are copied once into a new buffer;
  // the old buffer has to stay untouched until that copy is done.
  std::vector<const std::uint8_t*> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = records->data() + i * size;
  // The comparators return -1 for equal keys, so cmp(a, b) < 0 would call equal records less than
  // each other. Asking whether b is greater than a gives false both ways for a tie, the strict
  // ordering stable_sort needs, and ties keep their key order from the store.
  std::stable_sort(order.begin(), order.end(),
                   [cmp](const std::uint8_t* a, const std::uint8_t* b) { return cmp(b, a) > 0; });
  std::vector<std::uint8_t> sorted(records->size());
  for (std::size_t i = 0; i < n; ++i) std::memcpy(sorted.data() + i * size, order[i], size);
  *records = std::move(sorted);
}

int cmp_u32_at(const std::uint8_t* a, const std::uint8_t* b, int at) {
  return load_le32(a + at) > load_le32(b + at) ? 1 : -1;
}

std::uint32_t bits(std::uint32_t value, int width, int shift) {
  // A shift by 32 would be undefined for a 32-bit value, so full width gets its own mask. Excess
  // high bits are dropped before shifting and cannot spill into a neighbouring field: bits(0x2F,
  // 4, 13) gives 0xF << 13.
  std::uint32_t mask = width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1);
  return (value & mask) << shift;
}

using host_fs::write_all;

}  // namespace

std::uint32_t lnb_exchange(std::uint32_t lnb) {
  for (std::uint32_t i = 0; i < kSatLnb.size(); ++i)
    if (kSatLnb[i] == lnb) return i;
  // An unknown frequency gets the same code as 5150, the first table value.
  return 0;
}

int cmp_sat(const std::uint8_t* a, const std::uint8_t* b) { return cmp_u32_at(a, b, sat_off::id); }
int cmp_tp(const std::uint8_t* a, const std::uint8_t* b) { return cmp_u32_at(a, b, tp_off::sat_id); }
int cmp_prog(const std::uint8_t* a, const std::uint8_t* b) { return cmp_u32_at(a, b, prog_off::pos); }

std::uint32_t get_mapid(const id_map& m, std::uint32_t id) {
  auto it = m.first.find(id);
  // 0 is also a real position, so a caller cannot tell a missing identifier from the first record.
  return it == m.first.end() ? 0 : it->second;
}

std::vector<std::uint8_t> pack_default_data(const std::vector<std::uint8_t>& sats,
                                            const std::vector<std::uint8_t>& tps,
                                            const std::vector<std::uint8_t>& progs) {
  const std::size_t S = sats.size() / kSatRecordSize;
  const std::size_t T = tps.size() / kTpRecordSize;
  const std::size_t P = progs.size() / kProgRecordSize;
  std::vector<std::uint8_t> out;
  // This is the exact final size: one satellite, two transponders and three programs take 16 + 28
  // + 8 + 132 + 4 = 188 bytes.
  out.reserve(kDefaultHeaderSize + kSatOutSize * S + kTpOutSize * T + kProgOutSize * P + 4);
  ByteWriter w(out, Endian::little);
  w.u32(kDefaultMagic);
  w.u32(static_cast<std::uint32_t>(S));
  w.u32(static_cast<std::uint32_t>(T));
  w.u32(static_cast<std::uint32_t>(P));

  // Each satellite's transponders: the first position and the number, by sat_id.
  struct TpRange {
    std::uint32_t start = 0, num = 0;
  };
  // A start and a count describe a satellite's transponders only because tps is sorted by sat_id,
  // which makes them contiguous. The sat_ids 3, 3, 7 give 3 the range {0, 2} and 7 the range {2,
  // 1}.
  std::unordered_map<std::uint32_t, TpRange> ranges;
  for (std::size_t t = 0; t < T; ++t) {
    auto [it, fresh] = ranges.try_emplace(load_le32(tps.data() + t * kTpRecordSize + tp_off::sat_id));
    if (fresh) it->second.start = static_cast<std::uint32_t>(t);
    it->second.num += 1;
  }

  id_map map_satid;
  for (std::size_t i = 0; i < S; ++i) {
    const std::uint8_t* r = sats.data() + i * kSatRecordSize;
    std::uint32_t id = load_le32(r + sat_off::id);
    map_satid.add(id, static_cast<std::uint32_t>(i));
    auto range = ranges.find(id);
    std::uint32_t tp_start_pos = range == ranges.end() ? 0 : range->second.start;
    std::uint32_t tp_num = range == ranges.end() ? 0 : range->second.num;

    std::uint32_t lnb1 = lnb_exchange(load_le16(r + sat_off::lnb1));
    std::uint16_t lnb2_freq = load_le16(r + sat_off::lnb2);
    // A zero second frequency repeats the first one's code. With 9750 and 10600 the codes are 3
    // and 5; with 9750 and 0 both are 3.
    std::uint32_t lnb2 = lnb2_freq == 0 ? lnb1 : lnb_exchange(lnb2_freq);
    std::uint8_t pos = r[sat_off::diseqc12_pos];
    std::uint8_t sw = r[sat_off::switches];

    w.bytes(r + sat_off::sat_name, sat_off::sat_name_len);
    w.u32(bits(load_le32(r + sat_off::tuner), 2, 0));  // tunerSel; video/audio type 0
    // Bits 11 and 12 stay zero. A position of 0xFF is written as 0 in its 8-bit field, and the top
    // three bits take the 22K value and the direct-longitude flag from the high part of the
    // switches byte.
    w.u32(bits(load_le16(r + sat_off::longitude), 11, 0) | bits(lnb1, 4, 13) | bits(lnb2, 4, 17) |
          bits(pos == 0xFF ? 0 : pos, 8, 21) | bits(sw >> 4, 2, 29) | bits(sw >> 7, 1, 31));
    // The start position and the count have 13 bits each, so they hold values up to 8191. The top
    // two bits come from the raw position byte, where 0xFF gives 3.
    w.u32(bits(r[sat_off::diseqc10], 3, 0) | bits(sw >> 6, 1, 3) | bits(tp_start_pos, 13, 4) |
          bits(tp_num, 13, 17) | bits(pos, 2, 30));
  }

  id_map map_tpid;
  for (std::size_t i = 0; i < T; ++i) {
    const std::uint8_t* r = tps.data() + i * kTpRecordSize;
    map_tpid.add(load_le32(r + tp_off::id), static_cast<std::uint32_t>(i));
    // Fills 31 bits and leaves the top one zero. Frequency 11778, polar 1 and symbol rate 27500
    // give 11778 + 16384 + 27500 * 32768 = 901148162.
    w.u32(bits(load_le32(r + tp_off::frequency), 14, 0) | bits(load_le32(r + tp_off::polar), 1, 14) |
          bits(load_le32(r + tp_off::symbol_rate), 16, 15));
  }

  for (std::size_t i = 0; i < P; ++i) {
    const std::uint8_t* r = progs.data() + i * kProgRecordSize;
    std::uint8_t type_mode = r[prog_off::type_mode];
    std::uint8_t flags = r[prog_off::flags];
    bool ac3 = (flags & kProgAc3) != 0;
    std::uint32_t satid = get_mapid(map_satid, load_le16(r + prog_off::sat_id));
    std::uint32_t tpid = get_mapid(map_tpid, load_le16(r + prog_off::tp_id));
    // With the AC3 flag set, both the audio PID and the type change source: the AC3 PID is used
    // and the type is fixed at 3, whatever the current audio type says.
    std::uint32_t apid = ac3 ? load_le16(r + prog_off::ac3_pid) : load_le16(r + prog_off::cur_audio_pid);
    std::uint32_t atype = ac3 ? 3 : r[prog_off::cur_audio_type];

    w.u32(bits(satid, 13, 0) | bits(tpid, 13, 13) | bits(type_mode >> 4, 2, 30));
    w.u32(load_le32(r + prog_off::favorite_flag));
    // Takes the lowest service type bit, then the scramble and lock flags; the skip flag goes into
    // the PMT/PCR word below.
    w.u32(bits(load_le16(r + prog_off::service_id), 16, 0) | bits(load_le32(r + prog_off::cas_id), 13, 16) |
          bits(type_mode, 1, 29) | bits(flags, 1, 30) | bits(flags >> 2, 1, 31));
    w.u32(bits(load_le16(r + prog_off::video_pid), 13, 0) | bits(apid, 13, 13) |
          bits(r[prog_off::level_video] >> 4, 3, 26) | bits(atype, 3, 29));
    w.u32(bits(load_le16(r + prog_off::pmt_pid), 13, 0) | bits(load_le16(r + prog_off::pcr_pid), 13, 13) |
          bits(flags >> 1, 1, 27) | bits(load_le16(r + prog_off::tuner), 2, 28));
    // The three zero bytes terminate a name that uses all 21 bytes, and bring the record to 20 +
    // 21 + 3 = 44 bytes.
    w.bytes(r + prog_off::prog_name, kProgOutNameLen);
    w.fill(0, 3);
  }
  w.u32(kDefaultEndMagic);
  return out;
}

// The result starts as failed and turns ok only after the full write, so every early way out
// reports failure. `path` and `file` must not be null here; convert_default_data checks that for
// its own callers.
Status convert_default_data_to(const char* path, int fd, const char* file) {
  console::out("%s open\n", file);
  Status result = Status::failed();
  IDBPtr db;
  try {
    db.reset(IDB::New());
  } catch (const std::bad_alloc&) {
    console::out("%s at %s %d\n", "minidb New a object failed", kSource, 247);
  }
  if (db) {
    try {
      std::vector<std::uint8_t> sats, tps, progs;
      const std::string dir = path;
      if (read_table(*db, dir, kSatTable, &sats).is_ok()) {
        sort_records(&sats, kSatRecordSize, cmp_sat);
        db->Close();
        if (read_table(*db, dir, kTpTable, &tps).is_ok()) {
          sort_records(&tps, kTpRecordSize, cmp_tp);
          db->Close();
          if (read_table(*db, dir, kProgTable, &progs).is_ok()) {
            sort_records(&progs, kProgRecordSize, cmp_prog);
            db->Close();
            std::vector<std::uint8_t> bytes = pack_default_data(sats, tps, progs);
            if (write_all(fd, bytes.data(), bytes.size())) {
              result = Status::ok();
            } else if (::ftruncate(fd, 0) != 0) {  // a torn file must not pass for data
              console::err("%s: %s\n", file, std::strerror(errno));
            }
          }
        }
      }
    } catch (const std::bad_alloc&) {
      console::out("\n");
    }
    db.reset();
  }
  console::out("%s close\n", file);
  return result;
}

Status convert_default_data(const char* path, const char* file) {
  if (!path || !file) return Status::failed();
  // A new file that takes the name only when whole: a failed conversion keeps the old one.
  host_fs::AtomicFile out(file);
  if (!out.ok()) return Status::failed();
  Status st = convert_default_data_to(path, ::fileno(out.file()), file);
  // Commit comes only after a successful conversion, and errno is read straight after it, before
  // another call can change it.
  if (st.is_ok() && !out.commit()) {
    console::err("%s: %s\n", file, std::strerror(errno));
    st = Status::failed();
  }
  return st;
}

}  // namespace romsmith::stb
