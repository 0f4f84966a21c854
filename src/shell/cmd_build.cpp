// Commands that build and stamp images: mkflash, save, merge, split, release, unrelease.
#include "common/console.h"
#include "common/process.h"
#include "shell/commands.h"
#include "shell/state.h"

namespace romsmith::shell {

int cmd_mkflash(int argc, char** argv) {
  if (argc < 2) return usage_error();
  (void)argv;
  return not_available("mkflash");
}

int cmd_flash_save(int argc, char** argv) {
  if (!root_entry) {
    print_open_first();
    return -2;
  }
  if (argc < 2) return usage_error();
  (void)argv;
  return not_available("save");
}

int cmd_merge(int argc, char** argv) {
  if (argc < 3) return usage_error();
  (void)argv;
  return not_available("merge");
}

int cmd_split(int argc, char** argv) {
  if (argc < 2) return usage_error();
  (void)argv;
  not_available("split");
  end_process(0);
}

int cmd_release(int argc, char** argv) {
  if (argc < 3) {
    console::out("error: arguments not enough, please check\n");
    console::out("ex. ./romsmith release flash.bin \"V1.0.0 2019-10-17\"\n");
    end_process(1);
  }
  (void)argv;
  not_available("release");
  end_process(0);
}

int cmd_unrelease(int argc, char** argv) {
  if (argc < 2) {
    console::out("error: arguments not enough, please check\n");
    console::out("ex. ./romsmith unrelease flash.bin\"\n");
    end_process(1);
  }
  (void)argv;
  not_available("unrelease");
  end_process(0);
}

}  // namespace romsmith::shell
