// mkminifs and unminifs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/numbers.h"
#include "flash/host/fs_from_dir.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "shell/commands.h"

namespace romsmith::shell {

namespace mfs = romsmith::minifs;

namespace {
constexpr std::uint64_t kMinVolume = 2 * mfs::kBlockBytes;
constexpr std::uint64_t kMaxImage = static_cast<std::uint64_t>(mfs::kMaxBlocks) * mfs::kBlockBytes;

// Finds the number (counting from 1) of the first 64 KiB block at or after byte `from`
// that holds anything but erased bytes (0xFF): *block, 0 when there is none. False when
// the file cannot be read.
bool first_block_with_data(host_fs::InputFile& in, std::uint64_t from, std::uint64_t* block) {
  *block = 0;
  std::vector<std::uint8_t> piece(mfs::kBlockBytes);
  for (std::uint64_t at = from; at < in.size(); at += piece.size()) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), in.size() - at));
    if (!in.read_at(at, piece.data(), n)) return false;
    const auto end = piece.begin() + static_cast<std::ptrdiff_t>(n);
    const auto hit = std::find_if(piece.begin(), end, [](std::uint8_t b) { return b != 0xFF; });
    if (hit != end) {
      *block = (at + static_cast<std::uint64_t>(hit - piece.begin())) / mfs::kBlockBytes + 1;
      return true;
    }
  }
  return true;
}

}  // namespace

int cmd_mkminifs(int argc, char** argv) {
  if (argc < 3) return usage_error();
  std::uint64_t size = mfs::kDefaultVolumeSize;
  if (argc == 4) {
    size = str2int(argv[3]);
    if ((size & 0xFFFF) != 0) {
      console::out("the size must align in 64K!!!\n");
      return usage_error();
    }
  }
  if (size < kMinVolume) {
    console::out("error: a minifs volume needs at least two 64K blocks (128K)\n");
    return 1;
  }
  if (!host_fs::is_directory(argv[1])) {
    console::out("error: %s is not a directory\n", argv[1]);
    return 1;
  }
  mfs::minifs_device* dev = mfs::minifs_mount("", "/", nullptr, static_cast<std::size_t>(size));
  if (!dev) {
    console::out("error: cannot set up a minifs volume of 0x%llx bytes\n",
                 static_cast<unsigned long long>(size));
    return 1;
  }
  flash::warn_xattrs_not_stored(argv[1], "minifs");
  int incomplete = 0;
  mfs::minifs_load(dev, argv[1], 1, &incomplete);
  int result = 0;
  if (incomplete > 0) {
    console::out("error: %d file(s) not stored, %s not written\n", incomplete, argv[2]);
    result = 1;
  } else if (mfs::minifs_mkimg(dev, argv[2]) != 0) {
    // Nothing was put in place: an existing file of that name is as it was.
    console::out("error: cannot write %s: %s\n", argv[2], std::strerror(errno));
    result = 1;
  }
  mfs::minifs_umount(dev);
  return result;
}

int cmd_unminifs(int argc, char** argv) {
  if (argc < 3) return usage_error();
  const char* image = argv[1];
  const char* dir = argv[2];
  if (host_fs::exists(dir)) {
    console::out("error: dir [%s] already exist!\n", dir);
    return -1;
  }
  if (::mkdir(dir, 0775) != 0) {
    console::out("error: %s %d\n", "cmd_unminifs", 362);
    return -1;
  }
  // Until the export starts, a failure leaves nothing behind.
  auto fail = [dir](int result) {
    ::rmdir(dir);
    return result;
  };
  // Opened without waiting: a fifo or device named as the image is refused.
  host_fs::InputFile in(image);
  if (!in.ok()) {
    if (in.refused()) console::out("error: %s\n", in.error().c_str());
    console::out("error: %s %d\n", "cmd_unminifs", 369);
    return fail(-1);
  }
  if (in.size() == 0) {
    console::out("error: %s %d\n", "cmd_unminifs", 380);
    return fail(-1);
  }
  const std::uint64_t file_size = in.size();
  if ((file_size & 0xFFFF) != 0) console::out("warning: minfis image file ought to be align in 64K\n");
  // A volume uses at most its first 1024 blocks: only those are read and exported.
  const std::uint64_t used = std::min(file_size, kMaxImage);
  std::vector<std::uint8_t> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(std::max(used, mfs::kDefaultVolumeSize)), 0xFF);
  } catch (const std::bad_alloc&) {
    console::out("error: %s %d\n", "cmd_unminifs", 391);
    return fail(-1);
  }
  // A read that fails or an image that changes under us must not pass for a volume.
  std::uint64_t lost_block = 0;
  if (!in.read_at(0, buffer.data(), static_cast<std::size_t>(used)) ||
      (used < file_size && !first_block_with_data(in, used, &lost_block)) || !in.unchanged()) {
    console::out("error: cannot read minifs image %s: %s\n", image, in.error().c_str());
    return fail(1);
  }
  mfs::minifs_device* dev = mfs::minifs_mount("", "/", buffer.data(), buffer.size());
  if (!dev) {
    console::out("error: minifs image %s cannot be mounted\n", image);
    return fail(1);
  }
  int result = 0;
  if (mfs::minifs_dump(dev, dir, "/") < 0) {
    console::out("error: %s %d\n", "cmd_unminifs", 407);
    result = 1;
  } else if (lost_block > 0) {
    console::err("warning: block %llu of minifs image %s holds data, but a volume uses only its "
                 "first %d blocks: what lies past them was not exported\n",
                 static_cast<unsigned long long>(lost_block), image, mfs::kMaxBlocks);
    result = 1;
  }
  mfs::minifs_umount(dev);
  return result;
}

}  // namespace romsmith::shell
