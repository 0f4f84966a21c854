// Start-up, the interactive loop and line splitting.
#include "shell/shell.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/console.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "common/progress.h"
#include "flash/settings.h"
#include "shell/commands.h"
#include "shell/script.h"

namespace romsmith::shell {
namespace {
// One buffer serves each call of readline, so a returned line lasts only until the next call.
char g_line[256];
constexpr int kMaxArgs = 256;
}  // namespace

char* readline(const char* prompt) {
  console::out("%s", prompt);
  console::flush();
  if (!std::fgets(g_line, 255, stdin)) return nullptr;  // at most 254 characters
  return g_line;
}

// Works in place: strtok_r writes terminators into `str`, and the argv handed to the handler
// points into that same buffer.
void process_command(char* str) {
  char* argv[kMaxArgs];
  for (char*& a : argv) a = nullptr;
  int argc = 0;
  char* save = nullptr;
  // Stopping at kMaxArgs - 1 words leaves the last slot null, so argv[argc] is a null pointer even
  // for the longest line. Runs of spaces give no empty words: "a  b" yields two.
  for (char* w = strtok_r(str, " ", &save); w && argc < kMaxArgs - 1;
       w = strtok_r(nullptr, " ", &save))
    argv[argc++] = w;
  if (argc == 0) return;
  const cmd_node* row = get_cmd_func(argv[0]);
  if (!row) {
    console::out("not found command: %s\n", argv[0]);
    return;
  }
  // Only -1 asks for the usage line. Other results are dropped here, so the interactive loop goes
  // on after a failed command.
  if (row->func(argc, argv) == -1) console::out("\tusage: %s\n", row->helpbrief);
}

void print_usage(std::FILE* f) {
  std::fprintf(f,
               "usage: romsmith [--quiet] [COMMAND [ARGUMENT...]]\n"
               "       romsmith [--quiet] -f FILE      run the commands in FILE (- for standard input)\n"
               "       romsmith [--quiet] -c 'COMMAND; COMMAND...'\n"
               "       romsmith --help | -h | --version\n"
               "Without a command, commands are read from standard input (prompt \">> \").\n"
               "-f and -c stop at the first command that fails, with status 1.\n"
               "--quiet: no progress lines on standard error, no loader notes on standard output.\n"
               "--strict: before the command, as --quiet: a configuration's warnings (a value read\n"
               "          as something else) are errors: nothing is built from it, status 1.\n"
               "commands:\n");
  for (const cmd_node* row = cmdtable; row->cmd; ++row) std::fprintf(f, "\t%s\n", row->helpbrief);
  std::fprintf(f, "\tquit/exit/q\n");
}

namespace {

// An unknown or incomplete option: the usage on standard error, status 2.
int bad_option(const char* what, const char* word) {
  console::err("romsmith: %s: %s\n", what, word);
  print_usage(console::err_stream());
  return 2;
}

// The options before the command word. Returns the process status when they settle
// it; otherwise leaves *next at the first word after them.
std::optional<int> run_options(int argc, char** argv, int* next) {
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; ++i) {
    const std::string_view opt = argv[i];
    if (opt == "--help" || opt == "-h") {
      print_usage(console::out_stream());
      return 0;
    }
    if (opt == "--version") {
      print_version();
      return 0;
    }
    if (opt == "--quiet") {
      progress::set_quiet(true);
      console::set_notes(false);
      continue;
    }
    if (opt == "--strict") {
      flash::flash_settings().strict = true;
      continue;
    }
    if (opt == "-f" || opt == "-c") {
      if (i + 1 >= argc) return bad_option("option needs an argument", argv[i]);
      if (i + 2 < argc) return bad_option("unexpected argument after the script", argv[i + 2]);
      return opt == "-f" ? run_script_file(argv[i + 1]) : run_script_text("-c", argv[i + 1]);
    }
    if (opt == "--") {
      ++i;
      break;
    }
    return bad_option("unknown option", argv[i]);
  }
  *next = i;
  return std::nullopt;
}

}  // namespace

int shell_main(int argc, char** argv) {
  // Started under a command's name, the program is that command: argv goes to the handler
  // unshifted and no option is parsed.
  if (argc > 0 && argv[0]) {
    // The program's own name: what follows the last '/' or '\'.
    std::string self = basename(argv[0]);
    if (const cmd_node* row = get_cmd_func(self.c_str())) {
      console::out("running %s\n", argv[0]);
      return row->func(argc, argv);
    }
  }
  // No row starts with '-', so options never take a command word's place.
  int first = 1;
  if (argc > 1 && argv[1][0] == '-' && argv[1][1]) {
    if (std::optional<int> status = run_options(argc, argv, &first)) return *status;
  }
  // A first word that matches no row is no error here; control falls through to the loop below.
  if (argc > first) {
    if (const cmd_node* row = get_cmd_func(argv[first]))
      return row->func(argc - first, argv + first);
  }
  // A private copy, since trimming and splitting both change the text.
  char work[256];
  while (char* line = readline(">> ")) {
    std::strncpy(work, line, sizeof work - 1);
    work[sizeof work - 1] = '\0';
    trim(work);
    if (!work[0]) continue;
    // The whole line is compared, in either case: "EXIT" ends the loop, "exit now" goes to
    // process_command.
    if (strcasecmp(work, "exit") == 0 || strcasecmp(work, "q") == 0 ||
        strcasecmp(work, "quit") == 0)
      break;
    process_command(work);
    console::flush();
  }
  return 0;
}

}  // namespace romsmith::shell
