// Runs the real romsmith binary on each transcript in cases/: NAME.in is fed on standard
// input, NAME.args (optional) gives the command-line words, NAME.out is the exact
// standard output and NAME.exit the exit status. Each case runs in a fresh directory
// holding "image.bin", a small version 2 image, "root_image.bin", an image whose ROOT
// partition is a cramfs tree (/etc/passwd, /etc/motd, /dvb/theme/keymap.xml, /empty)
// and whose DATA partition is an empty minifs volume,
// the local file "note.txt" and the empty directory "out". ROMSMITH_UPDATE_TRANSCRIPTS=1 rewrites
// the expected files from what the binary printed (review the diff before committing).
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/host_fs.h"
#include "cramfs/writer.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::test {
namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 1);
  return v;
}

void write_sample_image(const std::string& path) {
  ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(700), .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "LOGO", .start = 0x20000, .total = 0x8000, .data = pattern(2048), .fs_type = 0,
              .mode = 1, .id = 2, .reserved = 0x1000, .crc_enable = true}};
  write_bytes(path, build_image(s));
}

// The cramfs partition's bytes, made once with our own writer.
std::vector<std::uint8_t> sample_cramfs() {
  ScratchDir tree;
  for (const char* d : {"/etc", "/dvb", "/dvb/theme", "/empty"}) host_fs::make_dir(tree.path() + d);
  write_text(tree.file("etc/passwd"), "root::0:0:root:/root:/bin/sh\n");
  write_text(tree.file("etc/motd"), "welcome to the box\n");
  write_text(tree.file("dvb/theme/keymap.xml"), "<keymap version=\"1\"/>\n");
  ScratchDir out;
  if (!cramfs::mkfs_cramfs(tree.path().c_str(), out.file("root.cramfs").c_str()).is_ok()) return {};
  return read_bytes(out.file("root.cramfs"));
}

void write_root_image(const std::string& path, const std::vector<std::uint8_t>& cramfs) {
  ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(700), .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "ROOT", .start = 0x20000, .total = 0x20000, .data = cramfs, .fs_type = 2,
              .id = 2, .crc_enable = true},
             {.name = "DATA", .start = 0x40000, .total = 0x40000, .data = {}, .fs_type = 127,
              .mode = 1, .id = 3}};
  write_bytes(path, build_image(s));
}

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  if (DIR* d = opendir(ROMSMITH_SHELL_CASES)) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 3 && n.compare(n.size() - 3, 3, ".in") == 0) names.push_back(n.substr(0, n.size() - 3));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ShellTranscripts, EveryCaseMatches) {
  const std::string dir = ROMSMITH_SHELL_CASES;
  const bool update = std::getenv("ROMSMITH_UPDATE_TRANSCRIPTS") != nullptr;
  std::vector<std::string> names = case_names();
  ASSERT_FALSE(names.empty());
  const std::vector<std::uint8_t> cramfs = sample_cramfs();
  ASSERT_FALSE(cramfs.empty());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    InScratchDir here;
    write_sample_image("image.bin");
    write_root_image("root_image.bin", cramfs);
    write_text("note.txt", "a note from the host\n");
    ASSERT_TRUE(host_fs::make_dir("out"));
    std::string args = slurp(dir + "/" + name + ".args");
    while (!args.empty() && (args.back() == '\n' || args.back() == ' ')) args.pop_back();
    std::string binary = shell_binary();
    // NAME.args may start with "@as NAME " to run the binary through a link of that name.
    if (args.rfind("@as ", 0) == 0) {
      std::size_t sp = args.find(' ', 4);
      std::string link = args.substr(4, sp == std::string::npos ? std::string::npos : sp - 4);
      ASSERT_EQ(::symlink(binary.c_str(), link.c_str()), 0);
      binary = "./" + link;
      args = sp == std::string::npos ? "" : args.substr(sp + 1);
    }
    std::string out;
    int status = run_command(binary + " " + args + " < '" + dir + "/" + name + ".in' 2>/dev/null", &out);
    if (update) {
      write_text(dir + "/" + name + ".out", out);
      write_text(dir + "/" + name + ".exit", std::to_string(status) + "\n");
      continue;
    }
    EXPECT_EQ(out, slurp(dir + "/" + name + ".out"));
    EXPECT_EQ(std::to_string(status) + "\n", slurp(dir + "/" + name + ".exit"));
  }
}

}  // namespace
}  // namespace romsmith::test
