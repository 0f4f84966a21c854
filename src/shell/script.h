// Batch mode: splitting a script (`-f FILE`, `-f -`, `-c TEXT`) into commands, and
// running them until the first one that fails.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace romsmith::shell {

// One command of a script and the line it starts on (counted from 1).
struct ScriptCommand {
  std::vector<std::string> words;
  int line = 0;
  std::string text;  // the command as written, for messages
};

struct ScriptSyntax {
  std::vector<ScriptCommand> commands;
  int error_line = 0;   // 0 when the whole script was understood
  std::string error;    // what is wrong on error_line
};

// Splits `text` into commands. Newlines and ';' end a command; spaces and tabs separate
// words; '#' at the start of a word comments out the rest of its line. '...' keeps
// everything up to the next ' as it is; "..." does too, except that \" and \\ stand for
// " and \. Elsewhere every character, backslashes included, is plain, so a line without
// quotes splits as the interactive loop splits it. A quote left open at the end of its
// line is an error; nothing is split then.
ScriptSyntax split_script(std::string_view text);

// Runs the script read from `source` (a file name, or "-" for standard input), or the
// text of `-c`. Returns 0 when every command succeeded or the script ended with
// exit/q/quit; 1, after naming the line on standard error, when the script cannot be
// read or split, or at the first command that fails: no row matches, the handler
// returns anything but 0, `open` leaves no image, or it ends the process with a non-zero
// status. A command that ends the process with status 0 (version, split, release) counts
// as done and the script goes on.
int run_script_file(const char* source);
int run_script_text(const char* name, std::string_view text);

}  // namespace romsmith::shell
