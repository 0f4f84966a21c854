// Shared test helpers.
#include "support/test_support.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "common/console.h"
#include "common/host_fs.h"

namespace romsmith::test {

const std::vector<std::string> kAcceptedSquashfs = {
    "squashfs4/v4_default",     "squashfs4/v4_b4096",      "squashfs4/v4_b1m",
    "squashfs4/v4_bcj_x86",     "squashfs4/v4_dict50",     "squashfs4/v4_nofrag",
    "squashfs4/v4_alwaysfrag",  "squashfs4/v4_uncompressed", "squashfs4/v4_nodup",
    "squashfs4/v4_bigdir",      "squashfs3/v3_zlib",       "squashfs3/v3_lzma",
    "squashfs3/v3_lzma_eopm",   "squashfs3/v3_mixed",      "squashfs3/v3_best",
    "squashfs3/v3_nofrag",      "squashfs3/v3_alwaysfrag", "squashfs3/v3_uncompressed",
    "squashfs3/v3_checkdata",   "squashfs3/v3_minor0",     "squashfs3/v3_nodup",
    "squashfs3/v3_bigdir",      "squashfs4/v4_xattrs",     "squashfs4/v4_xattrs_noX",
};

ScratchDir::ScratchDir() {
  char buf[] = "scratch_XXXXXX";
  char* made = ::mkdtemp(buf);
  if (!made) throw std::runtime_error("mkdtemp failed");
  char* abs = ::realpath(made, nullptr);
  path_ = abs ? abs : made;
  std::free(abs);
}

ScratchDir::~ScratchDir() { host_fs::remove_tree(path_); }

InScratchDir::InScratchDir() {
  char buf[4096];
  if (::getcwd(buf, sizeof buf)) old_ = buf;
  if (::chdir(dir_.path().c_str()) != 0) throw std::runtime_error("chdir failed");
}

InScratchDir::~InScratchDir() {
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::perror("chdir");
}

namespace {
std::string read_all(std::FILE* f) {
  std::fflush(f);
  long end = std::ftell(f);
  std::string s(static_cast<std::size_t>(end), '\0');
  std::rewind(f);
  std::size_t got = std::fread(s.data(), 1, s.size(), f);
  s.resize(got);
  std::fseek(f, 0, SEEK_END);
  return s;
}
}  // namespace

CapturedConsole::CapturedConsole() : out_(std::tmpfile()), err_(std::tmpfile()) {
  console::set_streams(out_, err_);
}
CapturedConsole::~CapturedConsole() {
  console::set_streams(nullptr, nullptr);
  std::fclose(out_);
  std::fclose(err_);
}
std::string CapturedConsole::out() { return read_all(out_); }
std::string CapturedConsole::err() { return read_all(err_); }

std::string fixture(const std::string& relative) {
  return std::string(ROMSMITH_FIXTURES) + "/" + relative;
}

std::vector<std::uint8_t> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string shell_binary() { return ROMSMITH_SHELL_BIN; }

int run_command(const std::string& cmd, std::string* out) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  int st = ::pclose(p);
  if (out) *out = s;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace romsmith::test
