// Shared set-up of the fuzz targets.
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/console.h"
#include "common/host_fs.h"

namespace romsmith::fuzz {
namespace {

// Empty until init() has succeeded, which also makes it the flag that stops a second set-up.
std::string g_scratch;

void remove_scratch() {
  if (!g_scratch.empty()) host_fs::remove_tree(g_scratch);
}

}  // namespace

void init() {
  if (!g_scratch.empty()) return;
  // ROMSMITH_FUZZ_VERBOSE keeps the messages, for looking into one input.
  if (!std::getenv("ROMSMITH_FUZZ_VERBOSE")) {
    std::FILE* sink = std::fopen("/dev/null", "w");
    // The sink stays open for the life of the process because the console keeps writing to it.
    if (sink) console::set_streams(sink, sink);
  }
  set_end_hook(throwing_end_hook);
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp replaces the X characters in place, hence the
  // writable string.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/romsmith_fuzz_XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("romsmith fuzz: mkdtemp");
    std::abort();
  }
  g_scratch = templ;
  // Registered after g_scratch was constructed, so the handler runs before that string is
  // destroyed.
  std::atexit(remove_scratch);
}

const std::string& scratch() { return g_scratch; }

std::string put_file(const std::string& name, const std::uint8_t* data, std::size_t size) {
  std::string path = g_scratch + "/" + name;
  if (!host_fs::write_file(path, data, size)) {
    std::perror(path.c_str());
    std::abort();  // the host, not the input, is at fault
  }
  return path;
}

// All instances use the same directory name, so only one may be alive at a time. Leftovers are
// removed first, which covers an earlier run that never reached the destructor.
FreshCwd::FreshCwd() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) old_ = buf;
  path_ = g_scratch + "/cwd";
  host_fs::remove_tree(path_);
  if (!host_fs::make_dir(path_) || ::chdir(path_.c_str()) != 0) {
    std::perror(path_.c_str());
    std::abort();
  }
}

FreshCwd::~FreshCwd() {
  // Leaves the directory before deleting it. `old_` is empty when getcwd failed, and then there is
  // nowhere to return to.
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::perror(old_.c_str());
  host_fs::remove_tree(path_);
}

// Only extra entries trap; a listed name may be absent, since an input can end before its output
// is written. A directory that cannot be opened yields an empty range and passes.
void expect_only(const std::string& dir, std::initializer_list<const char*> names) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    bool known = false;
    for (const char* n : names) known = known || name == n;
    if (!known) {
      std::fprintf(stderr, "unexpected entry %s in %s\n", name.c_str(), dir.c_str());
      __builtin_trap();
    }
  }
}

void expect_plain_tree(const std::string& dir) {
  std::error_code ec;
  // A missing directory passes: many inputs are rejected before anything is dumped.
  if (!std::filesystem::is_directory(std::filesystem::symlink_status(dir, ec))) return;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The type is read without following links, so a link to a regular file is still caught as a
    // link.
    const auto type = it->symlink_status(ec).type();
    if (type != std::filesystem::file_type::directory &&
        type != std::filesystem::file_type::regular) {
      std::fprintf(stderr, "unexpected file type at %s\n", it->path().c_str());
      __builtin_trap();
    }
  }
}

void copy_files(const std::string& from, const std::string& to) {
  host_fs::make_dir(to);
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(from, ec)) {
    if (!e.is_regular_file()) continue;
    std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string(),
                               std::filesystem::copy_options::overwrite_existing, ec);
    // Stops at once, since inputs run against a partial set of data files would give results that
    // cannot be reproduced.
    if (ec) {
      std::fprintf(stderr, "cannot copy %s: %s\n", e.path().c_str(), ec.message().c_str());
      std::abort();
    }
  }
}

}  // namespace romsmith::fuzz
