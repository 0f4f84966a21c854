// Bench helper: loads a SquashFS image file into a tree and rebuilds it, as saving a
// flash image does for its SQUASHFS partition; prints the seconds the build alone took
// ("build <s>") on standard error. Usage: driver <in.sqsh> <out.sqsh>
#include <chrono>
#include <cstdio>
#include <vector>

#include "common/host_fs.h"
#include "common/process.h"
#if __has_include("squashfs/writer/pipeline.h")
#include "squashfs/writer/pipeline.h"
#else  // trees from before the writer moved
#include "squashfs/build/pipeline.h"
#endif
#include "squashfs/tree.h"

int main(int argc, char** argv) {
  using namespace romsmith;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <in.sqsh> <out.sqsh>\n", argv[0]);
    return 2;
  }
  auto bytes = host_fs::read_file(argv[1]);
  if (!bytes) return 1;
  auto tree = squashfs::squashfs_load_memory(ByteView(*bytes));
  if (!tree) return 1;
#ifdef ROMSMITH_HAS_SQUASHFS_BUILD
  // As saving does: the image put straight into the partition's buffer, which the open
  // made (room for the old image and a MiB more).
  std::vector<std::uint8_t> partition(bytes->size() + (1u << 20), 0xFF);
  auto t0 = std::chrono::steady_clock::now();
  auto image = squashfs::squashfs_build((*tree)->root_entry);
  if (!image.ok()) end_process(image.status().exit_status());
  if (!*image || (*image)->padded() > partition.size() || !(*image)->put(partition.data())) return 1;
  auto t1 = std::chrono::steady_clock::now();
  const std::size_t size = static_cast<std::size_t>((*image)->padded());
  const std::uint8_t* data = partition.data();
#else
  auto t0 = std::chrono::steady_clock::now();
  auto image = squashfs::squashfs_mmap((*tree)->root_entry);
  auto t1 = std::chrono::steady_clock::now();
  if (!image.ok()) end_process(image.status().exit_status());
  if (!*image) return 1;
  const std::size_t size = (*image)->size();
  const std::uint8_t* data = (*image)->data();
#endif
  std::fprintf(stderr, "build %.6f\n", std::chrono::duration<double>(t1 - t0).count());
  return host_fs::write_file(argv[2], data, size) ? 0 : 1;
}
