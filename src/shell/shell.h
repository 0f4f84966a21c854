// The shell's entry: start-up rules, line reading and the interactive loop.
#pragma once

#include <cstdio>

namespace romsmith::shell {

// Writes the prompt, reads at most 254 characters of one line into the static line
// buffer; returns it, or null at end of input or on a read error.
char* readline(const char* prompt);
// Splits one trimmed line at spaces and runs its command.
void process_command(char* str);
// The program's usage and every command's usage text.
void print_usage(std::FILE* f);
// The program: returns the handler's result or 0. Before the command word it takes
// --help/-h, --version, --quiet, --strict, -f FILE and -c TEXT; an unknown option gives
// status 2.
int shell_main(int argc, char** argv);

}  // namespace romsmith::shell
