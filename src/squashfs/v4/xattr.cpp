// SquashFS 4.0 xattr tables read whole: the id table, then each set from the key/value
// stream, shared by every id that names the same first pair.
#include "squashfs/v4/xattr.h"

#include <algorithm>
#include <functional>
#include <map>
#include <optional>

#include "common/bytes.h"
#include "common/console.h"

namespace romsmith::squashfs::v4 {

namespace {

// Memory of all decoded sets together (names, values, records); far beyond any real
// image, it stops a table whose ids or out-of-line values point at the same bytes again
// and again.
constexpr std::size_t kDecodedMax = std::size_t{64} << 20;

// What is used of an id record: the reference of the set's first pair and the number of pairs. The
// record's last four bytes are not read.
struct IdEntry {
  std::uint64_t ref = 0;
  std::uint32_t count = 0;
};

// Decodes one xattr table in a single call of read(). The header gives the pointer list, the
// pointers give the id blocks, and the first of them also ends the key/value stream, which is
// decoded whole into kv_bytes_. Each id is then followed into that buffer. The first fault goes to
// report_ and ends the read with false.
class SetReader {
 public:
  using Report = std::function<void(const char*)>;
  SetReader(const reader::MetaReader& meta, std::uint64_t table_start, Report report)
      : meta_(meta), table_start_(table_start), report_(std::move(report)) {
    // kv_ points into this same object, so a SetReader must not be copied or moved.
    kv_.bytes = &kv_bytes_;
  }

  // Gives one set per id, in id order, so an inode's xattr index can be used on sets directly. Ids
  // with the same reference share one decoded list. On false, sets may hold those decoded before
  // the fault.
  bool read(std::vector<XattrSet>& sets) {
    std::vector<IdEntry> ids;
    sets.clear();
    if (!read_header() || !read_ids(ids)) return false;
    std::map<std::uint64_t, XattrSet> by_ref;
    sets.reserve(ids.size());
    for (const IdEntry& id : ids) {
      auto it = by_ref.find(id.ref);
      if (it == by_ref.end()) {
        XattrSet set = read_set(id);
        if (!set) return false;
        it = by_ref.emplace(id.ref, std::move(set)).first;
      }
      sets.push_back(it->second);
    }
    return true;
  }

 private:
  // The header and its pointer list, which ends the image as the kernel requires.
  bool read_header() {
    ByteView image = meta_.image;
    std::uint64_t at = table_start_;
    // The position is compared in 64 bits first, so that the cast to size_t cannot cut it short.
    if (at > image.size || !image.contains(static_cast<std::size_t>(at), kXattrHeaderSize))
      return fault("the header lies outside the image");
    kv_start_ = load_le64(image.data + at);
    count_ = load_le32(image.data + at + 8);
    if (count_ == 0) return fault("no xattr ids");
    // Rounded up to whole metadata blocks: at 16 bytes an id, 512 ids fill one block of 8192 and
    // 513 need two. The product is taken in 64 bits, as a large count would overflow 32.
    std::uint64_t blocks = (std::uint64_t{count_} * kXattrIdEntrySize + kMetadataSize - 1) / kMetadataSize;
    list_ = at + kXattrHeaderSize;
    // Done before the reserve below, so a count the image cannot back never sizes an allocation.
    if (!image.contains(static_cast<std::size_t>(list_), static_cast<std::size_t>(blocks * 8)))
      return fault("the id pointer list lies outside the image");
    pointers_.reserve(static_cast<std::size_t>(blocks));
    for (std::uint64_t i = 0; i < blocks; ++i) {
      std::uint64_t p = load_le64(image.data + list_ + i * 8);
      // Distinct blocks in order between the key/value stream and the header.
      if (p >= at || p <= kv_start_ || (!pointers_.empty() && p <= pointers_.back()))
        return fault("an id block lies out of order");
      pointers_.push_back(p);
    }
    // pointers_ is not empty here, since a count of 0 was refused above.
    if (!meta_.read_table(kv_start_, pointers_.front(), kv_)) return fault("the key/value blocks are unreadable");
    return true;
  }

