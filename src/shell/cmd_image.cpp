// Commands on the open image: open, ls, cat, add, rm, dump, dumppar, partition, clear.
#include "common/console.h"
#include "flash/image.h"
#include "romsmith/romsmith.h"
#include "shell/commands.h"
#include "shell/state.h"

namespace romsmith::shell {
namespace {
bool no_image() {
  if (root_entry) return false;
  print_open_first();
  return true;
}
}  // namespace

int cmd_flash_open(int argc, char** argv) {
  if (root_entry) {
    ::flash_free(root_entry);
    root_entry = nullptr;
  }
  if (argc < 2) return usage_error();
  root_entry = ::flash_load_bin(argv[1]);
  return 0;
}

int cmd_flash_ls(int argc, char** argv) {
  if (!root_entry) {
    print_open_first();
    return -1;
  }
  if (argc == 1) {
    ::flash_printf(root_entry);
    return 0;
  }
  if (argc != 2) return usage_error();
  partition_data* p = flash::flash_get_partition(root_entry, argv[1]);
  if (!p) return -1;
  // File-system listings are added by their subsystems.
  return 0;
}

int cmd_flash_cat(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 2) return usage_error();
  (void)argv;
  return not_available("cat");
}

int cmd_flash_add(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 3) return usage_error();
  (void)argv;
  return not_available("add");
}

int cmd_flash_rm(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 2) return usage_error();
  (void)argv;
  return not_available("rm");
}

int cmd_flash_dump(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 2) return usage_error();
  (void)argv;
  return not_available("dump");
}

int cmd_par_dump(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 3) return usage_error();
  ::flash_partition_dump(root_entry, argv[1], argv[2]);
  return 0;
}

int cmd_partition(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc != 3) return usage_error();
  (void)argv;
  return not_available("partition");
}

int cmd_clear(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc != 2) return usage_error();
  (void)argv;
  return not_available("clear");
}

}  // namespace romsmith::shell
