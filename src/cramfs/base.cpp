// The index of an earlier cramfs image's coded pages by their decoded content.
#include "cramfs/base.h"

#include <algorithm>
#include <cstring>

#include <zlib.h>

#include "common/console.h"
#include "common/content_hash.h"
#include "cramfs/layout.h"

namespace romsmith::cramfs {

Status PageBase::add(std::vector<std::uint8_t> image) {
  auto im = std::make_unique<Image>();
  im->bytes = std::move(image);
  {
    // A base is read for its pages alone: what the reader says of it is not news.
    console::Held said;
    console::HoldOutput hold(said);
    Result<Tree> t = cramfs_load_borrowed(im->bytes.data(), im->bytes.size());
    if (!t.ok()) return Status::failed();
    im->tree = t.take();
  }
  std::vector<const entry*> stack{im->tree.get()};
  std::uint8_t page[kBlockSize];
  while (!stack.empty()) {
    const entry* e = stack.back();
    stack.pop_back();
    for (const entry* c = e->child; c; c = c->next) stack.push_back(c);
    const std::uint32_t pages = e->buf.stored_blocks();
    for (std::uint32_t i = 0; i < pages; ++i) {
      const std::size_t off = std::size_t{i} * kBlockSize;
      if (off >= e->size || !e->buf.coded_block(i)) continue;
      const std::size_t len = std::min<std::size_t>(kBlockSize, e->size - off);
      e->buf.read(off, page, len);
      by_hash_.emplace(content_hash(ByteView(page, len)), Entry{&e->buf, i});
    }
  }
  images_.push_back(std::move(im));
  return Status::ok();
}

std::optional<ByteView> PageBase::find(const std::uint8_t* page, std::size_t len) const {
  auto [from, to] = by_hash_.equal_range(content_hash(ByteView(page, len)));
  std::uint8_t decoded[kBlockSize];
  for (auto it = from; it != to; ++it) {
    std::optional<ByteView> coded = it->second.content->coded_block(it->second.index);
    if (!coded) continue;
    // Decoded once more, whole: a page codes the same only if it decodes to these bytes.
    uLongf n = kBlockSize;
    if (::uncompress(decoded, &n, coded->data, static_cast<uLong>(coded->size)) == Z_OK &&
        n == len && std::memcmp(decoded, page, len) == 0)
      return coded;
  }
  return std::nullopt;
}

}  // namespace romsmith::cramfs
