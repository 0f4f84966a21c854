// Objects and their tree, tnode lookup and insertion, the chunk cache, header writes,
// deletion, garbage collection, and the compressor and checksum of file data.
#include "minifs/objects.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/console.h"
#include "minifs/alloc.h"

namespace romsmith::minifs {

namespace {

// Tree height a chunk needs: 0 below 16, then one level per 3 more bits.
int height_for(std::uint32_t chunk) {
  // For example, chunks 0 to 15 need height 0, 16 to 127 height 1, and 128 gives 128 >> 4 = 8,
  // then 1, so height 2. The largest id, kMaxChunkId, keeps 16 bits after the first shift and
  // needs 6, hence the limit of 6 on topLevel elsewhere.
  int h = 0;
  for (std::uint32_t x = chunk >> 4; x; x >>= 3) ++h;
  return h;
}

// Level 1 uses bits 4-6, level 2 bits 7-9 and so on; the low four bits pick the slot in the leaf.
// Chunk 200 goes through child 1 at level 2, child 4 at level 1 and ends in slot 8, since (1 * 8 +
// 4) * 16 + 8 = 200.
int child_index(std::uint32_t chunk, int level) {
  return static_cast<int>((chunk >> (4 + 3 * (level - 1))) & 7u);
}

// Objects deeper than this count as outside every tree. Only a damaged volume nests
// them so deeply, and bounding the walk keeps lookups on such a volume fast.
constexpr std::size_t kMaxDepth = 4096;

// The object at the top of obj's chain of parents, or null past kMaxDepth.
minifs_Object* top_of(const minifs_Object* obj) {
  const minifs_Object* o = obj;
  for (std::size_t steps = 0; o->parent; ++steps) {
    // Null equals no root, so an object this deep is treated as outside the root tree and outside
    // the scan list.
    if (steps >= kMaxDepth) return nullptr;
    o = o->parent;
  }
  return const_cast<minifs_Object*>(o);
}

// True when `a` is `of` or one of its ancestors, or when the chain is too deep to tell.
bool is_ancestor_or_self(const minifs_Object* a, const minifs_Object* of) {
  // Answering true on a chain that is too deep makes the caller refuse the link, which is the
  // cautious choice.
  std::size_t steps = 0;
  for (const minifs_Object* o = of; o; o = o->parent)
    if (o == a || ++steps > kMaxDepth) return true;
  return false;
}

// The `siblings` link sits in one list at a time, the scan list or a parent's children, so it has
// to leave the old list before it joins the new one. Header.parent_obj_id is not changed here.
void link_under(minifs_Object* obj, minifs_Object* parent) {
  obj->siblings.unlink();
  parent->children.push_front(&obj->siblings);
  obj->parent = parent;
}

// `sum` holds the length of the name, and minifs_FindObjectByName compares it before the bytes, so
// name and `sum` must change together. The field is cleared before the copy, so `name` must not
// point into this object's own header.
void set_name(minifs_Object* obj, const char* name, std::size_t len) {
  len = std::min(len, kNameBytes);
  std::memset(obj->Header.name, 0, kNameBytes);
  std::memcpy(obj->Header.name, name, len);
  obj->sum = static_cast<std::uint16_t>(len);
}

}  // namespace

// Being in the index is not enough: records on the scan list are indexed too, so the chain of
// parents has to end at the root.
bool minifs_InRootTree(const minifs_Object* obj) {
  return obj && obj->device && obj->device->root && top_of(obj) == obj->device->root;
}

// Makes the record in memory only; no header page is written here. A negative objectId asks for a
// free id, or for the root's id while the volume has no root. Without a parent the new object is
// in no list, and the caller has to put it on the scan list.
minifs_Object* minifs_CreateNewObject(minifs_device* dev, minifs_Object* parent,
                                      std::int64_t objectId, std::uint32_t type,
                                      std::uint32_t uid, std::uint32_t gid, std::uint32_t mode) {
  auto* obj = new (std::nothrow) minifs_Object();
  if (!obj) return nullptr;
  std::uint32_t id;
  if (objectId >= 0) {
    id = static_cast<std::uint32_t>(objectId);
  } else if (!dev->root) {
    id = kRootObjectId;
  } else {
    id = 2;
    // Ids are tried upward from 2, as 1 is the root's. With an empty scan list the index skips
    // straight to a clear id; otherwise each candidate is looked up in the root tree.
    for (;;) {
      if (dev->scanTempList.empty()) {
        // Every record is in the root tree: the first id without a record is the answer.
        id = dev->index.first_clear(id);
        if (id < ObjectIndex::kIdBits) break;
      }
      if (!minifs_FindObjectByIdFromRootTree(dev, id)) break;
      ++id;
    }
  }
  obj->objectId = id;
  obj->device = dev;
  obj->parent = parent;
  obj->Header.yst_uid = uid;
  obj->Header.yst_gid = gid;
  obj->Header.yst_mode = mode;
  obj->Header.type = type;
  obj->chunkId = -1;
  obj->sum = 0;
  obj->Cache.chunkId = -1;
  if (type == MINIFS_OBJECT_TYPE_FILE) {
    // A file gets an empty leaf at once. Other types start without one, and
    // minifs_PutPageIntoObject supplies it if data turns up.
    obj->topNode = minifs_GetTnode(dev);
    if (!obj->topNode) {
      delete obj;
      return nullptr;
    }
  }
  try {
    dev->index.add(obj);
  } catch (const std::bad_alloc&) {
    // The object is not yet in any list at this point, so the tnode and the record are all there
    // is to give back.
    minifs_FreeTnode(dev, obj->topNode);
    delete obj;
    return nullptr;
  }
  if (parent) {
    obj->Header.parent_obj_id = parent->objectId;
    parent->children.push_front(&obj->siblings);
  }
  return obj;
}

minifs_Object* minifs_FindObjectByIdFromRootTree(minifs_device* dev, std::uint32_t objectId) {
  if (!dev->root) return nullptr;
  // Several records may carry the same id, so each is tested for its tree instead of taking the
  // first match.
  auto [lo, hi] = dev->index.by_id.equal_range(objectId);
  for (auto it = lo; it != hi; ++it)
    if (top_of(it->second) == dev->root) return it->second;
  return nullptr;
}

minifs_Object* minifs_FindObjectByIdFromScanTempList(minifs_device* dev, std::uint32_t objectId,
                                                     int* top_level) {
  // `top_level` becomes 1 only when the record found hangs directly on the scan list, not when it
  // lies below another object there. The caller uses this to decide whether the object may still
  // be given a parent.
  if (top_level) *top_level = 0;
  auto [lo, hi] = dev->index.by_id.equal_range(objectId);
  for (auto it = lo; it != hi; ++it) {
    minifs_Object* o = it->second;
    minifs_Object* top = top_of(o);
    // A top that is not linked is in no list at all, so neither it nor anything below it counts as
    // being on the scan list.
    if (!top || top == dev->root || !top->siblings.linked()) continue;
    if (top_level && o == top) *top_level = 1;
    return o;
  }
  return nullptr;
}

minifs_Object* minifs_FindOrCreateObjectById(minifs_device* dev, minifs_Object* parent,
                                             std::int64_t objectId, std::uint32_t type,
                                             std::uint32_t uid, std::uint32_t gid,
                                             std::uint32_t mode) {
  // Zero and negative ids skip the lookup and go straight to creation. An object made without a
  // parent joins the scan list, here and below.
  if (objectId <= 0) {
    minifs_Object* obj = minifs_CreateNewObject(dev, parent, objectId, type, uid, gid, mode);
    if (obj && !parent) dev->scanTempList.push_front(&obj->siblings);
    return obj;
  }
  const auto id = static_cast<std::uint32_t>(objectId);
  int top_level = 0;
  minifs_Object* obj = minifs_FindObjectByIdFromRootTree(dev, id);
  if (!obj) obj = minifs_FindObjectByIdFromScanTempList(dev, id, &top_level);
  if (!obj) {
    obj = minifs_CreateNewObject(dev, parent, objectId, type, uid, gid, mode);
    if (obj && !parent) dev->scanTempList.push_front(&obj->siblings);
    return obj;
  }
  // For an existing object, a uid or gid of all ones and a mode of 0 mean "leave as it is". The
  // type argument is not applied to it.
  if (uid != 0xFFFFFFFFu) obj->Header.yst_uid = uid;
  if (gid != 0xFFFFFFFFu) obj->Header.yst_gid = gid;
  if (mode != 0) obj->Header.yst_mode = mode;
  // A damaged volume may name an object as its own ancestor; such a link would cut the
  // object off from every tree, so it stays on the scan list and goes as an orphan.
  if (parent && top_level && !is_ancestor_or_self(obj, parent)) link_under(obj, parent);
  return obj;
}

// The leading slash is optional, and null, "" and "/" all give the root. An empty component ends
// the search with null, so "/a/" and "/a//b" find nothing.
minifs_Object* minifs_FindObjectByName(minifs_device* dev, const char* name) {
  if (!dev || !dev->root) return nullptr;
  if (!name || !*name || std::strcmp(name, "/") == 0) return dev->root;
  const char* p = name;
  if (*p == '/') ++p;
  minifs_Object* dir = dev->root;
  for (;;) {
    const char* slash = std::strchr(p, '/');
    const std::size_t len = slash ? static_cast<std::size_t>(slash - p) : std::strlen(p);
    if (len == 0 || !dir->is_directory()) return nullptr;
    minifs_Object* found = nullptr;
    for (minifs_Object* c : dir->children) {
      // Comparing the length first makes the match exact and needs no terminator, as a stored name
      // may fill all 33 bytes. New objects are linked at the front, so among equal names the one
      // linked last is found.
      if (c->sum == len && std::memcmp(c->Header.name, p, len) == 0) {
        found = c;
        break;
      }
    }
    if (!found) return nullptr;
    if (!slash) return found;
    dir = found;
    p = slash + 1;
  }
}

minifs_Object* minifs_CreateNewObjectByName(minifs_device* dev, const char* name,
                                            std::uint32_t type, std::uint32_t uid,
                                            std::uint32_t gid, std::uint32_t mode,
                                            minifs_Object* equiv_obj, const char* alias) {
  if (!dev || !name) return nullptr;
  const char* slash = std::strrchr(name, '/');
  if (!slash) return nullptr;
  const char* last = slash + 1;
  const std::size_t len = std::strlen(last);
  // An empty final component would make an object no path can name.
  if (len == 0 || len > kMaxName) return nullptr;
  minifs_Object* parent;
  // For "/a" the parent part would be empty, so the root is taken directly. For "/d/a" the lookup
  // is done on "/d".
  if (slash == name) {
    parent = dev->root;
  } else {
    std::string dir(name, static_cast<std::size_t>(slash - name));
    parent = minifs_FindObjectByName(dev, dir.c_str());
  }
  if (!parent || !parent->is_directory()) return nullptr;
  minifs_Object* obj = minifs_CreateNewObject(dev, parent, -1, type, uid, gid, mode);
  if (!obj) return nullptr;
  if (type == MINIFS_OBJECT_TYPE_SYMLINK && alias) {
    // At most 158 bytes are copied into the cleared 160-byte field, so the stored target ends in
    // at least two zero bytes. A longer target is cut without an error.
    std::memset(obj->Header.alias, 0, kAliasBytes);
    std::memcpy(obj->Header.alias, alias, std::min(std::strlen(alias), kMaxAlias));
  }
  if (type == MINIFS_OBJECT_TYPE_HARDLINK && equiv_obj)
    obj->Header.equiv_id = static_cast<std::int32_t>(equiv_obj->objectId);
  // A successful header write clears this flag. If the write fails the flag stays set, and a later
  // minifs_FlushObject tries again.
  obj->dirty = 1;
  obj->Header.type = type;
  set_name(obj, last, len);
  char copy[kMaxName + 1] = {};
  std::memcpy(copy, last, len);
  minifs_UpdateObjectHeader(obj, copy, 0);
  return obj;
}

int minifs_UpdateObjectHeader(minifs_Object* obj, const char* name, int force) {
  minifs_device* dev = obj->device;
  // Collection must run before `chunkId` and `serial` are read, because it may move this object's
  // own header page and change both.
  minifs_CheckGarbageCollection(dev);
  std::uint8_t buf[kDataBytesPerChunk];
  std::memset(buf, 0xFF, sizeof buf);
  const int prev = obj->chunkId;
  obj->Header.objectSize = obj->is_file() ? obj->fileSize : 0;
  obj->Header.encode(buf);
  if (name && *name) set_name(obj, name, std::strlen(name));
  // The header was encoded before set_name ran, so the buffer may still hold the old name. These
  // lines put in the current one.
  std::memset(buf + 1, 0, kNameBytes);
  std::memcpy(buf + 1, obj->Header.name, std::min<std::size_t>(obj->sum, kNameBytes));
  // Only a `force` of -1 marks the header as being updated; other values write the finished flag.
  // The same flag goes at both ends of the header, bytes 0 and 240.
  const std::uint8_t flag = force == -1 ? kFlagUpdating : kFlagDone;
  buf[0] = flag;
  buf[240] = flag;
  obj->serial = static_cast<std::uint8_t>(obj->serial + 1);
  // Chunk id 0 marks a header page, which is why data chunks count from 1. The byte count of 0x3FF
  // is above the 500 bytes a page can hold, so it cannot be a real data length.
  const minifs_PageTags tags = minifs_PageTags::chunk(0, obj->serial % 4u, kHeaderByteCount, obj->objectId);
  // A rewrite may draw on the reserve because it gives a page back right after; a first header may
  // not. The old page is deleted only once the new one is written, so a failed write leaves the
  // old header in place.
  const int page = minifs_WriteNewPageToDevice(dev, buf, &tags, prev >= 0 ? 1 : 0);
  if (page < 0) return page;
  obj->chunkId = page;
  if (prev >= 0) minifs_DeletePage(dev, prev, 1);
  obj->dirty = 0;
  return page;
}

// ---- tnodes ----

int minifs_FindPageInFile(minifs_Object* object, std::uint32_t chunk, minifs_PageTags* tags) {
  // The height test matters because child_index drops higher bits: in a tree of height 1, chunk
  // 128 would otherwise land in the slot of chunk 0.
  if (object->topLevel > 6 || chunk > kMaxChunkId || height_for(chunk) > object->topLevel ||
      !object->topNode)
    return -1;
  minifs_Tnode* tn = object->topNode;
  for (int level = object->topLevel; level > 0 && tn; --level)
    tn = tn->internal[child_index(chunk, level)];
  if (!tn) return -1;
  // A slot holds the number of a page group, and 0 means empty. With pageGroupBits 1, page 301 is
  // stored as 150 and the search starts at page 300; the tags then tell which page of the group is
  // meant.
  const std::uint32_t ref = tn->level0[chunk & 15];
  if (ref == 0) return -1;
  minifs_device* dev = object->device;
  for (int i = 0; i < dev->pageGroupSize; ++i) {
    const int page = static_cast<int>((ref << dev->pageGroupBits) + static_cast<std::uint32_t>(i));
    minifs_PageTags t;
    device_ReadPage(dev, page, nullptr, &t);
    if (minifs_TagsMatch(t, object->objectId, chunk)) {
      if (tags) *tags = t;
      return page;
    }
  }
  return -1;
}

bool minifs_TagsMatch(const minifs_PageTags& tags, std::uint32_t objectId,
                      std::uint32_t pageInObject) {
  // A page counts as live while at least seven bits of pageStatus are one. One flipped bit is
  // therefore tolerated, while the status 0 of a deletion mark fails.
  return tags.chunkId() == pageInObject && tags.objectId() == objectId &&
         popcount8(tags.pageStatus()) >= 7;
}

int minifs_PutPageIntoObject(minifs_Object* object, std::uint32_t chunk, int pageInDevice,
                             int inScan) {
  // Returns 1 when the page has been dealt with and 0 when the chunk is out of range or tnodes run
  // out. During a scan, 1 can also mean that the new page lost to the existing copy and was
  // deleted.
  if (object->topLevel > 6 || chunk > kMaxChunkId) return 0;
  minifs_device* dev = object->device;
  if (!object->topNode) {
    // An object first met as a directory may turn out to hold data.
    object->topNode = minifs_GetTnode(dev);
    object->topLevel = 0;
    if (!object->topNode) return 0;
  }
  const int need = height_for(chunk);
  while (object->topLevel < need) {
    minifs_Tnode* tn = minifs_GetTnode(dev);
    if (!tn) {
      console::out("minifs: no more tnodes\n");
      return 0;
    }
    // The old top becomes child 0, since the chunks already stored have zeros in the added bits.
    // Adding chunk 20 to a tree of height 0 puts the old leaf at child 0 and a new leaf at child
    // 1, where slot 4 is used.
    tn->internal[0] = object->topNode;
    object->topNode = tn;
    object->topLevel++;
  }
  minifs_Tnode* tn = object->topNode;
  for (int level = object->topLevel; level > 0; --level) {
    // `child` is a reference into the parent, so a new tnode is hung into the tree as soon as it
    // is assigned.
    minifs_Tnode*& child = tn->internal[child_index(chunk, level)];
    if (!child) {
      child = minifs_GetTnode(dev);
      if (!child) return 0;
    }
    tn = child;
  }
  std::uint32_t& slot = tn->level0[chunk & 15];
  const std::uint32_t ref = static_cast<std::uint32_t>(pageInDevice) >> dev->pageGroupBits;
  // Outside a scan the new page simply takes the slot, and the caller deletes the old page
  // afterwards. dataChunks grows only when the slot was empty, as a replacement adds no chunk.
  if (!inScan || slot == 0) {
    if (slot == 0) object->dataChunks++;
    slot = ref;
    return 1;
  }
  minifs_PageTags newTags, oldTags;
  device_ReadPage(dev, pageInDevice, nullptr, &newTags);
  // Two pages claim the same chunk, as can happen when a rewrite stopped before the old page was
  // deleted. The two-bit serial decides: the new page wins if it is exactly one ahead modulo 4, so
  // 0 follows 3. In other cases the page already in the tree stays.
  const int existing = minifs_FindPageInFile(object, chunk, &oldTags);
  if (existing < 0) {
    console::out("minifs tragedy: existing page < 0 object scan\n");
    slot = ref;
  } else if (newTags.serialNumber() == ((oldTags.serialNumber() + 1) & 3u)) {
    minifs_DeletePage(dev, existing, 1);
    slot = ref;
  } else {
    minifs_DeletePage(dev, pageInDevice, 1);
  }
  return 1;
}

namespace {

// Works from the highest chunk down, deleting pages and freeing the tnodes below `tn`; `tn` itself
// is left to the caller. Returns 0 when `limit` stops it early. With a null limit, as in
// delete_one, it runs to the end.
int delete_worker(minifs_Object* obj, minifs_Tnode* tn, int level, std::uint32_t chunkOffset,
                  int* limit) {
  if (!tn) return 1;
  minifs_device* dev = obj->device;
  if (level > 0) {
    for (int i = 7; i >= 0; --i) {
      minifs_Tnode*& child = tn->internal[i];
      if (!child) continue;
      // The chunk number is rebuilt from the path taken: child 1, then child 4, then slot 8 give
      // ((0 * 8 + 1) * 8 + 4) * 16 + 8 = 200.
      if (!delete_worker(obj, child, level - 1, chunkOffset * 8 + static_cast<std::uint32_t>(i), limit))
        return 0;
      minifs_FreeTnode(dev, child);
      child = nullptr;
    }
    return 1;
  }
  for (int i = 15; i >= 0; --i) {
    std::uint32_t& ref = tn->level0[i];
    if (!ref) continue;
    const std::uint32_t chunk = chunkOffset * 16 + static_cast<std::uint32_t>(i);
    for (int g = 0; g < dev->pageGroupSize; ++g) {
      const int page = static_cast<int>((ref << dev->pageGroupBits) + static_cast<std::uint32_t>(g));
      minifs_PageTags t;
      device_ReadPage(dev, page, nullptr, &t);
      // Other pages of the group may belong to other chunks or objects, so only the one whose tags
      // match is deleted.
      if (minifs_TagsMatch(t, obj->objectId, chunk)) {
        minifs_DeletePage(dev, page, 1);
        obj->dataChunks--;
        if (limit) --*limit;
        break;
      }
    }
    ref = 0;
    if (limit && *limit < 0) return 0;
  }
  return 1;
}

void delete_one(minifs_Object* obj) {
  // The record is freed at the end of this function, so a handle must be detached while the object
  // still exists.
  if (obj->handle) minifs_DetachHandle(obj->handle);
  if (obj->topNode) {
    delete_worker(obj, obj->topNode, obj->topLevel, 0, nullptr);
    minifs_FreeTnode(obj->device, obj->topNode);
    obj->topNode = nullptr;
  }
  minifs_DoGenericObjectDeletion(obj);
}

}  // namespace

int minifs_DeleteObject(minifs_Object* object) {
  if (!object) return 0;
  // Post-order without recursion: a damaged volume may nest objects very deeply.
  std::vector<minifs_Object*> stack{object};
  while (!stack.empty()) {
    minifs_Object* top = stack.back();
    // delete_one unlinks the object from its parent, so first() yields the next child each time
    // round, and a parent is deleted once its last child is gone.
    if (minifs_Object* child = top->children.first()) {
      stack.push_back(child);
      continue;
    }
    stack.pop_back();
    delete_one(top);
  }
  return 1;
}

void minifs_FreeObject(minifs_Object* object) {
  if (!object) return;
  // The links are part of the record, so the object must leave its list before `delete`, or its
  // neighbours would point at freed memory. No page of the volume is touched in this function.
  object->siblings.unlink();
  // Children left over (only by a caller's mistake) go up to the scan list so that no
  // record is lost without its pages being accounted for.
  while (minifs_Object* c = object->children.first()) {
    c->siblings.unlink();
    c->parent = nullptr;
    object->device->scanTempList.push_back(&c->siblings);
  }
  object->device->index.remove(object);
  if (object->device->root == object) object->device->root = nullptr;
  delete object;
}

void minifs_DoGenericObjectDeletion(minifs_Object* object) {
  // Only the header page is deleted here. The data pages and tnodes must already be released, as
  // delete_one does, because nothing after this can reach them.
  minifs_DeletePage(object->device, object->chunkId, 1);
  object->chunkId = -1;
  minifs_FreeObject(object);
}

// Visits each object before its children; `parent` itself is neither passed to `process` nor
// counted. A null `process` just counts the objects below it.
int minifs_Traversal(minifs_device* dev, minifs_Object* parent, TraversalFn process, void* ctx) {
  if (!dev || !parent) return 0;
  int count = 0;
  std::vector<minifs_Object*> stack;
  // Children are pushed from last to first, so that they come off the stack in list order.
  for (ListLink<minifs_Object>* l = parent->children.prev; l != &parent->children; l = l->prev)
    stack.push_back(l->owner);
  while (!stack.empty()) {
    minifs_Object* o = stack.back();
    stack.pop_back();
    ++count;
    // The object's children are read after this call, so `process` must not free the object.
    if (process) process(o, ctx);
    for (ListLink<minifs_Object>* l = o->children.prev; l != &o->children; l = l->prev)
      stack.push_back(l->owner);
  }
  return count;
}

char* minifs_GetObjectPath(const minifs_Object* object, char* path, std::size_t size) {
  if (!path || size == 0) return path;
  std::vector<const minifs_Object*> chain;
  std::size_t total = 0;
  // The topmost object adds no name, so f in directory d of the root gives "/d/f" and the root
  // itself "/". The climb stops once the names fill `size`, which bounds the work on a very deep
  // chain; the result then starts part way down the path.
  for (const minifs_Object* o = object; o && o->parent && total < size; o = o->parent) {
    chain.push_back(o);
    total += 1 + std::min<std::size_t>(o->sum, kNameBytes);
  }
  std::string out;
  out.reserve(total + 1);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    out.push_back('/');
    out.append(reinterpret_cast<const char*>((*it)->Header.name),
               std::min<std::size_t>((*it)->sum, kNameBytes));
  }
  if (out.empty()) out.push_back('/');
  // One byte is kept for the terminator, and a longer path is cut to fit.
  const std::size_t n = std::min(out.size(), size - 1);
  std::memcpy(path, out.data(), n);
  path[n] = '\0';
  return path;
}

