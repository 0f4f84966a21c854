// hash_t: the fixed-size, separately chained, reference-counted string map through
// which the file trees find their nodes by full path. It never grows.
#pragma once

#include <cstdint>

namespace romsmith {

using hash_free_func = void (*)(void*);

struct hashentry_t {
  char* key;    // the table's own copy
  void* value;  // stored unchanged
  hashentry_t* next;
};

struct hash_t {
  std::uint32_t ref;
  hash_free_func freefunc;
  std::int32_t length;
  std::int32_t num_keys;
  hashentry_t** entries;
};

struct hash_iterator_t {
  std::uint32_t ref;
  hash_t* table;  // the iterator holds one reference
  hashentry_t* entry;
  std::int32_t index;
};

// The bucket of `key` in a table of `length` buckets. Bytes are taken as unsigned, so
// keys with bytes 0x80-0xFF land in range too.
std::int32_t hash_bucket(const char* key, std::int32_t length);

// New table of `size` buckets (size < 1 counts as 1); null when memory runs out.
hash_t* hash_new(std::int32_t size, hash_free_func freefunc);
// 0, or -1 when memory runs out (nothing changed). A present key gets the new value.
int hash_add(hash_t* table, const char* key, void* data);
// The value under key, or null.
void* hash_get(const hash_t* table, const char* key);
// 0 when found and removed, -1 when absent.
int hash_drop(hash_t* table, const char* key);
std::int32_t hash_num_keys(const hash_t* table);
hash_t* hash_clone(hash_t* table);
void hash_release(hash_t* table);

hash_iterator_t* hash_iter_new(hash_t* table);
// The next key (the table's copy), or null when none is left.
const char* hash_iter_next(hash_iterator_t* it);
int hash_iter_set_data(hash_iterator_t* it, void* data);
void hash_iter_release(hash_iterator_t* it);

// Owns one reference to a table.
class PathTable {
 public:
  explicit PathTable(std::int32_t buckets) : t_(hash_new(buckets, nullptr)) {}
  ~PathTable() { hash_release(t_); }
  PathTable(const PathTable&) = delete;
  PathTable& operator=(const PathTable&) = delete;
  hash_t* get() const { return t_; }
  bool ok() const { return t_ != nullptr; }

 private:
  hash_t* t_;
};

}  // namespace romsmith
