// The store's in-memory index: an int-keyed map of uint32 values reached through a
// table of seven operations, with one implementation, a chained hash table.
#pragma once

#include <cstdint>

namespace romsmith::stb {

struct iterator_t {
  int pos = -1;  // bucket index; -1 when exhausted
  int key = 0;
  std::uint32_t value = 0;
  bool end = true;
};

struct map_t;

// The operations, in their fixed order.
struct map_vtable_struct {
  void (*set)(map_t* m, int key, std::uint32_t value);
  std::uint32_t (*get)(map_t* m, int key, bool* found);
  void (*free)(map_t* m);
  // Both return the entry they moved to (key/value also in *it), or false at the end.
  bool (*first)(map_t* m, iterator_t* it);
  bool (*next)(map_t* m, iterator_t* it);
  bool (*erase)(map_t* m, int key);
  int (*count)(map_t* m);
};

struct map_t {
  const map_vtable_struct* vtable;
};

// A new empty chained hash map (256 buckets). Released with map_free.
map_t* init_hash();

void map_set(map_t* m, int key, std::uint32_t value);
// The value, or 0 when absent; *found (when given) tells which.
std::uint32_t map_get(map_t* m, int key, bool* found);
void map_free(map_t* m);  // null is ignored
bool map_first(map_t* m, iterator_t* it);
bool map_next(map_t* m, iterator_t* it);  // does nothing when it->pos is negative
bool map_erase(map_t* m, int key);        // whether the key was present
int map_count(map_t* m);

}  // namespace romsmith::stb