void minifs_ShowPage(minifs_Object* object) {
  int last = -1;
  for (std::uint32_t chunk = 1; chunk <= kMaxChunkId; ++chunk) {
    const int page = minifs_FindPageInFile(object, chunk, nullptr);
    // A missing page counts as block -1, which differs from the last block, so the final line is
    // ended before the loop stops at the first gap.
    const int blk = page < 0 ? -1 : minifs_FindBlock(object->device, page);
    if (last >= 0 && blk != last) console::out("\n");
    if (page < 0) break;
    console::out("%3d -> %3d/%d\t", static_cast<int>(chunk), page, blk);
    last = blk;
  }
}

// ---- data stream ----

int minifs_WriteChunkToObject(minifs_Object* object, std::uint32_t chunk,
                              const std::uint8_t* buffer, int nBytes, int useReserve) {
  minifs_device* dev = object->device;
  // Collection has to come before the lookup of the previous page, because it may move that page.
  minifs_CheckGarbageCollection(dev);
  minifs_PageTags prevTags;
  const int prev = minifs_FindPageInFile(object, chunk, &prevTags);
  // The first copy of a chunk gets serial 1, and each rewrite the next value modulo 4, which lets
  // a scan tell the newer copy from the older.
  const std::uint32_t serial = prev >= 0 ? ((prevTags.serialNumber() + 1) & 3u) : 1u;
  const minifs_PageTags tags =
      minifs_PageTags::chunk(chunk, serial, static_cast<std::uint32_t>(nBytes), object->objectId);
  const int page = minifs_WriteNewPageToDevice(dev, buffer, &tags, useReserve);
  if (page < 0) return page;
  if (!minifs_PutPageIntoObject(object, chunk, page, 0)) {
    // The new copy cannot be found again: drop it and keep the previous one.
    minifs_DeletePage(dev, page, 1);
    return -1;
  }
  // The old page goes last, once the new one is both written and in the tree, so a failure on the
  // way leaves the old data readable.
  if (prev >= 0) minifs_DeletePage(dev, prev, 1);
  return page;
}

