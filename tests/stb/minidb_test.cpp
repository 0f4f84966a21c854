// The record store file format and the MiniDB operations.
#include "stb/store/minidb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "stb/store/crc16.h"
#include "support/test_support.h"

namespace romsmith::stb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Byte i is seed + 7i, cut to 8 bits, so pattern(4, 1) is 1, 8, 15, 22. Neighbouring bytes differ,
// and data read back from a wrong offset does not compare equal by chance as a constant fill
// would.
Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A store object that captures what it prints.
struct Store {
  // Declared before db, so it is built first and destroyed last: it is already capturing when the
  // store is created and still is when the store goes away.
  test::CapturedConsole console;
  IDBPtr db{IDB::New()};
  bool open(const std::string& path) { return db->Open(path.c_str()); }
  bool set(std::int32_t key, const Bytes& data) {
    return db->Set(key, data.data(), static_cast<int>(data.size()));
  }
  // A missing key and a stored empty record both come back as an empty vector. Tests that must
  // tell the two apart call db->Get themselves.
  Bytes get(std::int32_t key) {
    // A successful Get has to overwrite this odd start value, because it then decides how many
    // bytes are copied.
    std::uint32_t size = 0xDEAD;
    RecordData d = db->Get(key, &size);
    if (!d) return {};
    return Bytes(d.get(), d.get() + size);
  }
};

// The 12-byte slot header in decoded form. On disk all numbers are little-endian, and the record's
// data follows directly after the key.
struct Slot {
  std::uint8_t flags;
  std::uint16_t crc;
  std::uint16_t len;
  std::int32_t key;
};
// Decodes the header at a byte offset counted from the start of the file, so the first slot is at
// 8, behind the file header.
Slot slot_at(const Bytes& file, std::size_t at) {
  EXPECT_TRUE(ByteView(file).contains(at, 12)) << "no slot header at " << at;
  // EXPECT_TRUE does not stop the function, so the range is tested again before any byte is read;
  // a short file gives an all-zero Slot.
  if (!ByteView(file).contains(at, 12)) return {};
  // Byte 1 and bytes 6 to 7 carry no field and must be zero.
  EXPECT_EQ(file[at + 1], 0);
  EXPECT_EQ(load_le16(&file[at + 6]), 0);
  return {file[at], load_le16(&file[at + 2]), load_le16(&file[at + 4]),
          static_cast<std::int32_t>(load_le32(&file[at + 8]))};
}
// The count kept in the file header, right after the four magic bytes. It can differ from Count(),
// since it is written before a new key is in the index.
std::uint32_t stored_count(const Bytes& file) { return load_le32(&file[4]); }

TEST(MiniDB, NewFileIsTheBareHeader) {
  test::ScratchDir dir;
  Store s;
  ASSERT_TRUE(s.open(dir.file("sat.db")));
  // Four magic bytes, then a 32-bit record count of zero.
  EXPECT_EQ(test::read_bytes(dir.file("sat.db")), (Bytes{0xBF, 0xBF, 0xFB, 0xFB, 0, 0, 0, 0}));
  EXPECT_EQ(s.console.out(), "record count = 0, delete count = 0\n");
  EXPECT_EQ(s.db->Count(), 0u);
  EXPECT_TRUE(s.open("/nonexistent/elsewhere"));  // already open: true whatever the path
}

