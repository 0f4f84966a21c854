// The version 4 compressor table and each compressor's options block.
#include "squashfs/v4/compressor.h"

#include <algorithm>
#include <charconv>

#include "common/console.h"
#include "squashfs/layout.h"

namespace romsmith::squashfs::v4 {

// Holds one table row per compressor, through which its settings are defaulted, parsed, changed,
// printed, stored and turned into encoders. A CompressorOptions value carries the settings:
// defaults fill it from the block size, the options block or -X items then overwrite fields, and
// the write and encoder functions take it as input. Apart from lz4, the write functions return an
// empty block when the settings equal the defaults, and image_options turns an empty block back
// into those defaults. Default values and the comparisons in the write functions therefore have to
// change together. The two find_compressor overloads are the way in, and what they return points
// into the table.
const char* const kUnknownOption = "unknown option";

namespace {

using writer::BlockEncoder;
using Bytes = std::vector<std::uint8_t>;

// The dictionary XZ metadata blocks are coded with; readers size theirs from the
// options block, which therefore never says less.
constexpr std::uint32_t kXzMetadataDict = 8192;

// These defaults serve twice: to fill the settings of an image without an options block, and to
// decide when the block is left out. A new value would change what existing images without a block
// are taken to mean.
constexpr std::uint32_t kGzipLevel = 9, kGzipWindow = 15;
constexpr std::uint32_t kLzoLevel = 8;
constexpr std::uint32_t kZstdLevel = 15;
constexpr std::uint32_t kLz4Legacy = 1;
constexpr std::uint32_t kLz4High = 0x1;

// Decimal, with a K or M multiplier when `suffix` (as mksquashfs reads sizes).
bool parse_uint(std::string_view v, std::uint32_t min, std::uint32_t max, std::uint32_t* out,
                bool suffix = false) {
  std::uint64_t mult = 1;
  // The multiplier letter comes off first because the number parser below has to consume all that
  // is left. A lone "K" leaves nothing and is refused.
  if (suffix && !v.empty() && (v.back() == 'K' || v.back() == 'k' || v.back() == 'M' || v.back() == 'm')) {
    mult = (v.back() == 'K' || v.back() == 'k') ? 1024 : 1024 * 1024;
    v.remove_suffix(1);
  }
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // Comparing with max / mult before multiplying rules out overflow. With a maximum of 1048576 and
  // a K suffix the limit is 1024, so "1024K" gives 1048576 and "1025K" is refused. Trailing
  // characters such as the x in "9x" are refused too, and *out is written only on success.
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n > max / mult) return false;
  n *= mult;
  if (n < min) return false;
  *out = static_cast<std::uint32_t>(n);
  return true;
}

// Names of the bits of a mask, and the mask of a list of names ("none": 0).
struct Named {
  std::uint32_t value;
  const char* name;
};
// Names come out in table order, whatever order they were given in, and bits without a row are
// left out. `none` is returned when no row matches, so it must not be null.
std::string names_of(std::uint32_t mask, const Named* table, std::size_t n, const char* none) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (!(mask & table[i].value)) continue;
    if (!out.empty()) out += ',';
    out += table[i].name;
  }
  return out.empty() ? none : out;
}
// The mask is cleared first and filled as names match, so after a refusal it holds the names
// accepted so far and the old value is gone. Repeating a name changes nothing, as its bit is
// already set.
bool parse_names(std::string_view v, const Named* table, std::size_t n, const char* none, std::uint32_t* mask) {
  *mask = 0;
  if (v == none) return true;
  while (true) {
    const std::size_t comma = v.find(',');
    // Without a comma, find gives npos and substr takes the whole rest. A trailing comma leaves an
    // empty last name, which no row carries, so the list is refused.
    const std::string_view name = v.substr(0, comma);
    auto it = std::find_if(table, table + n, [&](const Named& e) { return name == e.name; });
    if (it == table + n) return false;
    *mask |= it->value;
    if (comma == std::string_view::npos) return true;
    v.remove_prefix(comma + 1);
  }
}

Bytes le32s(std::initializer_list<std::uint32_t> words) {
  Bytes b(4 * words.size());
  std::size_t at = 0;
  // `at` moves on by 4 and the subtraction takes it back for this store, so the words land at
  // offsets 0, 4 and so on, in the order they are listed.
  for (std::uint32_t w : words) store_le32(b.data() + (at += 4) - 4, w);
  return b;
}

