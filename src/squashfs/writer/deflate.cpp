// XZ and zlib-or-LZMA block compressors, and the metadata block writer.
#include "squashfs/writer/deflate.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/console.h"

namespace romsmith::squashfs::writer {

bool all_zero(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) return false;
  }
  for (; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

Status check_xz_dict_size(std::uint32_t dict_size, std::uint32_t block_size) {
  if (dict_size > block_size) {
    console::err("xz: -Xdict-size is larger than block_size\n");
    return Status::fatal(1);
  }
  if (dict_size < 8192) {
    console::err("xz: -Xdict-size should be 8192 bytes or larger\n");
    return Status::fatal(1);
  }
  // Storable in the xz header: 2^n or 2^n + 2^(n+1).
  std::uint32_t n = dict_size;
  while ((n & 1) == 0) n >>= 1;
  if (n != 1 && n != 3) {
    console::err(
        "xz: -Xdict-size is an unsupported value, dict-size must be storable in xz header\n");
    console::err("as either 2^n or as 2^n+2^(n+1).  Example dict-sizes are 75%%, 50%%, 37.5%%, 25%%,\n");
    console::err("or 32K, 16K, 8K etc.\n");
    return Status::fatal(1);
  }
  return Status::ok();
}

namespace {

// False when the branch converter cannot change a byte of `in`: it then passes the
// block through unchanged, and the chain's result is the plain one's with a longer
// header, which never wins. The tests are wider than each converter's own.
bool bcj_may_change(lzma_vli id, ByteView in) {
  const std::uint8_t* p = in.data;
  const std::size_t n = in.size;
  auto any = [&](auto pred) {
    for (std::size_t i = 0; i < n; ++i)
      if (pred(p[i])) return true;
    return false;
  };
  switch (id) {
    case LZMA_FILTER_X86: return any([](std::uint8_t b) { return (b & 0xFE) == 0xE8; });
    case LZMA_FILTER_ARM: return any([](std::uint8_t b) { return b == 0xEB; });
    case LZMA_FILTER_ARMTHUMB: return any([](std::uint8_t b) { return (b & 0xF8) == 0xF8; });
    case LZMA_FILTER_POWERPC: return any([](std::uint8_t b) { return (b >> 2) == 0x12; });
    case LZMA_FILTER_SPARC: return any([](std::uint8_t b) { return b == 0x40 || b == 0x7F; });
    default: return true;
  }
}

// Keeps the encoder's buffers from one block to the next: liblzma allocates the same
// few sizes for every block, and fresh mappings each time cost more than the coding of
// small blocks.
class CachingAllocator {
 public:
  CachingAllocator() : a_{&CachingAllocator::alloc, &CachingAllocator::release, this} {}
  ~CachingAllocator() {
    for (Chunk& c : free_) std::free(c.p);
  }
  CachingAllocator(const CachingAllocator&) = delete;
  CachingAllocator& operator=(const CachingAllocator&) = delete;
  const lzma_allocator* get() const { return &a_; }

 private:
  struct Chunk {
    void* p;
    std::size_t size;
  };
  static void* alloc(void* opaque, std::size_t nmemb, std::size_t size) {
    auto* self = static_cast<CachingAllocator*>(opaque);
    if (size != 0 && nmemb > SIZE_MAX / size) return nullptr;
    std::size_t n = nmemb * size;
    for (std::size_t i = 0; i < self->free_.size(); ++i) {
      if (self->free_[i].size == n) {
        void* p = self->free_[i].p;
        self->free_[i] = self->free_.back();
        self->free_.pop_back();
        self->sizes_.push_back({p, n});
        return p;
      }
    }
    void* p = std::malloc(n ? n : 1);
    if (p) self->sizes_.push_back({p, n});
    return p;
  }
  static void release(void* opaque, void* ptr) {
    if (!ptr) return;
    auto* self = static_cast<CachingAllocator*>(opaque);
    for (std::size_t i = 0; i < self->sizes_.size(); ++i) {
      if (self->sizes_[i].p == ptr) {
        Chunk c = self->sizes_[i];
        self->sizes_[i] = self->sizes_.back();
        self->sizes_.pop_back();
        if (self->free_.size() < kMaxCached) {
          self->free_.push_back(c);
        } else {
          std::free(ptr);
        }
        return;
      }
    }
    std::free(ptr);  // defensive: not one of ours
  }
  static constexpr std::size_t kMaxCached = 32;
  lzma_allocator a_;
  std::vector<Chunk> free_;   // released, kept for reuse
  std::vector<Chunk> sizes_;  // handed out
};

class XzCodec : public BlockCodec {
 public:
  XzCodec(std::uint32_t dict_size, std::uint32_t bcj_mask) {
    lzma_lzma_preset(&lzma_, 6);
    lzma_.dict_size = dict_size;
    chains_.push_back(LZMA_VLI_UNKNOWN);  // plain LZMA2
    static const struct {
      std::uint32_t bit;
      lzma_vli id;
    } kFilters[] = {{kBcjX86, LZMA_FILTER_X86},         {kBcjPowerPc, LZMA_FILTER_POWERPC},
                    {kBcjIa64, LZMA_FILTER_IA64},       {kBcjArm, LZMA_FILTER_ARM},
                    {kBcjArmThumb, LZMA_FILTER_ARMTHUMB}, {kBcjSparc, LZMA_FILTER_SPARC}};
    for (const auto& f : kFilters)
      if (bcj_mask & f.bit) chains_.push_back(f.id);
  }

  Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) override {
    if (in.size < 2) return false;
    // A result is only of use when it is shorter than the input (which never exceeds
    // the block size, so it then also fits one block).
    std::size_t room = in.size - 1;
    if (best_.size() < room) best_.resize(room);
    if (trial_.size() < room) trial_.resize(room);
    std::size_t best_len = 0;
    for (lzma_vli bcj : chains_) {
      if (bcj != LZMA_VLI_UNKNOWN && best_len != 0 && !bcj_may_change(bcj, in)) continue;
      lzma_filter filters[3];
      int k = 0;
      if (bcj != LZMA_VLI_UNKNOWN) filters[k++] = {bcj, nullptr};
      filters[k++] = {LZMA_FILTER_LZMA2, &lzma_};
      filters[k] = {LZMA_VLI_UNKNOWN, nullptr};
      std::size_t pos = 0;
      lzma_ret r = lzma_stream_buffer_encode(filters, LZMA_CHECK_CRC32, alloc_.get(), in.data,
                                             in.size, trial_.data(), &pos, room);
      if (r != LZMA_OK) continue;  // did not fit (or could not run): try the next chain
      if (best_len == 0 || pos < best_len) {
        std::swap(best_, trial_);
        best_len = pos;
        room = std::min(room, pos);  // later chains must beat this one
        if (trial_.size() < room) trial_.resize(room);
      }
    }
    if (best_len == 0) return false;
    out.assign(best_.begin(), best_.begin() + static_cast<std::ptrdiff_t>(best_len));
    return true;
  }

 private:
  lzma_options_lzma lzma_{};
  std::vector<lzma_vli> chains_;
  CachingAllocator alloc_;
  std::vector<std::uint8_t> best_, trial_;
};

class V3Codec : public BlockCodec {
 public:
  explicit V3Codec(std::uint32_t dict_size) : dict_size_(dict_size) {}
  ~V3Codec() override {
    if (z_ready_) deflateEnd(&z_);
  }

  Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) override {
    if (in.size == 0) return false;
    // zlib first, into room of one block (the input never exceeds it).
    std::size_t zroom = std::max<std::size_t>(dict_size_, in.size);
    if (zbuf_.size() < zroom) zbuf_.resize(zroom);
    std::size_t zlen = 0;
    bool zok = deflate_block(in, zroom, &zlen);
    if (zok && zlen <= in.size) {
      // LZMA only matters when it is not longer than the zlib result.
      std::size_t lroom = zlen;
      if (lbuf_.size() < lroom) lbuf_.resize(lroom);
      std::size_t llen = 0;
      if (lroom > 13 && lzma_block(in, lroom, &llen) && llen <= zlen) {
        ROMSMITH_TRY(check_first_byte(lbuf_.data(), llen, true));
        return keep(lbuf_, llen, in, out);
      }
    }
    if (!zok) return false;
    ROMSMITH_TRY(check_first_byte(zbuf_.data(), zlen, false));
    return keep(zbuf_, zlen, in, out);
  }

 private:
  static Result<bool> keep(const std::vector<std::uint8_t>& buf, std::size_t len, ByteView in,
                           std::vector<std::uint8_t>& out) {
    if (len >= in.size) return false;
    out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
    return true;
  }

  // The reader tells the two codings apart by the first byte: 0x5D is LZMA.
  static Status check_first_byte(const std::uint8_t* p, std::size_t len, bool lzma) {
    if (len == 0 || (p[0] == 0x5D) == lzma) return Status::ok();
    std::uint8_t b[8] = {};
    std::memcpy(b, p, std::min<std::size_t>(len, 8));
    console::err("sqlzma_cm:%d: %s block has a wrong first byte: %02x %02x %02x %02x %02x %02x %02x %02x\n",
                 __LINE__, lzma ? "LZMA" : "ZLIB", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
    return Status::fatal(1);
  }

  bool deflate_block(ByteView in, std::size_t room, std::size_t* len) {
    int r;
    if (!z_ready_) {
      z_ = z_stream{};
      r = deflateInit(&z_, 9);
      if (r != Z_OK) {
        console::err("%s: ZLIB err %s\n", "sqlzma_cm", zError(r));
        return false;
      }
      z_ready_ = true;
    } else {
      deflateReset(&z_);
    }
    z_.next_in = const_cast<Bytef*>(in.data);
    z_.avail_in = static_cast<uInt>(in.size);
    z_.next_out = zbuf_.data();
    z_.avail_out = static_cast<uInt>(room);
    r = deflate(&z_, Z_FINISH);
    if (r == Z_STREAM_END) {
      *len = z_.total_out;
      return true;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) console::err("%s: ZLIB err %s\n", "sqlzma_cm", zError(r));
    return false;  // no room left: not compressible into one block
  }

  bool lzma_block(ByteView in, std::size_t room, std::size_t* len) {
    lzma_options_lzma opt{};
    if (lzma_lzma_preset(&opt, 6)) return false;
    opt.dict_size = dict_size_;
    opt.lc = 3;
    opt.lp = 0;
    opt.pb = 2;
    opt.mode = LZMA_MODE_NORMAL;
    opt.nice_len = 128;
    opt.mf = LZMA_MF_BT4;
    opt.depth = 0;
    opt.ext_flags = 0;  // no end-of-payload marker: the header carries the length
    lzma_filter filters[2] = {{LZMA_FILTER_LZMA1EXT, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
    std::size_t pos = 13;
    if (lzma_raw_buffer_encode(filters, alloc_.get(), in.data, in.size, lbuf_.data(), &pos, room) !=
        LZMA_OK)
      return false;
    std::uint8_t* h = lbuf_.data();
    h[0] = static_cast<std::uint8_t>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
    store_le32(h + 1, dict_size_);
    store_le64(h + 5, in.size);
    *len = pos;
    return true;
  }

  std::uint32_t dict_size_;
  CachingAllocator alloc_;
  z_stream z_{};
  bool z_ready_ = false;
  std::vector<std::uint8_t> zbuf_, lbuf_;
};

}  // namespace

std::unique_ptr<BlockCodec> make_xz_codec(std::uint32_t dict_size, std::uint32_t bcj_mask) {
  return std::make_unique<XzCodec>(dict_size, bcj_mask);
}

std::unique_ptr<BlockCodec> make_v3_codec(std::uint32_t dict_size) {
  return std::make_unique<V3Codec>(dict_size);
}

MetadataWriter::MetadataWriter(BlockCodec* codec, bool stored, bool check_marker)
    : codec_(codec), stored_(stored), check_marker_(check_marker) {
  pending_.reserve(kMetadataSize);
}

Status MetadataWriter::append(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    std::size_t take = std::min(n, kMetadataSize - pending_.size());
    pending_.insert(pending_.end(), p, p + take);
    p += take;
    n -= take;
    // Flushed as soon as full, so block_position() names the block of the next byte.
    if (pending_.size() == kMetadataSize) ROMSMITH_TRY(flush_block());
  }
  return Status::ok();
}

Status MetadataWriter::finish() {
  if (!pending_.empty()) ROMSMITH_TRY(flush_block());
  return Status::ok();
}

Status MetadataWriter::flush_block() {
  bool compressed = false;
  if (!stored_ && codec_) {
    Result<bool> r = codec_->compress(ByteView(pending_), scratch_);
    if (!r.ok()) return r.status();
    compressed = *r;
  }
  const std::vector<std::uint8_t>& body = compressed ? scratch_ : pending_;
  starts_.push_back(out_.size());
  std::uint8_t h[2];
  store_le16(h, static_cast<std::uint16_t>(body.size() | (compressed ? 0 : kMetadataStoredBit)));
  out_.insert(out_.end(), h, h + 2);
  if (check_marker_) out_.push_back(0xFF);
  out_.insert(out_.end(), body.begin(), body.end());
  pending_.clear();
  return Status::ok();
}

}  // namespace romsmith::squashfs::writer