void minifs_ReadChunkFromObject(minifs_Object* object, std::uint32_t chunk, std::uint8_t* buffer) {
  // A chunk without a page is a hole and reads as 500 zero bytes.
  const int page = minifs_FindPageInFile(object, chunk, nullptr);
  if (page >= 0)
    device_ReadPage(object->device, page, buffer, nullptr);
  else
    std::memset(buffer, 0, kDataBytesPerChunk);
}

void minifs_FlushObjectPageCache(minifs_Object* object) {
  minifs_ChunkCache& c = object->Cache;
  // `Bytes` is 0 for a chunk that was cached only for reading, so reading alone causes no rewrite.
  // The write may use the reserve.
  if (c.Bytes > 0 && c.chunkId > 0)
    minifs_WriteChunkToObject(object, static_cast<std::uint32_t>(c.chunkId), c.data, c.Bytes, 1);
}

// Whole chunks go straight to the device, and partial ones are gathered in the cache. Writing 100
// bytes at offset 450 puts 50 into chunk 1 and 50 into chunk 2, both through the cache. The result
// is the number of bytes taken, which is short if writing a whole chunk fails.
int minifs_WriteDataToObject(minifs_Object* object, const std::uint8_t* buffer,
                             std::uint32_t offset, int nBytes) {
  constexpr int kChunk = kDataBytesPerChunk;
  minifs_ChunkCache& cache = object->Cache;
  std::uint32_t pos = offset;
  int sum = 0;
  while (nBytes > 0) {
    const std::uint32_t chunk = pos / kChunk + 1;
    const int start = static_cast<int>(pos % kChunk);
    int nToCopy;
    int nToWriteBack = 0;
    bool direct = false;
    if (start + nBytes < kChunk) {
      nToCopy = nBytes;
      // The written-back length must also cover data already behind the new bytes. Writing 10
      // bytes at offset 1000 of a 1200-byte file touches chunk 3, which holds 200 bytes, so
      // max(10, 200) = 200 are written back.
      const std::int64_t inStream =
          std::min<std::int64_t>(kChunk, static_cast<std::int64_t>(object->fileSize) -
                                             static_cast<std::int64_t>(chunk - 1) * kChunk);
      nToWriteBack = static_cast<int>(std::max<std::int64_t>(start + nBytes, inStream));
    } else {
      nToCopy = kChunk - start;
      if (start == 0) {
        direct = true;
      } else {
        nToWriteBack = kChunk;
      }
    }
    if (direct) {
      // The whole chunk is replaced: a cached older copy of it must not come back.
      if (cache.chunkId == static_cast<int>(chunk)) {
        cache.chunkId = -1;
        cache.Bytes = 0;
      }
      if (minifs_WriteChunkToObject(object, chunk, buffer, kChunk, 0) < 0) break;
    } else {
      const bool held = cache.chunkId == static_cast<int>(chunk);
      if (!held) {
        // The cache holds a single chunk, so pending bytes of another chunk are written out before
        // its buffer is reused. The new chunk is read first because only part of it is replaced.
        minifs_FlushObjectPageCache(object);
        minifs_ReadChunkFromObject(object, chunk, cache.data);
        cache.Bytes = 0;
      }
      cache.chunkId = static_cast<int>(chunk);
      cache.dirty = 1;
      std::memcpy(cache.data + start, buffer, static_cast<std::size_t>(nToCopy));
      // Never write back fewer bytes than an earlier write left pending in this chunk.
      cache.Bytes = std::max(held ? cache.Bytes : 0, nToWriteBack);
    }
    pos += static_cast<std::uint32_t>(nToCopy);
    buffer += nToCopy;
    nBytes -= nToCopy;
    sum += nToCopy;
  }
  // The size only grows here and changes after the loop, so the length worked out for each chunk
  // above uses the size from before this call.
  if (static_cast<std::uint64_t>(offset) + static_cast<std::uint64_t>(sum) > object->fileSize)
    object->fileSize = offset + static_cast<std::uint32_t>(sum);
  object->dirty = 1;
  return sum;
}