TEST(MiniDB, RecordLayoutAndSlotSizes) {
  struct Case {
    std::size_t len;
    std::uint32_t slot;
  };
  // A slot is the 12-byte header plus the data, rounded up to a power of two. 4 bytes make 16 and
  // stay at 16, 5 make 17 and go to 32, 20 make 32, 21 make 33 and go to 64, and the longest
  // record, 65535, makes 65547 and goes to 131072.
  const Case cases[] = {{0, 16}, {4, 16}, {5, 32}, {20, 32}, {21, 64}, {136, 256}, {65535, 131072}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    test::ScratchDir dir;
    Store s;
    ASSERT_TRUE(s.open(dir.file("t.db")));
    Bytes data = pattern(c.len, 3);
    // A negative key checks that the sign survives the trip through the unsigned 32-bit field.
    ASSERT_TRUE(s.set(-5, data));
    // The second record is there to show where the first slot ends: its header must lie exactly
    // c.slot bytes after offset 8.
    ASSERT_TRUE(s.set(9, {1, 2, 3, 4}));
    Bytes file = test::read_bytes(dir.file("t.db"));
    Slot first = slot_at(file, 8);
    // Bit 0 marks a live record and bit 1 marks written data, so a record with data has 3 and an
    // empty one has 1.
    EXPECT_EQ(first.flags, data.empty() ? 1 : 3);  // an empty vector passes no data
    EXPECT_EQ(first.len, c.len);
    EXPECT_EQ(first.key, -5);
    EXPECT_EQ(first.crc, update_crc16(data.data(), static_cast<std::uint16_t>(c.len), 0));
    EXPECT_EQ(Bytes(file.begin() + 20, file.begin() + 20 + static_cast<long>(c.len)), data);
    Slot second = slot_at(file, 8 + c.slot);
    EXPECT_EQ(second.key, 9);
    EXPECT_EQ(second.crc, 0x763C);
    // The tail of the last slot is never written.
    EXPECT_EQ(file.size(), 8 + c.slot + 12 + 4);
    EXPECT_EQ(s.get(-5), data);
  }
}

// Walks one file through the three ways Set can place a record: over the old one when the slot
// size stays the same, in a free slot of exactly the needed size, or at the end. The offsets in
// the checks follow from the slot sizes, so changing a data length here shifts the ones after it.
TEST(MiniDB, RewriteInPlaceMoveAndExactSizeReuse) {
  test::ScratchDir dir;
  const std::string path = dir.file("t.db");
  Store s;
  ASSERT_TRUE(s.open(path));
  ASSERT_TRUE(s.set(1, pattern(4, 1)));   // slot 16 at 8
  ASSERT_TRUE(s.set(2, pattern(4, 2)));   // slot 16 at 24
  EXPECT_EQ(stored_count(test::read_bytes(path)), 1u);  // written before the key entered

  // 12 + 3 = 15 still rounds to 16, so the record keeps its place at 8.
  ASSERT_TRUE(s.set(1, pattern(3, 9)));  // same slot size: in place
  Bytes file = test::read_bytes(path);
  EXPECT_EQ(slot_at(file, 8).len, 3);
  EXPECT_EQ(slot_at(file, 8).key, 1);
  // Both keys were in the index when this rewrite stored the count, so it has caught up from 1 to
  // 2.
  EXPECT_EQ(stored_count(file), 2u);
  EXPECT_EQ(s.get(1), pattern(3, 9));

  // 12 + 10 = 22 needs 32 bytes. The two 16-byte slots end at 40, which is where the record goes.
  ASSERT_TRUE(s.set(1, pattern(10, 4)));  // 32-byte slot: moves to the end
  file = test::read_bytes(path);
  // Cleared flags make the slot free. Its length stays, since 12 + 3 rounded to 16 is what leads a
  // walk of the file on to the slot at 24.
  EXPECT_EQ(slot_at(file, 8).flags, 0);
  EXPECT_EQ(slot_at(file, 8).len, 3);  // kept so the chain stays walkable
  EXPECT_EQ(slot_at(file, 40).key, 1);
  // Key 1 is out of the index while its new slot is being written, so the stored count covers key
  // 2 alone.
  EXPECT_EQ(stored_count(file), 1u);

  ASSERT_TRUE(s.set(2, pattern(20, 5)));  // 32 bytes: frees 24, appends at 72
  ASSERT_TRUE(s.set(1, pattern(40, 6)));  // 64 bytes: frees 40, appends at 104
  ASSERT_TRUE(s.set(3, pattern(1, 7)));   // 16 bytes: reuses 8 or 24
  ASSERT_TRUE(s.set(4, pattern(2, 7)));   // 16 bytes: the other one
  ASSERT_TRUE(s.set(5, pattern(30, 7)));  // 64 bytes: not the free 32 at 40
  ASSERT_TRUE(s.set(6, pattern(17, 7)));  // exactly 32: the free slot at 40
  file = test::read_bytes(path);
  std::vector<std::int32_t> keys_at;
  for (std::size_t at : {8u, 24u, 40u, 72u, 104u, 168u}) keys_at.push_back(slot_at(file, at).key);
  // Two free slots of the same size are equally good, so the test accepts either order.
  EXPECT_TRUE((keys_at[0] == 3 && keys_at[1] == 4) || (keys_at[0] == 4 && keys_at[1] == 3));
  EXPECT_EQ(keys_at[2], 6);
  EXPECT_EQ(keys_at[3], 2);
  EXPECT_EQ(keys_at[4], 1);
  EXPECT_EQ(keys_at[5], 5);

  // Reopening rebuilds the same view from the file.
  s.db->Close();
  // A fresh object has no index in memory, so what it reports comes from the file. All six slots
  // are in use again, hence a delete count of 0.
  Store again;
  ASSERT_TRUE(again.open(path));
  EXPECT_EQ(again.console.out(), "record count = 6, delete count = 0\n");
  EXPECT_EQ(again.get(1), pattern(40, 6));
  EXPECT_EQ(again.get(6), pattern(17, 7));
}

