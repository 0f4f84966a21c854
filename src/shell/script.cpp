// Batch mode: the script splitter and the runner that stops at the first failure.
#include "shell/script.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/console.h"
#include "common/process.h"
#include "romsmith/romsmith.h"
#include "shell/commands.h"
#include "shell/state.h"

namespace romsmith::shell {
namespace {

// Runs a script in two stages: split_script cuts the whole text into commands, and only if that
// succeeds does run_script_text run them in order. A quoting error on the last line therefore
// stops even the first command from running. Commands share the open image through root_entry,
// which is released at the end. The end hook must stay in place while commands run, so that one
// which ends the process ends only itself.
constexpr int kMaxArgs = 256;  // as the interactive loop, the last entry stays null

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Ends the process hook for the duration of a script: a command's documented exit
// becomes an exception the runner catches, so the script decides what follows.
class ScriptEndHook {
 public:
  // set_end_hook hands back the hook it replaces, and the destructor restores it however the scope
  // is left. Copying is deleted because a second object would restore it again.
  ScriptEndHook() : previous_(set_end_hook(throwing_end_hook)) {}
  ~ScriptEndHook() { set_end_hook(previous_); }
  ScriptEndHook(const ScriptEndHook&) = delete;
  ScriptEndHook& operator=(const ScriptEndHook&) = delete;

 private:
  EndHook previous_;
};

bool is_quit(const std::string& word) {
  return strcasecmp(word.c_str(), "exit") == 0 || strcasecmp(word.c_str(), "q") == 0 ||
         strcasecmp(word.c_str(), "quit") == 0;
}

// Runs one command; true when it succeeded.
bool run_command(const ScriptCommand& c) {
  // 255 words are accepted and 256 refused, so argv[255] at least stays null as the end mark.
  if (c.words.size() >= kMaxArgs) {
    console::err("too many arguments (at most %d)\n", kMaxArgs - 1);
    return false;
  }
  std::vector<std::string> words = c.words;  // handlers may write into their arguments
  std::vector<char*> argv(kMaxArgs, nullptr);
  // argv points into words, which must not grow or shrink from here on.
  for (std::size_t i = 0; i < words.size(); ++i) argv[i] = words[i].data();
  const int argc = static_cast<int>(words.size());
  // An empty word would find the first row; a script means no command by it.
  const cmd_node* row = words[0].empty() ? nullptr : get_cmd_func(argv[0]);
  if (!row) {
    console::out("not found command: %s\n", argv[0]);
    return false;
  }
  int rc = 0;
  try {
    rc = row->func(argc, argv.data());
  } catch (const ProcessEnded& ended) {
    // A command that ended the process with status 0, such as version, counts as success.
    return ended.status == 0;
  }
  if (rc == -1) console::out("\tusage: %s\n", row->helpbrief);
  if (rc != 0) return false;
  // open reports a file that is no image only through the loader's messages.
  return row->func != cmd_flash_open || root_entry != nullptr;
}

// Reads `fd` to its end into `bytes`: a file, a pipe or a device alike. 0, or the errno
// of the read that failed.
int read_stream(int fd, std::vector<std::uint8_t>& bytes) {
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    bytes.insert(bytes.end(), buf, buf + n);
  }
}

// A script named by path: a fifo is waited on, as the shell's own `<(...)` needs; a
// directory is refused.
int read_script(const char* path, std::vector<std::uint8_t>& bytes) {
  const int fd = ::open(path, O_RDONLY | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct ::stat st {};
  int error = ::fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error == 0) error = read_stream(fd, bytes);
  ::close(fd);
  return error;
}

}  // namespace

// Splits at newlines and semicolons: ls "a b"; rm x gives the words ls and a b, then rm and x. A #
// starts a comment only outside a word, so a#b is one word.
ScriptSyntax split_script(std::string_view text) {
  ScriptSyntax out;
  ScriptCommand cur;
  std::string word;
  bool in_word = false;
  int line = 1;
  std::size_t cmd_start = 0;
  auto end_word = [&] {
    // The flag decides, not the length, so a pair of empty quotes still gives an empty argument.
    if (in_word) cur.words.push_back(std::move(word));
    word.clear();
    in_word = false;
  };
  auto end_command = [&](std::size_t at) {
    end_word();
    // Blank lines and lines with only a comment hold no words and add no command.
    if (!cur.words.empty()) {
      std::string_view t = text.substr(cmd_start, at - cmd_start);
      while (!t.empty() && (is_blank(t.front()) || t.front() == '\n')) t.remove_prefix(1);
      while (!t.empty() && is_blank(t.back())) t.remove_suffix(1);
      cur.text = std::string(t);
      out.commands.push_back(std::move(cur));
    }
    cur = ScriptCommand{};
    cmd_start = at + 1;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Follows the current line until the first word starts, so an error names the line where the
    // command begins.
    if (cur.words.empty() && !in_word) cur.line = line;
    if (c == '\n' || c == ';') {
      end_command(i);
      if (c == '\n') ++line;
    } else if (is_blank(c)) {
      end_word();
    } else if (c == '#' && !in_word) {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
    } else if (c == '\'' || c == '"') {
      // A quote opens or continues a word, so a"b c"d is the single word ab cd.
      in_word = true;
      std::size_t j = i + 1;
      for (; j < text.size() && text[j] != c && text[j] != '\n'; ++j) {
        // Only double quotes have escapes, and only for a double quote or a backslash; before
        // other characters the backslash is kept.
        if (c == '"' && text[j] == '\\' && j + 1 < text.size() &&
            (text[j + 1] == '"' || text[j + 1] == '\\'))
          ++j;
        word += text[j];
      }
      // A quote cannot run past its line. The commands found so far are dropped, so the caller has
      // nothing to run.
      if (j >= text.size() || text[j] != c) {
        out.commands.clear();
        out.error_line = line;
        out.error = c == '"' ? "unterminated \" quote" : "unterminated ' quote";
        return out;
      }
      i = j;
    } else {
      in_word = true;
      word += c;
    }
  }
  // Ends a last command that has no newline after it.
  end_command(text.size());
  return out;
}

int run_script_text(const char* name, std::string_view text) {
  ScriptSyntax s = split_script(text);
  if (s.error_line) {
    console::err("%s:%d: %s; nothing was run\n", name, s.error_line, s.error.c_str());
    return 1;
  }
  ScriptEndHook hook;
  int status = 0;
  for (const ScriptCommand& c : s.commands) {
    // Quitting leaves the status at 0 and the remaining commands unrun.
    if (is_quit(c.words[0])) break;
    const bool ok = run_command(c);
    // Flushed first, so the command's own output comes before the failure message.
    console::flush();
    if (!ok) {
      console::err("%s:%d: command failed: %s\n", name, c.line, c.text.c_str());
      status = 1;
      break;
    }
  }
  if (root_entry) {
    ::flash_free(root_entry);
    // Cleared because the pointer is now freed and other code tests it to see whether an image is
    // open.
    root_entry = nullptr;
  }
  console::flush();
  return status;
}

int run_script_file(const char* source) {
  const bool from_stdin = std::strcmp(source, "-") == 0;
  std::vector<std::uint8_t> bytes;
  const int error = from_stdin ? read_stream(0, bytes) : read_script(source, bytes);
  if (error != 0) {
    console::err("romsmith: cannot read the script %s: %s\n", from_stdin ? "from standard input" : source,
                 std::strerror(error));
    return 1;
  }
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return run_script_text(from_stdin ? "<stdin>" : source, text);
}

}  // namespace romsmith::shell