// fileSize is not consulted, and the count returned is the full nBytes asked for, so the caller
// must keep the range inside the file. Partial reads go through the cache and may therefore write
// out another chunk first.
int minifs_ReadDataFromObject(minifs_Object* object, std::uint8_t* buffer, std::uint32_t offset,
                              int nBytes) {
  if (nBytes <= 0) return 0;
  constexpr int kChunk = kDataBytesPerChunk;
  minifs_ChunkCache& cache = object->Cache;
  std::uint32_t pos = offset;
  int done = 0;
  while (nBytes > 0) {
    const std::uint32_t chunk = pos / kChunk + 1;
    const int start = static_cast<int>(pos % kChunk);
    const int n = std::min(kChunk - start, nBytes);
    const bool held = cache.chunkId == static_cast<int>(chunk);
    if (start == 0 && n == kChunk) {
      if (held)
        std::memcpy(buffer, cache.data, kChunk);  // the cached copy is the newest
      else
        minifs_ReadChunkFromObject(object, chunk, buffer);
    } else {
      if (!held) {
        minifs_FlushObjectPageCache(object);
        cache.chunkId = static_cast<int>(chunk);
        minifs_ReadChunkFromObject(object, chunk, cache.data);
        cache.Bytes = 0;
        cache.dirty = 0;
      }
      std::memcpy(buffer, cache.data + start, static_cast<std::size_t>(n));
    }
    pos += static_cast<std::uint32_t>(n);
    buffer += n;
    nBytes -= n;
    done += n;
  }
  return done;
}

