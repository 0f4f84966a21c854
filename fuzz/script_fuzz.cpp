// The batch-mode splitter (-f FILE, -c TEXT): any bytes either split into commands or
// fail with a line number; what splits, quoted again word by word, splits back into
// the same words.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "shell/script.h"

namespace sh = romsmith::shell;

namespace {

constexpr std::size_t kMaxInput = 1 << 16;

// One word in single quotes; a ' inside becomes '"'"'.
std::string quoted(const std::string& w) {
  std::string q = "'";
  for (char c : w) q += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return q + "'";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  romsmith::fuzz::init();
  if (size > kMaxInput) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::size_t lines = 1;
  for (char c : text) lines += c == '\n';
  sh::ScriptSyntax s = sh::split_script(text);
  if (s.error_line) {
    if (!s.commands.empty() || s.error.empty() || s.error_line < 1 ||
        static_cast<std::size_t>(s.error_line) > lines)
      __builtin_trap();
    return 0;
  }
  std::string again;
  int last_line = 0;
  for (const sh::ScriptCommand& c : s.commands) {
    if (c.words.empty() || c.line < last_line || static_cast<std::size_t>(c.line) > lines)
      __builtin_trap();
    last_line = c.line;
    for (const std::string& w : c.words) {
      if (w.find('\n') != std::string::npos) __builtin_trap();
      again += quoted(w) + " ";
    }
    again += ";\n";
  }
  sh::ScriptSyntax back = sh::split_script(again);
  if (back.error_line || back.commands.size() != s.commands.size()) __builtin_trap();
  for (std::size_t i = 0; i < s.commands.size(); ++i)
    if (back.commands[i].words != s.commands[i].words) __builtin_trap();
  return 0;
}