std::string item(const char* key, std::uint32_t n) { return std::string(key) + "=" + std::to_string(n); }

// ---- gzip: level u32, window bits u16, strategies u16 ----

constexpr Named kStrategies[] = {{writer::kZlibDefault, "default"},
                                 {writer::kZlibFiltered, "filtered"},
                                 {writer::kZlibHuffmanOnly, "huffman_only"},
                                 {writer::kZlibRunLength, "run_length_encoded"},
                                 {writer::kZlibFixed, "fixed"}};

// The strategy mask stays 0, the same form gzip_set gives a lone default strategy, so both compare
// equal.
CompressorOptions gzip_defaults(std::uint32_t) {
  CompressorOptions o;
  o.level = kGzipLevel;
  o.window = kGzipWindow;
  return o;
}
// The fields are stored before the ranges are checked, so *o already holds the block's values when
// this returns false. Callers must not use it then.
bool gzip_read(ByteView b, std::uint32_t, CompressorOptions* o) {
  if (b.size != 8) return false;
  o->level = load_le32(b.data);
  o->window = load_le16(b.data + 4);
  o->strategies = load_le16(b.data + 6);
  return o->level >= 1 && o->level <= 9 && o->window >= 8 && o->window <= 15 && o->strategies <= 0x1f;
}
Result<Bytes> gzip_write(const CompressorOptions& o, std::uint32_t) {
  // The default strategy alone is the default, however it is spelt.
  if (o.level == kGzipLevel && o.window == kGzipWindow && (o.strategies & ~writer::kZlibDefault) == 0)
    return Bytes{};
  Bytes b(8);
  store_le32(b.data(), o.level);
  // The cast loses nothing for settings from gzip_read or gzip_set, which both keep the window
  // within 8 to 15.
  store_le16(b.data() + 4, static_cast<std::uint16_t>(o.window));
  store_le16(b.data() + 6, static_cast<std::uint16_t>(o.strategies));
  return b;
}
std::unique_ptr<BlockEncoder> gzip_encoder(const CompressorOptions& o, std::uint32_t) {
  return writer::make_zlib_codec(static_cast<int>(o.level), static_cast<int>(o.window), o.strategies);
}
const char* gzip_set(std::string_view key, std::string_view v, CompressorOptions* o) {
  if (key == "Xcompression-level")
    return parse_uint(v, 1, 9, &o->level) ? nullptr : "Xcompression-level must be 1 to 9";
  if (key == "Xwindow-size")
    return parse_uint(v, 8, 15, &o->window) ? nullptr : "Xwindow-size must be 8 to 15";
  if (key == "Xstrategy") {
    if (!parse_names(v, kStrategies, std::size(kStrategies), "", &o->strategies) || !o->strategies)
      return "Xstrategy must be a list of default, filtered, huffman_only, run_length_encoded, fixed";
    // The default strategy alone is stored as no strategy, as mksquashfs stores it.
    if (o->strategies == writer::kZlibDefault) o->strategies = 0;
    return nullptr;
  }
  return kUnknownOption;
}
std::vector<std::string> gzip_items(const CompressorOptions& o) {
  return {item("Xcompression-level", o.level), item("Xwindow-size", o.window),
          "Xstrategy=" + names_of(o.strategies, kStrategies, std::size(kStrategies), "default")};
}

// ---- lzma: no options ----

CompressorOptions no_options(std::uint32_t) { return {}; }
bool lzma_read(ByteView b, std::uint32_t, CompressorOptions*) { return b.size == 0; }
Result<Bytes> no_block(const CompressorOptions&, std::uint32_t) { return Bytes{}; }
std::unique_ptr<BlockEncoder> lzma_encoder(const CompressorOptions&, std::uint32_t block_size) {
  return writer::make_lzma_codec(block_size);
}
const char* no_set(std::string_view, std::string_view, CompressorOptions*) { return kUnknownOption; }
std::vector<std::string> no_items(const CompressorOptions&) { return {}; }

// ---- lzo: algorithm u32, level u32 ----

constexpr Named kLzoAlgorithms[] = {{writer::kLzo1x1, "lzo1x_1"},
                                    {writer::kLzo1x1_11, "lzo1x_1_11"},
                                    {writer::kLzo1x1_12, "lzo1x_1_12"},
                                    {writer::kLzo1x1_15, "lzo1x_1_15"},
                                    {writer::kLzo1x999, "lzo1x_999"}};

