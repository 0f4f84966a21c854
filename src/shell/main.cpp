// The romsmith executable.
#include "shell/shell.h"

int main(int argc, char** argv) { return romsmith::shell::shell_main(argc, argv); }
