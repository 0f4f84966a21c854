// Shell line handling: the input is a script of command lines, run as the interactive
// loop runs them, in a fresh working directory that holds a small image "img.bin".
// Lines that name host paths outside that directory, and the commands that build
// images from a configuration, are skipped: the fuzzer must not write across the host.
#include <strings.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/host_fs.h"
#include "common/numbers.h"
#include "flash/image.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "fuzz_support.h"
#include "romsmith/romsmith.h"
#include "shell/commands.h"
#include "shell/shell.h"
#include "shell/state.h"
#include "support/image_builder.h"

namespace sh = romsmith::shell;

namespace {

constexpr std::size_t kMaxInput = 4096;
constexpr int kMaxLines = 24;
constexpr std::size_t kReadChunk = 254;  // what one readline returns at most

std::vector<std::uint8_t> g_image;

std::vector<std::uint8_t> filler(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// A minifs volume of two blocks holding the box's three channel stores, as the data
// commands expect them in DATA.
std::vector<std::uint8_t> data_volume() {
  namespace mfs = romsmith::minifs;
  std::vector<std::uint8_t> volume(2 * mfs::kBlockBytes, 0xFF);
  mfs::minifs_device* dev = mfs::minifs_mount("", "/", volume.data(), volume.size());
  if (!dev) __builtin_trap();
  for (const char* name : {"sat.db", "tp.db", "prog.db"}) {
    auto b = romsmith::host_fs::read_file(std::string(ROMSMITH_FUZZ_DATA "/stores/") + name);
    mfs::minifs_Handle* h =
        b ? mfs::minifs_open(dev, (std::string("/") + name).c_str(), mfs::kOpenCreate | mfs::kOpenReadWrite, 0644)
          : nullptr;
    if (!h) __builtin_trap();
    (void)mfs::minifs_write(h, b->data(), static_cast<std::uint32_t>(b->size()), 0);
    mfs::minifs_close(h);
  }
  std::size_t n = 0;
  const std::uint8_t* p = mfs::minifs_mmap(dev, &n);
  if (!p) __builtin_trap();
  std::vector<std::uint8_t> image(p, p + n);
  romsmith::host_fs::x_munmap(p, n);
  mfs::minifs_umount(dev);
  image.resize(volume.size(), 0xFF);
  return image;
}

// BOOT, TABLE, a cramfs ROOT, a SquashFS APP and a minifs DATA partition.
void make_image() {
  auto fs = [](const char* name) {
    auto b = romsmith::host_fs::read_file(std::string(ROMSMITH_FUZZ_DATA "/config/") + name);
    if (!b) __builtin_trap();
    return *b;
  };
  romsmith::test::ImagePlan plan;
  plan.table_version = 2;
  plan.table_offset = 0x1000;
  plan.parts = {
      {.name = "BOOT", .start = 0, .total = 0x1000, .data = filler(600, 1), .id = 0},
      {.name = "TABLE", .start = 0x1000, .total = 0x1000, .data = {}, .id = 1},
      {.name = "ROOT", .start = 0x2000, .total = 0x4000, .data = fs("root.cramfs"),
       .fs_type = romsmith::flash::kFsCramfs, .id = 2},
      {.name = "APP", .start = 0x6000, .total = 0x4000, .data = fs("root.sqsh"),
       .fs_type = romsmith::flash::kFsSquashfs, .id = 3},
      {.name = "DATA", .start = 0x10000, .total = 0x20000, .data = data_volume(),
       .fs_type = romsmith::flash::kFsMinifs, .mode = 1, .id = 4},
  };
  g_image = romsmith::test::build_image(plan);
}

// Commands that would read a configuration and write an image of the size it names.
bool skipped_command(const char* word) {
  const sh::cmd_node* row = sh::get_cmd_func(word);
  return row && (row->func == sh::cmd_mkflash || row->func == sh::cmd_merge);
}

// A word naming a host path that may leave the working directory: absolute, upward, or
// through a symbolic link that an earlier command (a dump) left behind.
bool escapes(std::string_view word) {
  if (word.starts_with('/') || word.starts_with('~') || word.find("..") != std::string_view::npos)
    return true;
  const std::string w(word);
  for (std::size_t at = w.find('/');; at = w.find('/', at + 1)) {
    struct stat st {};
    if (::lstat(w.substr(0, at).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return true;
    if (at == std::string::npos) break;
  }
  return false;
}

bool allowed(const std::string& line) {
  std::string copy = line;
  bool first = true;
  char* save = nullptr;
  for (char* w = strtok_r(copy.data(), " ", &save); w; w = strtok_r(nullptr, " ", &save)) {
    if (first && skipped_command(w)) return false;
    if (escapes(w)) return false;
    first = false;
  }
  return true;
}

// The loop's own handling of one line read: trim, skip blanks, stop at a quit word.
// False when the script ends here.
bool run_line(std::string line) {
  char work[256];
  std::strncpy(work, line.c_str(), sizeof work - 1);
  work[sizeof work - 1] = '\0';
  romsmith::trim(work);
  if (!work[0]) return true;
  if (strcasecmp(work, "exit") == 0 || strcasecmp(work, "q") == 0 ||
      strcasecmp(work, "quit") == 0)
    return false;
  if (!allowed(work)) return true;
  sh::process_command(work);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (g_image.empty()) make_image();
  if (size > kMaxInput) return 0;
  romsmith::fuzz::FreshCwd cwd;
  if (!romsmith::host_fs::write_file("img.bin", g_image.data(), g_image.size())) __builtin_trap();
  std::string_view script(reinterpret_cast<const char*>(data), size);
  int lines = 0;
  romsmith::fuzz::run_to_end([&] {
    while (!script.empty() && lines < kMaxLines) {
      std::size_t nl = script.find('\n');
      std::size_t take = std::min({nl == std::string_view::npos ? script.size() : nl + 1,
                                   kReadChunk, script.size()});
      std::string line(script.substr(0, take));
      script.remove_prefix(take);
      ++lines;
      if (line.find('\0') != std::string::npos) line.resize(line.find('\0'));
      if (!run_line(line)) break;
    }
  });
  if (sh::root_entry) {
    ::flash_free(sh::root_entry);
    sh::root_entry = nullptr;
  }
  romsmith::flash::init_table_sect(1);
  return 0;
}
