// Joining and splitting paths. "/" and "\\" both separate where the platform
// layer says so (basename, dirname).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace romsmith {

// `dir`, a "/" unless dir is non-empty and ends with "/" or `file` begins with "/",
// then `file`. An empty dir with a relative file gives "/file".
std::string catpath(std::string_view dir, std::string_view file);

// The path of entry `name` of the tree directory `dir` ("/" or "/a/b"): one "/" between
// them whatever the name holds, so a hostile name shows as it is.
std::string tree_child(std::string_view dir, std::string_view name);

// What follows the last "/", then of that what follows the last "\\".
std::string basename(std::string_view path);

// The path without its last component and the separators before it; "." when the
// path has no separator; "/" for a path directly under the root.
std::string dirname(std::string_view path);

// True when a name read from outside (an image, a merged file) may stand as one host
// path component: not empty, not "." or "..", and holding no '/' or zero byte.
bool is_plain_name(std::string_view name);

// A name from outside as it may be shown in a message: bytes outside printable ASCII as '?'.
std::string printable(std::string_view name);

// The first n characters of s (fewer when s is shorter).
std::string strndup(const char* s, std::size_t n);

}  // namespace romsmith
