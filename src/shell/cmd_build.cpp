// Commands that build and stamp images: mkflash, save, merge, split, release, unrelease.
// A handler that reports a failed operation returns kFailed.
#include <cstring>
#include <new>

#include "common/console.h"
#include "common/paths.h"
#include "common/process.h"
#include "flash/build/merge.h"
#include "flash/build/save.h"
#include "flash/settings.h"
#include "romsmith/romsmith.h"
#include "shell/commands.h"
#include "shell/state.h"

namespace romsmith::shell {
namespace {

// Loads `path` raw, applies the release block change and writes the file back in
// place; ends the process (0 after the save, 1 on any failure).
[[noreturn]] void release_in_place(const char* path, unsigned flag, char* str) {
  ::flash* img = ::flash_simple_load_bin(path);
  if (!img) {
    console::out("error: %s is not a flash image that can be loaded, nothing written\n", path);
    end_process(1);
  }
  if (root_entry) ::flash_free(root_entry);
  root_entry = img;
  if (::flash_add_release(img, flag, str) != 0) end_process(1);
  // Written back over the file's own bytes: what no partition covers stays as it was.
  if (!flash::flash_simple_save_over(img, path).is_ok()) end_process(1);
  end_process(0);
}

}  // namespace

int cmd_mkflash(int argc, char** argv) {
  if (argc < 2) return usage_error();
  int unchanged_fs = 0;
  if (argc == 4) {
    if (std::strcmp(argv[3], "unchanged_fs") != 0) {
      console::out("Don't want to change filesystem data must using string \"unchanged_fs\" \n");
      return -1;
    }
    unchanged_fs = 1;
  }
  if (argc < 3) return usage_error();  // no output file: nothing to write to
  ::flash* img = ::flash_load_conf(argv[1]);
  if (!img) {
    console::out("mkflash error.\n");
    return kFailed;
  }
  int rc = ::flash_save(img, argv[2], unchanged_fs);
  ::flash_free(img);
  return rc < 0 ? kFailed : 0;
}

int cmd_flash_save(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 2) return usage_error();
  // Unchanged files keep their coded blocks; `--full` codes every block again.
  flash::SaveOptions how;
  how.reuse_blocks = !(argc > 2 && std::strcmp(argv[2], "--full") == 0);
  flash::flash_settings().basedir = dirname(argv[1]);
  Status st = Status::failed();
  try {
    st = flash::flash_save(root_entry, argv[1], 0, how);
  } catch (const std::bad_alloc&) {
    st = Status::failed();
  }
  return handler_result(st) == 0 ? 0 : execute_error("cmd_flash_save");
}

int cmd_merge(int argc, char** argv) {
  if (argc < 3) return usage_error();
  ::flash* img = ::flash_load_conf(argv[1]);
  if (!img) {
    console::out("error: %s(%d) flash_load_conf return entry is NULL\n", "cmd_merge", 695);
    return kFailed;
  }
  Status st = flash::image_merge(argv[1], img, argv[2]);
  ::flash_free(img);
  return handler_result(st);
}

int cmd_split(int argc, char** argv) {
  if (refuse_with_unsaved_changes("split")) return kFailed;
  if (argc < 2) return usage_error();
  end_process(handler_result(flash::image_split(argv[1], argc > 2 ? argv[2] : nullptr)));
}

int cmd_release(int argc, char** argv) {
  if (refuse_with_unsaved_changes("release")) return kFailed;
  if (argc < 3) {
    console::out("error: arguments not enough, please check\n");
    console::out("ex. ./romsmith release flash.bin \"V1.0.0 2019-10-17\"\n");
    end_process(1);
  }
  release_in_place(argv[1], 1, argv[2]);
}

int cmd_unrelease(int argc, char** argv) {
  if (refuse_with_unsaved_changes("unrelease")) return kFailed;
  if (argc < 2) {
    console::out("error: arguments not enough, please check\n");
    console::out("ex. ./romsmith unrelease flash.bin\"\n");
    end_process(1);
  }
  release_in_place(argv[1], 0, nullptr);
}

}  // namespace romsmith::shell
