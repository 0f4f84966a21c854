// Batch mode (-f, -c), the program's options and its progress lines, through the
// splitter itself and through the real binary (standard error included).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/host_fs.h"
#include "flash/image.h"
#include "shell/script.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::test {
namespace {

using Words = std::vector<std::vector<std::string>>;

// Drops the line numbers, so a whole script can be compared with a table of words in one step; the
// tests that care about lines compare those apart.
Words words_of(const shell::ScriptSyntax& s) {
  Words w;
  for (const shell::ScriptCommand& c : s.commands) w.push_back(c.words);
  return w;
}

TEST(ScriptSplit, WordsQuotesSeparatorsAndComments) {
  struct Case {
    const char* name;
    const char* text;
    Words words;
    std::vector<int> lines;
  };
  const Case cases[] = {
      {"spaces and tabs", "  ls \t ROOT  \n", {{"ls", "ROOT"}}, {1}},
      {"semicolons and newlines", "open a.bin; ls\n\nls ROOT;;\n", {{"open", "a.bin"}, {"ls"}, {"ls", "ROOT"}}, {1, 1, 3}},
      {"single quotes keep everything", "add 'ROOT//a b;#\"c' x", {{"add", "ROOT//a b;#\"c", "x"}}, {1}},
      {"double quotes and their escapes", "add \"a \\\"b\\\" \\\\ \\n\" x", {{"add", "a \"b\" \\ \\n", "x"}}, {1}},
      {"quotes join a word", "cat ROOT//'a b'\"c\"d", {{"cat", "ROOT//a bcd"}}, {1}},
      {"empty quotes are a word", "setlang ''", {{"setlang", ""}}, {1}},
      {"comments", "# whole line\nls # rest\nls a#b\n", {{"ls"}, {"ls", "a#b"}}, {2, 3}},
      {"backslashes are plain outside quotes", "open dir\\open x\\ y", {{"open", "dir\\open", "x\\", "y"}}, {1}},
      {"carriage returns", "ls\r\nls ROOT\r\n", {{"ls"}, {"ls", "ROOT"}}, {1, 2}},
      {"nothing", " \n# only\n;\n", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shell::ScriptSyntax s = shell::split_script(c.text);
    // 0 stands for "no error" because lines count from 1; the script with no commands at all must
    // give it too.
    EXPECT_EQ(s.error_line, 0);
    EXPECT_EQ(words_of(s), c.words);
    std::vector<int> lines;
    for (const shell::ScriptCommand& cmd : s.commands) lines.push_back(cmd.line);
    EXPECT_EQ(lines, c.lines);
  }
}

TEST(ScriptSplit, OpenQuoteFailsTheWholeScript) {
  for (const char* text : {"ls\nadd \"x y\nsave z\n", "ls\nadd 'x\" y\n", "ls; add 'x"}) {
    SCOPED_TRACE(text);
    shell::ScriptSyntax s = shell::split_script(text);
    EXPECT_EQ(s.error_line, text[2] == ';' ? 1 : 2);
    // The "ls" ahead of the bad quote is complete, but it must not be handed out either, or a
    // caller could run half a script.
    EXPECT_TRUE(s.commands.empty());
  }
}

// Runs the binary with `args` in the current directory; standard output and error
// apart.
struct ShellRun {
  int status;
  std::string out;
  std::string err;
};
ShellRun run_shell(const std::string& args) {
  ShellRun r;
  // `args` is pasted into a shell command line, so quotes in it are first read by the shell. Input
  // comes from /dev/null, so a binary that reads it meets the end at once instead of waiting.
  // stderr.txt lands in the current directory and is overwritten by the next run, which is why
  // callers enter a scratch directory first.
  r.status = run_command(shell_binary() + " " + args + " 2>stderr.txt </dev/null", &r.out);
  const std::vector<std::uint8_t> err = read_bytes("stderr.txt");
  r.err.assign(err.begin(), err.end());
  return r;
}

// A version 2 image whose APP partition is a SquashFS 4 fixture.
void write_squashfs_image(const std::string& path) {
  ImagePlan s;
  s.table_version = 2;
  // The same offset as the start of the TABLE partition below; change the two together.
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = {1, 2, 3}, .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "APP", .start = 0x20000, .total = 0x80000,
              .data = read_bytes(fixture("squashfs4/v4_default.sqsh")), .fs_type = 6, .id = 2}};
  write_bytes(path, build_image(s));
}

