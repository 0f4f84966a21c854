// The block encoders of every compressor: XZ with its BCJ filters, zlib with its
// strategies, LZMA "alone", LZO1X, LZ4, Zstandard, and the version 3 zlib-or-LZMA pair.
#include "squashfs/writer/encoders.h"

#include <lz4.h>
#include <lz4hc.h>
#include <lzma.h>
#include <lzo/lzo1x.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "common/console.h"

namespace romsmith::squashfs::writer {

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

// One LZMA "alone" block into out[0, room): raw LZMA1 (preset 6, lc 3, lp 0, pb 2, no
// end marker) behind the properties byte, the dictionary size and the 8-byte length.
bool lzma_alone_block(const lzma_allocator* alloc, std::uint32_t dict_size, ByteView in,
                      std::uint8_t* out, std::size_t room, std::size_t* len) {
  if (room <= 13) return false;
  lzma_options_lzma opt{};
  if (lzma_lzma_preset(&opt, 6)) return false;
  opt.dict_size = dict_size;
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
  if (lzma_raw_buffer_encode(filters, alloc, in.data, in.size, out, &pos, room) != LZMA_OK) return false;
  out[0] = static_cast<std::uint8_t>((opt.pb * 5 + opt.lp) * 9 + opt.lc);
  store_le32(out + 1, dict_size);
  store_le64(out + 5, in.size);
  *len = pos;
  return true;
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

class XzCodec : public BlockEncoder {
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

class V3Codec : public BlockEncoder {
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
    return lzma_alone_block(alloc_.get(), dict_size_, in, lbuf_.data(), room, len);
  }

  std::uint32_t dict_size_;
  CachingAllocator alloc_;
  z_stream z_{};
  bool z_ready_ = false;
  std::vector<std::uint8_t> zbuf_, lbuf_;
};

// A result is of use only when shorter than the input: every encoder below codes into
// room of in.size - 1 bytes and stores the block when that does not suffice.
Result<bool> keep_shorter(const std::vector<std::uint8_t>& buf, std::size_t len, ByteView in,
                          std::vector<std::uint8_t>& out) {
  if (len == 0 || len >= in.size) return false;
  out.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
  return true;
}

class ZlibCodec : public BlockEncoder {
 public:
  ZlibCodec(int level, int window_bits, std::uint32_t strategies)
      : level_(level), window_bits_(window_bits) {
    static const struct {
      std::uint32_t bit;
      int strategy;
    } kStrategies[] = {{kZlibDefault, Z_DEFAULT_STRATEGY}, {kZlibFiltered, Z_FILTERED},
                       {kZlibHuffmanOnly, Z_HUFFMAN_ONLY}, {kZlibRunLength, Z_RLE},
                       {kZlibFixed, Z_FIXED}};
    for (const auto& s : kStrategies)
      if (strategies & s.bit) strategies_.push_back(s.strategy);
    if (strategies_.empty()) strategies_.push_back(Z_DEFAULT_STRATEGY);
  }
  ~ZlibCodec() override {
    if (ready_) deflateEnd(&z_);
  }

  Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) override {
    if (in.size < 2) return false;
    const std::size_t room = in.size - 1;
    if (best_.size() < room) best_.resize(room);
    if (trial_.size() < room) trial_.resize(room);
    std::size_t best_len = 0;
    for (int strategy : strategies_) {
      std::size_t len = 0;
      // A later strategy must do strictly better: on a tie the first one's bytes stay.
      if (best_len == 1) break;
      Result<bool> fits = deflate_block(in, strategy, best_len ? best_len - 1 : room, &len);
      if (!fits.ok()) return fits.status();
      if (!*fits) continue;
      std::swap(best_, trial_);
      best_len = len;
    }
    return keep_shorter(best_, best_len, in, out);
  }

 private:
  // Ok(false): the stream did not fit `room`.
  Result<bool> deflate_block(ByteView in, int strategy, std::size_t room, std::size_t* len) {
    int r = Z_OK;
    if (!ready_) {
      r = deflateInit2(&z_, level_, Z_DEFLATED, window_bits_, 8, strategy);
      ready_ = r == Z_OK;
    } else {
      r = deflateReset(&z_);
      if (r == Z_OK) r = deflateParams(&z_, level_, strategy);
    }
    if (r != Z_OK) {
      console::err("zlib: deflateInit2 failed: %s\n", zError(r));
      return Status::fatal(1);
    }
    z_.next_in = const_cast<Bytef*>(in.data);
    z_.avail_in = static_cast<uInt>(in.size);
    z_.next_out = trial_.data();
    z_.avail_out = static_cast<uInt>(room);
    r = deflate(&z_, Z_FINISH);
    if (r != Z_STREAM_END) return false;
    *len = z_.total_out;
    return true;
  }

  int level_, window_bits_;
  std::vector<int> strategies_;
  z_stream z_{};
  bool ready_ = false;
  std::vector<std::uint8_t> best_, trial_;
};

class LzmaCodec : public BlockEncoder {
 public:
  explicit LzmaCodec(std::uint32_t dict_size) : dict_size_(dict_size) {}
  Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) override {
    if (in.size < 2) return false;
    if (buf_.size() < in.size - 1) buf_.resize(in.size - 1);
    std::size_t len = 0;
    if (!lzma_alone_block(alloc_.get(), dict_size_, in, buf_.data(), in.size - 1, &len)) return false;
    return keep_shorter(buf_, len, in, out);
  }

 private:
  std::uint32_t dict_size_;
  CachingAllocator alloc_;
  std::vector<std::uint8_t> buf_;
};

