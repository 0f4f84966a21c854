// What every fuzz target shares: a quiet console, an end hook that turns a documented
// process end into a normal end of the input, and scratch space on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>

#include "common/process.h"

namespace romsmith::fuzz {

// Once per process (later calls do nothing): both console streams go to /dev/null
// (unless ROMSMITH_FUZZ_VERBOSE is set),
// end_process throws ProcessEnded, and a private scratch directory is made under
// $TMPDIR (or /tmp); it is removed when the process exits normally.
void init();

// The absolute path of the scratch directory.
const std::string& scratch();

// Writes `size` bytes to scratch()/name, replacing it; returns the full path.
std::string put_file(const std::string& name, const std::uint8_t* data, std::size_t size);

// Runs `fn`; a ProcessEnded thrown through end_process ends it like a return.
// True when the input ended the process.
template <typename F>
bool run_to_end(F&& fn) {
  try {
    fn();
    return false;
  } catch (const ProcessEnded&) {
    return true;
  }
}

// A fresh empty directory below scratch() as the working directory while alive; the
// previous working directory is restored and the directory removed afterwards.
class FreshCwd {
 public:
  FreshCwd();
  ~FreshCwd();
  FreshCwd(const FreshCwd&) = delete;
  FreshCwd& operator=(const FreshCwd&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

// Traps unless `dir` holds no entries but `names`: a reader that writes files must not
// leave anything beside its target.
void expect_only(const std::string& dir, std::initializer_list<const char*> names);

// Traps when a symbolic link or anything but directories and regular files sits
// anywhere below `dir` (the dumps write nothing else).
void expect_plain_tree(const std::string& dir);

// Copies every regular file of `from` into `to` (made when missing).
void copy_files(const std::string& from, const std::string& to);

}  // namespace romsmith::fuzz