int minifs_FlushObject(minifs_Object* object) {
  if (!object->dirty) return 1;
  // Pending data goes out before the header, so the header recording the new size follows the data
  // it describes.
  minifs_FlushObjectPageCache(object);
  return minifs_UpdateObjectHeader(object, nullptr, 1) > 0 ? 1 : 0;
}

// ---- pages and garbage collection ----

int minifs_WriteNewPageToDevice(minifs_device* dev, const std::uint8_t* data,
                                const minifs_PageTags* tags, int useReserve) {
  for (;;) {
    const int page = minifs_AllocatePage(dev, useReserve);
    if (page < 0) return page;
    // If a page cannot be written, another is allocated and the same content tried there; the loop
    // gives up when allocation returns a negative value.
    if (device_WritePage(dev, page, data, tags)) return page;
  }
}

// Looks for the full block with the fewest live pages, starting after the place where the last
// search stopped. A normal search accepts only blocks with fewer than 3 live pages and samples
// part of the volume: a span of 1024 gives 1024 / 16 = 64, so 65 blocks are looked at. An
// aggressive one covers the whole span.
int minifs_FindDirtiestBlock(minifs_device* dev, int aggressive) {
  const int span = dev->EndBlock - dev->StartBlock + 1;
  int threshold, iterations;
  if (aggressive) {
    threshold = static_cast<int>(dev->PagesMaxBlock);
    iterations = span;
  } else {
    threshold = 3;
    iterations = std::min(span / 16, 200);
  }
  int b = dev->currentDirtyChecker;
  int dirtiest = -1;
  // The threshold drops to the best count so far, so a block without live pages ends the search at
  // once.
  for (int i = 0; i <= iterations && threshold > 0; ++i) {
    ++b;
    if (b < dev->StartBlock || b > dev->EndBlock) b = dev->StartBlock;
    const minifs_BlockInfo& bi = dev->blocks[static_cast<std::size_t>(b)].blockInfo;
    const int live = bi.pagesInUse - bi.softDeletions;
    if (bi.blockState == MINIFS_BLOCK_STATE_FULL && live < threshold) {
      dirtiest = b;
      threshold = live;
    }
  }
  dev->currentDirtyChecker = b;
  return dirtiest;
}