TEST(MiniDB, RemoveFreesTheSlotAndCountsIt) {
  test::ScratchDir dir;
  const std::string path = dir.file("t.db");
  {
    Store s;
    ASSERT_TRUE(s.open(path));
    ASSERT_TRUE(s.set(1, pattern(4, 1)));
    ASSERT_TRUE(s.set(2, pattern(100, 2)));
    EXPECT_TRUE(s.db->Remove(1));
    // The key has already left the index, so a second removal finds nothing and says so.
    EXPECT_FALSE(s.db->Remove(1));
    EXPECT_EQ(s.db->Count(), 1u);
    EXPECT_TRUE(s.get(1).empty());
    EXPECT_EQ(stored_count(test::read_bytes(path)), 1u);
  }
  // The first store went out of scope above, so this one has to find the freed slot by reading the
  // file.
  Store s;
  ASSERT_TRUE(s.open(path));
  EXPECT_EQ(s.console.out(), "record count = 1, delete count = 1\n");
  ASSERT_TRUE(s.set(7, pattern(2, 0)));  // reuses the freed 16-byte slot
  // 12 + 2 = 14 rounds to 16, the size of the slot key 1 left at offset 8.
  EXPECT_EQ(slot_at(test::read_bytes(path), 8).key, 7);
}

// Builds the file by hand, because Set frees the old slot when a record moves and so would not
// leave two live records with one key.
TEST(MiniDB, LaterLiveRecordOfAKeyWins) {
  test::ScratchDir dir;
  const std::string path = dir.file("t.db");
  // The header claims two records, yet the store reports one: the count comes from walking the
  // slots, not from this field.
  Bytes file = {0xBF, 0xBF, 0xFB, 0xFB, 2, 0, 0, 0};
  auto add_slot = [&](std::uint8_t flags, std::int32_t key, const Bytes& data) {
    std::size_t at = file.size();
    // The whole slot is laid out with zero fill, which also leaves the unused header bytes at
    // zero. One data byte gives 13, rounded to 16, so the three slots start at 8, 24 and 40.
    file.resize(at + round_power2(static_cast<std::uint32_t>(12 + data.size())), 0);
    file[at] = flags;
    store_le16(&file[at + 2], update_crc16(data.data(), static_cast<std::uint16_t>(data.size()), 0));
    store_le16(&file[at + 4], static_cast<std::uint16_t>(data.size()));
    store_le32(&file[at + 8], static_cast<std::uint32_t>(key));
    std::memcpy(&file[at + 12], data.data(), data.size());
  };
  add_slot(3, 4, {1});
  add_slot(3, 4, {2});
  add_slot(2, 5, {3});  // data written but not live: a free slot
  test::write_bytes(path, file);
  Store s;
  ASSERT_TRUE(s.open(path));
  // The overridden first record of key 4 counts neither as a record nor as deleted; the delete
  // count of 1 is the slot of key 5.
  EXPECT_EQ(s.console.out(), "record count = 1, delete count = 1\n");
  EXPECT_EQ(s.get(4), Bytes{2});
}