  bool read_ids(std::vector<IdEntry>& ids) {
    std::vector<std::uint8_t> raw;
    for (std::size_t i = 0; i < pointers_.size(); ++i) {
      std::uint64_t next = 0;
      std::size_t before = raw.size();
      if (!meta_.read_block(pointers_[i], raw, &next)) return fault("an id block is unreadable");
      // A block may end no later than the next one starts, or the header for the last. All but the
      // last must decode to a full 8192 bytes, or the ids after a short block would slip out of
      // place.
      if (next > (i + 1 < pointers_.size() ? pointers_[i + 1] : table_start_) ||
          (i + 1 < pointers_.size() && raw.size() - before != kMetadataSize))
        return fault("an id block overlaps the next");
    }
    if (raw.size() < std::size_t{count_} * kXattrIdEntrySize) return fault("the id table is shorter than its ids");
    ids.resize(count_);
    for (std::size_t i = 0; i < count_; ++i) {
      const std::uint8_t* p = raw.data() + i * kXattrIdEntrySize;
      ids[i].ref = load_le64(p);
      ids[i].count = load_le32(p + 8);
    }
    return true;
  }

  // The stream's bytes from a reference (block << 16 | offset), or nullopt.
  std::optional<std::size_t> locate(std::uint64_t ref) const {
    // An offset must lie within one decoded block. The reference 0x1230010 means the block at
    // 0x123 in the stream, byte 0x10 of it.
    if ((ref & 0xFFFF) >= kMetadataSize) return std::nullopt;
    return kv_.locate(ref >> 16, static_cast<std::uint32_t>(ref & 0xFFFF));
  }

  // Returns false without a message of its own, except when spend() reports the limit; the caller
  // adds the reason through value_fault().
  bool take_value(ByteReader& r, std::vector<std::uint8_t>& value) {
    std::uint32_t length = r.u32();
    if (r.failed() || length > kXattrValueMax || !spend(length)) return false;
    ByteView v = r.take(length);
    if (r.failed()) return false;
    value.assign(v.data, v.data + v.size);
    return true;
  }

  bool take_pair(ByteReader& r, Xattr& out) {
    std::uint16_t type = r.u16();
    std::uint16_t length = r.u16();
    std::uint16_t space = type & 0xFF;
    // The low byte is the namespace, and the only other bit allowed marks an out-of-line value:
    // 0x0101 is a key in namespace 1 whose value is stored elsewhere. An empty name is refused as
    // well.
    if (r.failed() || space > kXattrSecurity || (type & ~(0xFF | kXattrValueOol)) != 0 || length == 0)
      return fault("a key has an unknown namespace");
    ByteView name = r.take(length);
    out.name = kXattrPrefixes[space];
    if (r.failed() || out.name.size() + length > kXattrNameMax)
      return fault("a key runs past its table or is too long");
    if (!spend(sizeof(Xattr) + out.name.size() + length)) return false;  // what the pair costs here
    out.name.append(reinterpret_cast<const char*>(name.data), name.size);
    // A name is a C string to every interface that lists or sets it.
    if (out.name.find('\0') != std::string::npos) return fault("a key holds a zero byte");
    if (!(type & kXattrValueOol)) return take_value(r, out.value) || value_fault("a value runs past its table");
    // In place of the value stand the length 8 and a reference to the real value, which has a
    // length of its own. It is read through a second reader, so r stays at the start of the next
    // pair.
    std::uint32_t size = r.u32();
    std::uint64_t ref = r.u64();
    std::optional<std::size_t> at = locate(ref);
    if (r.failed() || size != 8 || !at) return fault("an out-of-line value lies outside its table");
    ByteReader v(ByteView(kv_bytes_), Endian::little);
    v.seek(*at);
    return take_value(v, out.value) || value_fault("an out-of-line value runs past its table");
  }

