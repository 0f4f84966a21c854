// minifs volume bytes through the mount scan; then a walk that opens and reads every
// file through its path, the export of the whole tree into a scratch directory (which
// must then hold plain files and directories only), one new file written and synced,
// and the volume's image computed.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "common/host_fs.h"
#include "fuzz_support.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"

namespace mfs = romsmith::minifs;

namespace {

constexpr std::size_t kMaxInput = 512u << 10;  // eight erase blocks
constexpr std::size_t kMinVolume = 2 * mfs::kBlockBytes;
constexpr int kMaxDepth = 64;  // the walk's own limit; a looped tree is the mount's to catch

void read_all(mfs::minifs_device* dev, mfs::minifs_Object* dir, const std::string& path,
              int depth, std::vector<std::uint8_t>& buf) {
  if (depth > kMaxDepth) return;
  for (mfs::minifs_Object* c : dir->children) {
    const std::string name(reinterpret_cast<const char*>(c->Header.name), c->Header.name_length());
    const std::string p = path + "/" + name;
    if (c->is_file()) {
      if (mfs::minifs_Handle* h = mfs::minifs_open(dev, p.c_str(), mfs::kOpenReadWrite, 0664)) {
        const std::uint32_t size = mfs::minifs_size(h);
        buf.resize(std::min<std::uint32_t>(size, 8u << 20) + 1);
        (void)mfs::minifs_read(h, buf.data(), static_cast<std::uint32_t>(buf.size()), 0);
        mfs::minifs_close(h);
      }
    } else if (c->is_directory()) {
      read_all(dev, c, p, depth + 1, buf);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  // As unminifs does: the image at the start of an erased buffer of whole blocks.
  const std::size_t blocks = (size + mfs::kBlockBytes - 1) / mfs::kBlockBytes;
  std::vector<std::uint8_t> volume(std::max(blocks * mfs::kBlockBytes, kMinVolume), 0xFF);
  std::copy(data, data + size, volume.begin());
  romsmith::fuzz::FreshCwd cwd;
  romsmith::fuzz::run_to_end([&] {
    mfs::minifs_device* dev = mfs::minifs_mount("", "/", volume.data(), volume.size());
    if (!dev) return;
    struct Unmount {
      mfs::minifs_device* d;
      ~Unmount() { mfs::minifs_umount(d); }
    } unmount{dev};
    mfs::minifs_ls(dev->root, 0);
    std::vector<std::uint8_t> buf;
    read_all(dev, dev->root, "", 0, buf);
    if (!romsmith::host_fs::make_dir("out")) __builtin_trap();
    (void)mfs::minifs_dump(dev, "out", "/");
    const std::uint8_t text[] = "written while fuzzing\n";
    if (mfs::minifs_Handle* h = mfs::minifs_open(dev, "/fuzz.txt", mfs::kOpenCreate | mfs::kOpenReadWrite, 0644)) {
      (void)mfs::minifs_write(h, text, sizeof text, 0);
      (void)mfs::minifs_sync(h);
      mfs::minifs_close(h);
    }
    (void)mfs::minifs_image_size(dev);
  });
  romsmith::fuzz::expect_only(cwd.path(), {"out"});
  romsmith::fuzz::expect_plain_tree(cwd.path() + "/out");
  return 0;
}
