// Parsing and writing the key=value build options.
#include "flash/fs/build_options.h"

#include <cstring>
#include <string_view>

#include "common/console.h"
#include "common/numbers.h"
#include "flash/image.h"

namespace romsmith::flash {
namespace {

constexpr const char* kBcjNames[] = {"x86", "powerpc", "ia64", "arm", "armthumb", "sparc"};

// The configuration's number syntax, but the whole value must be used: "12x" is no number.
bool parse_number(std::string_view v, std::uint64_t max, std::uint64_t* out) {
  if (v.empty() || v.size() > 24) return false;
  std::size_t i = 0;
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    i = 2;
    for (; i < v.size(); ++i)
      if (!std::strchr("0123456789abcdefABCDEF", v[i])) return false;
    if (v.size() - 2 > 8) return false;
  } else {
    for (; i < v.size(); ++i)
      if (!std::strchr("0123456789KMGkmg", v[i])) return false;
    if (v[0] < '0' || v[0] > '9') return false;
    std::size_t digits = 0;
    for (char c : v) digits += (c >= '0' && c <= '9');
    if (digits > 12) return false;
  }
  const std::uint64_t n = str2int(v);
  if (n > max) return false;
  *out = n;
  return true;
}

bool parse_bcj(std::string_view v, std::uint32_t* mask) {
  *mask = 0;
  if (v == "none") return true;
  while (!v.empty()) {
    std::size_t comma = v.find(',');
    std::string_view name = v.substr(0, comma);
    bool found = false;
    for (std::uint32_t b = 0; b < 6; ++b) {
      if (name == kBcjNames[b]) {
        *mask |= 1u << b;
        found = true;
      }
    }
    if (!found) return false;
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
    if (v.empty()) return false;
  }
  return *mask != 0;
}

bool dict_storable(std::uint32_t d) {
  std::uint32_t n = d;
  while (n > 1 && (n & 1) == 0) n >>= 1;
  return n == 1 || n == 3;
}

}  // namespace

std::string bcj_names(std::uint32_t mask) {
  std::string out;
  for (std::uint32_t b = 0; b < 6; ++b) {
    if (!(mask & (1u << b))) continue;
    if (!out.empty()) out += ',';
    out += kBcjNames[b];
  }
  return out.empty() ? "none" : out;
}

Result<squashfs::v4::CompressorOptions> compressor_settings(const BuildOptions& o, const char* where) {
  namespace v4 = squashfs::v4;
  const v4::Compressor* comp = v4::find_compressor(o.compression);
  v4::CompressorOptions settings = comp->defaults(o.block_size);
  if (o.compression == v4::kXzCompression) {
    if (o.dict_size != 0) settings.dict_size = o.dict_size;
    settings.filters = o.bcj;
  }
  for (const std::string& it : o.comp_items) {
    const std::size_t eq = it.find('=');
    const std::string key = it.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : it.substr(eq + 1);
    const char* why = comp->set_option(key, value, &settings);
    if (why == v4::kUnknownOption) {
      console::out("error: %s: unknown build option %s for %s\n", where, key.c_str(), comp->name);
      return Status::failed();
    }
    if (why) {
      console::out("error: %s: %s\n", where, why);
      return Status::failed();
    }
  }
  return settings;
}

