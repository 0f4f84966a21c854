// Loads a SquashFS image into an entry tree the way opening a flash image does for its
// SQUASHFS partition (partition bytes in memory -> squashfs_load_memory), once per run.
#include <cstdio>

#include "common/console.h"
#include "common/host_fs.h"
#include "squashfs/tree.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s image.sqsh\n", argv[0]);
    return 2;
  }
  auto bytes = romsmith::host_fs::read_file(argv[1]);
  if (!bytes) return 2;
  std::FILE* sink = std::fopen("/dev/null", "w");
  romsmith::console::set_streams(sink, nullptr);  // the scan's "other type" lines
  auto r = romsmith::squashfs::squashfs_load_memory(romsmith::ByteView(*bytes));
  romsmith::console::set_streams(nullptr, nullptr);
  return r.ok() ? 0 : 1;
}