TEST(MiniDB, RefusedFilesAreLeftUntouched) {
  struct Case {
    const char* name;
    Bytes (*damage)(Bytes);
  };
  // In the good file, record 1 is at 8 and record 2 at 8 + 16 = 24. The flipped byte is therefore
  // the third data byte of record 2, and the checksum case changes the low checksum byte of record
  // 1.
  const Case cases[] = {
      {"empty", [](Bytes) { return Bytes{}; }},
      {"short header", [](Bytes b) { return Bytes(b.begin(), b.begin() + 7); }},
      {"wrong magic", [](Bytes b) { b[3] = 0xFA; return b; }},
      {"data byte flipped", [](Bytes b) { b[8 + 16 + 12 + 2] ^= 1; return b; }},
      {"crc changed", [](Bytes b) { b[8 + 2] ^= 0x80; return b; }},
  };
  test::ScratchDir dir;
  const std::string good = dir.file("good.db");
  {
    Store s;
    ASSERT_TRUE(s.open(good));
    ASSERT_TRUE(s.set(1, pattern(4, 1)));
    ASSERT_TRUE(s.set(2, pattern(8, 2)));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.db");
    Bytes bad = c.damage(test::read_bytes(good));
    test::write_bytes(path, bad);
    Store s;
    EXPECT_FALSE(s.open(path));
    // The count line belongs to a successful open, so a refused file must leave the output empty.
    EXPECT_EQ(s.console.out(), "");
    // Refusing must not mean starting afresh: the bytes stay as they were, even for an empty file.
    EXPECT_EQ(test::read_bytes(path), bad);
    EXPECT_EQ(s.db->Count(), 0u);
  }
}

TEST(MiniDB, TornLastRecordIsIgnoredAndOverwritten) {
  test::ScratchDir dir;
  const std::string path = dir.file("t.db");
  // Record 2 sits at 24 with 30 data bytes: cut inside its header, then inside its data.
  for (std::size_t cut : {24u + 5u, 24u + 12u + 29u}) {
    SCOPED_TRACE(cut);
    ::unlink(path.c_str());
    {
      Store s;
      ASSERT_TRUE(s.open(path));
      ASSERT_TRUE(s.set(1, pattern(4, 1)));
      ASSERT_TRUE(s.set(2, pattern(30, 2)));
    }
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(cut)), 0);
    Store s;
    ASSERT_TRUE(s.open(path));
    EXPECT_EQ(s.console.out(), "record count = 1, delete count = 0\n");
    ASSERT_TRUE(s.set(3, pattern(2, 3)));
    // The torn record does not count as a slot, so the next append starts at its offset, 24, and
    // not at the end of the file.
    EXPECT_EQ(slot_at(test::read_bytes(path), 24).key, 3);
    EXPECT_TRUE(s.get(2).empty());
  }
}

