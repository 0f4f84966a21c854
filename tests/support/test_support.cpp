// Shared test helpers.
#include "support/test_support.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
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
    "squashfs4/v4_bigdir",      "squashfs4/v4_gzip",       "squashfs4/v4_comp_gzip",
    "squashfs4/v4_comp_lzma",   "squashfs4/v4_comp_lzo",   "squashfs4/v4_comp_lzo1",
    "squashfs4/v4_comp_lz4",    "squashfs4/v4_comp_zstd",  "squashfs3/v3_zlib",       "squashfs3/v3_lzma",
    "squashfs3/v3_lzma_eopm",   "squashfs3/v3_mixed",      "squashfs3/v3_best",
    "squashfs3/v3_nofrag",      "squashfs3/v3_alwaysfrag", "squashfs3/v3_uncompressed",
    "squashfs3/v3_checkdata",   "squashfs3/v3_minor0",     "squashfs3/v3_nodup",
    "squashfs3/v3_bigdir",      "squashfs4/v4_xattrs",     "squashfs4/v4_xattrs_noX",
};

ScratchDir::ScratchDir() {
  char buf[] = "scratch_XXXXXX";
  char* made = ::mkdtemp(buf);
  if (!made) throw std::runtime_error("mkdtemp failed");
  // The path is made absolute so that path() and file() stay valid after the working directory
  // changes, as InScratchDir does. If realpath fails, the relative name is kept.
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

// Leaving the directory happens in the destructor body, which runs before dir_ is destroyed, so
// the tree is removed only after the process has moved out of it.
InScratchDir::~InScratchDir() {
  if (!old_.empty() && ::chdir(old_.c_str()) != 0) std::perror("chdir");
}

namespace {
std::string read_all(std::FILE* f) {
  std::fflush(f);
  // The size comes from the current position, which is the end of the data as long as writes leave
  // the stream there.
  long end = std::ftell(f);
  std::string s(static_cast<std::size_t>(end), '\0');
  std::rewind(f);
  std::size_t got = std::fread(s.data(), 1, s.size(), f);
  s.resize(got);
  // Going back to the end lets later output append and keeps the next ftell correct. C also
  // requires a reposition when an update stream switches from reading to writing.
  std::fseek(f, 0, SEEK_END);
  return s;
}
}  // namespace

CapturedConsole::CapturedConsole() : out_(std::tmpfile()), err_(std::tmpfile()) {
  console::set_streams(out_, err_);
}
CapturedConsole::~CapturedConsole() {
  // The console must drop these streams before they are closed, or it would keep dangling
  // pointers.
  console::set_streams(nullptr, nullptr);
  std::fclose(out_);
  std::fclose(err_);
}
std::string CapturedConsole::out() { return read_all(out_); }
std::string CapturedConsole::err() { return read_all(err_); }

std::string fixture(const std::string& relative) {
  return std::string(ROMSMITH_FIXTURES) + "/" + relative;
}

// A file that cannot be opened gives an empty vector, the same result as an empty file.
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

std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1103515245u + 12345u;
    b[i] = static_cast<std::uint8_t>(seed >> 16);
  }
  return b;
}

// Only stdout goes through the pipe; stderr stays the caller's unless cmd redirects it. A null out
// discards the text, and if popen fails *out is left untouched.
int run_command(const std::string& cmd, std::string* out) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) s.append(buf, n);
  // Output is read to end of file first, so a child with much to print does not block on a full
  // pipe.
  int st = ::pclose(p);
  if (out) *out = s;
  // pclose returns a wait status, not the exit code: "exit 3" yields 3 here, while a shell killed
  // by a signal yields -1, as a failed popen does.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

// A strict recursive-descent reader that only says whether the text parses.
class JsonChecker {
 public:
  explicit JsonChecker(const std::string& t) : t_(t) {}
  bool whole() {
    space();
    if (!value(0)) return false;
    space();
    return i_ == t_.size();
  }

 private:
  bool value(int depth) {
    if (depth > 512 || i_ >= t_.size()) return false;
    switch (t_[i_]) {
      case '{': return members('}', depth, true);
      case '[': return members(']', depth, false);
      case '"': return string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      default: return number();
    }
  }
  bool members(char close, int depth, bool object) {
    ++i_;
    space();
    if (i_ < t_.size() && t_[i_] == close) {
      ++i_;
      return true;
    }
    for (;;) {
      if (object) {
        if (i_ >= t_.size() || t_[i_] != '"' || !string()) return false;
        space();
        if (i_ >= t_.size() || t_[i_++] != ':') return false;
        space();
      }
      if (!value(depth + 1)) return false;
      space();
      if (i_ >= t_.size()) return false;
      const char c = t_[i_++];
      if (c == close) return true;
      if (c != ',') return false;
      space();
    }
  }
  bool string() {
    ++i_;
    while (i_ < t_.size()) {
      const unsigned char c = static_cast<unsigned char>(t_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (i_ >= t_.size()) return false;
      const char e = t_[i_++];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k, ++i_)
          if (i_ >= t_.size() || !std::isxdigit(static_cast<unsigned char>(t_[i_]))) return false;
      } else if (e == '\0' || !std::strchr("\"\\/bfnrt", e)) {
        return false;
      }
    }
    return false;
  }
  bool number() {
    const std::size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    if (i_ < t_.size() && t_[i_] == '0') {
      ++i_;
    } else if (!digits()) {
      return false;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      ++i_;
      if (!digits()) return false;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      ++i_;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) ++i_;
      if (!digits()) return false;
    }
    return i_ > start;
  }
  bool digits() {
    const std::size_t start = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    return i_ > start;
  }
  bool word(const char* w) {
    const std::size_t n = std::strlen(w);
    if (t_.compare(i_, n, w) != 0) return false;
    i_ += n;
    return true;
  }
  void space() {
    while (i_ < t_.size() && t_[i_] && std::strchr(" \t\r\n", t_[i_])) ++i_;
  }

  const std::string& t_;
  std::size_t i_ = 0;
};

}  // namespace

bool is_one_json_document(const std::string& text) { return JsonChecker(text).whole(); }

}  // namespace romsmith::test
