// Shared test helpers: scratch directories, captured console output, fixtures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace romsmith::test {

// A fresh directory under the test's working directory, removed at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs in a scratch directory as the current directory while alive.
class InScratchDir {
 public:
  InScratchDir();
  ~InScratchDir();
  const std::string& path() const { return dir_.path(); }

 private:
  ScratchDir dir_;
  std::string old_;
};

// Captures what console::out and console::err print while alive.
class CapturedConsole {
 public:
  CapturedConsole();
  ~CapturedConsole();
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;
  std::string out();  // everything printed to the out stream so far
  std::string err();

 private:
  std::FILE* out_;
  std::FILE* err_;
};

// Path of a file under tests/fixtures.
std::string fixture(const std::string& relative);
// The SquashFS fixtures (path without ".sqsh") that the loader accepts, both versions.
extern const std::vector<std::string> kAcceptedSquashfs;
std::vector<std::uint8_t> read_bytes(const std::string& path);
void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
void write_text(const std::string& path, const std::string& text);
// `n` bytes that do not compress, the same for the same seed.
std::vector<std::uint8_t> noise(std::size_t n, std::uint32_t seed);
// Path of the built romsmith executable.
std::string shell_binary();
// Runs a command line through /bin/sh; stdout captured, exit status returned.
int run_command(const std::string& cmd, std::string* out);
// True when `text` is exactly one JSON document (RFC 8259), with nothing but white space
// around it.
bool is_one_json_document(const std::string& text);

}  // namespace romsmith::test
