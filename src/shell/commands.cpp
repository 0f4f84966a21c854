// The command table and its lookup.
#include "shell/commands.h"

#include <cstring>

#include "common/console.h"
#include "common/process.h"
#include "flash/access.h"
#include "flash/image.h"
#include "shell/state.h"

namespace romsmith::shell {

::flash* root_entry = nullptr;

const cmd_node cmdtable[] = {
    {"help", cmd_help, "help [cmd]"},
    {"mkcramfs", cmd_mkcramfs, "mkcramfs <directory> <image file>"},
    {"mkminifs", cmd_mkminifs, "mkminifs <directory> <image file>"},
    {"mkflash", cmd_mkflash, "mkflash <conf file> <flash file> [unchanged_fs]"},
    {"unminifs", cmd_unminifs, "unminifs <image file> <directory>"},
    {"open", cmd_flash_open, "open <flash image file name>"},
    {"rm", cmd_flash_rm, "rm <flash filename>"},
    {"ls", cmd_flash_ls, "ls <partition>"},
    {"add", cmd_flash_add, "add <flash filename> <local filename>"},
    {"cat", cmd_flash_cat, "cat <filename>"},
    {"save", cmd_flash_save, "save <filename>"},
    {"dump", cmd_flash_dump, "dump <directory>"},
    {"dumppar", cmd_par_dump, "dumppar <partition namme> <filename>"},
    {"defaultdb", cmd_defaultdb, "defaultdb <default_db.db>"},
    {"keymap", cmd_keymap, "keymap <keymap.xml>"},
    {"partition", cmd_partition, "partition <partition namme> <logo.bin>"},
    {"dbtodef", cmd_dbtodefault, "dbtodef"},
    {"localdbtodef", cmd_localdbtodef, "localdbtodef <local dir>"},
    {"dbcopy", cmd_dbcopy, "dbcopy <db dir>"},
    {"db2def", cmd_db2def, "db2def <db dir> <default file>"},
    {"datareset", cmd_datareset, "datareset"},
    {"showlang", cmd_showlanguage, "showlang"},
    {"setlang", cmd_setlanguage, "setlang <language list>"},
    {"tmpdebug", cmd_tmpdebug, "tmpdebug : for tmp debug"},
    {"version", cmd_version, "version : get romsmith version"},
    {"info", cmd_info, "info : get romsmith compilation info"},
    {"release", cmd_release, "release <bin file> <release string>"},
    {"unrelease", cmd_unrelease, "unrelease <bin file>"},
    {"merge", cmd_merge, "merge <conf file> <merge file name>"},
    {"split", cmd_split, "split <.merge file> [output dir]"},
    {"clear", cmd_clear, "clear <partition name>"},
    {"unpack", cmd_unpack, "unpack <image file> <directory>"},
    {"mksquashfs", cmd_mksquashfs, "mksquashfs <directory> <image file> [key=value...]"},
    {"get", cmd_get, "get <flash filename> <local filename>"},
    {"check", cmd_check, "check <image file> [--json]"},
    {"diff", cmd_diff, "diff <image A> <image B> [--json]"},
    {"map", cmd_map, "map <image file> <picture.svg> [--log]"},
    {"export", cmd_export, "export <partition> <file.tar> [key=value...]"},
    {nullptr, nullptr, nullptr},
};

const cmd_node* get_cmd_func(const char* cmd) {
  if (!cmd) return nullptr;
  // Only what follows the last backslash counts, so "tools\ls" is looked up as "ls".
  if (const char* bs = std::strrchr(cmd, '\\')) cmd = bs + 1;
  // The length of the typed word limits the comparison, which is what allows abbreviations: "du"
  // gives dump, "dumpp" gives dumppar. An empty word has length 0, matches any name and so gives
  // the first row, help; run_command in the script runner tests for that before it calls.
  std::size_t len = std::strlen(cmd);
  for (const cmd_node* row = cmdtable; row->cmd; ++row)
    if (std::strncmp(row->cmd, cmd, len) == 0) return row;
  return nullptr;
}

const char* usage_of(cmd_func handler) {
  for (const cmd_node* row = cmdtable; row->cmd; ++row)
    if (row->func == handler) return row->helpbrief;
  return "";
}

void print_open_first() { console::out("open a file first\n"); }

bool no_image() {
  if (root_entry) return false;
  print_open_first();
  return true;
}

int execute_error(const char* handler) {
  console::out("%s execute error, please check.\n", handler);
  return kFailed;
}

int write_failed(const flash::WriteOutcome& w, const char* handler) {
  flash::report_write_fault(w);
  if (w.result < 0) return execute_error(handler);
  return kFailed;
}

bool refuse_with_unsaved_changes(const char* command) {
  // With no image open there is nothing to lose, so the caller may go on.
  if (!root_entry || !root_entry->modified) return false;
  console::err("error: the open image has changes that are not saved; save it before %s "
               "(nothing done)\n", command);
  return true;
}

int usage_error() {
  console::out("\tusage not right, please see help\n");
  return -2;
}

int handler_result(const Status& st, int failed) {
  if (st.is_fatal()) end_process(st.exit_status());
  return st.is_ok() ? 0 : failed;
}


}  // namespace romsmith::shell
