// SHA-256 (FIPS 180-4) and tree rendering for the SquashFS tests.
#include "support/tree_lines.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace romsmith::test {

namespace {

constexpr std::uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void compress(std::uint32_t h[8], const std::uint8_t* p) {
  std::uint32_t w[64];
  for (int i = 0; i < 16; ++i)
    w[i] = (std::uint32_t{p[4 * i]} << 24) | (std::uint32_t{p[4 * i + 1]} << 16) |
           (std::uint32_t{p[4 * i + 2]} << 8) | p[4 * i + 3];
  for (int i = 16; i < 64; ++i) {
    std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
    std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    k = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
  }
  h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += k;
}

const char* type_name(const squashfs::squashfs_entry* e) {
  switch (e->cur_inode.type) {
    case squashfs::kTypeDir: return "dir";
    case squashfs::kTypeFile: return "file";
    case squashfs::kTypeSymlink: return "symlink";
    case squashfs::kTypeBlkdev: return "blockdev";
    case squashfs::kTypeChrdev: return "chardev";
    case squashfs::kTypeFifo: return "fifo";
    default: return "socket";
  }
}

std::string xattr_field(const squashfs::squashfs_entry* e) {
  return test::xattr_field(e->cur_inode.xattrs.get());
}

}  // namespace

std::string xattr_field(const squashfs::XattrList* xattrs) {
  if (!xattrs) return "";
  std::vector<std::string> pairs;
  for (const squashfs::Xattr& x : *xattrs) {
    std::string pair = x.name + "=";
    char hex[3];
    for (std::uint8_t b : x.value) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      pair += hex;
    }
    pairs.push_back(pair);
  }
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const std::string& p : pairs) out += (out.empty() ? "\t" : ",") + p;
  return out;
}

std::string sha256_hex(const std::uint8_t* data, std::size_t n) {
  std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) compress(h, data + i);
  std::uint8_t tail[128] = {};
  std::size_t rest = n - i;
  for (std::size_t j = 0; j < rest; ++j) tail[j] = data[i + j];
  tail[rest] = 0x80;
  std::size_t len = rest + 9 <= 64 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(n) * 8;
  for (int j = 0; j < 8; ++j) tail[len - 1 - j] = static_cast<std::uint8_t>(bits >> (8 * j));
  compress(h, tail);
  if (len == 128) compress(h, tail + 64);
  char out[65];
  for (int j = 0; j < 8; ++j) std::snprintf(out + 8 * j, 9, "%08x", h[j]);
  return out;
}

std::vector<std::string> tree_lines(const squashfs::squashfs_entry* root) {
  std::vector<std::string> lines;
  std::vector<const squashfs::squashfs_entry*> todo{root};
  while (!todo.empty()) {
    const squashfs::squashfs_entry* e = todo.back();
    todo.pop_back();
    for (const auto* c = e->child; c; c = c->next) todo.push_back(c);
    const squashfs::inode& ino = e->cur_inode;
    std::string detail = "-";
    if (ino.type == squashfs::kTypeFile) {
      detail = std::to_string(ino.data) + ":" + sha256_hex(e->buf.data(), e->buf.size());
    } else if (ino.type == squashfs::kTypeSymlink) {
      detail = ino.symlink;
    } else if (ino.type == squashfs::kTypeBlkdev || ino.type == squashfs::kTypeChrdev) {
      std::uint64_t dev = e->stbuf.st_rdev;
      detail = std::to_string((dev >> 8) & 0xFFF) + ":" +
               std::to_string((dev & 0xFF) | ((dev >> 12) & 0xFFF00));
    }
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(e->stbuf.st_mode & 07777));
    std::string path = e->path.empty() ? "." : e->path.substr(1);
    lines.push_back(path + "\t" + type_name(e) + "\t" + mode + "\t" + std::to_string(e->stbuf.st_uid) +
                    "\t" + std::to_string(e->stbuf.st_gid) + "\t" +
                    std::to_string(static_cast<std::uint32_t>(ino.time)) + "\t" + detail + xattr_field(e));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::vector<std::string> read_lines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace romsmith::test
