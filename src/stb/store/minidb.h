// The keyed record store: the abstract store and cursor, the keyed base holding the
// in-memory index and free-slot map, and MiniDB, which keeps records in one file and
// only their offsets in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "stb/store/db_hash.h"
#include "stb/store/layout.h"

namespace romsmith::stb {

// A record buffer handed to the caller, who owns it.
using RecordData = std::unique_ptr<std::uint8_t[]>;

// A walk over a store.
class ICursor {
 public:
  virtual ~ICursor() = default;
  // The current record's bytes (its length in *size when size is given); null at or
  // past the end, for a free slot, or when the record cannot be read (*size 0 then).
  virtual RecordData GetRaw(std::uint32_t* size) = 0;
  // Whether the cursor was before the end; it advances in any case.
  virtual bool Next() = 0;
  // Back to the first record; whether there is one.
  virtual bool First() = 0;
  virtual bool Eof() = 0;
  // The current record's key; meaningful only before the end.
  virtual std::int32_t Key() = 0;
};

// A keyed store of variable-length records.
class IDB {
 public:
  virtual ~IDB() = default;
  virtual void Sync() = 0;
  virtual std::uint32_t Count() = 0;
  virtual bool Clear() = 0;
  virtual bool Open(const char* path) = 0;
  virtual void Close() = 0;
  virtual RecordData Get(std::int32_t key, std::uint32_t* size) = 0;
  virtual bool Set(std::int32_t key, const void* data, int size) = 0;
  virtual bool Remove(std::int32_t key) = 0;
  // A cursor over a sorted snapshot of the keys; the caller owns it.
  virtual std::unique_ptr<ICursor> CreateCursor() = 0;

  // A new closed MiniDB; released with Delete.
  static IDB* New();
  static void Delete(IDB* db);  // null is ignored
};

struct IDBDeleter {
  void operator()(IDB* db) const { IDB::Delete(db); }
};
using IDBPtr = std::unique_ptr<IDB, IDBDeleter>;

// The shared keyed part: key -> slot offset, and free slot offset -> slot size.
class IKeyDB : public IDB {
 public:
  IKeyDB();
  ~IKeyDB() override;
  IKeyDB(const IKeyDB&) = delete;
  IKeyDB& operator=(const IKeyDB&) = delete;

 protected:
  void gc(std::uint32_t offset, std::uint32_t size);
  // The offset of a free slot of exactly round_power2(size) bytes, taken out of the
  // free map; 0 when there is none.
  std::uint32_t gc_chunk(std::uint32_t size);
  void set_offset(std::int32_t key, std::uint32_t offset);
  std::uint32_t get_offset(std::int32_t key, bool* found);
  void key_remove(std::int32_t key);
  std::uint32_t count();
  std::uint32_t gc_count();
  void map_reset();

  map_t* keymap = nullptr;
  map_t* gc_map = nullptr;
};

class MiniDB : public IKeyDB {
 public:
  MiniDB();
  ~MiniDB() override;

  void Sync() override;
  std::uint32_t Count() override;
  bool Clear() override;
  bool Open(const char* path) override;
  void Close() override;
  RecordData Get(std::int32_t key, std::uint32_t* size) override;
  // Fails for a record over 65535 bytes, a negative size, missing data, an unreadable
  // old header, or a failed write (the index then matches what the file holds).
  bool Set(std::int32_t key, const void* data, int size) override;
  bool Remove(std::int32_t key) override;
  std::unique_ptr<ICursor> CreateCursor() override;

  class MiniCursor : public ICursor {
   public:
    struct key_record {
      std::uint32_t key;
      std::uint32_t value;  // slot offset
    };
    MiniCursor(MiniDB* owner, std::unique_ptr<key_record[]> keys, std::uint32_t n);
    RecordData GetRaw(std::uint32_t* size) override;
    bool Next() override;
    bool First() override;
    bool Eof() override;
    std::int32_t Key() override;

   private:
    std::uint32_t index = 0;
    std::uint32_t count = 0;
    MiniDB* db;
    std::unique_ptr<key_record[]> key_list;
  };

 private:
  void closefd();
  RecordData iterator_get(const MiniCursor::key_record& entry, std::uint32_t* size);
  bool read_header(std::uint32_t offset, db_record* rec);
  bool raw_read(std::uint32_t offset, db_record* rec, RecordData* data);
  bool raw_write(std::uint32_t offset, db_record* rec, const void* data);
  bool raw_append(std::int32_t key, const void* data, std::uint16_t size);
  bool raw_remove(std::uint32_t offset, db_record* rec);
  bool db_init();
  void flush_super();
  std::uint32_t alloc_chunk(std::uint32_t size);
  int db_open(const char* path);

  db_super super;
  std::uint32_t btree_alloc = kSuperSize;
  int fd = -1;
  std::optional<std::string> db_filename;
};

}  // namespace romsmith::stb
