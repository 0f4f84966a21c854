// The data tools and the data commands, as far as they do not need a file system
// inside the image.
#include "stb/tools/tools.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/host_fs.h"
#include "flash/image.h"
#include "romsmith/romsmith.h"
#include "shell/commands.h"
#include "shell/state.h"
#include "stb/convert/records.h"
#include "stb/store/minidb.h"
#include "support/test_support.h"

namespace romsmith::stb {
namespace {

// An image record in memory with the given partitions (name, type); no data.
class MemImage {
 public:
  // The list entries point into infos_ of this same object, so a copy would still refer to the
  // source's entries. The tests build each image in place and hand out a pointer to it.
  MemImage(std::initializer_list<std::pair<const char*, int>> parts) {
    for (const auto& [name, type] : parts) {
      partition_info& in = infos_[static_cast<std::size_t>(img_.count)];
      // strncpy pads short names with zeros, and adds no terminator when a name fills the field.
      std::strncpy(in.name, name, sizeof in.name);
      in.file_system_type = static_cast<std::int8_t>(type);
      img_.list[static_cast<std::size_t>(img_.count)].info = &in;
      img_.count += 1;
    }
  }
  ::flash* get() { return &img_; }

 private:
  ::flash img_;
  // Storage for the descriptors, with room for the highest number of partitions an image can have.
  // It must live as long as the image is in use.
  partition_info infos_[romsmith::flash::kMaxPartitions] = {};
};

// A partition qualifies when its name begins with DATA and its type is 127. The result is an empty
// string when none does.
TEST(DbNameGet, PicksTheLastMinifsDataPartition) {
  struct Case {
    const char* name;
    MemImage image;
    const char* expected;
  };
  // DATA with type 0 fails on the type and XDATA with 127 on the name. DATA1 passes, yet the path
  // in the result still starts with plain DATA.
  Case cases[] = {
      {"no partitions", MemImage{}, ""},
      {"raw DATA", MemImage{{"DATA", 0}}, ""},
      {"minifs not named DATA", MemImage{{"XDATA", 127}, {"ROOT", 2}}, ""},
      {"DATA without a volume", MemImage{{"ROOT", 2}, {"DATA", 127}}, "DATA//home/qm/tp.db"},
      {"DATA1 counts as DATA", MemImage{{"DATA1", 127}}, "DATA//home/qm/tp.db"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(db_name_get(c.image.get(), "tp.db"), c.expected);
  }
}

TEST(LanguageList, SplitsAtSemicolonsAndDropsEmptyPieces) {
  struct Case {
    const char* arg;
    const char* list;
  };
  // Each non-empty piece ends in a newline. Spaces and tabs are kept as part of a piece, and an
  // argument of semicolons alone gives an empty list, not a failure.
  const Case cases[] = {{"eng;chi", "eng\nchi\n"}, {"eng;fre;;ger", "eng\nfre\nger\n"},
                        {";;eng;", "eng\n"},       {";;", ""},
                        {"a b\tc", "a b\tc\n"}};
  for (const Case& c : cases) {
    std::optional<std::string> got = build_language_list(c.arg);
    ASSERT_TRUE(got) << c.arg;
    EXPECT_EQ(*got, c.list) << c.arg;
  }
  // 1023 bytes with the newline fit; one more does not.
  EXPECT_EQ(build_language_list(std::string(1022, 'x').c_str())->size(), 1023u);
  // 1023 characters plus the newline make 1024, one above the limit.
  EXPECT_FALSE(build_language_list(std::string(1023, 'x').c_str()));
  // Neither piece is too long alone, but 600 + 1 + 600 + 1 = 1202, so the limit applies to the
  // whole list.
  EXPECT_FALSE(build_language_list((std::string(600, 'x') + ";" + std::string(600, 'y')).c_str()));
}

// The three tools report the same missing partition differently: -1, 0 and a failed result.
// Callers cannot test them all in one way.
TEST(DataTools, ImageWithoutDataPartition) {
  test::InScratchDir here;
  MemImage img{{"ROOT", 2}};
  EXPECT_EQ(stb::tools_dbcopy(img.get(), "."), -1);
  // The copy must fail before it creates a target file.
  EXPECT_FALSE(host_fs::exists("sat.db"));
  EXPECT_EQ(stb::tools_dbtodef(img.get()), 0);
  EXPECT_TRUE(stb::tools_datareset(img.get()).is_failed());
}

// Runs one shell handler on a command line split at spaces.
struct CmdRun {
  int result;
  std::string out;
};
// Builds argc and argv as a shell would, with the command name as word 0, and returns the
// handler's result with its standard output.
CmdRun run(shell::cmd_func fn, const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at <= line.size()) {
    std::size_t sp = line.find(' ', at);
    if (sp == std::string::npos) sp = line.size();
    // A run of spaces gives empty pieces, which are dropped, so no empty argument reaches the
    // handler.
    if (sp > at) words.push_back(line.substr(at, sp - at));
    // After the last word sp equals the line's size, so at becomes size + 1 and the loop ends.
    at = sp + 1;
  }
  std::vector<char*> argv;
  // The pointers lead into the strings in words, so they are taken after the vector has stopped
  // growing; a later push_back could move the strings.
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  // Capture starts just before the call, so the output holds what the handler prints and nothing
  // from the setup.
  test::CapturedConsole console;
  int r = fn(static_cast<int>(words.size()), argv.data());
  return {r, console.out()};
}

// Holds `img` as the shell's open image while alive.
struct OpenImage {
  // Stores the pointer without owning it. The image has to be declared before this object, so that
  // the shell's pointer is cleared before the image is destroyed.
  explicit OpenImage(::flash* img) { shell::root_entry = img; }
  ~OpenImage() { shell::root_entry = nullptr; }
};

// Creates three stores that open, each with one satellite record under key 1. The tests need files
// the store accepts, so the record type is not matched to the file name.
void write_stores(const std::string& dir) {
  test::CapturedConsole quiet;
  IDBPtr db(IDB::New());
  for (const char* name : {"/sat.db", "/tp.db", "/prog.db"}) {
    ASSERT_TRUE(db->Open((dir + name).c_str()));
    std::vector<std::uint8_t> rec = encode(sat_record{});
    ASSERT_TRUE(db->Set(1, rec.data(), static_cast<int>(rec.size())));
    // Open on a store that is already open returns true and ignores the path. Without this Close,
    // all three records would end up in sat.db.
    db->Close();
  }
}

TEST(DataCommands, WithoutAnImage) {
  test::InScratchDir here;
  write_stores(".");
  struct Case {
    shell::cmd_func fn;
    const char* line;
    int result;
    const char* out;
  };
  const char* open_first = "open a file first\n";
  // The rows also fix the order of checks: defaultdb without an argument complains about the
  // image, localdbtodef without one about its usage. keymap is silent and returns 0, and setlang
  // without an argument returns -1 with no text.
  const Case cases[] = {
      {shell::cmd_defaultdb, "defaultdb x.db", -2, open_first},
      {shell::cmd_defaultdb, "defaultdb", -2, open_first},
      {shell::cmd_keymap, "keymap k.xml", 0, ""},
      {shell::cmd_dbtodefault, "dbtodef", -2, open_first},
      {shell::cmd_datareset, "datareset", -2, open_first},
      {shell::cmd_localdbtodef, "localdbtodef .", -2, open_first},
      {shell::cmd_localdbtodef, "localdbtodef", -2, "\tusage not right, please see help\n"},
      {shell::cmd_dbcopy, "dbcopy", -2, open_first},
      {shell::cmd_db2def, "db2def . out.db", -2, open_first},
      {shell::cmd_showlanguage, "showlang", -2, open_first},
      {shell::cmd_setlanguage, "setlang eng;chi", -2, open_first},
      {shell::cmd_setlanguage, "setlang", -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CmdRun r = run(c.fn, c.line);
    EXPECT_EQ(r.result, c.result);
    EXPECT_EQ(r.out, c.out);
  }
  // db2def had a directory with good stores, so the missing image alone must have kept it from
  // writing.
  EXPECT_FALSE(host_fs::exists("out.db"));
}

TEST(DataCommands, ArgumentChecksWithAnImage) {
  test::InScratchDir here;
  // ROOT is listed but has no data behind it, so the argument checks pass or fail as usual while
  // any real access to the partition fails.
  MemImage img{{"ROOT", 2}};
  OpenImage open(img.get());
  const char* usage = "\tusage not right, please see help\n";
  // The same command line asked for an image in the test above; with one open, the missing
  // argument is what it reports.
  EXPECT_EQ(run(shell::cmd_defaultdb, "defaultdb").out, usage);
  CmdRun r = run(shell::cmd_db2def, "db2def onlydir");
  EXPECT_EQ(r.result, -2);
  EXPECT_EQ(r.out, usage);
  // 1100 characters exceed the 1023 bytes a language list may have, and the command reports that
  // as wrong usage.
  r = run(shell::cmd_setlanguage, "setlang " + std::string(1100, 'x'));
  EXPECT_EQ(r.result, -2);
  EXPECT_EQ(r.out, usage);
  r = run(shell::cmd_dbcopy, "dbcopy nowhere");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "directory(nowhere) not exits.\n");
  // Without an argument the current directory is used and announced, even though the copy then
  // fails.
  r = run(shell::cmd_dbcopy, "dbcopy");
  EXPECT_EQ(r.out, "dbcopy to default directory(.)\n");
  EXPECT_EQ(r.result, 1);  // no DATA partition: no store to copy
  // No ROOT tree to write to: the failure is reported and the result is 1.
  test::write_text("keymap.xml", "<keymap/>");
  r = run(shell::cmd_keymap, "keymap keymap.xml");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "cmd_keymap execute error, please check.\n");
  r = run(shell::cmd_defaultdb, "defaultdb keymap.xml");
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, "cmd_defaultdb execute error, please check.\n");
}