CompressorOptions lzo_defaults(std::uint32_t) {
  CompressorOptions o;
  o.algorithm = writer::kLzo1x999;
  o.level = kLzoLevel;
  return o;
}
// Here too *o is filled before the checks. The last return relies on kLzo1x999 being the highest
// algorithm value, so an algorithm numbered above it would need this test changed.
bool lzo_read(ByteView b, std::uint32_t, CompressorOptions* o) {
  if (b.size != 8) return false;
  o->algorithm = load_le32(b.data);
  o->level = load_le32(b.data + 4);
  // The level means something to lzo1x_999 only; mksquashfs writes 0 for the others,
  // and what another writer put there is kept as it is.
  if (o->algorithm == writer::kLzo1x999) return o->level >= 1 && o->level <= 9;
  return o->algorithm < writer::kLzo1x999 && o->level <= 9;
}
Result<Bytes> lzo_write(const CompressorOptions& o, std::uint32_t) {
  // The level takes part in the comparison, so lzo1x_999 at level 9 gets a block although its
  // algorithm is the default.
  if (o.algorithm == writer::kLzo1x999 && o.level == kLzoLevel) return Bytes{};
  return le32s({o.algorithm, o.level});
}
std::unique_ptr<BlockEncoder> lzo_encoder(const CompressorOptions& o, std::uint32_t) {
  return writer::make_lzo_codec(o.algorithm, o.level);
}
const char* lzo_set(std::string_view key, std::string_view v, CompressorOptions* o) {
  if (key == "Xalgorithm") {
    auto it = std::find_if(std::begin(kLzoAlgorithms), std::end(kLzoAlgorithms),
                           [&](const Named& e) { return v == e.name; });
    if (it == std::end(kLzoAlgorithms))
      return "Xalgorithm must be lzo1x_1, lzo1x_1_11, lzo1x_1_12, lzo1x_1_15 or lzo1x_999";
    o->algorithm = it->value;
    // Leaving lzo1x_999 drops the level, and coming back to it from 0 restores the default 8. A
    // level already set, say 5, survives choosing lzo1x_999 again. The order of items matters: a
    // level given after another algorithm is refused below, while one given before it is cleared
    // here.
    if (o->algorithm != writer::kLzo1x999) o->level = 0;
    else if (o->level == 0) o->level = kLzoLevel;
    return nullptr;
  }
  if (key == "Xcompression-level") {
    // The level is stored before the algorithm is looked at, so a refusal for the wrong algorithm
    // still leaves the new level in *o.
    if (!parse_uint(v, 1, 9, &o->level)) return "Xcompression-level must be 1 to 9";
    return o->algorithm == writer::kLzo1x999 ? nullptr
                                             : "Xcompression-level applies to the lzo1x_999 algorithm only";
  }
  return kUnknownOption;
}
std::vector<std::string> lzo_items(const CompressorOptions& o) {
  // The algorithm value is used as the row index, so the rows of kLzoAlgorithms must stay in value
  // order. The minimum keeps a larger value from indexing past the last row.
  const Named& algorithm = kLzoAlgorithms[std::min<std::uint32_t>(o.algorithm, writer::kLzo1x999)];
  std::vector<std::string> out{std::string("Xalgorithm=") + algorithm.name};
  if (o.algorithm == writer::kLzo1x999) out.push_back(item("Xcompression-level", o.level));
  return out;
}

// ---- xz: dictionary size u32, BCJ filter mask u32 ----

constexpr Named kBcjFilters[] = {{writer::kBcjX86, "x86"},     {writer::kBcjPowerPc, "powerpc"},
                                 {writer::kBcjIa64, "ia64"},   {writer::kBcjArm, "arm"},
                                 {writer::kBcjArmThumb, "armthumb"}, {writer::kBcjSparc, "sparc"}};

