// The data commands: defaultdb, keymap, dbtodef, localdbtodef, dbcopy, db2def,
// datareset, showlang, setlang.
#include "shell/commands.h"
#include "shell/state.h"

namespace romsmith::shell {
namespace {
int needs_image(const char* what) {
  if (!root_entry) {
    print_open_first();
    return -2;
  }
  return not_available(what);
}
}  // namespace

int cmd_defaultdb(int, char**) { return needs_image("defaultdb"); }
int cmd_keymap(int, char**) { return needs_image("keymap"); }
int cmd_dbtodefault(int, char**) { return needs_image("dbtodef"); }
int cmd_localdbtodef(int, char**) { return needs_image("localdbtodef"); }
int cmd_dbcopy(int, char**) { return needs_image("dbcopy"); }
int cmd_db2def(int, char**) { return needs_image("db2def"); }
int cmd_datareset(int, char**) { return needs_image("datareset"); }
int cmd_showlanguage(int, char**) { return needs_image("showlang"); }
int cmd_setlanguage(int, char**) { return needs_image("setlang"); }

}  // namespace romsmith::shell