TEST(DataCommands, LocalDbToDefChecksTheStoresFirst) {
  test::InScratchDir here;
  // The name has 39 characters, so the messages below show that a long path is printed whole.
  const std::string dir = "a_directory_name_longer_than_twenty_one";
  ASSERT_TRUE(host_fs::make_dir(dir));
  // An empty file is enough here, because this step asks whether the file exists, not whether it
  // is a store.
  test::write_text(dir + "/sat.db", "");
  CmdRun r = run(shell::cmd_localdbtodef, "localdbtodef " + dir);  // no image: checked later
  EXPECT_EQ(r.result, -2);
  // sat.db is present, so the first one missed is prog.db. Once that exists, the next run gets as
  // far as tp.db.
  EXPECT_EQ(r.out, "file " + dir + "/prog.db not exist\n");
  test::write_text(dir + "/prog.db", "");
  r = run(shell::cmd_localdbtodef, "localdbtodef " + dir);
  EXPECT_EQ(r.out, "file " + dir + "/tp.db not exist\n");
}

TEST(DataCommands, FailedConversionInstallsNothing) {
  test::InScratchDir here;
  ASSERT_TRUE(host_fs::make_dir("db"));
  write_stores("db");
  // The file exists, so the check for missing stores passes and the failure comes later, when the
  // conversion tries to open it.
  test::write_text("db/tp.db", "not a store");
  // A planted link under the old fixed name must not be written through.
  test::write_text("victim", "keep me");
  ASSERT_EQ(::symlink("victim", "tmp_file"), 0);
  MemImage img{{"ROOT", 2}};
  OpenImage open(img.get());

  CmdRun r = run(shell::cmd_localdbtodef, "localdbtodef db");
  EXPECT_EQ(r.result, -2);
  // The text must stand at the very start of the output, hence rfind with position 0, which
  // matches there or not at all.
  EXPECT_EQ(r.out.rfind("tmp_file open\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("file open failed at berkeley/api/minidb_ops 301\ntmp_file close\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("error: could not convert the stores in db to default data\n"),
            std::string::npos);
  // The specific error above is enough; the general line other commands print on failure must not
  // be added.
  EXPECT_EQ(r.out.find("execute error"), std::string::npos);
  // The 7 bytes of "keep me" are still there, so nothing was written through the link.
  EXPECT_EQ(test::read_bytes("victim").size(), 7u);
  std::vector<host_fs::DirEntry> names;
  host_fs::scandir(".", &names, nullptr, nullptr);
  for (const auto& e : names) {
    // The link itself was put there by the test. Any other name that begins with tmp_ is a working
    // file the command should have removed.
    if (e.name != "tmp_file") {
      EXPECT_NE(e.name.rfind("tmp_", 0), 0u) << e.name << " left behind";
    }
  }

  // The earlier default data stays whole when the new conversion fails.
  test::write_text("out.db", "earlier default data");
  // The same failure gives 1 here and -2 from localdbtodef above.
  r = run(shell::cmd_db2def, "db2def db out.db");
  EXPECT_EQ(r.result, 1);
  EXPECT_NE(r.out.find("error: could not convert the stores in db to default data\n"),
            std::string::npos);
  const std::vector<std::uint8_t> kept = test::read_bytes("out.db");
  // Since the old content must survive, out.db may not be emptied before the conversion has
  // succeeded.
  EXPECT_EQ(std::string(kept.begin(), kept.end()), "earlier default data");
}

TEST(DataExports, CheckTheirArguments) {
  test::InScratchDir here;
  {
    test::CapturedConsole quiet;
    ::berkeley_2_default(".", "def.db");
    ::berkeley_2_default(nullptr, "x.db");
    ::berkeley_2_default(".", nullptr);
  }
  // The first call found no stores in the directory and still wrote a file of 20 bytes. The two
  // calls with a null argument had to return without writing.
  EXPECT_EQ(test::read_bytes("def.db").size(), 20u);
  EXPECT_FALSE(host_fs::exists("x.db"));
  EXPECT_EQ(::tools_dbcopy(nullptr, "."), -1);
  // tools_dbtodef answers a null image with 0, where the other exports in this list give -1.
  EXPECT_EQ(::tools_dbtodef(nullptr), 0);
  EXPECT_EQ(::tools_language(nullptr, "eng\n"), -1);
  EXPECT_EQ(::tools_keymap(nullptr, "k.xml"), -1);
  EXPECT_EQ(::tools_default_db(nullptr, "d.db"), -1);
  EXPECT_EQ(::tools_datareset(nullptr), -1);
  // With a real image in place, the -1 results that follow come from the null second argument.
  MemImage img{{"ROOT", 2}};
  EXPECT_EQ(::tools_dbcopy(img.get(), nullptr), -1);
  EXPECT_EQ(::tools_language(img.get(), nullptr), -1);
}

}  // namespace
}  // namespace romsmith::stb
