// help, version, info and the compression self-test.
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/console.h"
#include "common/host_fs.h"
#include "common/process.h"
#include "shell/commands.h"

namespace romsmith::shell {

// Answers help from cmdtable, prints the version and build details, and runs a zlib round trip
// over test.bin in the current directory. cmd_version and cmd_info finish through end_process
// instead of returning a result. The round trip goes through the disk: test.bin is compressed into
// test.bin.zlib, that file is read back, and its decompressed bytes go to a.bin. A failure
// reported on the way prints a message and returns -1.
int cmd_help(int argc, char** argv) {
  if (argc == 2) {
    for (const cmd_node* row = cmdtable; row->cmd; ++row) {
      // The whole name must match here, while get_cmd_func accepts a prefix: "help mk" finds no
      // command, although "mk" alone runs the first row that starts so.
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
  // Inside a script the end hook turns this into a ProcessEnded with status 0, which run_command
  // counts as success, so the script goes on.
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
  // The build's pieces are joined with spaces, some of them empty: one space between words.
  std::string link;
  for (const char* c = ROMSMITH_LINK_FLAGS; *c; ++c)
    if (*c != ' ' || (!link.empty() && link.back() != ' ')) link += *c;
  while (!link.empty() && link.back() == ' ') link.pop_back();
  console::out("linker parameters: %s\n", link.c_str());
  end_process(0);
}

namespace {

// Writes one of the self-test's fixed names as a new file put in place whole: a link
// planted under the name is replaced, never followed. False with a message on failure.
bool write_result(const char* name, const unsigned char* data, std::size_t n) {
  if (host_fs::write_file(name, data, n)) return true;
  console::out("error: cannot write %s: %s\n", name, std::strerror(errno));
  return false;
}

}  // namespace

int cmd_tmpdebug(int, char**) {
  const char* name = "test.bin";
  // Opened without waiting: a fifo under the name is refused, not read for ever.
  host_fs::InputFile in(name);
  if (!in.ok()) {
    console::out("file(%s) get stat failed.\n", name);
    return -1;
  }
  const int size = static_cast<int>(in.size());
  console::out("file(%s) st.st_size=%d\n", name, size);
  std::vector<unsigned char> src;
  try {
    src.resize(static_cast<std::size_t>(in.size()));
  } catch (...) {
    console::out("%s:%d malloc failed, malloc len=%d.\n", "cmd_tmpdebug", 253, size);
    return -1;
  }
  if (!in.read_at(0, src.data(), src.size()) || !in.unchanged()) {
    console::out("%s:%d fread actual read size(%d) not equal file size(%d).\n", "cmd_tmpdebug",
                 258, 0, size);
    console::out("error: %s\n", in.error().c_str());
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
  if (!write_result("test.bin.zlib", dst.data(), dst_len)) return -1;
  auto back = host_fs::read_file("test.bin.zlib");
  if (!back || back->size() < dst_len) {
    console::out("%s:%d fread actual read size(%d) not equal file size(%d).\n", "cmd_tmpdebug",
                 283, back ? static_cast<int>(back->size()) : 0, static_cast<int>(dst_len));
    return -1;
  }
  // Room for the whole of test.bin and one byte more, so that any ratio inflates whole
  // and a stream that gives more than the original is seen.
  uLongf out_len = static_cast<uLongf>(src.size() + 1);
  std::vector<unsigned char> out(out_len);
  ret = uncompress(out.data(), &out_len, back->data(), static_cast<uLong>(dst_len));
  if (ret != Z_OK || out_len != src.size() ||
      (!src.empty() && std::memcmp(out.data(), src.data(), src.size()) != 0)) {
    const std::string got = ret == Z_BUF_ERROR ? "more bytes"
                            : ret != Z_OK      ? zError(ret)
                            : out_len != src.size() ? std::to_string(out_len) + " bytes"
                                                    : "other bytes";
    console::err("error: tmpdebug: test.bin.zlib does not inflate to the %zu bytes of test.bin "
                 "(%s); a.bin not written\n",
                 src.size(), got.c_str());
    return 1;
  }
  console::out("decompress success, src_len=%d, dst_len=%d.\n", static_cast<int>(dst_len),
               static_cast<int>(out_len));
  if (!write_result("a.bin", out.data(), out_len)) return -1;
  return 0;
}

}  // namespace romsmith::shell
