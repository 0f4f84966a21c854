// The command table, its lookup and the handlers of every shell command.
#pragma once

#include "common/status.h"

namespace romsmith::flash {
struct WriteOutcome;
}

namespace romsmith::shell {

// What a handler returns when the operation it ran failed, so that a command run from
// the process command line exits with status 1; the interactive loop ignores it.
constexpr int kFailed = 1;

using cmd_func = int (*)(int argc, char** argv);

struct cmd_node {
  const char* cmd;
  cmd_func func;
  const char* helpbrief;
};

// The 31 rows in their fixed order, the rows added after them, then a row of nulls.
extern const cmd_node cmdtable[];

// The first row whose name starts with `cmd` (after the last backslash); null if none.
const cmd_node* get_cmd_func(const char* cmd);
// The table's usage text of `handler`'s row, for handlers that print it themselves.
const char* usage_of(cmd_func handler);

// Prints the "open a file first\n" line; handlers return -2 after it (ls: -1).
void print_open_first();
// True, after printing "open a file first\n", when no image is open.
bool no_image();
// Prints "\tusage not right, please see help\n"; returns -2.
int usage_error();
// Prints "%s execute error, please check.\n" with the handler's name; returns 1, the
// result of a handler whose operation failed, so that a script sees the failure.
int execute_error(const char* handler);
// For a write that stored nothing: prints why on standard error, then, when the write
// result was negative, the handler's execute-error line; returns 1.
int write_failed(const flash::WriteOutcome& w, const char* handler);
// True, after printing why on standard error, when the open image holds changes not
// yet saved: commands that end the process refuse to run then, so no edit is lost.
bool refuse_with_unsaved_changes(const char* command);

// A library result as the handler's: 0 when ok, `failed` when failed; a fatal result
// ends the process with its exit status.
int handler_result(const Status& st, int failed = kFailed);

// The two version lines of `version` and --version.
void print_version();

// Handlers, grouped by the file that defines them.
// cmd_shell.cpp
int cmd_help(int argc, char** argv);
int cmd_tmpdebug(int argc, char** argv);
int cmd_version(int argc, char** argv);
int cmd_info(int argc, char** argv);
// cmd_image.cpp
int cmd_flash_open(int argc, char** argv);
int cmd_flash_rm(int argc, char** argv);
int cmd_flash_ls(int argc, char** argv);
int cmd_flash_add(int argc, char** argv);
int cmd_flash_cat(int argc, char** argv);
int cmd_flash_dump(int argc, char** argv);
int cmd_par_dump(int argc, char** argv);
int cmd_partition(int argc, char** argv);
int cmd_clear(int argc, char** argv);
// cmd_build.cpp
int cmd_mkflash(int argc, char** argv);
int cmd_flash_save(int argc, char** argv);
int cmd_merge(int argc, char** argv);
int cmd_split(int argc, char** argv);
int cmd_release(int argc, char** argv);
int cmd_unrelease(int argc, char** argv);
// cmd_unpack.cpp
int cmd_unpack(int argc, char** argv);
int cmd_mksquashfs(int argc, char** argv);
int cmd_get(int argc, char** argv);
int cmd_export(int argc, char** argv);
// cmd_cramfs.cpp
int cmd_mkcramfs(int argc, char** argv);
// cmd_minifs.cpp
int cmd_mkminifs(int argc, char** argv);
int cmd_unminifs(int argc, char** argv);
// cmd_data.cpp
int cmd_defaultdb(int argc, char** argv);
int cmd_keymap(int argc, char** argv);
int cmd_dbtodefault(int argc, char** argv);
int cmd_localdbtodef(int argc, char** argv);
int cmd_dbcopy(int argc, char** argv);
int cmd_db2def(int argc, char** argv);
int cmd_datareset(int argc, char** argv);
int cmd_showlanguage(int argc, char** argv);
int cmd_setlanguage(int argc, char** argv);
// cmd_examine.cpp
int cmd_check(int argc, char** argv);
int cmd_diff(int argc, char** argv);
int cmd_map(int argc, char** argv);

}  // namespace romsmith::shell
