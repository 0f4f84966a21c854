// help, version, info and the compression self-test.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "common/console.h"
#include "common/process.h"
#include "shell/commands.h"

namespace romsmith::shell {

int cmd_help(int argc, char** argv) {
  if (argc == 2) {
    for (const cmd_node* row = cmdtable; row->cmd; ++row) {
      if (std::strcmp(row->cmd, argv[1]) == 0) {
        console::out("\t%s\n", row->helpbrief);
        return 0;
      }
    }
    console::out("no such command\n");
    return 0;
  }
  for (const cmd_node* row = cmdtable; row->cmd; ++row) console::out("\t%s\n", row->helpbrief);
  console::out("\tquit/exit/q\n");
  return 0;
}

void print_version() {
  console::out("%s\n", "romsmith private version:v2.6.5  --20190313");
  console::out("%s\n", "romsmith branch version:v1.9-dev --20191017");
}

int cmd_version(int, char**) {
  print_version();
  end_process(0);
}

#ifndef ROMSMITH_BUILD_PLATFORM
#define ROMSMITH_BUILD_PLATFORM "unknown"
#endif
#ifndef ROMSMITH_LINK_FLAGS
#define ROMSMITH_LINK_FLAGS ""
#endif

int cmd_info(int, char**) {
  console::out("build information: romsmith v2.6.5, built %s %s\n", __DATE__, __TIME__);
  console::out("compiler: %s\n", __VERSION__);
  console::out("build platform: %s\n", ROMSMITH_BUILD_PLATFORM);
  console::out("linker parameters: %s\n", ROMSMITH_LINK_FLAGS);
  end_process(0);
}

namespace {
// Reads up to n bytes of `name`; returns the count read.
std::size_t read_some(const char* name, unsigned char* buf, std::size_t n) {
  std::FILE* f = std::fopen(name, "rb");
  if (!f) return 0;
  std::size_t got = std::fread(buf, 1, n, f);
  std::fclose(f);
  return got;
}
}  // namespace

int cmd_tmpdebug(int, char**) {
  const char* name = "test.bin";
  struct stat st {};
  std::FILE* probe = std::fopen(name, "rb");
  if (!probe || ::stat(name, &st) != 0) {
    if (probe) std::fclose(probe);
    console::out("file(%s) get stat failed.\n", name);
    return -1;
  }
  std::fclose(probe);
  const int size = static_cast<int>(st.st_size);
  console::out("file(%s) st.st_size=%d\n", name, size);
  std::vector<unsigned char> src;
  try {
    src.resize(static_cast<std::size_t>(st.st_size));
  } catch (...) {
    console::out("%s:%d malloc failed, malloc len=%d.\n", "cmd_tmpdebug", 253, size);
    return -1;
  }
  std::size_t got = read_some(name, src.data(), src.size());
  if (got < src.size()) {
    console::out("%s:%d fread actual read size(%d) not equal file size(%d).\n", "cmd_tmpdebug",
                 258, static_cast<int>(got), size);
    return -1;
  }
  uLongf dst_len = static_cast<uLongf>(src.size() + src.size() / 1000 + 13);
  std::vector<unsigned char> dst(dst_len);
  int ret = compress2(dst.data(), &dst_len, src.data(), static_cast<uLong>(src.size()), 9);
  if (ret != Z_OK) {
    console::out("compress error, ret = %d.\n", ret);
    return -1;
  }
  console::out("compress success, src_len=%d, dst_len=%d.\n", size, static_cast<int>(dst_len));
  if (std::FILE* f = std::fopen("test.bin.zlib", "wb")) {
    std::fwrite(dst.data(), 1, dst_len, f);
    std::fclose(f);
  }
  std::vector<unsigned char> back(dst_len);
  got = read_some("test.bin.zlib", back.data(), back.size());
  if (got < back.size()) {
    console::out("%s:%d fread actual read size(%d) not equal file size(%d).\n", "cmd_tmpdebug",
                 283, static_cast<int>(got), static_cast<int>(dst_len));
    return -1;
  }
  uLongf out_len = dst_len * 10;
  std::vector<unsigned char> out(out_len ? out_len : 1);
  uncompress(out.data(), &out_len, back.data(), static_cast<uLong>(back.size()));
  console::out("decompress success, src_len=%d, dst_len=%d.\n", static_cast<int>(dst_len),
               static_cast<int>(out_len));
  if (std::FILE* f = std::fopen("a.bin", "wb")) {
    std::fwrite(out.data(), 1, out_len, f);
    std::fclose(f);
  }
  return 0;
}

}  // namespace romsmith::shell
