// Commands of the unpack-and-rebuild round trip: unpack, mksquashfs, get; and export. A handler
// that reports a failed operation returns 1, as the building commands do.
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>
#if defined(__GLIBC__)  // known once a C++ header is in
#include <malloc.h>
#endif

#include "common/console.h"
#include "common/host_fs.h"
#include "common/paths.h"
#include "flash/access.h"
#include "flash/host/get_file.h"
#include "flash/build/unpack.h"
#include "flash/host/fs_from_dir.h"
#include "flash/host/tar.h"
#include "flash/image.h"
#include "shell/commands.h"
#include "shell/state.h"

namespace romsmith::shell {

namespace {

// While alive, the malloc arenas grow (and keep) 16 MiB at a time. The load before an
// unpack gives every file's content a buffer of its own, on every core at once: arenas
// grown a few pages at a time have the threads queue on the address-space lock. Not
// for every command: the memory kept this way raises the peak of a diff.
class WideArenaSteps {
 public:
  WideArenaSteps() { set(16 << 20); }
  ~WideArenaSteps() { set(128 << 10); }  // the allocator's default
  WideArenaSteps(const WideArenaSteps&) = delete;
  WideArenaSteps& operator=(const WideArenaSteps&) = delete;

 private:
  static void set(int pad) {
#if defined(__GLIBC__)
    mallopt(M_TOP_PAD, pad);
#else
    (void)pad;
#endif
  }
};

}  // namespace

int cmd_unpack(int argc, char** argv) {
  if (argc < 3) return usage_error();
  WideArenaSteps steps;
  return handler_result(flash::unpack_image(argv[1], argv[2]));
}

namespace {

// Whether the image may be built straight in its new file rather than copied there from a
// temporary one: no device or pipe is under the name, and the new file lies on the current
// folder's file system, where the temporary image would have gone (a full disk is then said
// as before).
bool builds_in_place(const char* target) {
  struct ::stat st {}, here {};
  if (::lstat(target, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  return ::stat(dirname(target).c_str(), &st) == 0 && ::stat(".", &here) == 0 &&
         st.st_dev == here.st_dev;
}

}  // namespace

int cmd_mksquashfs(int argc, char** argv) {
  if (argc < 3) return usage_error();
  std::vector<std::string> options(argv + 3, argv + argc);
  std::optional<host_fs::AtomicFile> out;
  if (builds_in_place(argv[2])) out.emplace(argv[2]);
  const int into = out && out->fresh() ? ::fileno(out->file()) : -1;
  Result<squashfs::writer::BuiltImage> image =
      flash::build_squashfs_from_directory(argv[1], options, "mksquashfs", into);
  if (!image.ok()) return handler_result(image.status());
  if (!out) out.emplace(argv[2]);
  if (!out->ok() || !image->write_to(::fileno(out->file())) || !out->commit()) {
    console::out("error: cannot write %s\n", argv[2]);
    return kFailed;
  }
  return 0;
}

int cmd_get(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 3) return usage_error();
  return handler_result(flash::flash_get(root_entry, argv[1], argv[2]));
}

int cmd_export(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 3) return usage_error();
  std::vector<std::string> options(argv + 3, argv + argc);
  return handler_result(flash::export_partition(root_entry, argv[1], argv[2], options));
}

}  // namespace romsmith::shell
