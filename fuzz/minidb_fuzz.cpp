// A record-store file through MiniDB: open (which scans every slot), a cursor walk that
// reads every record, then a few edits on the store as opened, read back by key.
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/host_fs.h"
#include "fuzz_support.h"
#include "stb/store/minidb.h"

namespace stb = romsmith::stb;

namespace {
constexpr std::size_t kMaxInput = 256u << 10;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  romsmith::fuzz::FreshCwd cwd;
  if (!romsmith::host_fs::write_file("t.db", data, size)) __builtin_trap();
  stb::IDBPtr db(stb::IDB::New());
  if (!db->Open("t.db")) return 0;
  const std::uint32_t count = db->Count();
  std::vector<std::int32_t> keys;
  std::unique_ptr<stb::ICursor> cur = db->CreateCursor();
  for (bool more = cur->First(); more && !cur->Eof(); more = cur->Next()) {
    std::uint32_t n = 0;
    stb::RecordData rec = cur->GetRaw(&n);
    if (rec && n > 0) (void)rec[n - 1];  // the whole record is there
    keys.push_back(cur->Key());
  }
  if (keys.size() != count) __builtin_trap();  // the walk sees what Count() says
  const std::uint8_t probe[] = {1, 2, 3, 4, 5, 6, 7};
  if (!keys.empty()) (void)db->Remove(keys.front());
  if (db->Set(0x7fff, probe, sizeof probe)) {
    std::uint32_t n = 0;
    stb::RecordData back = db->Get(0x7fff, &n);
    if (!back || n != sizeof probe || std::memcmp(back.get(), probe, n) != 0) __builtin_trap();
  }
  db->Sync();
  db->Close();
  return 0;
}