// Moves each live page of the block elsewhere and deletes the original. Pages are written
// directly, not through minifs_WriteChunkToObject or minifs_UpdateObjectHeader, since both start
// collection themselves and would re-enter this function. Returns 0 when no page can be had; those
// already moved stay moved.
int minifs_GarbageCollectBlock(minifs_device* dev, int block) {
  const minifs_Block& blk = dev->blocks[static_cast<std::size_t>(block)];
  for (int j = 0; j < blk.page_count && device_StillSomePageBits(dev, block); ++j) {
    if (!device_CheckPageBit(dev, block, j)) continue;
    const int page = blk.start_page + j;
    std::uint8_t data[kDataBytesPerChunk];
    minifs_PageTags tags;
    device_ReadPage(dev, page, data, &tags);
    minifs_Object* obj = minifs_FindObjectByIdFromRootTree(dev, tags.objectId());
    const std::uint32_t chunk = tags.chunkId();
    // A page its object no longer refers to (left by a damaged volume) is not moved:
    // moving it would put a stale copy in place of the live one.
    if (!obj || (chunk != 0 ? minifs_FindPageInFile(obj, chunk, nullptr) != page
                            : obj->chunkId != page)) {
      minifs_DeletePage(dev, page, 1);
      continue;
    }
    minifs_PageTags moved = tags;
    // The copy keeps its other tags but takes the next serial, so that it counts as the newer one
    // while both copies exist.
    const std::uint32_t serial = (tags.serialNumber() + 1) & 3u;
    moved.set_serialNumber(serial);
    const int newPage = minifs_WriteNewPageToDevice(dev, data, &moved, 1);
    if (newPage < 0) return 0;
    if (chunk != 0) {
      minifs_PutPageIntoObject(obj, chunk, newPage, 0);
    } else {
      // The object must follow its header to the new page and take over its serial, so that the
      // next header write counts on from there.
      obj->chunkId = newPage;
      obj->serial = static_cast<std::uint8_t>(serial);
    }
    minifs_DeletePage(dev, page, 1);
  }
  return 1;
}

