// The record store's check on stores the store itself wrote, whole and damaged: each
// damage named once, and what the check says the store does with it, it does.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stb/store/check.h"
#include "stb/store/layout.h"
#include "stb/store/minidb.h"
#include "support/test_support.h"

namespace romsmith::stb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Three live records of 3, 20 and 100 bytes, as the store writes them.
Bytes written_store(const std::string& path) {
  IDBPtr db(IDB::New());
  EXPECT_TRUE(db->Open(path.c_str()));
  const Bytes data = test::read_bytes(test::fixture("cramfs/cramfs_plain.cramfs"));
  EXPECT_TRUE(db->Set(7, data.data(), 3));
  EXPECT_TRUE(db->Set(8, data.data() + 3, 20));
  EXPECT_TRUE(db->Set(9, data.data() + 23, 100));
  db->Close();
  return test::read_bytes(path);
}

TEST(StoreCheck, NamesEachDamageOnceAsOpeningMeetsIt) {
  test::InScratchDir here;
  const Bytes good = written_store("sat.db");
  // The first record's slot: header, then its 3 bytes, in a 16-byte slot.
  constexpr std::size_t kFirst = kSuperSize;
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string said;  // empty: sound
    bool opens;
  };
  const Case cases[] = {
      {"as written", [](Bytes&) {}, "", true},
      {"no header", [](Bytes& b) { b.resize(4); }, "record store without its header (sat.db)", false},
      {"other magic", [](Bytes& b) { b[0] ^= 1; }, "record store without its header (sat.db)", false},
      {"record bytes changed", [](Bytes& b) { b[kFirst + kRecordHeaderSize] ^= 0x40; },
       "record of key 7 fails its CRC-16 (the store refuses to open) (sat.db, record at 0x8)", false},
      {"cut inside the last record", [](Bytes& b) { b.resize(b.size() - 50); },
       "record store ends inside a record (torn write; the record is lost) (sat.db, record at 0x38)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes b = good;
    c.damage(b);
    Findings f;
    check_store(ByteView(b), "sat.db", f);
    std::string said;
    for (const Finding& x : f) said += x.what + " (" + x.where + ")";
    EXPECT_EQ(said, c.said);
    test::write_bytes("copy.db", b);
    IDBPtr db(IDB::New());
    EXPECT_EQ(db->Open("copy.db"), c.opens);
  }
}

}  // namespace
}  // namespace romsmith::stb
