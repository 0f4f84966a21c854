// The default data conversion over stores written by our own store classes.
#include "stb/convert/default_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "stb/convert/layout.h"
#include "stb/convert/records.h"
#include "common/host_fs.h"
#include "stb/store/minidb.h"
#include "support/test_support.h"

namespace romsmith::stb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes one store: each record under its own key.
void write_store(const std::string& path, const std::vector<std::pair<std::int32_t, Bytes>>& recs) {
  test::CapturedConsole quiet;
  IDBPtr db(IDB::New());
  ASSERT_TRUE(db->Open(path.c_str()));
  // The keys come from the caller, so a test can choose an order of keys that differs from the
  // order of the fields sorted on.
  for (const auto& [key, data] : recs) ASSERT_TRUE(db->Set(key, data.data(), static_cast<int>(data.size())));
}

struct Channels {
  std::vector<sat_record> sats;
  std::vector<tp_record> tps;
  std::vector<prog_record> progs;
};

// Writes the three stores of `c` into `dir`, keys counting from `first_key` in list order.
void write_channels(const std::string& dir, const Channels& c, std::int32_t first_key = 1) {
  // The counter runs on through all three stores. With 2 satellites, 2 transponders and first_key
  // 40, the programmes start at key 44.
  std::vector<std::pair<std::int32_t, Bytes>> s, t, p;
  std::int32_t k = first_key;
  for (const auto& r : c.sats) s.emplace_back(k++, encode(r));
  for (const auto& r : c.tps) t.emplace_back(k++, encode(r));
  for (const auto& r : c.progs) p.emplace_back(k++, encode(r));
  write_store(dir + "/sat.db", s);
  write_store(dir + "/tp.db", t);
  write_store(dir + "/prog.db", p);
}

// What one conversion left behind. After a failure `file` holds whatever was at the output path
// before, so it must be read together with `status`.
struct Converted {
  Status status;
  std::string out;
  Bytes file;
};

// Places the output beside the stores, so a second call on the same directory meets the file of
// the first.
Converted convert(const std::string& dir) {
  test::CapturedConsole console;
  std::string file = dir + "/default_data.db";
  Status st = convert_default_data(dir.c_str(), file.c_str());
  return {st, console.out(), test::read_bytes(file)};
}

// Reads a little-endian word. An offset outside the file fails the test and gives 0, so a file
// that is too short cannot cause a read past its end.
std::uint32_t word(const Bytes& b, std::size_t at) {
  EXPECT_TRUE(ByteView(b).contains(at, 4));
  return ByteView(b).contains(at, 4) ? load_le32(&b[at]) : 0;
}
// Takes `width` bits starting at bit `shift`: field(w, 17, 13) is (w >> 17) & 0x1FFF. The width
// must stay below 32, as a shift by 32 is undefined.
std::uint32_t field(std::uint32_t w, int shift, int width) { return (w >> shift) & ((1u << width) - 1); }

std::size_t sat_at(const Bytes&, std::size_t i) { return 16 + 28 * i; }
// The satellite count is at byte 4 of the 16-byte header, the transponder count at 8 and the
// programme count at 12. With 3 satellites the first transponder is at 16 + 84 = 100. The offsets
// trust these counts, so tests check the file size first.
std::size_t tp_at(const Bytes& b, std::size_t i) { return 16 + 28 * word(b, 4) + 4 * i; }
std::size_t prog_at(const Bytes& b, std::size_t i) { return 16 + 28 * word(b, 4) + 4 * word(b, 8) + 44 * i; }

TEST(DefaultData, EmptyStoresGiveTwentyBytes) {
  test::ScratchDir dir;  // the stores do not exist yet: Open creates them empty
  Converted c = convert(dir.path());
  EXPECT_TRUE(c.status.is_ok());
  // The start mark, three zero counts and the end mark. Read as a little-endian word, the end mark
  // is the 0x4B386745 that other tests look for.
  EXPECT_EQ(c.file, (Bytes{'S', 'g', '8', 'K', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'E', 'g', '8', 'K'}));
  const std::string file = dir.path() + "/default_data.db";
  // Printed once for each of the three stores, between the open and close lines of the output
  // file.
  const std::string rc = "record count = 0, delete count = 0\n";
  EXPECT_EQ(c.out, file + " open\n" + rc + rc + rc + file + " close\n");
}

