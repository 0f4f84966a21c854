// Start-up, the interactive loop and line splitting.
#include "shell/shell.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "shell/commands.h"

namespace romsmith::shell {
namespace {
char g_line[256];
constexpr int kMaxArgs = 256;
}  // namespace

char* readline(const char* prompt) {
  console::out("%s", prompt);
  console::flush();
  if (!std::fgets(g_line, 255, stdin)) return nullptr;  // at most 254 characters
  return g_line;
}

void process_command(char* str) {
  char* argv[kMaxArgs];
  for (char*& a : argv) a = nullptr;
  int argc = 0;
  char* save = nullptr;
  for (char* w = strtok_r(str, " ", &save); w && argc < kMaxArgs - 1;
       w = strtok_r(nullptr, " ", &save))
    argv[argc++] = w;
  if (argc == 0) return;
  const cmd_node* row = get_cmd_func(argv[0]);
  if (!row) {
    console::out("not found command: %s\n", argv[0]);
    return;
  }
  if (row->func(argc, argv) == -1) console::out("\tusage: %s\n", row->helpbrief);
}

int shell_main(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    // The program's own name: what follows the last '/' or '\'.
    std::string self = basename(argv[0]);
    if (const cmd_node* row = get_cmd_func(self.c_str())) {
      console::out("running %s\n", argv[0]);
      return row->func(argc, argv);
    }
  }
  if (argc > 1) {
    if (const cmd_node* row = get_cmd_func(argv[1])) return row->func(argc - 1, argv + 1);
  }
  char work[256];
  while (char* line = readline(">> ")) {
    std::strncpy(work, line, sizeof work - 1);
    work[sizeof work - 1] = '\0';
    trim(work);
    if (!work[0]) continue;
    if (strcasecmp(work, "exit") == 0 || strcasecmp(work, "q") == 0 ||
        strcasecmp(work, "quit") == 0)
      break;
    process_command(work);
    console::flush();
  }
  return 0;
}

}  // namespace romsmith::shell