TEST(MiniDB, CursorWalksASortedSnapshot) {
  test::ScratchDir dir;
  Store s;
  ASSERT_TRUE(s.open(dir.file("t.db")));
  // Inserted out of order, with one data byte of key + 10 (8 for key -2, 15 for key 5), so that
  // each record can be matched to its key during the walk.
  for (std::int32_t k : {5, 1, 3, -2}) ASSERT_TRUE(s.set(k, Bytes{static_cast<std::uint8_t>(k + 10)}));
  std::unique_ptr<ICursor> cur = s.db->CreateCursor();
  ASSERT_TRUE(s.set(9, Bytes{1}));  // after the snapshot: not walked
  std::vector<std::int32_t> keys;
  while (!cur->Eof()) {
    std::uint32_t size = 0;
    RecordData d = cur->GetRaw(&size);
    ASSERT_TRUE(d);
    EXPECT_EQ(size, 1u);
    EXPECT_EQ(d[0], cur->Key() + 10);
    keys.push_back(cur->Key());
    // Next returns true even when it steps from the last record to the end; the loop has to ask
    // Eof to know when to stop.
    EXPECT_TRUE(cur->Next());
  }
  EXPECT_EQ(keys, (std::vector<std::int32_t>{-2, 1, 3, 5}));
  EXPECT_FALSE(cur->Next());  // still moves on
  // Eof holds just at the one position behind the last record. A further Next leaves that position
  // and Eof turns false again, so a loop must stop at the first Eof it sees.
  EXPECT_FALSE(cur->Eof());
  std::uint32_t size = 77;
  EXPECT_EQ(cur->GetRaw(&size), nullptr);
  // A read outside the snapshot returns null and leaves the caller's size alone, so the pointer
  // has to be tested before the size is used.
  EXPECT_EQ(size, 77u);
  EXPECT_TRUE(cur->First());
  EXPECT_EQ(cur->Key(), -2);

  test::ScratchDir other;
  Store empty;
  ASSERT_TRUE(empty.open(other.file("e.db")));
  std::unique_ptr<ICursor> none = empty.db->CreateCursor();
  EXPECT_TRUE(none->Eof());
  // With no records there is nothing to go to, and First reports that with false.
  EXPECT_FALSE(none->First());
}

TEST(MiniDB, RefusesOversizedAndInvalidRecords) {
  test::ScratchDir dir;
  Store s;
  ASSERT_TRUE(s.open(dir.file("t.db")));
  // One byte more than the 16-bit length field can hold.
  Bytes big(65536, 1);
  EXPECT_FALSE(s.set(1, big));
  EXPECT_EQ(s.console.out(), "record count = 0, delete count = 0\nRecord must less than 64K\n");
  // A null pointer is refused with a length of 4 but accepted below with a length of 0, where it
  // stores an empty record.
  EXPECT_FALSE(s.db->Set(1, nullptr, 4));
  EXPECT_FALSE(s.db->Set(1, big.data(), -1));
  EXPECT_EQ(s.db->Count(), 0u);
  EXPECT_TRUE(s.db->Set(2, nullptr, 0));
  std::uint32_t size = 9;
  RecordData d = s.db->Get(2, &size);
  // A non-null pointer with size 0 means the record exists and is empty; null would mean there is
  // no such key.
  EXPECT_NE(d, nullptr);
  EXPECT_EQ(size, 0u);
  // Emptying a record in place keeps the store openable.
  ASSERT_TRUE(s.set(3, {1, 2, 3, 4}));
  // 12 + 4 and 12 + 0 both need a 16-byte slot, so this rewrites in place. Length and checksum
  // must change together, or the reopen below would refuse the file.
  EXPECT_TRUE(s.db->Set(3, nullptr, 0));
  s.db->Close();
  Store again;
  ASSERT_TRUE(again.open(dir.file("t.db")));
  size = 9;
  EXPECT_NE(again.db->Get(3, &size), nullptr);
  EXPECT_EQ(size, 0u);
}

TEST(MiniDB, ClearStartsAnEmptyFile) {
  test::ScratchDir dir;
  const std::string path = dir.file("t.db");
  Store s;
  ASSERT_TRUE(s.open(path));
  ASSERT_TRUE(s.set(1, pattern(50, 1)));
  ASSERT_TRUE(s.db->Clear());
  EXPECT_EQ(s.db->Count(), 0u);
  // Only the 8-byte file header is left.
  EXPECT_EQ(test::read_bytes(path).size(), 8u);
  s.db->Close();
  // Clear needs the path to make the new file, and Close has dropped it.
  EXPECT_FALSE(s.db->Clear());  // no path kept after Close
}

