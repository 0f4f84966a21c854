// check, diff and map: reading image files without opening them as the shell's image.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>
#include <string>

#include "common/console.h"
#include "common/host_fs.h"
#include "flash/examine/check.h"
#include "flash/examine/diff.h"
#include "flash/examine/image_file.h"
#include "flash/examine/map.h"
#include "shell/commands.h"

namespace romsmith::shell {
namespace {

// Runs a flash routine on the files named on the command line and turns its result into one of
// three statuses: 0 for nothing to report, 1 for findings, 2 when the work could not be done. The
// check and diff handlers share an argument splitter and print text or JSON, while map takes its
// own --log switch and writes a picture file. Complaints go to console::err, apart from the
// report.
constexpr int kSound = 0;
constexpr int kFindings = 1;
constexpr int kTrouble = 2;

// Splits the arguments after the command into file names and the --json switch.
bool parse_args(int argc, char** argv, std::vector<const char*>& files, bool& json,
                std::size_t wanted) {
  json = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) json = true;
    else files.push_back(argv[i]);
  }
  // The switch may stand anywhere, but a misspelt one counts as a name: `check a.bin --jsn` gives
  // two names where one is wanted.
  return files.size() == wanted;
}

}  // namespace

int cmd_check(int argc, char** argv) {
  std::vector<const char*> files;
  bool json = false;
  if (!parse_args(argc, argv, files, json, 1)) {
    console::err("usage: %s\n", usage_of(cmd_check));
    return kTrouble;
  }
  const Result<flash::CheckReport> r = flash::check_image_file(files[0]);
  if (!r) {
    if (json) console::out("%s", flash::check_json(files[0], r).c_str());
    console::err("check: %s is not a flash image (%s)\n", files[0], r.status().message().c_str());
    return kTrouble;
  }
  const std::string text = json ? flash::check_json(files[0], r) : flash::check_text(files[0], *r);
  console::out("%s", text.c_str());
  return r->findings.empty() ? kSound : kFindings;
}

int cmd_diff(int argc, char** argv) {
  std::vector<const char*> files;
  bool json = false;
  if (!parse_args(argc, argv, files, json, 2)) {
    console::err("usage: %s\n", usage_of(cmd_diff));
    return kTrouble;
  }
  flash::DiffReport r = flash::diff_image_files(files[0], files[1]);
  const std::string text = json ? flash::diff_json(files[0], files[1], r) : flash::diff_text(r);
  console::out("%s", text.c_str());
  if (!r.status) {
    console::err("diff: %s\n", r.status.message().c_str());
    return kTrouble;
  }
  return r.lines.empty() ? kSound : kFindings;
}

int cmd_map(int argc, char** argv) {
  std::vector<const char*> files;
  bool log_scale = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--log") == 0) log_scale = true;
    else files.push_back(argv[i]);
  }
  if (files.size() != 2) {
    console::err("usage: %s\n", usage_of(cmd_map));
    return kTrouble;
  }
  const Result<std::unique_ptr<flash::InspectImage>> img = flash::inspect_open(files[0]);
  if (!img) {
    console::err("map: %s is not a flash image (%s)\n", files[0], img.status().message().c_str());
    return kTrouble;
  }
  // The picture replaces whatever has its name, links excepted: never the image itself.
  struct ::stat in_st {}, out_st {};
  if (::stat(files[0], &in_st) == 0 && ::lstat(files[1], &out_st) == 0 &&
      in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
    console::err("map: %s is the image itself; nothing written\n", files[1]);
    return kTrouble;
  }
  const std::string svg = flash::map_svg(**img, files[0], log_scale);
  if (!host_fs::write_file(files[1], svg.data(), svg.size())) {
    console::err("map: cannot write %s: %s\n", files[1], std::strerror(errno));
    return kTrouble;
  }
  return kSound;
}

}  // namespace romsmith::shell
