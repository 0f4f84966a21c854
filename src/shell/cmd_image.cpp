// Commands on the open image: open, ls, cat, add, rm, dump, dumppar, partition, clear.
// Handlers return 1 after reporting a failed operation, so a script sees the failure.
#include <sys/stat.h>

#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/console.h"
#include "flash/access.h"
#include "flash/build/save.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "romsmith/romsmith.h"
#include "shell/commands.h"
#include "shell/listing.h"
#include "shell/state.h"

namespace romsmith::shell {
namespace {

constexpr int kCatBuffer = 4194304;

}  // namespace

int cmd_flash_open(int argc, char** argv) {
  if (root_entry) {
    ::flash_free(root_entry);
    root_entry = nullptr;
  }
  if (argc < 2) return usage_error();
  root_entry = ::flash_load_bin(argv[1]);
  if (!root_entry) return 1;  // the loader said why; no image is open
  for (int i = 0; i < root_entry->count && i < flash::kMaxPartitions; ++i) {
    const partition_data& p = root_entry->list[static_cast<std::size_t>(i)];
    if (!flash::crc_failed(p)) continue;
    console::err("warning: partition %s fails its CRC-32 check (stored %08X, data %08X); save "
                 "keeps its bytes unless its files are edited\n",
                 flash::partition_name(*p.info).c_str(), p.info->crc32,
                 crc32(p.buf->data(), flash::used_bytes(p)));
  }
  return 0;
}

// Beside the two plain forms: `ls -l PARTITION` (one line per entry), `ls --json` and
// `ls --json PARTITION`. `ls -l` alone is the plain table, which is already long.
int cmd_flash_ls(int argc, char** argv) {
  if (!root_entry) {
    print_open_first();
    return -1;
  }
  const bool json = argc >= 2 && std::strcmp(argv[1], "--json") == 0;
  const bool long_form = argc >= 2 && std::strcmp(argv[1], "-l") == 0;
  if (json || long_form) {
    if (argc > 3) return usage_error();
    if (argc == 2) {
      if (json)
        print_table_json(*root_entry);
      else
        ::flash_printf(root_entry);
      return 0;
    }
    partition_data* p = flash::flash_get_partition(root_entry, argv[2]);
    if (!p || !p->info) return -1;
    if (json)
      print_partition_json(*p);
    else
      print_long_listing(*p);
    return 0;
  }
  if (argc == 1) {
    ::flash_printf(root_entry);
    return 0;
  }
  if (argc != 2) return usage_error();
  partition_data* p = flash::flash_get_partition(root_entry, argv[1]);
  if (!p || !p->info) return -1;
  const flash::FsOps* ops = flash::fs_ops_for(p->info->file_system_type);
  if (ops && ops->ls && p->fs) ops->ls(*p);
  return 0;
}

int cmd_flash_cat(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 2) return usage_error();
  std::vector<char> buf;
  try {
    buf.resize(kCatBuffer);
  } catch (const std::bad_alloc&) {
    console::out("%s failed at %s %d\n", "malloc", "main", 149);
    return -1;
  }
  int n = ::flash_read(root_entry, argv[1], buf.data(), kCatBuffer, 0);
  if (n > 0) console::out_bytes(buf.data(), static_cast<std::size_t>(n));
  console::out("\n");
  if (n <= 0) {
    // Only an empty file reads as nothing and is printed whole.
    std::string why = flash::read_fault(root_entry, argv[1]);
    if (n < 0 && why.empty()) why = std::string("the content of ") + argv[1] + " could not be read";
    if (!why.empty()) {
      console::err("error: cat: %s\n", why.c_str());
      return 1;
    }
  } else if (n == kCatBuffer) {
    const std::optional<std::uint64_t> size = flash::file_size(root_entry, argv[1]);
    if (size && *size > static_cast<std::uint64_t>(kCatBuffer))
      console::err("warning: cat: %s holds %llu bytes; only the first %d are printed\n", argv[1],
                   static_cast<unsigned long long>(*size), kCatBuffer);
  }
  return 0;
}

int cmd_flash_add(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 3) return usage_error();
  // An empty file cannot be mapped, yet it is a file like any other (a marker, an empty
  // configuration): it is stored without a mapping.
  struct ::stat st {};
  const bool empty = ::stat(argv[2], &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  flash::WriteOutcome w = empty ? flash::write_file(root_entry, argv[1], nullptr, 0)
                                : flash::add_file(root_entry, argv[1], argv[2]);
  if (!w.stored()) return write_failed(w, "cmd_flash_add");
  return 0;
}

int cmd_flash_rm(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 2) return usage_error();
  bool removed = false;
  if (flash::remove_file(root_entry, argv[1], &removed) < 0) return -1;
  if (!removed) {
    console::err("error: %s names nothing that could be removed\n", argv[1]);
    return 1;
  }
  return 0;
}

int cmd_flash_dump(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 2) return usage_error();
  return ::flash_dump(root_entry, argv[1]) < 0 ? 1 : 0;
}

int cmd_par_dump(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 3) return usage_error();
  return ::flash_partition_dump(root_entry, argv[1], argv[2]) < 0 ? 1 : 0;
}

int cmd_partition(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc != 3) return usage_error();
  if (::flash_update_f(root_entry, argv[1], argv[2]) < 0) {
    return execute_error("cmd_partition");
  }
  return 0;
}

int cmd_clear(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc != 2) return usage_error();
  if (::flash_update(root_entry, argv[1], nullptr, 0) < 0) {
    console::out("clear partition failed, may be this partition is not exist\n");
    return 1;
  }
  return 0;
}

}  // namespace romsmith::shell
