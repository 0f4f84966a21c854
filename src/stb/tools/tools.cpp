// The data tools over the partition path operations.
#include "stb/tools/tools.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "flash/access.h"
#include "flash/fs/ops.h"
#include "flash/image.h"

namespace romsmith::stb {
namespace {

namespace fl = romsmith::flash;

constexpr const char* kStores[] = {"sat.db", "tp.db", "prog.db"};
// Paired by index with kStores in tools_dbtodef, so both arrays must keep the same order.
constexpr const char* kRootCopies[] = {"ROOT//sat.db", "ROOT//tp.db", "ROOT//prog.db"};

bool minifs_has_top_level(partition_data& p, const char* name) {
  const romsmith::flash::FsOps* ops = romsmith::flash::fs_ops_for(romsmith::flash::kFsMinifs);
  if (!ops || !ops->exists || !p.fs) return false;
  return ops->exists(p, name) == 1;
}

// Replaces `path` by a new file holding the bytes; skipped silently when it cannot be
// created.
void replace_local_file(const std::string& path, const std::uint8_t* data, int n) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::size_t left = static_cast<std::size_t>(n);
  while (left > 0) {
    // write may take fewer bytes than asked, so the loop moves on by what was accepted.
    ssize_t w = ::write(fd, data, left);
    if (w <= 0) break;
    data += w;
    left -= static_cast<std::size_t>(w);
  }
  ::close(fd);
}

}  // namespace

// For tp.db the result is "DATA/tp.db" or "DATA//home/qm/tp.db". The loop does not stop at a
// match, so a later matching partition replaces the name.
const char* db_name_get(::flash* entry, const char* db) {
  static char name[128];
  name[0] = '\0';
  if (!entry || !db) return name;
  for (int i = 0; i < entry->count && i < romsmith::flash::kMaxPartitions; ++i) {
    partition_data& p = entry->list[static_cast<std::size_t>(i)];
    if (!p.info || p.info->file_system_type != romsmith::flash::kFsMinifs) continue;
    // Compares four characters only, so a partition named "DATA2" matches too.
    if (std::strncmp(p.info->name, "DATA", 4) != 0) continue;
    // Always asks for sat.db, so the three stores come from one directory.
    const char* form = minifs_has_top_level(p, "sat.db") ? "DATA/%s" : "DATA//home/qm/%s";
    std::snprintf(name, sizeof name, form, db);
  }
  return name;
}

// Stores are copied one at a time, and a failure on a later one leaves the earlier copies in dir.
// The shared name buffer is no problem here, as each name is used before the next is built.
int tools_dbcopy(::flash* entry, const char* dir) {
  std::vector<std::uint8_t> buf(kStoreBufferSize);
  int total = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    int n = fl::flash_read(entry, db_name_get(entry, kStores[i]), buf.data(), kStoreBufferSize, 0);
    // Index 0 must remain sat.db in kStores for this exception to apply to the right store.
    if (n == 0 && i == 0) continue;  // an empty sat.db is allowed
    if (n <= 0) return -1;
    replace_local_file(std::string(dir) + "/" + kStores[i], buf.data(), n);
    total += n;
  }
  return total;
}

namespace {
int keep(const fl::WriteOutcome& w, fl::WriteOutcome* outcome) {
  if (outcome) *outcome = w;
  return w.result;
}
}  // namespace

// The default data file is removed first, before any store is read. A store that is empty or
// unreadable is skipped and does not count as a failure in outcome.
int tools_dbtodef(::flash* entry, fl::WriteOutcome* outcome) {
  fl::flash_rm(entry, kDefaultDataPath);
  std::vector<std::uint8_t> buf(kStoreBufferSize);
  bool all_stored = true;
  for (std::size_t i = 0; i < 3; ++i) {
    int n = fl::flash_read(entry, db_name_get(entry, kStores[i]), buf.data(), kStoreBufferSize, 0);
    if (n <= 0) continue;
    fl::WriteOutcome w = fl::write_file(entry, kRootCopies[i], buf.data(), n);
    // Later stores are still written after a failure, but only the first failing outcome is kept.
    if (!w.stored() && all_stored) {
      all_stored = false;
      keep(w, outcome);
    }
  }
  if (all_stored && outcome) *outcome = fl::WriteOutcome{0, AddFault::none, false, {}, {}};
  return 0;
}

// The list is stored without its terminating zero. language must not be null, since strlen reads
// it.
int tools_language(::flash* entry, const char* language, fl::WriteOutcome* outcome) {
  return keep(fl::write_file(entry, kLanguagePath, reinterpret_cast<const std::uint8_t*>(language),
                             static_cast<int>(std::strlen(language))),
              outcome);
}

int tools_keymap(::flash* entry, const char* filename, fl::WriteOutcome* outcome) {
  return keep(fl::add_file(entry, kKeymapPath, filename), outcome);
}

int tools_default_db(::flash* entry, const char* filename, fl::WriteOutcome* outcome) {
  fl::WriteOutcome w = fl::add_file(entry, kDefaultDataPath, filename);
  // The ROOT copies are what tools_dbtodef installs in place of this file; they go only after the
  // new file is in.
  if (w.stored())
    for (const char* path : {"ROOT//sat.db", "ROOT//prog.db", "ROOT//tp.db"}) fl::flash_rm(entry, path);
  return keep(w, outcome);
}

Status tools_datareset(::flash* entry) { return fl::flash_update(entry, "DATA", nullptr, 0); }

// For example, "eng;;fre" becomes "eng\nfre\n". A null or empty argument gives an empty list, not
// nullopt.
std::optional<std::string> build_language_list(const char* arg) {
  std::string list;
  const char* p = arg ? arg : "";
  while (*p) {
    const char* end = std::strchr(p, ';');
    std::size_t n = end ? static_cast<std::size_t>(end - p) : std::strlen(p);
    if (n > 0) {
      list.append(p, n);
      list.push_back('\n');
      // Checked after the newline is added, so newlines count: a single piece of 1022 bytes just
      // fits.
      if (list.size() > kLanguageListMax) return std::nullopt;
    }
    p += n;
    // Steps over one separator; with ";;" the next round finds an empty piece and adds nothing.
    if (*p == ';') ++p;
  }
  return list;
}

}  // namespace romsmith::stb
