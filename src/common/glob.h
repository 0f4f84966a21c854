// Shell-style wildcards over paths, as exclusion lists use them.
#pragma once

#include <string_view>

namespace romsmith {

// True when `path` ("a/b/c", no leading '/') matches `pattern`: '*' any run of
// characters within one component, '?' one character other than '/', "[...]" one
// character of a set (ranges a-z, '!' or '^' first to negate), "**" any run of whole
// components ("a/**/b" takes a/b and a/x/y/b, "**/core" every core, "dir/**" what lies
// below dir), '\' makes the next character plain. A leading '/' of the pattern is
// ignored.
bool glob_match(std::string_view pattern, std::string_view path);

}  // namespace romsmith