int minifs_CheckGarbageCollection(minifs_device* dev) {
  // With 5 reserved blocks, collection turns aggressive at 6 erased blocks or fewer. Each call
  // handles at most one block, and 0 means that no block qualified while space was short or that a
  // move failed.
  const int aggressive = dev->ErasedBlocks <= dev->ReservedBlocks + 1 ? 1 : 0;
  const int block = minifs_FindDirtiestBlock(dev, aggressive);
  if (block < 0) return aggressive ? 0 : 1;
  return minifs_GarbageCollectBlock(dev, block);
}

// ---- compressor and checksum ----

namespace {

// `ready` records that the stream was set up, so the destructor ends only a stream that was
// started.
struct Deflater {
  z_stream s{};
  bool ready = false;
  ~Deflater() {
    if (ready) deflateEnd(&s);
  }
};
struct Inflater {
  z_stream s{};
  bool ready = false;
  ~Inflater() {
    if (ready) inflateEnd(&s);
  }
};

// Each thread has its own streams, which are reset between calls instead of being set up anew and
// need no lock.
thread_local Deflater def_strm;
thread_local Inflater inf_strm;

}  // namespace

int minifs_compress(std::uint8_t* dest, std::size_t* destLen, const std::uint8_t* source,
                    std::size_t sourceLen) {
  if (!dest || !destLen || !source || *destLen <= 12) return -1;
  z_stream& s = def_strm.s;
  if (!def_strm.ready) {
    if (deflateInit(&s, 9) != Z_OK) return -1;
    def_strm.ready = true;
  } else if (deflateReset(&s) != Z_OK) {
    return -1;
  }
  s.next_in = const_cast<Bytef*>(source);
  s.avail_in = static_cast<uInt>(sourceLen);
  s.next_out = dest;
  // The last 12 bytes of `dest` are held back: with *destLen at 8192 the result may take at most
  // 8180 bytes. Input that does not fit fails with -1, and *destLen is then unchanged.
  s.avail_out = static_cast<uInt>(*destLen - 12);
  const int r = deflate(&s, Z_FINISH);
  if (r != Z_STREAM_END || s.avail_in != 0) return -1;
  *destLen = s.total_out;
  return 0;
}

