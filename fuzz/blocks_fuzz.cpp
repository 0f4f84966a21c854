// One compressed block of any version 4 compressor, as a reader meets it: the first byte
// picks the compressor by its id, the rest is the block. It is decoded into room of at
// most 1 MiB (a block's largest size), and read as that compressor's options block; what
// decodes is encoded again by the compressor and must decode back to the same bytes.
// Built with ROMSMITH_FUZZ_COMPRESSOR=<id>, the target is that one decoder's and the whole
// input is the block.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "squashfs/v4/compressor.h"

namespace v4 = romsmith::squashfs::v4;

namespace {

constexpr std::size_t kMaxInput = 1u << 20;
constexpr std::size_t kRoom = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
#ifdef ROMSMITH_FUZZ_COMPRESSOR
  const v4::Compressor* comp = v4::find_compressor(ROMSMITH_FUZZ_COMPRESSOR);
  if (!comp) __builtin_trap();
  const romsmith::ByteView block(data, size);
#else
  if (size < 1) return 0;
  const v4::Compressor* comp = v4::find_compressor(data[0]);
  if (!comp) return 0;
  const romsmith::ByteView block(data + 1, size - 1);
#endif
  romsmith::fuzz::run_to_end([&] {
    // The room is the block's own size class: small blocks also meet small buffers.
    const std::size_t room = block.size < 8192 ? 8192 : kRoom;
    std::vector<std::uint8_t> out(room);
    const romsmith::codec::Decoded d = comp->decode(block, out.data(), out.size());
    if (d.ok && d.size > out.size()) __builtin_trap();
    v4::CompressorOptions o;
    v4::image_options(*comp, block, 131072, &o);
    if (!d.ok || d.size == 0) return;
    out.resize(d.size);
    auto enc = comp->data_encoder(comp->defaults(131072), 131072);
    std::vector<std::uint8_t> again;
    auto r = enc->compress(romsmith::ByteView(out), again);
    if (!r.ok() || !*r) return;
    std::vector<std::uint8_t> back(out.size());
    const romsmith::codec::Decoded b = comp->decode(romsmith::ByteView(again), back.data(), back.size());
    if (!b.ok || b.size != out.size() || back != out) __builtin_trap();
  });
  return 0;
}