TEST(DefaultData, LnbCodes) {
  struct Case {
    std::uint32_t mhz, code;
  };
  // Only exact frequencies are known. 9751 gets 0, the same code as 5150, so an unknown value
  // cannot be told from 5150 in the output.
  const Case cases[] = {{5150, 0}, {5700, 1}, {5750, 2}, {9750, 3}, {10000, 4}, {10600, 5},
                        {10700, 6}, {10750, 7}, {11250, 8}, {11300, 9}, {0, 0}, {9751, 0}};
  for (const Case& c : cases) EXPECT_EQ(lnb_exchange(c.mhz), c.code) << c.mhz;
}

// Feeds values that are too wide for their bit fields and checks that the extra bits are cut off
// and do not spill into the neighbouring field.
TEST(DefaultData, SatelliteFieldsAndTransponderRanges) {
  Channels ch;
  sat_record a;  // id 7, two transponders
  a.id = 7;
  // 6 is binary 110, which leaves 2.
  a.tuner = 6;  // truncated to 2 bits
  a.lnb1 = 9750;
  a.lnb2 = 10600;
  a.diseqc12_pos = 0xFF;
  // 13 is binary 1101, which leaves 5.
  a.diseqc10 = 13;  // truncated to 3 bits
  a.switch_22K = 2;
  a.switch_12V = 1;
  a.longitude_direct = 1;
  a.longitude = 0x0FFF;  // truncated to 11 bits
  std::memcpy(a.sat_name, "ASTRA 19.2E abcd", 16);
  sat_record b;  // id 3, no transponders; single LNB
  b.id = 3;
  b.lnb1 = 10600;
  b.diseqc12_pos = 0x0A;
  sat_record c;  // id 9, unknown LNB frequency
  c.id = 9;
  c.lnb1 = 9999;
  ch.sats = {a, b, c};
  // The last transponder overflows three fields: 16384 + 5 leaves 5 in 14 bits, 0x12345 leaves
  // 0x2345 in 16 bits and 3 leaves 1 in one bit.
  ch.tps = {{100, 9, 12000, 27500, 1}, {101, 7, 11000, 22000, 0}, {102, 7, 16384 + 5, 0x12345, 3}};
  test::ScratchDir dir;
  write_channels(dir.path(), ch);
  Converted r = convert(dir.path());
  ASSERT_TRUE(r.status.is_ok());
  const Bytes& f = r.file;
  ASSERT_EQ(f.size(), 20u + 28 * 3 + 4 * 3);
  EXPECT_EQ(word(f, 4), 3u);
  EXPECT_EQ(word(f, 8), 3u);
  EXPECT_EQ(word(f, 12), 0u);

  // Sorted by id: 3, 7, 9. Transponders by sat_id: 7, 7, 9.
  std::size_t sb = sat_at(f, 0), sa = sat_at(f, 1), sc = sat_at(f, 2);
  EXPECT_EQ(std::string(f.begin() + static_cast<long>(sa), f.begin() + static_cast<long>(sa) + 16), "ASTRA 19.2E abcd");
  EXPECT_EQ(word(f, sa + 16), 2u);
  std::uint32_t w20 = word(f, sa + 20), w24 = word(f, sa + 24);
  EXPECT_EQ(field(w20, 0, 11), 0x7FFu);
  EXPECT_EQ(field(w20, 11, 2), 0u);
  // The codes of 9750 and 10600, the two LNB frequencies of this satellite.
  EXPECT_EQ(field(w20, 13, 4), 3u);
  EXPECT_EQ(field(w20, 17, 4), 5u);
  EXPECT_EQ(field(w20, 21, 8), 0u);  // 0xFF: no position
  EXPECT_EQ(field(w20, 29, 2), 2u);
  EXPECT_EQ(field(w20, 31, 1), 1u);
  EXPECT_EQ(field(w24, 0, 3), 5u);
  EXPECT_EQ(field(w24, 3, 1), 1u);
  EXPECT_EQ(field(w24, 4, 13), 0u);   // tp_start_pos
  EXPECT_EQ(field(w24, 17, 13), 2u);  // tp_num
  // The position 0xFF is stored as 0 in its 8-bit field, yet its low two bits still arrive here as
  // 3.
  EXPECT_EQ(field(w24, 30, 2), 3u);   // low bits of 0xFF

  w20 = word(f, sb + 20);
  w24 = word(f, sb + 24);
  EXPECT_EQ(field(w20, 13, 4), 5u);  // lnb2 0: same as lnb1
  EXPECT_EQ(field(w20, 17, 4), 5u);
  EXPECT_EQ(field(w20, 21, 8), 0x0Au);
  // A satellite without transponders has start 0 and count 0, so the start means nothing unless
  // the count is above 0.
  EXPECT_EQ(field(w24, 4, 13), 0u);
  EXPECT_EQ(field(w24, 17, 13), 0u);
  // The low two bits of 0x0A, binary 1010, are 10.
  EXPECT_EQ(field(w24, 30, 2), 2u);

  w20 = word(f, sc + 20);
  w24 = word(f, sc + 24);
  EXPECT_EQ(field(w20, 13, 4), 0u);
  // The two transponders of satellite 7 take places 0 and 1, so the range of satellite 9 starts at
  // 2.
  EXPECT_EQ(field(w24, 4, 13), 2u);
  EXPECT_EQ(field(w24, 17, 13), 1u);

  // The third transponder (sat 9) is last; the two of sat 7 in either order.
  std::uint32_t t2 = word(f, tp_at(f, 2));
  EXPECT_EQ(field(t2, 0, 14), 12000u);
  EXPECT_EQ(field(t2, 14, 1), 1u);
  EXPECT_EQ(field(t2, 15, 16), 27500u);
  EXPECT_EQ(field(t2, 31, 1), 0u);
  std::uint32_t t0 = word(f, tp_at(f, 0)), t1 = word(f, tp_at(f, 1));
  // Transponders with equal sat_id have no fixed order, so the overflowing one is found by its
  // frequency, which was cut to 5.
  std::uint32_t odd = field(t0, 0, 14) == 5 ? t0 : t1;
  EXPECT_EQ(field(odd, 0, 14), 5u);
  EXPECT_EQ(field(odd, 14, 1), 1u);
  EXPECT_EQ(field(odd, 15, 16), 0x2345u);
  EXPECT_EQ(word(f, f.size() - 4), 0x4B386745u);
}