// Writes beyond a file-size limit fail with EFBIG; the store must say so and keep its
// index in line with the file.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process. With the signal ignored, the write call
    // returns an error that the store can handle. This has to happen before the limit is lowered.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    // Copying the old limits keeps the hard limit. Only the soft one is lowered, so the destructor
    // can raise it again without special rights.
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the constructor in reverse, so the signal is still ignored for as long as the low limit
  // is in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(MiniDB, FailedWriteIsNotReportedAsSuccess) {
  test::ScratchDir dir;
  const std::string path = dir.file("t.db");
  Store s;
  ASSERT_TRUE(s.open(path));
  ASSERT_TRUE(s.set(1, pattern(4, 1)));  // 8..36
  {
    // One record with 4 data bytes ends at 8 + 12 + 4 = 24, so the limit is 24. Existing bytes can
    // still be changed, while an append at 24 fails at once.
    FileSizeLimit limit(test::read_bytes(path).size());
    EXPECT_FALSE(s.set(2, pattern(4, 2)));         // a new key past the limit
    EXPECT_FALSE(s.set(1, pattern(40, 3)));        // a move: old slot freed, append fails
  }
  EXPECT_NE(s.console.err().find("DB: write I/O error offset: 24\n"), std::string::npos);
  // Key 1 is gone too: its old slot was freed before the append failed, and the index must not
  // keep a key the file no longer holds.
  EXPECT_EQ(s.db->Count(), 0u);
  EXPECT_TRUE(s.get(2).empty());
  EXPECT_TRUE(s.get(1).empty());
  // The space given back is used by the next append.
  ASSERT_TRUE(s.set(3, pattern(40, 4)));
  s.db->Close();
  Store again;
  ASSERT_TRUE(again.open(path));
  EXPECT_EQ(again.db->Count(), 1u);
  EXPECT_EQ(again.get(3), pattern(40, 4));
}

TEST(MiniDB, HostileFilesNeverCrash) {
  test::ScratchDir dir;
  const std::string good = dir.file("good.db");
  {
    Store s;
    ASSERT_TRUE(s.open(good));
    // Data lengths 0, 9, 18, 27, 36 and 45 give slots of 16, 32 and 64 bytes. Removing key 2 adds
    // a free slot, so the damage below hits live and free slots alike.
    for (int k = 0; k < 6; ++k) ASSERT_TRUE(s.set(k, pattern(static_cast<std::size_t>(k * 9), 1)));
    ASSERT_TRUE(s.db->Remove(2));
  }
  const Bytes base = test::read_bytes(good);
  // A damaged file may be refused or opened; both are fine. Once opened, it must survive a full
  // walk, take a new record and give it back unchanged.
  auto exercise = [&](const Bytes& bytes) {
    const std::string path = dir.file("h.db");
    test::write_bytes(path, bytes);
    Store s;
    if (!s.open(path)) return;
    std::unique_ptr<ICursor> cur = s.db->CreateCursor();
    for (; !cur->Eof(); cur->Next()) {
      std::uint32_t size = 0;
      RecordData d = cur->GetRaw(&size);
      // A cursor read may fail here without failing the test; a record that is returned must keep
      // to the 16-bit length.
      if (d) {
        EXPECT_LE(size, 65535u);
      }
    }
    EXPECT_TRUE(s.set(100, pattern(33, 5)));
    EXPECT_EQ(s.get(100), pattern(33, 5));
  };
  // Cuts the file at each length from the bare 8-byte header up to the whole file.
  for (std::size_t n = 8; n <= base.size(); ++n) exercise(Bytes(base.begin(), base.begin() + static_cast<long>(n)));
  // Sets one byte at a time behind the file header to four values, which reaches flags, checksums,
  // lengths, keys and data in turn.
  for (std::size_t at = 8; at < base.size(); ++at) {
    for (int v : {0x00, 0x01, 0x7F, 0xFF}) {
      Bytes b = base;
      b[at] = static_cast<std::uint8_t>(v);
      exercise(b);
    }
  }
}

}  // namespace
}  // namespace romsmith::stb
