// hash_t operations.
#include "common/path_table.h"

#include <cstring>
#include <new>

namespace romsmith {

// Maps C strings to opaque pointers: the hash picks a bucket and strcmp settles the key within its
// linked chain. The reference counts are plain integers, so threads sharing a table need a lock of
// their own. An iterator holds a reference to its table but not to its current entry, which must
// not be dropped before the iterator moves on.
std::int32_t hash_bucket(const char* key, std::int32_t length) {
  if (length <= 1) return 0;
  std::uint32_t h = 0;
  unsigned s = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
    h ^= static_cast<std::uint32_t>(*p) << s;
    s += 8;
    // Shifts go 0, 8, 16, 24 and start over. "ab" gives 0x61 ^ 0x6200 = 25185, which is bucket 5
    // of 10.
    if (s >= 25) s = 0;
  }
  return static_cast<std::int32_t>(h % static_cast<std::uint32_t>(length));
}

hash_t* hash_new(std::int32_t size, hash_free_func freefunc) {
  if (size < 1) size = 1;
  auto* t = new (std::nothrow) hash_t;
  if (!t) return nullptr;
  // The trailing parentheses zero the array, so every chain starts empty.
  t->entries = new (std::nothrow) hashentry_t*[static_cast<std::size_t>(size)]();
  if (!t->entries) {
    delete t;
    return nullptr;
  }
  t->ref = 1;
  t->freefunc = freefunc;
  t->length = size;
  t->num_keys = 0;
  return t;
}

int hash_add(hash_t* t, const char* key, void* data) {
  if (!t || !key) return -1;
  std::int32_t b = hash_bucket(key, t->length);
  for (hashentry_t* e = t->entries[b]; e; e = e->next) {
    if (std::strcmp(e->key, key) == 0) {
      if (t->freefunc && e->value) t->freefunc(e->value);
      e->value = data;
      return 0;
    }
  }
  auto* e = new (std::nothrow) hashentry_t;
  if (!e) return -1;
  std::size_t n = std::strlen(key);
  // Both allocations come before the entry is linked, so a failure leaves the table as it was.
  e->key = new (std::nothrow) char[n + 1];
  if (!e->key) {
    delete e;
    return -1;
  }
  std::memcpy(e->key, key, n + 1);
  e->value = data;
  e->next = t->entries[b];
  t->entries[b] = e;
  ++t->num_keys;
  return 0;
}

void* hash_get(const hash_t* t, const char* key) {
  if (!t || !key) return nullptr;
  for (hashentry_t* e = t->entries[hash_bucket(key, t->length)]; e; e = e->next)
    if (std::strcmp(e->key, key) == 0) return e->value;
  return nullptr;
}

int hash_drop(hash_t* t, const char* key) {
  if (!t || !key) return -1;
  // Points at whatever pointer leads to the entry, the bucket head or a next field, so both unlink
  // alike.
  hashentry_t** link = &t->entries[hash_bucket(key, t->length)];
  for (hashentry_t* e = *link; e; link = &e->next, e = e->next) {
    if (std::strcmp(e->key, key) == 0) {
      delete[] e->key;
      // A null value is passed on here too, unlike on replacement in hash_add, so the callback
      // must accept null.
      if (t->freefunc) t->freefunc(e->value);
      *link = e->next;
      delete e;
      --t->num_keys;
      return 0;
    }
  }
  return -1;
}

std::int32_t hash_num_keys(const hash_t* t) { return t ? t->num_keys : 0; }

hash_t* hash_clone(hash_t* t) {
  if (t) ++t->ref;
  return t;
}

void hash_release(hash_t* t) {
  if (!t) return;
  if (t->ref >= 2) {
    --t->ref;
    return;
  }
  for (std::int32_t i = 0; i < t->length; ++i) {
    hashentry_t* e = t->entries[i];
    while (e) {
      hashentry_t* next = e->next;
      delete[] e->key;
      if (t->freefunc) t->freefunc(e->value);
      delete e;
      e = next;
    }
  }
  delete[] t->entries;
  delete t;
}

hash_iterator_t* hash_iter_new(hash_t* t) {
  if (!t) return nullptr;
  auto* it = new (std::nothrow) hash_iterator_t;
  if (!it) return nullptr;
  it->ref = 1;
  it->table = hash_clone(t);
  it->entry = nullptr;
  it->index = 0;
  return it;
}

const char* hash_iter_next(hash_iterator_t* it) {
  if (!it) return nullptr;
  // The index already stands one past the current bucket, so when the chain ends the search goes
  // on below without a step back.
  if (it->entry && it->entry->next) {
    it->entry = it->entry->next;
    return it->entry->key;
  }
  hash_t* t = it->table;
  while (it->index < t->length) {
    hashentry_t* head = t->entries[it->index++];
    if (head) {
      it->entry = head;
      return head->key;
    }
  }
  it->entry = nullptr;
  return nullptr;
}

int hash_iter_set_data(hash_iterator_t* it, void* data) {
  if (!it || !it->entry) return -1;
  // The old value is overwritten without a call to freefunc.
  it->entry->value = data;
  return 0;
}

void hash_iter_release(hash_iterator_t* it) {
  if (!it) return;
  if (it->ref >= 2) {
    --it->ref;
    return;
  }
  hash_release(it->table);
  delete it;
}

}  // namespace romsmith