// Stores three programmes out of position order and checks where each lands, how its ids turn into
// list positions and how wide values are cut.
TEST(DefaultData, ProgrammeFieldsPositionsAndOrder) {
  Channels ch;
  sat_record s1, s2;
  s1.id = 20;
  s2.id = 10;
  ch.sats = {s1, s2};  // sorted: 10 at 0, 20 at 1
  ch.tps = {{55, 20, 11000, 27500, 0}, {44, 10, 12000, 27500, 1}};  // sorted: 44 at 0, 55 at 1

  prog_record ac3;  // pos 2
  ac3.pos = 2;
  ac3.sat_id = 20;
  ac3.tp_id = 55;
  ac3.service_type = 1;
  ac3.audio_mode = 6;  // truncated to 2 bits: 2
  ac3.video_type = 10;  // truncated to 3 bits: 2
  ac3.flags = kProgAc3 | kProgScramble | kProgSkip | kProgLock;
  // The sum is 0x2020, and its low 13 bits are 0x20.
  ac3.ac3_pid = 0x1FFF + 0x21;  // truncated to 13 bits
  ac3.cur_audio_pid = 0x100;
  ac3.cur_audio_type = 1;
  ac3.favorite_flag = 0xA5A5A5A5;
  ac3.service_id = 0xBEEF;
  // Cut to 13 bits this leaves 1.
  ac3.cas_id = 0x2001;
  ac3.video_pid = 0x200;
  ac3.pmt_pid = 0x300;
  ac3.pcr_pid = 0x201;
  ac3.tuner = 5;
  // 32 letters with no zero among them, more than the output has room for.
  std::memset(ac3.prog_name, 'N', 32);

  prog_record plain;  // pos 0; unknown sat and tp: position 0
  // An id that is not found gives position 0, the same as the first entry of the list.
  plain.pos = 0;
  plain.sat_id = 99;
  plain.tp_id = 98;
  plain.cur_audio_pid = 0x123;
  plain.cur_audio_type = 13;  // truncated to 3 bits: 5
  std::memcpy(plain.prog_name, "Das Erste", 9);

  prog_record third;  // pos 1
  third.pos = 1;
  third.sat_id = 10;
  third.tp_id = 44;
  ch.progs = {ac3, plain, third};

  test::ScratchDir dir;
  write_channels(dir.path(), ch, 40);  // keys in the order ac3, plain, third
  Converted r = convert(dir.path());
  ASSERT_TRUE(r.status.is_ok());
  const Bytes& f = r.file;
  ASSERT_EQ(f.size(), 20u + 28 * 2 + 4 * 2 + 44 * 3);

  // Sorted by pos the file order is plain, third, ac3, while the keys run ac3, plain, third.
  std::size_t p0 = prog_at(f, 0), p1 = prog_at(f, 1), p2 = prog_at(f, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&f[p0 + 20])), "Das Erste");
  EXPECT_EQ(field(word(f, p0), 0, 13), 0u);
  EXPECT_EQ(field(word(f, p0), 13, 13), 0u);
  EXPECT_EQ(field(word(f, p0 + 12), 13, 13), 0x123u);
  EXPECT_EQ(field(word(f, p0 + 12), 29, 3), 5u);
  // Satellite 10 and transponder 44 are both first after sorting, so these zeros are real
  // positions, unlike those of the programme before.
  EXPECT_EQ(field(word(f, p1), 0, 13), 0u);
  EXPECT_EQ(field(word(f, p1), 13, 13), 0u);

  std::uint32_t w0 = word(f, p2), w8 = word(f, p2 + 8), w12 = word(f, p2 + 12), w16 = word(f, p2 + 16);
  // Satellite 20 and transponder 55 are both second in their sorted lists.
  EXPECT_EQ(field(w0, 0, 13), 1u);
  EXPECT_EQ(field(w0, 13, 13), 1u);
  EXPECT_EQ(field(w0, 26, 4), 0u);
  EXPECT_EQ(field(w0, 30, 2), 2u);
  EXPECT_EQ(word(f, p2 + 4), 0xA5A5A5A5u);
  EXPECT_EQ(field(w8, 0, 16), 0xBEEFu);
  EXPECT_EQ(field(w8, 16, 13), 1u);
  EXPECT_EQ(w8 >> 29, 7u);  // radio, scrambled, locked
  EXPECT_EQ(field(w12, 0, 13), 0x200u);
  // The AC-3 flag puts ac3_pid into this field in place of cur_audio_pid, which was 0x100. For the
  // plain programme the same field held cur_audio_pid.
  EXPECT_EQ(field(w12, 13, 13), 0x20u);
  EXPECT_EQ(field(w12, 26, 3), 2u);
  EXPECT_EQ(field(w12, 29, 3), 3u);  // AC-3 whatever cur_audio_type says
  EXPECT_EQ(field(w16, 0, 13), 0x300u);
  EXPECT_EQ(field(w16, 13, 13), 0x201u);
  EXPECT_EQ(field(w16, 26, 1), 0u);
  EXPECT_EQ(field(w16, 27, 1), 1u);
  EXPECT_EQ(field(w16, 28, 2), 1u);
  EXPECT_EQ(field(w16, 30, 2), 0u);
  // The name field has 24 bytes, but at most 21 letters are kept here and the remaining 3 bytes
  // are zero.
  EXPECT_EQ(Bytes(f.begin() + static_cast<long>(p2) + 20, f.begin() + static_cast<long>(p2) + 44),
            Bytes({'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N', 'N',
                   'N', 'N', 'N', 'N', 0, 0, 0}));
  // The end mark follows directly after the 44 bytes of the last programme.
  EXPECT_EQ(word(f, p2 + 44), 0x4B386745u);
}