Status parse_build_options(const std::vector<std::string>& items, int fs_type, const char* where,
                           BuildOptions* opts) {
  const bool squashfs = fs_type == kFsSquashfs;
  for (const std::string& item : items) {
    const std::size_t eq = item.find('=');
    const std::string key = eq == std::string::npos ? item : item.substr(0, eq);
    const std::string_view value =
        eq == std::string::npos ? std::string_view() : std::string_view(item).substr(eq + 1);
    const char* why = nullptr;
    std::uint64_t n = 0;
    if (squashfs && !key.empty() && key[0] == 'X') {
      opts->comp_items.push_back(item);  // checked below, against the compressor
    } else if (eq == std::string::npos) {
      why = "a build option is key=value";
    } else if (squashfs && key == "comp") {
      const squashfs::v4::Compressor* comp = squashfs::v4::find_compressor(value);
      if (!comp) why = "comp must be gzip, lzma, lzo, xz, lz4 or zstd";
      else opts->compression = comp->id;
    } else if (squashfs && key == "version") {
      if (value == "4") {
        opts->version = 4;
      } else if (value == "3" || value == "3.1" || value == "3.0") {
        opts->version = 3;
        opts->minor = value == "3.0" ? 0 : 1;
      } else {
        why = "version must be 4, 3, 3.0 or 3.1";
      }
    } else if (squashfs && key == "block_size") {
      if (!parse_number(value, 1u << 20, &n) || n < 4096 || (n & (n - 1)) != 0)
        why = "block_size must be a power of two from 4096 to 1048576";
      else
        opts->block_size = static_cast<std::uint32_t>(n);
    } else if (squashfs && key == "bcj") {
      if (!parse_bcj(value, &opts->bcj))
        why = "bcj must be none or a list of x86, powerpc, ia64, arm, armthumb, sparc";
    } else if (squashfs && key == "dict_size") {
      if (!parse_number(value, 1u << 20, &n) || (n != 0 && (n < 8192 || !dict_storable(
                                                                  static_cast<std::uint32_t>(n)))))
        why = "dict_size must be 2^n or 2^n+2^(n+1), from 8192 to 1048576";
      else
        opts->dict_size = static_cast<std::uint32_t>(n);
    } else if (squashfs && key == "flags") {
      if (!parse_number(value, 0xFFFF, &n))
        why = "flags must be a number below 0x10000";
      else
        opts->flags = static_cast<std::uint32_t>(n);
    } else if (squashfs && key == "mkfs_time") {
      if (!parse_number(value, 0xFFFFFFFFu, &n))
        why = "mkfs_time must be seconds since 1970 below 2^32";
      else
        opts->mkfs_time = static_cast<std::uint32_t>(n);
    } else if ((squashfs || fs_type == kFsCramfs) && key == "base") {
      if (value.empty())
        why = "base names an image file";
      else
        opts->base = std::string(value);
    } else if (key == "owners") {
      if (value == "host")
        opts->owners = BuildOptions::Owners::host;
      else if (value == "root")
        opts->owners = BuildOptions::Owners::root;
      else
        why = "owners must be host or root";
    } else if (key == "uid" || key == "gid") {
      if (!parse_number(value, 0xFFFFFFFFu, &n))
        why = "uid and gid must be numbers below 2^32";
      else
        (key == "uid" ? opts->uid : opts->gid) = static_cast<std::uint32_t>(n);
    } else if (key == "exclude") {
      if (value.empty() || value.size() > 4096)
        why = "an exclude pattern has 1 to 4096 characters";
      else
        opts->excludes.emplace_back(value);
    } else if (key == "exclude_from") {
      if (value.empty())
        why = "exclude_from names a file";
      else
        opts->exclude_from.emplace_back(value);
    } else if (fs_type == kFsMinifs && key == "size") {
      if (!parse_number(value, 0x80000000u, &n) || n < 0x20000 || (n & 0xFFFF) != 0)
        why = "size must be a multiple of 64K, at least 128K and at most 2G";
      else
        opts->volume_size = n;
    } else {
      console::out("error: %s: unknown build option %s for %s\n", where, key.c_str(),
                   get_fstype(fs_type));
      return Status::failed();
    }
    if (why) {
      console::out("error: %s: %s\n", where, why);
      return Status::failed();
    }
  }
  if (squashfs) {
    if (opts->version == 3 && (opts->bcj != 0 || opts->dict_size != 0)) {
      console::out("error: %s: bcj and dict_size are version 4 options\n", where);
      return Status::failed();
    }
    if (opts->version == 3 && (opts->compression != squashfs::v4::kXzCompression || !opts->comp_items.empty())) {
      console::out("error: %s: comp and the X options are version 4 options\n", where);
      return Status::failed();
    }
    if (opts->compression != squashfs::v4::kXzCompression && (opts->bcj != 0 || opts->dict_size != 0)) {
      console::out("error: %s: bcj and dict_size are xz options\n", where);
      return Status::failed();
    }
    if (opts->dict_size > opts->block_size) {
      console::out("error: %s: dict_size is larger than block_size\n", where);
      return Status::failed();
    }
    if (opts->version == 3 && opts->flags && *opts->flags > 0xFF) {
      console::out("error: %s: version 3 flags are one byte\n", where);
      return Status::failed();
    }
    if (opts->version == 4) {
      Result<squashfs::v4::CompressorOptions> settings = compressor_settings(*opts, where);
      if (!settings.ok()) return Status::failed();
      if (opts->compression == squashfs::v4::kXzCompression && settings->dict_size > opts->block_size) {
        console::out("error: %s: dict_size is larger than block_size\n", where);
        return Status::failed();
      }
    }
  }
  return Status::ok();
}

std::vector<std::string> format_build_options(const BuildOptions& o, int fs_type) {
  std::vector<std::string> out;
  char buf[64];
  if (fs_type == kFsSquashfs) {
    out.push_back(o.version == 4 ? "version=4" : (o.minor == 0 ? "version=3.0" : "version=3.1"));
    out.push_back("block_size=" + std::to_string(o.block_size));
    if (o.version == 4) {
      // Parsed options give settings; anything else is the caller's fault and shows.
      Result<squashfs::v4::CompressorOptions> settings = compressor_settings(o, "options");
      const squashfs::v4::CompressorOptions s = settings.ok() ? *settings : squashfs::v4::CompressorOptions{};
      if (o.compression == squashfs::v4::kXzCompression) {
        out.push_back("bcj=" + bcj_names(s.filters));
        if (o.dict_size != 0 || s.dict_size != o.block_size)
          out.push_back("dict_size=" + std::to_string(s.dict_size));
      } else {
        // Every key of the compressor, as its settings stand.
        const squashfs::v4::Compressor* comp = squashfs::v4::find_compressor(o.compression);
        out.push_back(std::string("comp=") + comp->name);
        for (std::string& it : comp->option_items(s)) out.push_back(std::move(it));
      }
    }
    if (o.flags) {
      std::snprintf(buf, sizeof buf, "flags=0x%04x", *o.flags);
      out.emplace_back(buf);
    }
    if (o.mkfs_time) out.push_back("mkfs_time=" + std::to_string(*o.mkfs_time));
  } else if (fs_type == kFsMinifs) {
    std::snprintf(buf, sizeof buf, "size=0x%llx", static_cast<unsigned long long>(o.volume_size));
    out.emplace_back(buf);
  }
  return out;
}

}  // namespace romsmith::flash