// The default dictionary follows the image: 131072-byte blocks give a 131072-byte dictionary. This
// is why the defaults functions take the block size.
CompressorOptions xz_defaults(std::uint32_t block_size) {
  CompressorOptions o;
  o.dict_size = block_size;
  return o;
}
// Undoes the rounding up in xz_write. With 4096-byte blocks the dictionary is stored as 8192 and
// turned back into 4096 here, so the settings compare equal to the block size again and a rebuild
// yields the same options block.
bool xz_read(ByteView b, std::uint32_t block_size, CompressorOptions* o) {
  if (b.size != 8) return false;
  const std::uint32_t dict = load_le32(b.data);
  // A stored size of 0 keeps the dictionary already in *o, so the defaults must have been filled
  // in before this call.
  if (dict != 0) o->dict_size = dict;
  // What an options block of a 4096-byte-block image says for the block size (below).
  if (o->dict_size == kXzMetadataDict && block_size < kXzMetadataDict) o->dict_size = block_size;
  o->filters = load_le32(b.data + 4) & writer::kBcjAll;
  return true;
}
Result<Bytes> xz_write(const CompressorOptions& o, std::uint32_t block_size) {
  // Only a dictionary size other than the default (the block size, usable also with
  // 4096-byte blocks) is checked.
  if (o.dict_size != block_size) ROMSMITH_TRY(writer::check_xz_dict_size(o.dict_size, block_size));
  // A filter alone is enough to need a block: with 4096-byte blocks and the x86 filter, the block
  // holds 8192 and the filter mask.
  if (o.dict_size == block_size && o.filters == 0) return Bytes{};
  // Metadata blocks are coded with an 8192-byte dictionary: a smaller value (4096-byte
  // blocks) makes the kernel refuse the image. Data streams carry their own size.
  return le32s({std::max(o.dict_size, kXzMetadataDict), o.filters});
}
std::unique_ptr<BlockEncoder> xz_encoder(const CompressorOptions& o, std::uint32_t) {
  return writer::make_xz_codec(o.dict_size, o.filters);
}
// Metadata ignores the chosen dictionary and filters. Those apply to data blocks, while a metadata
// stream needs no dictionary beyond the one block it codes.
std::unique_ptr<BlockEncoder> xz_metadata_encoder(const CompressorOptions&, std::uint32_t) {
  return writer::make_xz_codec(kMetadataSize, 0);  // one block
}
const char* xz_set(std::string_view key, std::string_view v, CompressorOptions* o) {
  if (key == "Xbcj")
    return parse_names(v, kBcjFilters, std::size(kBcjFilters), "none", &o->filters)
               ? nullptr
               : "Xbcj must be none or a list of x86, powerpc, ia64, arm, armthumb, sparc";
  if (key == "Xdict-size") {
    // The size goes into a local first, so a refused value leaves dict_size as it was.
    std::uint32_t n = 0;
    if (!parse_uint(v, 8192, 1u << 20, &n, true)) return "Xdict-size must be 2^n or 2^n+2^(n+1), from 8K to 1M";
    // Halving until the number is odd leaves 1 for 2^n and 3 for 2^n+2^(n+1). 12K is 12288 = 3 *
    // 4096 and passes; 20K is 20480 = 5 * 4096 and leaves 5, which is refused. The loop ends
    // because the minimum of 8192 keeps n from being 0.
    std::uint32_t odd = n;
    while ((odd & 1) == 0) odd >>= 1;
    if (odd != 1 && odd != 3) return "Xdict-size must be 2^n or 2^n+2^(n+1), from 8K to 1M";
    o->dict_size = n;
    return nullptr;
  }
  return kUnknownOption;
}
std::vector<std::string> xz_items(const CompressorOptions& o) {
  return {"Xbcj=" + names_of(o.filters, kBcjFilters, std::size(kBcjFilters), "none"),
          item("Xdict-size", o.dict_size)};
}

// ---- lz4: version u32, flags u32 (always written) ----

CompressorOptions lz4_defaults(std::uint32_t) {
  CompressorOptions o;
  o.lz4_version = kLz4Legacy;
  return o;
}
bool lz4_read(ByteView b, std::uint32_t, CompressorOptions* o) {
  if (b.size != 8) return false;
  o->lz4_version = load_le32(b.data);
  const std::uint32_t flags = load_le32(b.data + 4);
  o->high_compression = (flags & kLz4High) != 0;
  // The kernel reads the legacy version only.
  return o->lz4_version == kLz4Legacy && (flags & ~kLz4High) == 0;
}
// The version written is the constant, not o.lz4_version. The two agree for settings lz4_read
// accepted, as it refuses other versions.
Result<Bytes> lz4_write(const CompressorOptions& o, std::uint32_t) {
  return le32s({kLz4Legacy, o.high_compression ? kLz4High : 0});
}
std::unique_ptr<BlockEncoder> lz4_encoder(const CompressorOptions& o, std::uint32_t) {
  return writer::make_lz4_codec(o.high_compression);
}
const char* lz4_set(std::string_view key, std::string_view v, CompressorOptions* o) {
  if (key != "Xhc") return kUnknownOption;
  // mksquashfs takes -Xhc bare; the items take Xhc=1 (as recorded) and Xhc=0 too.
  if (v.empty() || v == "1") o->high_compression = true;
  else if (v == "0") o->high_compression = false;
  else return "Xhc takes no value (or 1 or 0)";
  return nullptr;
}
// High compression that is off is not listed, since lz4_defaults already leaves it off and
// replaying no items gives the same settings.
std::vector<std::string> lz4_items(const CompressorOptions& o) {
  if (o.high_compression) return {"Xhc=1"};  // key=value, as every recorded item
  return {};
}