int minifs_uncompress(std::uint8_t* dest, std::size_t* destLen, const std::uint8_t* source,
                      std::size_t sourceLen) {
  if (!dest || !destLen || !source) return -1;
  z_stream& s = inf_strm.s;
  if (!inf_strm.ready) {
    if (inflateInit(&s) != Z_OK) return -1;
    inf_strm.ready = true;
  } else if (inflateReset(&s) != Z_OK) {
    return -1;
  }
  s.next_in = const_cast<Bytef*>(source);
  s.avail_in = static_cast<uInt>(sourceLen);
  s.next_out = dest;
  s.avail_out = static_cast<uInt>(*destLen);
  // The whole stream must fit in `dest` in this single call; a damaged, cut off or too long stream
  // gives -1, and `dest` may then be partly filled.
  const int r = inflate(&s, Z_FINISH);
  if (r != Z_STREAM_END) return -1;
  *destLen = s.total_out;
  return 0;
}

namespace {
const std::uint32_t* crc_table() {
  // The table is built on first use, and C++ guarantees that this happens once even when several
  // threads arrive together.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1u) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table.data();
}
}  // namespace

// Start with a crc of 0 and pass the previous result to continue over further data; the inversions
// at entry and exit cancel out between calls. A length of 0 returns `crc` unchanged, while a null
// buffer gives 0 whatever `crc` was.
std::uint32_t minifs_crc32(std::uint32_t crc, const std::uint8_t* buf, std::size_t len) {
  if (!buf) return 0;
  const std::uint32_t* t = crc_table();
  crc = ~crc;
  for (std::size_t i = 0; i < len; ++i) crc = t[(crc ^ buf[i]) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

}  // namespace romsmith::minifs
