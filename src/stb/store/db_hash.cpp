// Chained hash table behind map_t. Buckets are key modulo the bucket count (taken
// non-negative); a chain holds the newest entry first.
#include "stb/store/db_hash.h"

#include <vector>

#include "common/console.h"

namespace romsmith::stb {
namespace {

// Implements the map_t operations on singly linked chains of heap-allocated entries, owned by the
// table until erased or freed. The public map_ functions dispatch through the vtable that
// init_hash installs, and self() casts back to the concrete table, so these operations accept only
// maps made here. Setting a key may enlarge the table and move entries to other buckets. An
// iterator holds a bucket and a key rather than a pointer, and each step looks the key up again.
struct hash_entry_t {
  hash_entry_t* next;
  int key;
  std::uint32_t value;
};

struct hash_map : map_t {
  int n_items = 0;
  int size_exponent = 8;
  std::vector<hash_entry_t*> entries;
};

hash_map* self(map_t* m) { return static_cast<hash_map*>(m); }

int bucket_count(const hash_map* h) { return 1 << h->size_exponent; }

int bucket_of(const hash_map* h, int key) {
  long long n = bucket_count(h);
  // The remainder takes the sign of the key, so negative results are moved up by n: with 256
  // buckets, key -1 lands in bucket 255.
  long long r = static_cast<long long>(key) % n;
  return static_cast<int>(r < 0 ? r + n : r);
}

void grow(hash_map* h) {
  std::vector<hash_entry_t*> old = std::move(h->entries);
  h->size_exponent += 1;
  console::out("expanded table, size %d\n", bucket_count(h));
  h->entries.assign(static_cast<std::size_t>(bucket_count(h)), nullptr);
  // Entries are relinked rather than copied; the count does not change.
  for (hash_entry_t* head : old) {
    while (head) {
      // Saved first because relinking overwrites head->next. Pushing at the front reverses the
      // relative order of entries that stay together.
      hash_entry_t* next = head->next;
      hash_entry_t*& slot = h->entries[static_cast<std::size_t>(bucket_of(h, head->key))];
      head->next = slot;
      slot = head;
      head = next;
    }
  }
}

void hash_set(map_t* m, int key, std::uint32_t value) {
  hash_map* h = self(m);
  // Integer division delays growth until there are five entries per bucket: 256 buckets grow once
  // 1280 entries are held. The test precedes the key search, so overwriting a value can also
  // trigger it. Growth must come before `head` is bound, since it replaces the bucket array.
  if (h->n_items / bucket_count(h) > 4) grow(h);
  hash_entry_t*& head = h->entries[static_cast<std::size_t>(bucket_of(h, key))];
  for (hash_entry_t* e = head; e; e = e->next) {
    if (e->key == key) {
      e->value = value;
      return;
    }
  }
  // The old head is read into the new entry's next link before the assignment replaces it.
  head = new hash_entry_t{head, key, value};
  h->n_items += 1;
}

std::uint32_t hash_get(map_t* m, int key, bool* found) {
  hash_map* h = self(m);
  for (hash_entry_t* e = h->entries[static_cast<std::size_t>(bucket_of(h, key))]; e; e = e->next) {
    if (e->key == key) {
      if (found) *found = true;
      return e->value;
    }
  }
  if (found) *found = false;
  return 0;
}

void hash_free(map_t* m) {
  hash_map* h = self(m);
  for (hash_entry_t* head : h->entries) {
    while (head) {
      hash_entry_t* next = head->next;
      delete head;
      head = next;
    }
  }
  delete h;
}

// Yields the head of the first non-empty bucket at or after `from`.
bool yield_from(hash_map* h, int from, iterator_t* it) {
  for (int b = from; b < bucket_count(h); ++b) {
    if (hash_entry_t* e = h->entries[static_cast<std::size_t>(b)]) {
      it->pos = b;
      it->key = e->key;
      it->value = e->value;
      it->end = false;
      return true;
    }
  }
  // Position -1 marks a finished walk, and map_next tests for it before dispatching.
  it->pos = -1;
  it->end = true;
  return false;
}

bool hash_first(map_t* m, iterator_t* it) { return yield_from(self(m), 0, it); }

bool hash_next(map_t* m, iterator_t* it) {
  hash_map* h = self(m);
  if (it->pos < 0 || it->pos >= bucket_count(h)) return false;
  // Continues from the entry holding the iterator's key. If that key is no longer in the chain,
  // the walk goes on with the next bucket.
  for (hash_entry_t* e = h->entries[static_cast<std::size_t>(it->pos)]; e; e = e->next) {
    if (e->key == it->key) {
      if (e->next) {
        it->key = e->next->key;
        it->value = e->next->value;
        return true;
      }
      break;
    }
  }
  return yield_from(h, it->pos + 1, it);
}

bool hash_erase(map_t* m, int key) {
  hash_map* h = self(m);
  // `link` points at the pointer leading to the current entry, so removing the head and removing a
  // later entry are the same assignment.
  hash_entry_t** link = &h->entries[static_cast<std::size_t>(bucket_of(h, key))];
  while (*link) {
    if ((*link)->key == key) {
      hash_entry_t* dead = *link;
      *link = dead->next;
      delete dead;
      h->n_items -= 1;
      return true;
    }
    link = &(*link)->next;
  }
  return false;
}

int hash_count(map_t* m) { return self(m)->n_items; }

// The initialisers are positional and must follow the member order of map_vtable_struct.
const map_vtable_struct kHashOps = {hash_set,  hash_get,   hash_free, hash_first,
                                    hash_next, hash_erase, hash_count};

}  // namespace

// The caller owns the map and releases it with map_free, which also accepts null.
map_t* init_hash() {
  auto* h = new hash_map{};
  h->vtable = &kHashOps;
  h->entries.assign(static_cast<std::size_t>(bucket_count(h)), nullptr);
  return h;
}

void map_set(map_t* m, int key, std::uint32_t value) { m->vtable->set(m, key, value); }
std::uint32_t map_get(map_t* m, int key, bool* found) { return m->vtable->get(m, key, found); }
void map_free(map_t* m) {
  if (m) m->vtable->free(m);
}
bool map_first(map_t* m, iterator_t* it) { return m->vtable->first(m, it); }
bool map_next(map_t* m, iterator_t* it) {
  if (it->pos < 0) return false;
  return m->vtable->next(m, it);
}
bool map_erase(map_t* m, int key) { return m->vtable->erase(m, key); }
int map_count(map_t* m) { return m->vtable->count(m); }

}  // namespace romsmith::stb
