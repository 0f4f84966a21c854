// Helpers for the minifs tests: volumes over owned buffers, hand-made pages, and
// reading whole files back.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include "minifs/alloc.h"
#include "support/test_support.h"
#include "minifs/device.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "minifs/layout.h"
#include "minifs/objects.h"

namespace romsmith::minifs::test {

using romsmith::test::CapturedConsole;
using romsmith::test::InScratchDir;
using romsmith::test::ScratchDir;

// A volume mounted over a buffer the test owns.
struct Volume {
  std::vector<std::uint8_t> buf;
  minifs_device* dev = nullptr;

  explicit Volume(std::size_t size) : buf(size, 0xFF) { mount(); }
  explicit Volume(std::vector<std::uint8_t> bytes) : buf(std::move(bytes)) { mount(); }
  ~Volume() { minifs_umount(dev); }
  Volume(const Volume&) = delete;
  Volume& operator=(const Volume&) = delete;

  void mount() { dev = minifs_mount("", "/", buf.data(), buf.size()); }
  void remount() {
    minifs_umount(dev);
    mount();
  }
  minifs_device* operator->() const { return dev; }
};

inline std::vector<std::uint8_t> pattern(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Compressible text-like bytes.
inline std::vector<std::uint8_t> text(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>('a' + (rng() % 4));
  return v;
}

inline int put_file(minifs_device* dev, const std::string& path,
                    const std::vector<std::uint8_t>& data) {
  minifs_Handle* h = minifs_open(dev, path.c_str(), kOpenCreate | kOpenReadWrite, 0664);
  if (!h) return -1;
  int w = data.empty() ? 0 : minifs_write(h, data.data(), static_cast<std::uint32_t>(data.size()), 0);
  int s = minifs_sync(h);
  minifs_close(h);
  return (w < 0 || s < 0) ? -1 : w;
}

// The whole file, or nothing with ok = false.
inline std::vector<std::uint8_t> get_file(minifs_device* dev, const std::string& path,
                                          bool* ok = nullptr) {
  if (ok) *ok = false;
  minifs_Handle* h = minifs_open(dev, path.c_str(), kOpenReadWrite, 0664);
  if (!h) return {};
  std::vector<std::uint8_t> out(minifs_size(h));
  int r = out.empty() ? 0 : minifs_read(h, out.data(), static_cast<std::uint32_t>(out.size()), 0);
  minifs_close(h);
  if (r != static_cast<int>(out.size())) return {};
  if (ok) *ok = true;
  return out;
}

// Writes one page by hand: data (500 bytes, 0xFF beyond what is given) and tags.
inline void write_raw_page(std::vector<std::uint8_t>& buf, int page,
                           const std::vector<std::uint8_t>& data, const minifs_PageTags& tags) {
  std::uint8_t* p = buf.data() + static_cast<std::size_t>(page - 1) * kPageBytes;
  std::memset(p, 0xFF, kDataBytesPerChunk);
  std::memcpy(p, data.data(), std::min<std::size_t>(data.size(), kDataBytesPerChunk));
  std::memcpy(p + kDataBytesPerChunk, tags.b.data(), kTagBytes);
}

inline std::vector<std::uint8_t> header_bytes(const char* name, std::uint32_t type,
                                              std::uint32_t parent, std::uint32_t objectSize = 0,
                                              std::uint32_t rawFileSize = 0) {
  minifs_ObjectHeader h;
  std::memcpy(h.name, name, strnlen(name, kNameBytes));
  h.type = type;
  h.parent_obj_id = parent;
  h.yst_mode = type == MINIFS_OBJECT_TYPE_DIRECTORY ? 0775 : 0664;
  h.objectSize = objectSize;
  h.rawFileSize = rawFileSize;
  std::vector<std::uint8_t> out(kDataBytesPerChunk, 0xFF);
  h.encode(out.data());
  return out;
}

// Every live page (data and tags) of the buffer, as a sorted multiset of strings.
inline std::multiset<std::string> live_pages(const std::vector<std::uint8_t>& buf) {
  std::multiset<std::string> out;
  for (std::size_t off = 0; off + kPageBytes <= buf.size(); off += kPageBytes) {
    minifs_PageTags t = minifs_PageTags::from(buf.data() + off + kDataBytesPerChunk);
    if (popcount8(t.pageStatus()) < 7 || t.objectId() == kUnwrittenObjectId) continue;
    std::size_t n = t.chunkId() == 0 ? kDataBytesPerChunk : std::min<std::uint32_t>(t.byteCount(), kDataBytesPerChunk);
    out.insert(std::string(reinterpret_cast<const char*>(buf.data() + off), n) +
               std::string(reinterpret_cast<const char*>(buf.data() + off + kDataBytesPerChunk), kTagBytes));
  }
  return out;
}

// The block bookkeeping agrees with the bitmap and the bytes: live-page counts of the
// blocks being filled or full equal their set bits, EMPTY blocks have no bit and an
// unwritten first page, and ErasedBlocks counts the EMPTY blocks.
inline void expect_block_accounting(minifs_device* dev) {
  int empty = 0;
  for (int b = dev->StartBlock; b <= dev->EndBlock; ++b) {
    const minifs_Block& blk = dev->blocks[static_cast<std::size_t>(b)];
    int bits = 0;
    for (int i = 0; i < blk.page_count; ++i) bits += device_CheckPageBit(dev, b, i);
    switch (blk.blockInfo.blockState) {
      case MINIFS_BLOCK_STATE_FULL:
      case MINIFS_BLOCK_STATE_ALLOCATING:
        EXPECT_EQ(bits, blk.blockInfo.pagesInUse) << "block " << b;
        break;
      case MINIFS_BLOCK_STATE_EMPTY: {
        ++empty;
        EXPECT_EQ(bits, 0) << "block " << b;
        minifs_PageTags t;
        device_ReadPage(dev, blk.start_page, nullptr, &t);
        EXPECT_EQ(t.objectId(), kUnwrittenObjectId) << "block " << b;
        break;
      }
      default:
        break;
    }
  }
  EXPECT_EQ(empty, dev->ErasedBlocks);
}

}  // namespace romsmith::minifs::test