// Records shorter than their struct are accepted, and the fields they do not reach read as zero.
TEST(DefaultData, ShortRecordsAreZeroPaddedAndSizeFollowsTheCounts) {
  test::ScratchDir dir;
  // 3 satellites of 4 bytes (only the id), 5 transponders of 8 bytes, 7 programmes of 1.
  std::vector<std::pair<std::int32_t, Bytes>> s, t, p;
  for (int i = 0; i < 3; ++i) s.push_back({i, {static_cast<std::uint8_t>(3 - i), 0, 0, 0}});
  // Bytes 4 to 7 hold the sat_id, which runs 0, 1, 2, 0, 1: two transponders for 0, two for 1 and
  // one for 2.
  for (int i = 0; i < 5; ++i) t.push_back({i, {1, 0, 0, 0, static_cast<std::uint8_t>(i % 3), 0, 0, 0}});
  for (int i = 0; i < 7; ++i) p.push_back({i, {9}});
  write_store(dir.path() + "/sat.db", s);
  write_store(dir.path() + "/tp.db", t);
  write_store(dir.path() + "/prog.db", p);
  Converted r = convert(dir.path());
  ASSERT_TRUE(r.status.is_ok());
  // 20 + 84 + 20 + 308 = 432 bytes; the short input records still give output records of full
  // size.
  EXPECT_EQ(r.file.size(), 20u + 28 * 3 + 4 * 5 + 44 * 7);
  // Satellite ids 1, 2, 3; the one with id 1 owns the transponders whose sat_id is 1.
  EXPECT_EQ(field(word(r.file, sat_at(r.file, 0) + 24), 17, 13), 2u);
  EXPECT_EQ(field(word(r.file, sat_at(r.file, 0) + 24), 4, 13), 2u);  // after the two with 0
  EXPECT_EQ(word(r.file, sat_at(r.file, 0) + 20), 0u);
}