  // Returns null after reporting the fault; a set that is returned has at least one pair.
  XattrSet read_set(const IdEntry& id) {
    std::optional<std::size_t> at = locate(id.ref);
    if (!at || id.count == 0) {
      fault(at ? "an id has no pairs" : "an id points outside the key/value blocks");
      return nullptr;
    }
    ByteReader r(ByteView(kv_bytes_), Endian::little);
    r.seek(*at);
    auto set = std::make_shared<XattrList>();
    // Each pair takes at least 8 bytes: a count beyond the stream fails before it grows.
    if (id.count > r.remaining() / 8) {
      fault("an id has more pairs than its table holds");
      return nullptr;
    }
    set->resize(id.count);
    for (Xattr& x : *set)
      if (!take_pair(r, x)) return nullptr;
    // Compares full names, prefix included, so the same short name in two namespaces is no
    // duplicate.
    for (std::size_t i = 0; i < set->size(); ++i)
      for (std::size_t j = 0; j < i; ++j)
        if ((*set)[i].name == (*set)[j].name) {
          fault("a set names an attribute twice");
          return nullptr;
        }
    return set;
  }

  bool spend(std::size_t n) {
    // Compared with what is left of the limit, not by adding first: decoded_ never exceeds the
    // limit, so the subtraction cannot wrap.
    if (n > kDecodedMax - decoded_) {
      over_ = true;
      return fault("the sets decode to more than 64 MiB");
    }
    decoded_ += n;
    return true;
  }
  // A value that failed, said once.
  bool value_fault(const char* why) const { return !over_ && fault(why); }

  bool fault(const char* why) const {
    report_(why);
    return false;
  }

  const reader::MetaReader& meta_;
  std::uint64_t table_start_;
  Report report_;
  std::uint64_t kv_start_ = 0;
  std::uint32_t count_ = 0;
  std::uint64_t list_ = 0;
  std::vector<std::uint64_t> pointers_;
  std::vector<std::uint8_t> kv_bytes_;
  reader::MetaTable kv_;
  std::size_t decoded_ = 0;
  // Set when spend() has already reported the limit, so that value_fault() adds no second message.
  bool over_ = false;
};

}  // namespace

bool read_xattr_sets(const reader::MetaReader& meta, const squashfs_super_block& sb,
                     std::vector<XattrSet>& sets) {
  sets.clear();
  // An image without the table is no error: the result is true with no sets.
  if (sb.xattr_id_table_start == kInvalidBlock) return true;
  SetReader reader(meta, sb.xattr_id_table_start,
                   [](const char* why) { console::err("squashfs error: xattr table: %s\n", why); });
  return reader.read(sets);
}

XattrCheck check_xattr_table(const reader::MetaReader& meta, std::uint64_t table_start,
                             std::uint64_t bytes_used) {
  XattrCheck c;
  // A copy, so that the caller's reader keeps its own setting. It must outlive the SetReader,
  // which holds it by reference.
  reader::MetaReader quiet = meta;
  quiet.quiet = true;
  SetReader reader(quiet, table_start, [&c](const char* why) { c.faults.push_back(why); });
  std::vector<XattrSet> sets;
  if (reader.read(sets)) {
    c.ids = static_cast<std::uint32_t>(sets.size());
    // The kernel takes the header's pointer list to end the image exactly.
    std::uint64_t blocks = (std::uint64_t{c.ids} * kXattrIdEntrySize + kMetadataSize - 1) / kMetadataSize;
    // With 513 ids and the table at 10000, the header takes 16 bytes and two pointers 16 more, so
    // the image must end at 10032.
    if (table_start + kXattrHeaderSize + blocks * 8 != bytes_used)
      c.faults.push_back("the id pointer list does not end the image");
  }
  return c;
}

// Tries each known prefix and writes type and rest only on a match. "user.mime" gives the index of
// "user." and "mime"; "user." alone fails, as nothing would be left for the name.
bool split_xattr_name(const std::string& full, std::uint16_t* type, std::string* rest) {
  for (std::uint16_t k = 0; k <= kXattrSecurity; ++k) {
    std::string prefix = kXattrPrefixes[k];
    if (full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0) {
      *type = k;
      *rest = full.substr(prefix.size());
      return true;
    }
  }
  return false;
}

}  // namespace romsmith::squashfs::v4
