// Shared set-up of the fuzz targets.
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/console.h"
#include "common/host_fs.h"

namespace romsmith::fuzz {
namespace {

std::string g_scratch;

void remove_scratch() {
  if (!g_scratch.empty()) host_fs::remove_tree(g_scratch);
}

}  // namespace

void init() {
  if (!g_scratch.empty()) return;
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink) console::set_streams(sink, sink);
  set_end_hook(throwing_end_hook);
  const char* tmp = std::getenv("TMPDIR");
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/romsmith_fuzz_XXXXXX";
  if (!::mkdtemp(templ.data())) {
    std::perror("romsmith fuzz: mkdtemp");
    std::abort();
  }
  g_scratch = templ;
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
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::perror(old_.c_str());
  host_fs::remove_tree(path_);
}

}  // namespace romsmith::fuzz
