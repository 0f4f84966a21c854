// mkminifs and unminifs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>
#include <vector>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/numbers.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "shell/commands.h"

namespace romsmith::shell {

namespace mfs = romsmith::minifs;

namespace {
constexpr std::uint64_t kDefaultVolume = 0x1400000;  // 20 MiB
constexpr std::uint64_t kMinVolume = 2 * mfs::kBlockBytes;
constexpr std::uint64_t kMaxImage = static_cast<std::uint64_t>(mfs::kMaxBlocks) * mfs::kBlockBytes;

// The number (counting from 1) of the first 64 KiB block at or after byte `from` of
// the open file that holds anything but erased bytes (0xFF); 0 when there is none.
std::uint64_t first_block_with_data(std::FILE* f, std::uint64_t from) {
  if (::fseeko(f, static_cast<off_t>(from), SEEK_SET) != 0) return 0;
  std::vector<std::uint8_t> piece(mfs::kBlockBytes);
  std::uint64_t at = from;
  for (;;) {
    const std::size_t got = std::fread(piece.data(), 1, piece.size(), f);
    if (got == 0) return 0;
    const auto end = piece.begin() + static_cast<std::ptrdiff_t>(got);
    const auto hit = std::find_if(piece.begin(), end, [](std::uint8_t b) { return b != 0xFF; });
    if (hit != end)
      return (at + static_cast<std::uint64_t>(hit - piece.begin())) / mfs::kBlockBytes + 1;
    at += got;
  }
}

}  // namespace

int cmd_mkminifs(int argc, char** argv) {
  if (argc < 3) return usage_error();
  std::uint64_t size = kDefaultVolume;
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
  int incomplete = 0;
  mfs::minifs_load(dev, argv[1], 1, &incomplete);
  int result = 0;
  if (incomplete > 0) {
    console::out("error: %d file(s) not stored, %s not written\n", incomplete, argv[2]);
    result = 1;
  } else if (bool opened = false; mfs::minifs_mkimg(dev, argv[2], &opened) != 0) {
    console::out("error: cannot write %s\n", argv[2]);
    // Only a file this command began to write goes; one it could not open stays.
    if (opened) ::unlink(argv[2]);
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
  std::FILE* f = std::fopen(image, "rb");
  if (!f) {
    console::out("error: %s %d\n", "cmd_unminifs", 369);
    return fail(-1);
  }
  struct ::stat st {};
  if (::fstat(fileno(f), &st) != 0) {
    console::out("error: %s %d\n", "cmd_unminifs", 374);
    std::fclose(f);
    return fail(-1);
  }
  if (st.st_size <= 0) {
    console::out("error: %s %d\n", "cmd_unminifs", 380);
    std::fclose(f);
    return fail(-1);
  }
  const auto file_size = static_cast<std::uint64_t>(st.st_size);
  if ((file_size & 0xFFFF) != 0) console::out("warning: minfis image file ought to be align in 64K\n");
  // A volume uses at most its first 1024 blocks: only those are read and exported.
  const std::uint64_t used = std::min(file_size, kMaxImage);
  std::vector<std::uint8_t> buffer;
  try {
    buffer.assign(static_cast<std::size_t>(std::max(used, kDefaultVolume)), 0xFF);
  } catch (const std::bad_alloc&) {
    console::out("error: %s %d\n", "cmd_unminifs", 391);
    std::fclose(f);
    return fail(-1);
  }
  std::size_t at = 0;
  while (at < used) {
    const std::size_t got = std::fread(buffer.data() + at, 1, std::min<std::size_t>(2048, used - at), f);
    if (got == 0) break;
    at += got;
  }
  const std::uint64_t lost_block = used < file_size ? first_block_with_data(f, used) : 0;
  // A read that fails (a directory, an I/O error) must not pass for an empty volume.
  const bool unread = std::ferror(f) != 0;
  std::fclose(f);
  if (unread) {
    console::out("error: cannot read minifs image %s\n", image);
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
    result = -1;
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
