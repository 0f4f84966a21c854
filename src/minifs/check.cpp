// The whole-volume check of a minifs partition: what the mount scan reports (bad blocks,
// objects without a parent), then every file's block records, read as opening would.
#include "minifs/check.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/console.h"
#include "common/paths.h"
#include "minifs/file.h"
#include "minifs/objects.h"

namespace romsmith::minifs {
namespace {

constexpr std::size_t kMaxMinifsDepth = 256;

void walk_minifs(minifs_device* dev, minifs_Object* dir, const std::string& path,
                 std::size_t depth, Findings& f) {
  if (depth > kMaxMinifsDepth) {
    f.push_back({"directories nest deeper than " + std::to_string(kMaxMinifsDepth) + " levels", path});
    return;
  }
  for (minifs_Object* c : dir->children) {
    if (c->deleted || c->unlinked) continue;
    const std::size_t n = c->Header.name_length();
    std::string name(reinterpret_cast<const char*>(c->Header.name), std::min(n, kMaxName));
    const std::string child = tree_child(path, name);
    if (c->is_directory()) {
      walk_minifs(dev, c, child, depth + 1, f);
      continue;
    }
    if (!c->is_file()) continue;
    minifs_Handle* h = minifs_open(dev, child.c_str(), kOpenReadWrite, 0664);
    if (!h) {
      f.push_back({"file cannot be opened", child});
      continue;
    }
    if (minifs_cache(h) < 0) {
      f.push_back({"block record damaged (size, CRC-32 or inflate)", child});
    } else {
      for (std::uint32_t i = 0; i < h->blockCount; ++i)
        if (h->blocks[i] && h->blocks[i]->info.magic != kBlockMagic) {
          f.push_back({"block record " + std::to_string(i) + " missing (file of " +
                           std::to_string(c->Header.rawFileSize) + " bytes)",
                       child});
          break;
        }
    }
    (void)minifs_close(h);
  }
}

// Mounts the volume with the scan's reports (bad blocks, objects without a parent)
// turned into findings.
minifs_device* mount_reporting(std::vector<std::uint8_t>& buf, Findings& f) {
  FILE* capture = std::tmpfile();
  FILE* out = console::out_stream();
  FILE* err = console::err_stream();
  if (capture) console::set_streams(capture, capture);
  minifs_device* dev = minifs_mount("", "/", buf.data(), buf.size());
  if (!capture) return dev;
  console::set_streams(out, err);
  std::fflush(capture);
  std::rewind(capture);
  char line[512];
  constexpr char kOrphan[] = "----------------------less file :";
  while (std::fgets(line, sizeof line, capture)) {
    std::string text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    int block = 0;
    if (std::sscanf(line, "block %d is bad", &block) == 1)
      f.push_back({"bad block " + std::to_string(block) + " (the mount scan skips it)",
                   rel(static_cast<std::uint64_t>(std::max(block - 1, 0)) * kBlockBytes)});
    else if (text.rfind(kOrphan, 0) == 0)
      f.push_back({"object \"" + text.substr(sizeof kOrphan - 1) +
                       "\" has no parent directory (the mount scan drops it)",
                   "mount scan"});
    else if (!text.empty())
      f.push_back({"mount scan: " + text, "mount scan"});
  }
  std::fclose(capture);
  return dev;
}

}  // namespace

void check_volume(std::vector<std::uint8_t>& volume, Findings& f,
                  const std::function<void(minifs_device*)>& more) {
  minifs_device* dev = mount_reporting(volume, f);
  if (!dev) {
    f.push_back({"minifs volume does not mount (fewer than two 64 KiB blocks)", rel(0)});
    return;
  }
  if (dev->root) walk_minifs(dev, dev->root, "/", 0, f);
  if (more) more(dev);
  minifs_umount(dev);
}

}  // namespace romsmith::minifs