// Damages one store at a time. The conversion must fail, name the store through the number in its
// message, still print its close line and leave no output file behind.
TEST(DefaultData, RefusedStoreLeavesAnEmptyFile) {
  struct Case {
    const char* store;
    const char* message;
  };
  const Case cases[] = {{"sat.db", "file open failed at berkeley/api/minidb_ops 269\n"},
                        {"tp.db", "file open failed at berkeley/api/minidb_ops 301\n"},
                        {"prog.db", "file open failed at berkeley/api/minidb_ops 333\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.store);
    test::ScratchDir dir;
    Channels ch;
    ch.sats.resize(2);
    ch.tps.resize(2);
    ch.progs.resize(2);
    write_channels(dir.path(), ch);
    // Replaces a good store with text that is not a store, while the other two stay readable.
    test::write_text(dir.path() + "/" + c.store, "not a store");
    Converted r = convert(dir.path());
    EXPECT_FALSE(r.status.is_ok());
    EXPECT_FALSE(host_fs::exists(dir.path() + "/default_data.db"));
    EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("default_data.db close\n"), std::string::npos);
  }
}

TEST(DefaultData, StoreThatCannotBeCreatedIsReported) {
  test::ScratchDir dir;
  Channels ch;
  ch.sats.resize(1);
  write_channels(dir.path(), ch);
  ASSERT_EQ(::unlink((dir.path() + "/tp.db").c_str()), 0);
  // A directory in place of the file cannot be opened for writing whatever the user's rights are,
  // whereas permission bits would not stop root.
  ASSERT_EQ(::mkdir((dir.path() + "/tp.db").c_str(), 0755), 0);
  Converted r = convert(dir.path());
  EXPECT_FALSE(r.status.is_ok());
  EXPECT_FALSE(host_fs::exists(dir.path() + "/default_data.db"));
  // The same message as for a tp.db that is present but refused.
  EXPECT_NE(r.out.find("file open failed at berkeley/api/minidb_ops 301\n"), std::string::npos);
}

TEST(DefaultData, UncreatableOutputPrintsNothing) {
  test::ScratchDir dir;
  test::CapturedConsole console;
  std::string missing = dir.path() + "/no/such/dir/out.db";
  EXPECT_FALSE(convert_default_data(dir.path().c_str(), missing.c_str()).is_ok());
  EXPECT_EQ(console.out(), "");
  // Opening a missing store would create it, so its absence shows that the output is tried before
  // any store is opened.
  EXPECT_FALSE(host_fs::exists(dir.path() + "/sat.db"));
}

