// Xattr sets into key/value blocks, one id entry per distinct set, and the header that
// ends the image.
#include "squashfs/v4/xattr_writer.h"

#include "common/bytes.h"
#include "common/console.h"
#include "squashfs/v4/layout.h"
#include "squashfs/v4/xattr.h"

namespace romsmith::squashfs::writer {

namespace {

// A value this long or longer is worth an 8-byte reference when met again.
constexpr std::size_t kSharedValueMin = 8;
// A value this long or longer is stored out of line from the start.
constexpr std::size_t kOwnPlaceMin = 129;

struct Stored {
  std::uint16_t type = 0;
  std::string name;  // without its prefix
  const Xattr* x = nullptr;
};

}  // namespace

XattrWriter::XattrWriter(BlockEncoder* codec, bool stored) : kv_(codec, stored, false), ids_(codec, stored, false) {}

Status XattrWriter::write_value(const std::vector<std::uint8_t>& value) {
  if (value.size() >= kSharedValueMin) values_.emplace(value, kv_.reference());
  std::vector<std::uint8_t> b;
  ByteWriter w(b, Endian::little);
  w.u32(static_cast<std::uint32_t>(value.size()));
  w.bytes(value.data(), value.size());
  return kv_.append(b);
}

Status XattrWriter::write_pair(std::uint16_t type, const std::string& name,
                               const std::vector<std::uint8_t>& value) {
  std::vector<std::uint8_t> b;
  ByteWriter w(b, Endian::little);
  auto shared = value.size() >= kSharedValueMin ? values_.find(value) : values_.end();
  w.u16(static_cast<std::uint16_t>(type | (shared != values_.end() ? v4::kXattrValueOol : 0)));
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.bytes(name.data(), name.size());
  if (shared != values_.end()) {
    w.u32(8);
    w.u64(shared->second);
    return kv_.append(b);
  }
  ROMSMITH_TRY(kv_.append(b));
  return write_value(value);
}

Result<std::uint32_t> XattrWriter::id(const XattrList* set, const std::string& path) {
  if (!set) return v4::kNoXattrIndex;
  std::vector<Stored> kept;
  std::string key;  // the set's identity: every name and value with their lengths
  for (const Xattr& x : *set) {
    Stored s;
    if (!v4::split_xattr_name(x.name, &s.type, &s.name) || x.name.size() > v4::kXattrNameMax ||
        x.name.find('\0') != std::string::npos || x.value.size() > v4::kXattrValueMax) {
      console::err("squashfs warning: xattr %s of %s not stored: only user., trusted. and security. "
                   "names of up to 255 bytes with values of up to 64 KiB can be\n",
                   x.name.c_str(), path.c_str());
      continue;
    }
    s.x = &x;
    kept.push_back(std::move(s));
    key += std::to_string(x.name.size()) + ':' + x.name + std::to_string(x.value.size()) + ':';
    key.append(x.value.begin(), x.value.end());
  }
  if (kept.empty()) return v4::kNoXattrIndex;
  auto it = set_ids_.find(key);
  if (it != set_ids_.end()) return it->second;

  // Long values go first, on their own, so that every pair refers to them.
  for (const Stored& s : kept)
    if (s.x->value.size() >= kOwnPlaceMin && !values_.count(s.x->value)) ROMSMITH_TRY(write_value(s.x->value));
  std::uint64_t ref = kv_.reference();
  std::uint32_t size = 0;  // what listing names and reading values takes, as mksquashfs counts
  for (const Stored& s : kept) {
    ROMSMITH_TRY(write_pair(s.type, s.name, s.x->value));
    size += static_cast<std::uint32_t>(s.x->name.size() + 1 + s.x->value.size());
  }
  ByteWriter w(entries_, Endian::little);
  w.u64(ref);
  w.u32(static_cast<std::uint32_t>(kept.size()));
  w.u32(size);
  set_ids_.emplace(std::move(key), count_);
  return count_++;
}

Result<std::uint64_t> XattrWriter::place(std::uint64_t pos, std::vector<std::uint8_t>& out) {
  ROMSMITH_TRY(kv_.finish());
  ROMSMITH_TRY(ids_.append(entries_));
  ROMSMITH_TRY(ids_.finish());
  out.insert(out.end(), kv_.bytes().begin(), kv_.bytes().end());
  std::uint64_t id_blocks = pos + kv_.bytes().size();
  out.insert(out.end(), ids_.bytes().begin(), ids_.bytes().end());
  std::uint64_t header = id_blocks + ids_.bytes().size();
  std::vector<std::uint8_t> b;
  ByteWriter w(b, Endian::little);
  w.u64(pos);
  w.u32(count_);
  w.u32(0);
  for (std::uint64_t s : ids_.block_starts()) w.u64(id_blocks + s);
  out.insert(out.end(), b.begin(), b.end());
  return header;
}

}  // namespace romsmith::squashfs::writer
