// MiniDB: records live in the file, only key -> offset and the free slots in memory.
// Every write goes straight to the file and is followed by a header rewrite.
#include "stb/store/minidb.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "stb/store/crc16.h"

namespace romsmith::stb {
namespace {

using host_fs::pread_all;
using host_fs::pwrite_all;

// Packs the header byte by byte rather than copying the struct, so compiler padding and host byte
// order never reach the file. Both padding fields are written as zero, and decode_record skips
// them.
void encode_record(const db_record& rec, std::uint8_t out[kRecordHeaderSize]) {
  out[0] = rec.flags;
  out[1] = 0;
  store_le16(out + 2, rec.crc);
  store_le16(out + 4, rec.len);
  store_le16(out + 6, 0);
  store_le32(out + 8, static_cast<std::uint32_t>(rec.key));
}

db_record decode_record(const std::uint8_t in[kRecordHeaderSize]) {
  db_record rec;
  rec.flags = in[0];
  rec.crc = load_le16(in + 2);
  rec.len = load_le16(in + 4);
  rec.key = static_cast<std::int32_t>(load_le32(in + 8));
  return rec;
}

// Bytes a record takes in the file, header included. A 20-byte record needs 32 and fits a 32-byte
// slot; a 21-byte one needs 33 and takes 64. An empty record still takes 16.
std::uint32_t slot_size(std::uint32_t len) { return round_power2(len + kRecordHeaderSize); }

}  // namespace

// ---- IDB ----

IDB* IDB::New() { return new MiniDB(); }

void IDB::Delete(IDB* db) { delete db; }

// ---- IKeyDB ----

IKeyDB::IKeyDB() : keymap(init_hash()), gc_map(init_hash()) {}

IKeyDB::~IKeyDB() {
  map_free(keymap);
  map_free(gc_map);
}

// The map is keyed by int, so the offset is cast here and cast back in gc_chunk; offsets above 2
// GiB become negative keys but come back unchanged. Callers pass header plus data length, not the
// slot size.
void IKeyDB::gc(std::uint32_t offset, std::uint32_t size) {
  map_set(gc_map, static_cast<int>(offset), round_power2(size));
}

// Takes the first free slot of the exact size. Slots are neither split nor merged, because the
// scan in db_init finds each slot from the length stored in the one before it.
std::uint32_t IKeyDB::gc_chunk(std::uint32_t size) {
  std::uint32_t want = round_power2(size);
  iterator_t it;
  for (bool more = map_first(gc_map, &it); more; more = map_next(gc_map, &it)) {
    if (it.value == want) {
      auto offset = static_cast<std::uint32_t>(it.key);
      // The iterator is not used again after this erase; the function returns at once.
      map_erase(gc_map, it.key);
      return offset;
    }
  }
  return 0;
}

void IKeyDB::set_offset(std::int32_t key, std::uint32_t offset) { map_set(keymap, key, offset); }

std::uint32_t IKeyDB::get_offset(std::int32_t key, bool* found) {
  bool present = false;
  std::uint32_t offset = map_get(keymap, key, &present);
  // An offset of 0 would be the file header: it never names a record.
  if (found) *found = present && offset != 0;
  return present ? offset : 0;
}

void IKeyDB::key_remove(std::int32_t key) { map_erase(keymap, key); }

std::uint32_t IKeyDB::count() { return static_cast<std::uint32_t>(map_count(keymap)); }

std::uint32_t IKeyDB::gc_count() { return static_cast<std::uint32_t>(map_count(gc_map)); }

// Both maps hold offsets into one particular file, so they are dropped together whenever a file is
// scanned afresh or refused.
void IKeyDB::map_reset() {
  map_free(keymap);
  map_free(gc_map);
  keymap = init_hash();
  gc_map = init_hash();
}

// ---- MiniDB ----

MiniDB::MiniDB() = default;

MiniDB::~MiniDB() { closefd(); }

void MiniDB::closefd() {
  if (fd >= 0) ::close(fd);
  // The -1 makes a second call harmless and is what Sync, read_header and raw_write test for a
  // closed store.
  fd = -1;
}

void MiniDB::Sync() {
  if (fd >= 0) ::fdatasync(fd);
}

std::uint32_t MiniDB::Count() { return count(); }

bool MiniDB::Open(const char* path) {
  if (fd >= 0) return true;
  if (!path) return false;
  db_filename = path;
  return db_init();
}

void MiniDB::Close() {
  closefd();
  db_filename.reset();
}

bool MiniDB::Clear() {
  closefd();
  if (!db_filename) return false;
  ::unlink(db_filename->c_str());
  return db_init();
}

// Opens without O_CREAT first, so that an existing file is checked for the magic before anything
// could truncate it.
int MiniDB::db_open(const char* path) {
  int f = ::open(path, O_RDWR | O_CLOEXEC);
  if (f >= 0) {
    std::uint8_t head[kSuperSize];
    if (pread_all(f, 0, head, sizeof head) == sizeof head && load_le32(head) == kDbMagic) return f;
    // An existing file that is not a store is never overwritten.
    ::close(f);
    return -1;
  }
  f = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (f < 0) return -1;
  // flush_super writes through the member, so fd must be set before the call, although db_init
  // assigns it again.
  fd = f;
  flush_super();
  return f;
}

// Rebuilds both maps by walking the slots from offset 8; the count in the file header is not
// consulted. A first record of 20 bytes fills a 32-byte slot, so the second header is read at 40.
bool MiniDB::db_init() {
  int f = db_open(db_filename->c_str());
  if (f < 0) return false;
  fd = f;
  map_reset();

  std::uint64_t offset = kSuperSize;
  std::vector<std::uint8_t> data;
  // Offsets are 32-bit in the index; a slot that would start past that ends the scan.
  while (offset + kRecordHeaderSize <= UINT32_MAX) {
    std::uint8_t head[kRecordHeaderSize];
    // A short read here is the normal end of the scan. The file may stop before the last slot's
    // full size, since the unused tail of a slot is not written.
    if (pread_all(fd, offset, head, sizeof head) != sizeof head) break;
    db_record rec = decode_record(head);
    auto at = static_cast<std::uint32_t>(offset);
    if (rec.flags == 0) {
      // A freed header keeps its len, which gives the size of the reusable slot and lets the scan
      // step over it.
      gc(at, rec.len + kRecordHeaderSize);
    } else {
      data.resize(rec.len);
      // A torn last record is ignored; the next append overwrites it.
      if (pread_all(fd, offset + kRecordHeaderSize, data.data(), rec.len) != rec.len) break;
      if (rec.flags & kFlagLive) {
        // One live record with a wrong checksum refuses the whole store; the maps are emptied so
        // that no offset into the closed file remains.
        if (update_crc16(data.data(), rec.len, 0) != rec.crc) {
          closefd();
          map_reset();
          return false;
        }
        set_offset(rec.key, at);
      } else {
        gc(at, rec.len + kRecordHeaderSize);
      }
    }
    offset += slot_size(rec.len);
  }
  // The scan stopped at the first position without a complete record, and that is where the next
  // new slot goes. At the UINT32_MAX cap, alloc_chunk can add no more slots.
  btree_alloc = static_cast<std::uint32_t>(std::min<std::uint64_t>(offset, UINT32_MAX));
  console::out("record count = %u, delete count = %u\n", Count(), gc_count());
  return true;
}

// Rewrites the whole header from the current index. A failure is only printed, so callers carry on
// as if it had succeeded.
void MiniDB::flush_super() {
  super.magic = kDbMagic;
  super.count = Count();
  std::uint8_t head[kSuperSize];
  store_le32(head, super.magic);
  store_le32(head + 4, super.count);
  if (pwrite_all(fd, 0, head, sizeof head) != sizeof head) console::err("btree: I/O error\n");
}

bool MiniDB::read_header(std::uint32_t offset, db_record* rec) {
  *rec = db_record{};
  std::uint8_t head[kRecordHeaderSize];
  if (fd < 0 || pread_all(fd, offset, head, sizeof head) != sizeof head) return false;
  *rec = decode_record(head);
  return true;
}

// For a free slot this succeeds but leaves *data untouched. A live record of length 0 yields a
// non-null empty buffer, which is how callers tell it from a missing one. Checksums are compared
// in db_init, not here.
bool MiniDB::raw_read(std::uint32_t offset, db_record* rec, RecordData* data) {
  if (!read_header(offset, rec)) return false;
  if (rec->flags != 0) {
    auto buf = std::make_unique<std::uint8_t[]>(rec->len);
    if (pread_all(fd, std::uint64_t{offset} + kRecordHeaderSize, buf.get(), rec->len) != rec->len)
      return false;
    *data = std::move(buf);
  }
  return true;
}

// Null data writes the header alone and leaves the record's flags and crc as the caller set them;
// raw_remove and an empty Set rely on this.
bool MiniDB::raw_write(std::uint32_t offset, db_record* rec, const void* data) {
  if (data) {
    rec->flags = static_cast<std::uint8_t>(rec->flags | kFlagData);
    rec->crc = update_crc16(static_cast<const std::uint8_t*>(data), rec->len, 0);
  }
  std::uint8_t head[kRecordHeaderSize];
  encode_record(*rec, head);
  if (fd < 0 || pwrite_all(fd, offset, head, sizeof head) != sizeof head) {
    console::err("DB: write I/O error offset: %d\n", static_cast<int>(offset));
    return false;
  }
  if (data && pwrite_all(fd, std::uint64_t{offset} + kRecordHeaderSize, data, rec->len) != rec->len) {
    console::err("DB: I/O error\n");
    return false;
  }
  flush_super();
  return true;
}

// The file is changed before the index: if the write fails, the key still points at its record.
// Only flags is cleared, because len must survive for the next scan.
bool MiniDB::raw_remove(std::uint32_t offset, db_record* rec) {
  rec->flags = 0;
  if (!raw_write(offset, rec, nullptr)) return false;
  key_remove(rec->key);
  gc(offset, rec->len + kRecordHeaderSize);
  return true;
}

std::uint32_t MiniDB::alloc_chunk(std::uint32_t size) {
  std::uint32_t offset = gc_chunk(size);
  if (offset != 0) return offset;
  std::uint32_t slot = round_power2(size);
  // Compared by subtraction, since btree_alloc + slot could wrap around in 32 bits.
  if (btree_alloc > UINT32_MAX - slot) return 0;  // the file would outgrow 32-bit offsets
  offset = btree_alloc;
  btree_alloc += slot;
  return offset;
}

bool MiniDB::raw_append(std::int32_t key, const void* data, std::uint16_t size) {
  db_record rec;
  rec.flags = kFlagLive;
  rec.len = size;
  rec.key = key;
  // Tells the two sources of space apart after a failed write: if btree_alloc has moved, the slot
  // came from the end of the file, otherwise from the free map.
  std::uint32_t before = btree_alloc;
  std::uint32_t offset = alloc_chunk(std::uint32_t{size} + kRecordHeaderSize);
  if (offset == 0) return false;
  if (!raw_write(offset, &rec, data)) {
    // Give the space back so the next append overwrites whatever part was written.
    if (btree_alloc != before)
      btree_alloc = before;
    else
      gc(offset, std::uint32_t{size} + kRecordHeaderSize);
    return false;
  }
  // The key is indexed only once its record is completely written.
  set_offset(key, offset);
  return true;
}

RecordData MiniDB::Get(std::int32_t key, std::uint32_t* size) {
  bool found = false;
  std::uint32_t offset = get_offset(key, &found);
  if (!found) return nullptr;
  db_record rec;
  RecordData data;
  if (!raw_read(offset, &rec, &data)) return nullptr;
  if (size) *size = rec.len;
  return data;
}

bool MiniDB::Set(std::int32_t key, const void* data, int size) {
  if (size > kMaxRecordSize) {
    console::out("Record must less than 64K\n");
    return false;
  }
  // Null data with size 0 is accepted and stores an empty record. Both size checks must precede
  // the cast to 16 bits.
  if (size < 0 || (!data && size > 0)) return false;
  auto len = static_cast<std::uint16_t>(size);
  bool found = false;
  std::uint32_t offset = get_offset(key, &found);
  if (found) {
    db_record rec;
    if (!read_header(offset, &rec)) return false;
    // The record is rewritten in place while its slot size stays the same. Growing from 5 to 20
    // bytes keeps the 32-byte slot; growing to 21 needs 64, so the old slot is freed and the
    // record is appended elsewhere.
    if (slot_size(len) == slot_size(rec.len)) {
      rec.len = len;
      // Without data (size 0) the old checksum would no longer match and the next
      // open would refuse the store: store the checksum of no data.
      if (!data) rec.crc = 0;
      return raw_write(offset, &rec, data);
    }
    if (!raw_remove(offset, &rec)) return false;
  }
  return raw_append(key, data, len);
}

bool MiniDB::Remove(std::int32_t key) {
  bool found = false;
  std::uint32_t offset = get_offset(key, &found);
  if (!found) return false;
  db_record rec;
  if (!read_header(offset, &rec)) return false;
  if (!raw_remove(offset, &rec)) return false;
  // raw_remove wrote the header while the key was still indexed, so the count is written again now
  // that it is gone.
  flush_super();
  return true;
}

// Copies keys and offsets at this moment. Later changes to the store do not update the list, and
// the cursor keeps a plain pointer to this store, which must outlive it.
std::unique_ptr<ICursor> MiniDB::CreateCursor() {
  std::uint32_t n = Count();
  auto keys = std::make_unique<MiniCursor::key_record[]>(n);
  std::uint32_t i = 0;
  iterator_t it;
  for (bool more = map_first(keymap, &it); more && i < n; more = map_next(keymap, &it))
    keys[i++] = {static_cast<std::uint32_t>(it.key), it.value};
  // Ascending signed keys: the same order as the difference of the keys whenever that
  // difference fits in 32 bits, and a total order when it does not.
  std::stable_sort(keys.get(), keys.get() + i, [](const auto& a, const auto& b) {
    // Keys are held unsigned in the list; without the cast, -1 would be 0xFFFFFFFF and sort after
    // every positive key.
    return static_cast<std::int32_t>(a.key) < static_cast<std::int32_t>(b.key);
  });
  return std::make_unique<MiniCursor>(this, std::move(keys), i);
}

RecordData MiniDB::iterator_get(const MiniCursor::key_record& entry, std::uint32_t* size) {
  db_record rec;
  RecordData data;
  if (!raw_read(entry.value, &rec, &data)) {
    if (size) *size = 0;
    return nullptr;
  }
  if (size) *size = rec.len;
  return data;
}

// ---- MiniDB::MiniCursor ----

MiniDB::MiniCursor::MiniCursor(MiniDB* owner, std::unique_ptr<key_record[]> keys, std::uint32_t n)
    : count(n), db(owner), key_list(std::move(keys)) {}

RecordData MiniDB::MiniCursor::GetRaw(std::uint32_t* size) {
  if (index >= count) return nullptr;
  return db->iterator_get(key_list[index], size);
}

// The result describes the position before the step. With two records, the calls return true,
// true, false, and the second true already leaves the cursor at the end.
bool MiniDB::MiniCursor::Next() {
  bool before_end = index < count;
  index += 1;
  return before_end;
}

bool MiniDB::MiniCursor::First() {
  index = 0;
  return count != 0;
}

bool MiniDB::MiniCursor::Eof() { return index == count; }

std::int32_t MiniDB::MiniCursor::Key() {
  return index < count ? static_cast<std::int32_t>(key_list[index].key) : 0;
}

}  // namespace romsmith::stb