// ---- zstd: level u32 ----

CompressorOptions zstd_defaults(std::uint32_t) {
  CompressorOptions o;
  o.level = kZstdLevel;
  return o;
}
bool zstd_read(ByteView b, std::uint32_t, CompressorOptions* o) {
  if (b.size != 4) return false;
  o->level = load_le32(b.data);
  return o->level >= 1 && o->level <= 22;
}
Result<Bytes> zstd_write(const CompressorOptions& o, std::uint32_t) {
  // Level 15 therefore leaves no block, and other levels give a block of 4 bytes.
  if (o.level == kZstdLevel) return Bytes{};
  return le32s({o.level});
}
std::unique_ptr<BlockEncoder> zstd_encoder(const CompressorOptions& o, std::uint32_t) {
  return writer::make_zstd_codec(static_cast<int>(o.level));
}
const char* zstd_set(std::string_view key, std::string_view v, CompressorOptions* o) {
  if (key != "Xcompression-level") return kUnknownOption;
  return parse_uint(v, 1, 22, &o->level) ? nullptr : "Xcompression-level must be 1 to 22";
}
std::vector<std::string> zstd_items(const CompressorOptions& o) { return {item("Xcompression-level", o.level)}; }

// Rows are initialised by position, so the columns must follow the member order of Compressor. The
// two encoder columns have the same type, and swapping them would still compile; they differ for
// xz alone. The ids are the values stored in the superblock, and the rows stay in id order because
// compressor_names lists them as they stand.
constexpr Compressor kCompressors[] = {
    {1, "gzip", codec::zlib_decode, gzip_defaults, gzip_read, gzip_write, gzip_encoder, gzip_encoder,
     gzip_set, gzip_items},
    {2, "lzma", codec::lzma_alone_decode, no_options, lzma_read, no_block, lzma_encoder, lzma_encoder,
     no_set, no_items},
    {3, "lzo", codec::lzo_decode, lzo_defaults, lzo_read, lzo_write, lzo_encoder, lzo_encoder, lzo_set,
     lzo_items},
    {4, "xz", codec::xz_decode, xz_defaults, xz_read, xz_write, xz_encoder, xz_metadata_encoder, xz_set,
     xz_items},
    {5, "lz4", codec::lz4_decode, lz4_defaults, lz4_read, lz4_write, lz4_encoder, lz4_encoder, lz4_set,
     lz4_items},
    {6, "zstd", codec::zstd_decode, zstd_defaults, zstd_read, zstd_write, zstd_encoder, zstd_encoder,
     zstd_set, zstd_items},
};

}  // namespace

// The result points into the constant table, so it stays valid for the whole run and is not to be
// freed.
const Compressor* find_compressor(int id) {
  for (const Compressor& c : kCompressors)
    if (c.id == id) return &c;
  return nullptr;
}

// The match is exact and case-sensitive: "xz" is found, "XZ" is not.
const Compressor* find_compressor(std::string_view name) {
  for (const Compressor& c : kCompressors)
    if (name == c.name) return &c;
  return nullptr;
}

std::string compressor_names() {
  std::string out;
  for (const Compressor& c : kCompressors) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// Defaults go in first because the read functions set their own fields alone, and xz_read may keep
// the default dictionary. An empty block must return before read_options, as the readers that
// expect 4 or 8 bytes would refuse it. On false, *o may be partly overwritten.
bool image_options(const Compressor& c, ByteView block, std::uint32_t block_size, CompressorOptions* o) {
  *o = c.defaults(block_size);
  if (block.size == 0) return true;
  return c.read_options(block, block_size, o);
}

}  // namespace romsmith::squashfs::v4