// Puts three values at every third byte of prog.db, one change at a time, and accepts two
// outcomes: failure with the old output intact, or a complete new file.
TEST(DefaultData, DamagedStoresGiveWholeFilesOrNone) {
  test::ScratchDir dir;
  Channels ch;
  for (std::uint32_t i = 0; i < 3; ++i) {
    sat_record s;
    s.id = i;
    ch.sats.push_back(s);
    ch.tps.push_back({i + 10, i, 11000, 27500, 0});
    prog_record p;
    p.pos = 5 - i;
    p.tp_id = static_cast<std::uint16_t>(i + 10);
    ch.progs.push_back(p);
  }
  write_channels(dir.path(), ch);
  const std::string prog = dir.path() + "/prog.db";
  const Bytes base = test::read_bytes(prog);
  // A good file is in place first: a failed conversion must leave the last whole file as
  // it was, never an emptied or torn one.
  ASSERT_TRUE(convert(dir.path()).status.is_ok());
  int failed = 0;
  for (std::size_t at = 0; at < base.size(); at += 3) {
    for (int v : {0x00, 0x03, 0xFF}) {
      // Each round starts from the good bytes, so damage does not add up. A value may equal the
      // byte already there, and then the store is simply good.
      Bytes b = base;
      b[at] = static_cast<std::uint8_t>(v);
      test::write_bytes(prog, b);
      // Read again in each round, because a successful conversion of a damaged store may have
      // replaced the output.
      const Bytes before = test::read_bytes(dir.path() + "/default_data.db");
      Converted r = convert(dir.path());
      if (!r.status.is_ok()) {
        ++failed;
        EXPECT_EQ(r.file, before);
        continue;
      }
      ASSERT_GE(r.file.size(), 20u);
      // Damage can change how many programmes are found, so their number comes from the file. The
      // other two stores are untouched and keep their 3 records.
      EXPECT_EQ(r.file.size(), 20u + 28 * 3 + 4 * 3 + 44 * word(r.file, 12));
      EXPECT_EQ(word(r.file, r.file.size() - 4), 0x4B386745u);
    }
  }
  // Without at least one refusal the branch that checks the old file would never have run.
  EXPECT_GT(failed, 0);
}

// Ids may repeat in the stores. A lookup by id then gives the lowest position that holds it, and
// satellites with equal ids share one transponder range.
TEST(DefaultData, RepeatedIdentifiersPointAtTheirFirstPosition) {
  Channels ch;
  sat_record a, b, c;
  a.id = 5;
  b.id = 5;
  c.id = 6;
  ch.sats = {c, a, b};
  ch.tps = {{9, 6, 0, 0, 0}, {9, 5, 0, 0, 0}, {8, 5, 0, 0, 0}};  // sorted: sat 5, 5, 6
  for (int sat : {5, 6}) {
    for (int tp : {8, 9}) {
      prog_record p;
      p.sat_id = static_cast<std::uint16_t>(sat);
      p.tp_id = static_cast<std::uint16_t>(tp);
      // Gives the positions 58, 59, 68 and 69, so the file order is (5, 8), (5, 9), (6, 8), (6,
      // 9).
      p.pos = static_cast<std::uint32_t>(sat * 10 + tp);
      ch.progs.push_back(p);
    }
  }
  test::ScratchDir dir;
  write_channels(dir.path(), ch);
  Converted r = convert(dir.path());
  ASSERT_TRUE(r.status.is_ok());
  // Both satellites with id 5 own the two transponders of sat 5, at 0.
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(field(word(r.file, sat_at(r.file, s) + 24), 4, 13), 0u);
    EXPECT_EQ(field(word(r.file, sat_at(r.file, s) + 24), 17, 13), 2u);
  }
  // Satellite 6 comes after both satellites with id 5, and its transponder after their two.
  EXPECT_EQ(field(word(r.file, sat_at(r.file, 2) + 24), 4, 13), 2u);
  // Satellite 5 resolves to 0, the first of its two places, and satellite 6 to 2.
  const std::uint32_t want_sat[] = {0, 0, 2, 2};
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_EQ(field(word(r.file, prog_at(r.file, i)), 0, 13), want_sat[i]) << i;
  // Transponder 9 is at 2 and, with 8, at 0 and 1 in some order: it points at the
  // earlier of its two positions.
  std::uint32_t tp8 = field(word(r.file, prog_at(r.file, 0)), 13, 13);
  std::uint32_t tp9 = field(word(r.file, prog_at(r.file, 1)), 13, 13);
  // A sum of 1 means one is at 0 and the other at 1, in whichever order the sort left them.
  EXPECT_EQ(tp8 + tp9, 1u);
  EXPECT_EQ(field(word(r.file, prog_at(r.file, 2)), 13, 13), tp8);
  // The programmes of satellite 6 get the same positions as those of satellite 5: the lookup goes
  // by tp_id alone, although a transponder 9 of satellite 6 is at 2.
  EXPECT_EQ(field(word(r.file, prog_at(r.file, 3)), 13, 13), tp9);
}

}  // namespace
}  // namespace romsmith::stb
