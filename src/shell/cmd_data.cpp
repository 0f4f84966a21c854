// The data commands: defaultdb, keymap, dbtodef, localdbtodef, dbcopy, db2def,
// datareset, showlang, setlang.
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/host_fs.h"
#include "flash/access.h"
#include "romsmith/romsmith.h"
#include "shell/commands.h"
#include "shell/state.h"
#include "stb/convert/default_data.h"
#include "stb/tools/tools.h"

namespace romsmith::shell {
namespace {

// Runs a writing tool for its outcome. The tools allocate their buffers; running out
// of memory is a failure the handler reports, not an end of the shell.
template <typename Tool>
flash::WriteOutcome run_tool(Tool&& tool) {
  flash::WriteOutcome w;
  try {
    tool(&w);
  } catch (const std::bad_alloc&) {
    console::err("error: out of memory\n");
    w = flash::WriteOutcome{};
  }
  return w;
}

void conversion_failed(const char* dir) {
  console::out("error: could not convert the stores in %s to default data\n", dir);
}

}  // namespace

int cmd_defaultdb(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 2) return usage_error();
  flash::WriteOutcome w =
      run_tool([&](flash::WriteOutcome* o) { stb::tools_default_db(root_entry, argv[1], o); });
  if (!w.stored()) return write_failed(w, "cmd_defaultdb");
  return 0;
}

int cmd_keymap(int argc, char** argv) {
  if (!root_entry || argc < 2) return 0;
  flash::WriteOutcome w =
      run_tool([&](flash::WriteOutcome* o) { stb::tools_keymap(root_entry, argv[1], o); });
  if (!w.stored()) return write_failed(w, "cmd_keymap");
  return 0;
}

int cmd_dbtodefault(int, char**) {
  if (no_image()) return -2;
  flash::WriteOutcome w =
      run_tool([&](flash::WriteOutcome* o) { stb::tools_dbtodef(root_entry, o); });
  if (!w.stored()) {
    flash::report_write_fault(w);
    return 1;
  }
  return 0;
}

int cmd_datareset(int argc, char** argv) { return cmd_dbtodefault(argc, argv); }

int cmd_localdbtodef(int argc, char** argv) {
  if (argc < 2) return usage_error();
  const std::string dir = argv[1];
  for (const char* store : {"sat.db", "prog.db", "tp.db"}) {
    std::string path = dir + "/" + store;
    if (!host_fs::exists(path)) {
      console::out("file %s not exist\n", path.c_str());
      return -2;
    }
  }
  if (no_image()) return -2;
  // A private, exclusively created file: a planted name cannot redirect the output.
  host_fs::TempFile out("tmp_XXXXXX");
  if (!out.ok()) {
    console::out("error: cannot create a temporary file in the current directory\n");
    return -2;
  }
  // The messages keep naming the file "tmp_file", as the conversion always has.
  Status st = stb::convert_default_data_to(dir.c_str(), out.fd(), "tmp_file");
  out.close();
  if (!st.is_ok()) {
    conversion_failed(dir.c_str());
    return -2;
  }
  // The add replaces the old file, which stays when the new one cannot be stored.
  flash::WriteOutcome w = flash::add_file(root_entry, stb::kDefaultDataPath, out.path().c_str());
  if (!w.stored()) return write_failed(w, "cmd_localdbtodef");
  return 0;
}

int cmd_dbcopy(int argc, char** argv) {
  if (no_image()) return -2;
  // A copy that could not be made (no directory, a store that cannot be read) is 1.
  if (argc < 2) {
    console::out("dbcopy to default directory(.)\n");
    return ::tools_dbcopy(root_entry, ".") < 0 ? 1 : 0;
  }
  if (::access(argv[1], F_OK) != 0) {
    console::out("directory(%s) not exits.\n", argv[1]);
    return 1;
  }
  console::out("dbcopy to directory(%s)\n", argv[1]);
  return ::tools_dbcopy(root_entry, argv[1]) < 0 ? 1 : 0;
}

int cmd_db2def(int argc, char** argv) {
  if (no_image()) return -2;
  if (argc < 3) return usage_error();
  ::tools_dbcopy(root_entry, argv[1]);
  if (!stb::convert_default_data(argv[1], argv[2]).is_ok()) {
    conversion_failed(argv[1]);
    return 1;
  }
  return 0;
}

int cmd_showlanguage(int, char**) {
  if (no_image()) return -2;
  std::vector<char> buf;
  try {
    buf.resize(stb::kLanguageBufferSize);
  } catch (const std::bad_alloc&) {
    console::out("%s failed at %s %d\n", "malloc", "main", 610);
    return 1;
  }
  int n = ::flash_read(root_entry, stb::kLanguagePath, buf.data(), stb::kLanguageBufferSize, 0);
  if (n > 0) console::out_bytes(buf.data(), static_cast<std::size_t>(n));
  console::out("\n");
  return 0;
}

int cmd_setlanguage(int argc, char** argv) {
  if (argc < 2) return -1;
  if (no_image()) return -2;
  std::optional<std::string> list = stb::build_language_list(argv[1]);
  if (!list) return usage_error();  // longer than the list's 1023 bytes
  console::out("\n");
  flash::WriteOutcome w =
      run_tool([&](flash::WriteOutcome* o) { stb::tools_language(root_entry, list->c_str(), o); });
  if (!w.stored()) return write_failed(w, "cmd_setlanguage");
  return 0;
}

}  // namespace romsmith::shell
