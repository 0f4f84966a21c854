// The index of an earlier image's coded blocks by their decoded content.
#include "squashfs/writer/base.h"

#include <algorithm>
#include <cstring>

#include "common/console.h"
#include "common/content_hash.h"
#include "common/pieces.h"
#include "squashfs/writer/deflate.h"

namespace romsmith::squashfs::writer {

namespace {

// Fragment block f decoded, when its tails (the files that end in it) cover it whole;
// empty otherwise.
std::vector<std::uint8_t> whole_fragment(const squashfs_data& d, std::uint64_t bs, ByteView bytes,
                                         const std::vector<const squashfs_entry*>& tails, std::size_t f) {
  const StoredFragment& sf = d.stored_fragments[f];
  const std::uint32_t on_disk = sf.word & ~kDataStoredBit;
  // An empty result stands for rejection, so a zero-length fragment block ends the same way as one
  // whose coded bytes run past the image.
  if (sf.length == 0 || !bytes.contains(static_cast<std::size_t>(sf.start), on_disk)) return {};
  std::vector<std::uint8_t> block(sf.length);
  // Bytes that no tail claims would stay zero in block without being known content, so coverage is
  // tracked per byte and a single gap rejects the whole fragment.
  std::vector<bool> covered(sf.length, false);
  for (const squashfs_entry* e : tails) {
    // The tail is what remains after the full blocks: with 131072-byte blocks, two words and a
    // 300000-byte file, it starts at 262144 and has 37856 bytes.
    const std::uint64_t from = e->stored->words.size() * bs;
    if (from > e->buf.size()) continue;
    const std::uint64_t n = e->buf.size() - from;
    const std::uint64_t at = e->stored->frag_offset;
    // Comparing n with the space left after at, rather than adding the two, cannot wrap; the first
    // test keeps the subtraction from going below zero.
    if (at > sf.length || n > sf.length - at) continue;
    std::memcpy(block.data() + at, e->buf.data() + from, static_cast<std::size_t>(n));
    std::fill(covered.begin() + static_cast<std::ptrdiff_t>(at),
              covered.begin() + static_cast<std::ptrdiff_t>(at + n), true);
  }
  if (std::find(covered.begin(), covered.end(), false) != covered.end()) return {};
  return block;
}

}  // namespace

// Options stay empty for version 3, so two such keys can differ only in block size and magic.
CodingKey coding_key_of(const squashfs_data& d) {
  CodingKey k;
  k.version = d.version;
  if (d.version == 4) {
    k.block_size = d.super4.block_size;
    k.codec = d.super4.compression;
    // The payload as the reader decoded it (no header: a zstd level of 2 would pass for one).
    k.options.assign(d.buffer.data(), d.buffer.data() + d.buffer_length);
  } else {
    k.block_size = d.super3.block_size;
    k.codec = d.super3.s_magic;
  }
  return k;
}

Status BaseBlocks::add(std::vector<std::uint8_t> image) {
  // The image lives on the heap because index() stores its address and views of its bytes in
  // by_hash_; moving the pointer into images_ leaves them valid.
  auto im = std::make_unique<Image>();
  im->bytes = std::move(image);
  {
    // A base is read for its blocks alone: what the reader says of it is not news.
    console::Held said;
    console::HoldOutput hold(said);
    Result<std::unique_ptr<squashfs_data>> tree = squashfs_load_memory(ByteView(im->bytes));
    if (!tree.ok()) return Status::failed();
    im->tree = tree.take();
  }
  // Must precede index(), which takes the block size from the key.
  im->key = coding_key_of(*im->tree);
  index(*im);
  images_.push_back(std::move(im));
  return Status::ok();
}

void BaseBlocks::index(Image& im) {
  const squashfs_data& d = *im.tree;
  const std::uint64_t bs = im.key.block_size;
  const ByteView bytes(im.bytes);
  std::vector<Entry> entries;  // data blocks in tree order, then whole fragment blocks
  std::vector<std::vector<const squashfs_entry*>> tails(d.stored_fragments.size());
  std::vector<const squashfs_entry*> pending{d.root_entry};
  while (!pending.empty()) {
    const squashfs_entry* e = pending.back();
    pending.pop_back();
    for (const squashfs_entry* c = e->child; c; c = c->next) pending.push_back(c);
    if (!e->stored) continue;
    const StoredBlocks& s = *e->stored;
    std::uint64_t pos = s.start;
    for (std::size_t i = 0; i < s.words.size(); ++i) {
      const std::uint32_t word = s.words[i];
      const std::uint32_t on_disk = word & ~kDataStoredBit;
      const std::uint64_t off = i * bs;
      if (word != 0 && off < e->buf.size() && bytes.contains(static_cast<std::size_t>(pos), on_disk)) {
        ByteView content(e->buf.data() + off,
                         static_cast<std::size_t>(std::min<std::uint64_t>(bs, e->buf.size() - off)));
        entries.push_back({&im, content, {bytes.sub(static_cast<std::size_t>(pos), on_disk), word}});
      }
      // A block that is not indexed still moves the position: sizes 5000, 0 and 3000 from start 96
      // put the third block at 5096.
      pos += on_disk;
    }
    // Tails are only gathered here, since a fragment block can be rebuilt only once the files
    // ending in it have been seen.
    if (s.fragment >= 0 && static_cast<std::size_t>(s.fragment) < tails.size())
      tails[static_cast<std::size_t>(s.fragment)].push_back(e);
  }
  // Sized once up front: each task fills its own slot, and the views taken below need vectors that
  // no longer move.
  im.fragments.resize(tails.size());
  parallel_for_or_throw(tails.size(), [&](std::size_t f) {
    im.fragments[f] = whole_fragment(d, bs, bytes, tails[f], f);
  }, 16);
  for (std::size_t f = 0; f < tails.size(); ++f) {
    if (im.fragments[f].empty()) continue;
    const StoredFragment& sf = d.stored_fragments[f];
    const std::uint32_t on_disk = sf.word & ~kDataStoredBit;
    entries.push_back({&im, ByteView(im.fragments[f]),
                       {bytes.sub(static_cast<std::size_t>(sf.start), on_disk), sf.word}});
  }
  // Hashed on several threads (the decoded image may be large), indexed in order.
  std::vector<std::uint64_t> hashes(entries.size());
  parallel_for(entries.size(), [&](std::size_t i) { hashes[i] = content_hash(entries[i].content); }, 16);
  by_hash_.reserve(by_hash_.size() + entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) by_hash_.emplace(hashes[i], entries[i]);
}

bool BaseBlocks::has(const CodingKey& key) const {
  for (const auto& im : images_)
    if (im->key == key) return true;
  return false;
}

// The hash only picks candidates; size, key and then the bytes themselves decide, so a collision
// cannot return the wrong block. The size test also bounds memcmp. The result views an image held
// here, so it must not outlive this object.
std::optional<CodedBlock> BaseBlocks::find(const CodingKey& key, ByteView content) const {
  auto [from, to] = by_hash_.equal_range(content_hash(content));
  for (auto it = from; it != to; ++it) {
    const Entry& e = it->second;
    if (e.content.size == content.size && e.image->key == key &&
        std::memcmp(e.content.data, content.data, content.size) == 0)
      return e.coded;
  }
  return std::nullopt;
}

}  // namespace romsmith::squashfs::writer