TEST(BatchMode, StopsAtTheFailingLineAndNamesIt) {
  InScratchDir here;
  write_squashfs_image("img.bin");
  write_text("script.txt", "open img.bin\n# a comment\n\nls NOSUCH   \nsave never.bin\n");
  ShellRun r = run_shell("-f script.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "script.txt:4: command failed: ls NOSUCH\n");
  EXPECT_FALSE(host_fs::exists("never.bin"));

  r = run_shell("-c 'open img.bin;ls APP; clear NOSUCH; save never.bin'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "-c:1: command failed: clear NOSUCH\n");
  EXPECT_FALSE(host_fs::exists("never.bin"));

  r = run_shell("-c 'open img.bin; frobnicate'");
  EXPECT_EQ(r.status, 1);
  // This text goes to standard output, unlike the "command failed" line, so it is looked for in
  // `out`.
  EXPECT_NE(r.out.find("not found command: frobnicate\n"), std::string::npos);

  // All good: status 0, and the save really happened.
  r = run_shell("-c 'open img.bin; save \"saved copy.bin\"'");
  EXPECT_EQ(r.status, 0) << r.err;
  // The double quotes reach the splitter because the shell sees them inside single quotes; the
  // splitter then removes them and keeps the space in the name.
  EXPECT_TRUE(host_fs::exists("saved copy.bin"));
}

TEST(BatchMode, SyntaxErrorRunsNothing) {
  InScratchDir here;
  write_squashfs_image("img.bin");
  write_text("script.txt", "open img.bin\nsave first.bin\nls \"APP\n");
  ShellRun r = run_shell("-f script.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "script.txt:3: unterminated \" quote; nothing was run\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(host_fs::exists("first.bin"));
}

TEST(BatchMode, ScriptFromStandardInputAndUnreadableScripts) {
  InScratchDir here;
  write_squashfs_image("img.bin");
  std::string out;
  // run_shell cannot be used here, since it takes input from /dev/null. The pipeline's status is
  // that of its last command, the binary, and 2>&1 puts both streams into `out`.
  EXPECT_EQ(run_command("printf 'open img.bin\\nls -l APP\\n' | " + shell_binary() + " -f - 2>&1", &out), 0);
  EXPECT_NE(out.find("crw-------     0     0  259,  300 2010-01-01 00:00:45 /dev/wide\n"),
            std::string::npos);
  // No image has been opened, so "ls" fails; the message names the script "<stdin>".
  EXPECT_EQ(run_command("printf 'ls\\n' | " + shell_binary() + " -f - 2>&1", &out), 1);
  EXPECT_NE(out.find("<stdin>:1: command failed: ls\n"), std::string::npos);

  ShellRun r = run_shell("-f no_such_script.txt");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "romsmith: cannot read the script no_such_script.txt: No such file or directory\n");
}

TEST(BatchMode, ScriptsFromPipesAndDevicesAreReadToTheirEnd) {
  InScratchDir here;
  write_squashfs_image("img.bin");
  ASSERT_EQ(::mkfifo("script.fifo", 0600), 0);
  ASSERT_TRUE(host_fs::make_dir("folder"));
  write_text("empty.txt", "");
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* out_has;  // in standard output
    std::string err;
  };
  // In the fifo case the binary runs in the background, because opening a fifo for reading waits
  // for a writer. "wait $!" then makes the binary's status, not that of cat, the result of the
  // whole line.
  const Case cases[] = {
      // The writer fills the fifo once the binary waits on it (and gives up should it not).
      {"a fifo", "-f script.fifo & timeout 20 sh -c 'cat script.txt > script.fifo'; wait $!", 0,
       "/dev/wide\n", ""},
      {"a pipe of the shell", "-f /dev/stdin < script.txt", 0, "/dev/wide\n", ""},
      {"/dev/null", "-f /dev/null", 0, "", ""},
      {"an empty file", "-f empty.txt", 0, "", ""},
      {"a directory", "-f folder", 1, "", "romsmith: cannot read the script folder: Is a directory\n"},
  };
  write_text("script.txt", "open img.bin\nls -l APP\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun r;
    // The parentheses make 2>stderr.txt cover the background job as well. Input is left alone
    // here: the </dev/null that run_shell appends would override the "< script.txt" of one case.
    r.status = run_command("(" + shell_binary() + " " + c.args + ") 2>stderr.txt", &r.out);
    const std::vector<std::uint8_t> err = read_bytes("stderr.txt");
    r.err.assign(err.begin(), err.end());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    // Searching for an empty string succeeds in any text, so cases that expect no output need this
    // exact check.
    if (!*c.out_has) {
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(BatchMode, CommandsThatEndTheProcessLetTheScriptGoOn) {
  InScratchDir here;
  write_squashfs_image("img.bin");
  // release ends the process with 0 when done: the script carries on with its image.
  ShellRun r = run_shell("-c 'release img.bin \"V1.2 final\"; version; ls --json'");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("romsmith private version:v2.6.5"), std::string::npos);
  // "ls" needs an open image, so finding the new release text here shows that the image outlived
  // the command.
  EXPECT_NE(r.out.find(" \"release\": \"V1.2 final\",\n"), std::string::npos);
  // ... and with 1 on failure: the script stops there.
  r = run_shell("-c 'release img.bin; version'");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out.find("private version"), std::string::npos);
  EXPECT_EQ(r.err, "-c:1: command failed: release img.bin\n");
}

TEST(ProgramOptions, UnknownOrIncompleteOptionsGiveStatusTwo) {
  InScratchDir here;
  struct Case {
    const char* args;
    const char* first_line;
  };
  // Status 2 marks a command line that could not be understood, apart from the 1 of a command that
  // failed.
  const Case cases[] = {
      {"--bogus", "romsmith: unknown option: --bogus\n"},
      {"-x ls", "romsmith: unknown option: -x\n"},
      {"-f", "romsmith: option needs an argument: -f\n"},
      {"-c 'ls' extra", "romsmith: unexpected argument after the script: extra\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ShellRun r = run_shell(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // rfind with position 0 can match only at the start, so this tests a prefix; the usage text
    // follows it on the same stream.
    EXPECT_EQ(r.err.rfind(c.first_line, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n\tmkflash <conf file> <flash file> [unchanged_fs]\n"), std::string::npos);
  }
  // Help that was asked for is a success and goes to standard output, whereas after a bad option
  // the usage goes to standard error.
  ShellRun h = run_shell("-h");
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.err, "");
  EXPECT_EQ(h.out, run_shell("--help").out);
  // Every row of the table, the 31 first, then the exit words.
  const std::size_t last_of_31 = h.out.find("\n\tclear <partition name>\n");
  ASSERT_NE(last_of_31, std::string::npos);
  // The search starts at the "clear" row, so an exit row placed before it would not count.
  EXPECT_NE(h.out.find("\tquit/exit/q\n", last_of_31), std::string::npos);
}

TEST(JsonChecker, TellsOneDocumentFromAnythingMore) {
  for (const char* good : {"{}", " [1, -2.5e3, \"a\\u00e9\\n\", true, null, {\"k\": []}]\n"})
    EXPECT_TRUE(is_one_json_document(good)) << good;
  // The second and last texts are a document with something before or after it, as a stray note on
  // standard output would leave. "\t" is a real tab here, which JSON forbids unescaped inside a
  // string.
  for (const char* bad : {"", "other link\n{}", "{}\n{}", "{\"a\": 1,}", "[01]", "\"tab\there\"", "{} x"})
    EXPECT_FALSE(is_one_json_document(bad)) << bad;
}

// Two images of one tree holding what the loaders keep without content (a link, a fifo),
// as a cramfs and a SquashFS 4 partition; the second has one file more. Their table
// is written into two TABLE partitions; two DATA partitions share a name.
void write_images_with_notes() {
  ASSERT_TRUE(host_fs::make_dir("tree"));
  write_text("tree/a", "hi\n");
  ASSERT_EQ(::symlink("a", "tree/link"), 0);
  ASSERT_EQ(::mkfifo("tree/pipe", 0644), 0);
  write_bytes("boot.bin", std::vector<std::uint8_t>(0x8000, 7));
  write_text("f.conf",
             "flash_size auto\nblock_size 64K\ntable_version 2\n"
             "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
             "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
             "ROOT tree false CRAMFS ro 0 1 auto 0x40000 0\n"
             "APP tree false SQUASHFS ro 0 1 auto 0x40000 0\n"
             "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
             "DATA boot.bin false RAW ro 0 1 auto 0x10000 0\n"
             "DATA boot.bin false RAW ro 0 1 auto 0x10000 0\n");
  ASSERT_EQ(run_shell("mkflash f.conf f.bin").status, 0);
  // Added between the two builds from one configuration, so f.bin and g.bin differ in both file
  // system partitions and diff has something to report.
  write_text("tree/b", "more\n");
  ASSERT_EQ(run_shell("mkflash f.conf g.bin").status, 0);
  write_bytes("short.bin", std::vector<std::uint8_t>(100, 0));
}

TEST(MachineOutput, JsonIsAllThereIsOnStandardOutput) {
  InScratchDir here;
  write_images_with_notes();
  constexpr const char* kNotes =
      "other link\nother pipe\n[squashfs_dir_scan_4 783] //pipe has other type 6]\n";
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* out_starts;  // nullptr: standard output is one JSON document
  };
  // For check and diff, 1 means something was found (the shared DATA name, the added file) and 2
  // that an input could not be examined; even then standard output must be one JSON document.
  // Nobody writes to tree/pipe, so a check that waited for a writer would hang.
  const Case cases[] = {
      {"ls --json of cramfs, --quiet", "--quiet -c 'open f.bin; ls --json ROOT'", 0, nullptr},
      {"ls --json of SquashFS, --quiet", "--quiet -c 'open f.bin; ls --json APP'", 0, nullptr},
      {"the notes without --quiet", "-c 'open f.bin; ls --json ROOT'", 0, kNotes},
      {"--quiet keeps errors", "--quiet -c 'open nofile.bin'", 1, "No such file or directory: nofile.bin\n"},
      {"check --json", "check --json f.bin", 1, nullptr},
      {"diff --json", "diff --json f.bin g.bin", 1, nullptr},
      {"check --json, no such file", "check --json nofile.bin", 2, nullptr},
      {"check --json, a directory", "check --json tree", 2, nullptr},
      {"check --json, a fifo", "check --json tree/pipe", 2, nullptr},
      {"diff --json, no image", "diff --json f.bin short.bin", 2, nullptr},
      {"diff --json, no such file", "diff --json nofile.bin f.bin", 2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShellRun r = run_shell(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.out_starts)
      EXPECT_EQ(r.out.rfind(c.out_starts, 0), 0u) << r.out;
    else
      EXPECT_TRUE(is_one_json_document(r.out)) << r.out;
  }
  // The table's backup copy shares its name soundly; the two DATA partitions do not.
  ShellRun check = run_shell("check --json f.bin");
  // Only the start of the finding is matched; the text after "another partition" may vary.
  EXPECT_NE(check.out.find("{\"partition\": \"DATA\", \"what\": \"name used by another partition"),
            std::string::npos) << check.out;
  EXPECT_EQ(check.out.find("{\"partition\": \"TABLE\""), std::string::npos) << check.out;
}

// Progress lines appear only on a terminal: `script` gives the program one.
bool have_script() { return run_command("command -v script >/dev/null 2>&1", nullptr) == 0; }

TEST(ProgressLines, OnlyOnATerminalAndNotWithQuiet) {
  InScratchDir here;
  write_squashfs_image("img.bin");
  // 70000 bytes do not fit in 0x10000 (65536), so z.conf gives BOOT 0x20000 and places the table
  // right behind it.
  write_bytes("boot.bin", std::vector<std::uint8_t>(70000, 7));
  write_text("z.conf",
             "table_version 2\nzlibmode true\n"
             "BOOT boot.bin false RAW ro 0 1 0 0x20000 0\n"
             "TABLE NULL false RAW ro 0 1 0x20000 0x10000 0\n");
  struct Case {
    const char* work;
    const char* commands;
    const char* line;  // the final state of the line, as a terminal passes it on
  };
  // "\r" returns to the start of the line for each redraw. The program ends the line with "\n",
  // which the terminal passes on as "\r\n".
  const Case cases[] = {
      {"SquashFS rebuild", "open img.bin; save out.bin", "\rbuilding SquashFS 100%\r\n"},
      {"zlib-mode save", "mkflash z.conf z.bin", "\rcompressing partitions 100%\r\n"},
      {"check", "check img.bin", "\rchecking 100%\r\n"},
      {"unpack", "unpack img.bin u", "\runpacking 100%\r\n"},
  };
  // Each run starts without the outputs of the one before (unpack wants a new directory).
  auto fresh = [] { ASSERT_EQ(run_command("rm -rf out.bin z.bin u", nullptr), 0); };
  const bool tty = have_script();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.work);
    fresh();
    // Not a terminal: nothing on standard error.
    ShellRun r = run_shell("-c '" + std::string(c.commands) + "'");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.err, "");
    // Without `script` the half that needs no terminal is still checked for each case.
    if (!tty) continue;
    auto on_tty = [&](const char* opts) {
      fresh();
      // Only standard output is dropped, inside the command, so what `script` captures is what
      // standard error showed on the terminal. The commands sit in single quotes within double
      // quotes, so a case's `commands` may hold neither kind.
      const std::string inner = shell_binary() + " " + opts + "-c '" + c.commands + "' >/dev/null";
      std::string out;
      // -e hands on the program's own exit status, -q silences the start and end notes of
      // `script`, and the recording goes to /dev/null while `out` takes the copy on standard
      // output.
      EXPECT_EQ(run_command("script -qec \"" + inner + "\" /dev/null", &out), 0);
      return out;
    };
    const std::string shown = on_tty("");
    EXPECT_NE(shown.find(c.line), std::string::npos) << shown;
    EXPECT_EQ(on_tty("--quiet "), "");
  }
  // Skipping comes last, so that failures in the checks made without a terminal are still
  // reported.
  if (!tty) GTEST_SKIP() << "script (util-linux) is not installed";
}

}  // namespace
}  // namespace romsmith::test