class LzoCodec : public BlockEncoder {
 public:
  LzoCodec(std::uint32_t algorithm, std::uint32_t level) : algorithm_(algorithm), level_(level) {
    work_.resize(algorithm == kLzo1x999 ? LZO1X_999_MEM_COMPRESS : LZO1X_1_15_MEM_COMPRESS);
  }
  Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) override {
    static const bool ready = lzo_init() == LZO_E_OK;
    if (!ready) {
      console::err("lzo: lzo_init failed\n");
      return Status::fatal(1);
    }
    if (in.size < 2) return false;
    // The compressors write past the input's size on incompressible data; they take
    // no output bound.
    const std::size_t bound = in.size + in.size / 16 + 64 + 3;
    if (buf_.size() < bound) buf_.resize(bound);
    lzo_uint len = 0;
    if (run(in, &len) != LZO_E_OK) {
      console::err("lzo: compression failed\n");
      return Status::fatal(1);
    }
    if (len >= in.size) return false;
    if (algorithm_ == kLzo1x999) {
      // The optimiser rewrites the block in place for faster decoding; it needs the input.
      std::vector<std::uint8_t>& back = scratch_;
      back.resize(in.size);
      lzo_uint n = in.size;
      if (lzo1x_optimize(buf_.data(), len, back.data(), &n, nullptr) != LZO_E_OK) {
        console::err("lzo: optimisation failed\n");
        return Status::fatal(1);
      }
    }
    return keep_shorter(buf_, len, in, out);
  }

 private:
  int run(ByteView in, lzo_uint* len) {
    std::uint8_t* out = buf_.data();
    void* w = work_.data();
    switch (algorithm_) {
      case kLzo1x1: return lzo1x_1_compress(in.data, in.size, out, len, w);
      case kLzo1x1_11: return lzo1x_1_11_compress(in.data, in.size, out, len, w);
      case kLzo1x1_12: return lzo1x_1_12_compress(in.data, in.size, out, len, w);
      case kLzo1x1_15: return lzo1x_1_15_compress(in.data, in.size, out, len, w);
      default:
        return lzo1x_999_compress_level(in.data, in.size, out, len, w, nullptr, 0, nullptr,
                                        static_cast<int>(level_));
    }
  }

  std::uint32_t algorithm_, level_;
  std::vector<std::uint8_t> work_, buf_, scratch_;
};

class Lz4Codec : public BlockEncoder {
 public:
  explicit Lz4Codec(bool hc) : hc_(hc) {
    state_.resize(static_cast<std::size_t>(hc ? LZ4_sizeofStateHC() : LZ4_sizeofState()));
  }
  Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) override {
    if (in.size < 2 || in.size > static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE)) return false;
    const int room = static_cast<int>(in.size - 1);
    if (buf_.size() < in.size - 1) buf_.resize(in.size - 1);
    const char* src = reinterpret_cast<const char*>(in.data);
    char* dst = reinterpret_cast<char*>(buf_.data());
    const int n = hc_ ? LZ4_compress_HC_extStateHC(state_.data(), src, dst, static_cast<int>(in.size), room,
                                                   LZ4HC_CLEVEL_MAX)
                      : LZ4_compress_fast_extState(state_.data(), src, dst, static_cast<int>(in.size), room, 1);
    return keep_shorter(buf_, n > 0 ? static_cast<std::size_t>(n) : 0, in, out);
  }

 private:
  bool hc_;
  std::vector<char> state_;
  std::vector<std::uint8_t> buf_;
};

class ZstdCodec : public BlockEncoder {
 public:
  explicit ZstdCodec(int level) : level_(level), ctx_(ZSTD_createCCtx()) {}
  ~ZstdCodec() override { ZSTD_freeCCtx(ctx_); }
  ZstdCodec(const ZstdCodec&) = delete;
  ZstdCodec& operator=(const ZstdCodec&) = delete;

  Result<bool> compress(ByteView in, std::vector<std::uint8_t>& out) override {
    if (!ctx_) {
      console::err("zstd: ZSTD_createCCtx failed\n");
      return Status::fatal(1);
    }
    if (in.size < 2) return false;
    if (buf_.size() < in.size - 1) buf_.resize(in.size - 1);
    const std::size_t n = ZSTD_compressCCtx(ctx_, buf_.data(), in.size - 1, in.data, in.size, level_);
    // An error here is the room running out: the block is stored.
    return keep_shorter(buf_, ZSTD_isError(n) ? 0 : n, in, out);
  }

 private:
  int level_;
  ZSTD_CCtx* ctx_;
  std::vector<std::uint8_t> buf_;
};

}  // namespace

std::unique_ptr<BlockEncoder> make_zlib_codec(int level, int window_bits, std::uint32_t strategies) {
  return std::make_unique<ZlibCodec>(level, window_bits, strategies);
}
std::unique_ptr<BlockEncoder> make_lzma_codec(std::uint32_t dict_size) {
  return std::make_unique<LzmaCodec>(dict_size);
}
std::unique_ptr<BlockEncoder> make_lzo_codec(std::uint32_t algorithm, std::uint32_t level) {
  return std::make_unique<LzoCodec>(algorithm, level);
}
std::unique_ptr<BlockEncoder> make_lz4_codec(bool high_compression) {
  return std::make_unique<Lz4Codec>(high_compression);
}
std::unique_ptr<BlockEncoder> make_zstd_codec(int level) { return std::make_unique<ZstdCodec>(level); }

std::unique_ptr<BlockEncoder> make_xz_codec(std::uint32_t dict_size, std::uint32_t bcj_mask) {
  return std::make_unique<XzCodec>(dict_size, bcj_mask);
}

std::unique_ptr<BlockEncoder> make_v3_codec(std::uint32_t dict_size) {
  return std::make_unique<V3Codec>(dict_size);
}

}  // namespace romsmith::squashfs::writer
