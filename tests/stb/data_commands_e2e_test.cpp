// The data commands end to end: an image built from a configuration with a ROOT
// cramfs partition and a DATA minifs partition holding the three channel stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/host_fs.h"
#include "flash/access.h"
#include "romsmith/romsmith.h"
#include "shell/commands.h"
#include "shell/state.h"
#include "stb/convert/default_data.h"
#include "stb/convert/records.h"
#include "stb/store/minidb.h"
#include "stb/tools/tools.h"
#include "support/test_support.h"

namespace romsmith::stb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The result of one shell command together with what it printed. A result of -100 marks a command
// word that is not in the command table.
struct CmdRun {
  int result;
  std::string out;
  std::string err;
};

// Runs one command line the way the shell would: splits it, looks the first word up and calls the
// function of that row. Splitting is on spaces alone, without quoting, so an argument cannot hold
// a space, and the line must contain at least one word because argv[0] is used for the lookup.
CmdRun sh(const std::string& line) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at <= line.size()) {
    std::size_t sp = line.find(' ', at);
    // The last word has no space after it and ends at the end of the line. Then `at` becomes size
    // + 1 and the loop stops. Runs of spaces give empty words, which are dropped.
    if (sp == std::string::npos) sp = line.size();
    if (sp > at) words.push_back(line.substr(at, sp - at));
    at = sp + 1;
  }
  // The pointers lead into the strings of `words`, so `words` must not change from here until the
  // command has returned. The closing null follows the convention of main's argv and is not
  // counted in argc.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  const shell::cmd_node* row = shell::get_cmd_func(argv[0]);
  EXPECT_NE(row, nullptr) << line;
  // EXPECT_NE records the failure but does not stop, so this return keeps the null row from being
  // called.
  if (!row) return {-100, "", ""};
  // Capturing starts after the lookup and must last until both texts have been copied into the
  // result.
  test::CapturedConsole console;
  int r = row->func(static_cast<int>(words.size()), argv.data());
  return {r, console.out(), console.err()};
}

// The bytes of a file inside the open image; nullopt when the read fails.
std::optional<Bytes> image_file(const char* path) {
  // 4 MiB is the flash_size of the test configuration and far more than any file these tests
  // store. The size read cuts the buffer down, so a file of no bytes gives an empty vector, which
  // differs from the nullopt of a failed read.
  Bytes buf(4 * 1024 * 1024);
  int n = flash::flash_read(shell::root_entry, path, buf.data(), static_cast<int>(buf.size()), 0);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

// Writes the records under the keys 1, 2, 3 and so on in list order. A failed ASSERT leaves just
// this helper, and the caller goes on.
void write_store(const std::string& path, const std::vector<Bytes>& recs) {
  test::CapturedConsole quiet;
  IDBPtr db(IDB::New());
  ASSERT_TRUE(db->Open(path.c_str()));
  std::int32_t key = 1;
  for (const Bytes& r : recs) ASSERT_TRUE(db->Set(key++, r.data(), static_cast<int>(r.size())));
}

// Channel stores with a few of each record.
void write_channels(const std::string& dir) {
  // The loops give 3 satellites, 3 * 4 = 12 transponders and 12 * 5 = 60 programmes. The expected
  // size of the default data in the first test depends on these counts.
  std::vector<Bytes> sats, tps, progs;
  for (std::uint32_t s = 1; s <= 3; ++s) {
    sat_record r;
    // The ids run 3, 2, 1, against the order of the keys, so a conversion that forgot to sort
    // would show.
    r.id = 4 - s;
    r.lnb1 = 9750;
    r.lnb2 = 10600;
    std::snprintf(r.sat_name, sizeof r.sat_name, "SAT %u", s);
    sats.push_back(encode(r));
    for (std::uint32_t t = 0; t < 4; ++t) {
      // Ids run from 110 to 113, 120 to 123 and 130 to 133, so no two satellites share a
      // transponder id.
      tp_record tp{100 + s * 10 + t, r.id, 10700 + t * 100, 27500, t % 2};
      tps.push_back(encode(tp));
      for (std::uint32_t p = 0; p < 5; ++p) {
        prog_record pr;
        pr.tp_id = static_cast<std::uint16_t>(tp.id);
        pr.sat_id = static_cast<std::uint16_t>(r.id);
        // Positions fall from 1000 to 941 while the keys rise. The size is read before the push,
        // so position and name both come from the index this programme will have.
        pr.pos = 1000 - static_cast<std::uint32_t>(progs.size());
        std::snprintf(pr.prog_name, sizeof pr.prog_name, "Prog %zu", progs.size());
        progs.push_back(encode(pr));
      }
    }
  }
  write_store(dir + "/sat.db", sats);
  write_store(dir + "/tp.db", tps);
  write_store(dir + "/prog.db", progs);
}

// Gives each test a freshly built and opened image. The commands and the checks share it through
// the global shell::root_entry, and the trees, partition images and flash.bin stay on disk so that
// a test can rebuild parts of them.
class DataCommandsE2E : public testing::Test {
 protected:
  void SetUp() override {
    // The ROOT tree, with the directories the key map and language list go into.
    ASSERT_TRUE(host_fs::make_dir("rootfs"));
    ASSERT_TRUE(host_fs::make_dir("rootfs/dvb"));
    ASSERT_TRUE(host_fs::make_dir("rootfs/dvb/theme"));
    ASSERT_TRUE(host_fs::make_dir("rootfs/dvb/theme/language"));
    test::write_text("rootfs/dvb/theme/keymap.xml", "<old/>");
    // 16 bytes; a later test recognises the untouched file by this length.
    test::write_text("rootfs/default_data.db", "old default data");
    test::write_text("rootfs/etc.txt", "unrelated");
    // The DATA tree: the live stores at its top.
    ASSERT_TRUE(host_fs::make_dir("datafs"));
    write_channels("datafs");
    test::write_bytes("boot.bin", Bytes(3000, 0x5A));
    // The four partitions take 0x10000 + 0x10000 + 0x100000 + 0x200000 = 0x320000 bytes and fit
    // into the 0x400000 of the flash. ROOT and DATA name image files that the next two commands
    // create.
    test::write_text("flash.conf",
                     "flash_size 0x400000\n"
                     "block_size 0x10000\n"
                     "BOOT boot.bin false RAW ro 0 1 0 0x10000 0\n"
                     "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
                     "ROOT root.cramfs true CRAMFS ro 1 1 auto 0x100000 0\n"
                     "DATA data.minifs false MINIFS rw 0 1 auto 0x200000 0\n");
    // The order matters: mkflash reads the two partition images, and open reads the flash image
    // that mkflash wrote.
    ASSERT_EQ(sh("mkcramfs rootfs root.cramfs").result, 0);
    ASSERT_EQ(sh("mkminifs datafs data.minifs").result, 0);
    ASSERT_EQ(sh("mkflash flash.conf flash.bin").result, 0);
    ASSERT_EQ(sh("open flash.bin").result, 0);
    ASSERT_NE(shell::root_entry, nullptr);
  }
  void TearDown() override {
    ::flash_free(shell::root_entry);
    // The pointer is global and outlives the fixture, so it must not keep the address of the freed
    // image for the next test.
    shell::root_entry = nullptr;
  }
  // Calls the converter directly, without the shell, to get the bytes that db2def and localdbtodef
  // must reproduce. Whether those bytes are right in themselves is not tested here.
  Bytes expected_default(const std::string& dir) {
    test::CapturedConsole quiet;
    EXPECT_TRUE(convert_default_data(dir.c_str(), "expected.db").is_ok());
    return test::read_bytes("expected.db");
  }
  // As a member it is constructed before SetUp and destroyed after TearDown, so the relative paths
  // of the whole test fall within its lifetime.
  test::InScratchDir here_;
};

// The steps build on each other: localdbtodef reads the directory that dbcopy filled, defaultdb
// clears the stores that dbtodef installed, and the reopened image must show the sum of all edits.
// Moving a step changes what the later ones should find.
TEST_F(DataCommandsE2E, EveryCommandOnARealImage) {
  EXPECT_STREQ(db_name_get(shell::root_entry, "tp.db"), "DATA/tp.db");
  // The stores are read before the conversion opens them in place, so these bytes are the ones
  // that went into the image.
  const Bytes sat = test::read_bytes("datafs/sat.db");
  const Bytes tp = test::read_bytes("datafs/tp.db");
  const Bytes prog = test::read_bytes("datafs/prog.db");
  const Bytes def = expected_default("datafs");
  // Header and end mark take 20 bytes, then come 84 for satellites, 48 for transponders and 2640
  // for programmes, 2792 in all.
  ASSERT_EQ(def.size(), 20u + 28 * 3 + 4 * 12 + 44 * 60);

  // dbcopy: the live stores, byte for byte.
  ASSERT_TRUE(host_fs::make_dir("copy"));
  CmdRun r = sh("dbcopy copy");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "dbcopy to directory(copy)\n");
  EXPECT_EQ(test::read_bytes("copy/sat.db"), sat);
  EXPECT_EQ(test::read_bytes("copy/tp.db"), tp);
  EXPECT_EQ(test::read_bytes("copy/prog.db"), prog);

  // db2def: copy, then convert.
  ASSERT_TRUE(host_fs::make_dir("conv"));
  r = sh("db2def conv def.db");
  EXPECT_EQ(r.result, 0) << r.out;
  EXPECT_EQ(test::read_bytes("def.db"), def);

  // dbtodef: the stores as default copies in ROOT, the default data file gone.
  r = sh("dbtodef");
  EXPECT_EQ(r.result, 0);
  // The comparison is between an optional and a vector, so a failed read counts as unequal. The
  // second slash is the root of the partition's own tree.
  EXPECT_EQ(image_file("ROOT//sat.db"), sat);
  EXPECT_EQ(image_file("ROOT//tp.db"), tp);
  EXPECT_EQ(image_file("ROOT//prog.db"), prog);
  // A file that is gone reads as zero bytes here, not as a failed read.
  EXPECT_EQ(image_file("ROOT//default_data.db"), Bytes{});

  // localdbtodef: converts local stores and installs the result.
  r = sh("localdbtodef copy");
  EXPECT_EQ(r.result, 0) << r.out;
  // rfind with position 0 tests for a prefix; the rest of the output is left open.
  EXPECT_EQ(r.out.rfind("tmp_file open\n", 0), 0u) << r.out;
  EXPECT_EQ(image_file("ROOT//default_data.db"), def);

  // defaultdb: only the default data file remains.
  test::write_bytes("other.db", Bytes(100, 7));
  r = sh("defaultdb other.db");
  EXPECT_EQ(r.result, 0) << r.out;
  EXPECT_EQ(image_file("ROOT//default_data.db"), Bytes(100, 7));
  for (const char* gone : {"ROOT//sat.db", "ROOT//tp.db", "ROOT//prog.db"})
    EXPECT_EQ(image_file(gone), Bytes{}) << gone;

  // keymap, setlang, showlang.
  test::write_text("keymap.xml", "<keymap><key code=\"1\"/></keymap>\n");
  EXPECT_EQ(sh("keymap keymap.xml").result, 0);
  EXPECT_EQ(image_file("ROOT//dvb/theme/keymap.xml"), test::read_bytes("keymap.xml"));
  // The empty field between the two semicolons is dropped, so the file gets two lines and not
  // three.
  r = sh("setlang eng;;chi");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, "\n");
  EXPECT_EQ(image_file("ROOT//dvb/theme/language/language"), (Bytes{'e', 'n', 'g', '\n', 'c', 'h', 'i', '\n'}));
  r = sh("showlang");
  EXPECT_EQ(r.result, 0);
  // The file's own two lines, followed by one more newline from the command.
  EXPECT_EQ(r.out, "eng\nchi\n\n");

  // save, reopen: everything is still there.
  r = sh("save saved.bin");
  ASSERT_EQ(r.result, 0) << r.out;
  ASSERT_EQ(sh("open saved.bin").result, 0);
  ASSERT_NE(shell::root_entry, nullptr);
  EXPECT_EQ(image_file("ROOT//default_data.db"), Bytes(100, 7));
  EXPECT_EQ(image_file("ROOT//dvb/theme/keymap.xml"), test::read_bytes("keymap.xml"));
  EXPECT_EQ(image_file("ROOT//dvb/theme/language/language"), (Bytes{'e', 'n', 'g', '\n', 'c', 'h', 'i', '\n'}));
  // No command names this file, so it shows that the edits to ROOT carry the other files along.
  EXPECT_EQ(image_file("ROOT//etc.txt"), (Bytes{'u', 'n', 'r', 'e', 'l', 'a', 't', 'e', 'd'}));
  EXPECT_EQ(image_file("DATA/prog.db"), prog);
  EXPECT_EQ(sh("showlang").out, "eng\nchi\n\n");

  // datareset works as dbtodef.
  EXPECT_EQ(sh("datareset").result, 0);
  // defaultdb had emptied this file before the save, so its content must have come from the live
  // store in DATA again.
  EXPECT_EQ(image_file("ROOT//sat.db"), sat);
  EXPECT_EQ(image_file("ROOT//default_data.db"), Bytes{});
}

// Checks refused commands first and unsaved edits second. `img` stays usable throughout because no
// command in this test opens another image.
TEST_F(DataCommandsE2E, CommandsThatStoreNothingReturnOneAndKeepTheOldFiles) {
  ::flash* img = shell::root_entry;
  EXPECT_FALSE(img->modified);
  struct Case {
    const char* line;
    int result;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"keymap missing.xml", 1, "cmd_keymap execute error, please check.\n", ""},
      {"defaultdb missing.db", 1, "cmd_defaultdb execute error, please check.\n", ""},
      {"add ROOT//nodir/x flash.conf", 1, "",
       "error: the directory /nodir does not exist in ROOT; nothing written\n"},
      {"add ROOT//dvb flash.conf", 1, "",
       "error: /dvb is a directory in ROOT and is not replaced by a file\n"},
      {"add BOOT/x flash.conf", 1, "cmd_flash_add execute error, please check.\n",
       "error: BOOT/x is no path into a partition whose files can be written\n"},
      {"rm ROOT//nothing", 1, "", "error: ROOT//nothing names nothing that could be removed\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    CmdRun r = sh(c.line);
    EXPECT_EQ(r.result, c.result);
    // The expected text may stand anywhere in the output, while the error text must match as a
    // whole.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing changed: the old files are all there, and nothing waits to be saved.
  EXPECT_EQ(image_file("ROOT//dvb/theme/keymap.xml"), (Bytes{'<', 'o', 'l', 'd', '/', '>'}));
  EXPECT_EQ(image_file("ROOT//default_data.db")->size(), 16u);
  EXPECT_FALSE(img->modified);
  // An edit waits to be saved: the commands that end the process refuse until the save.
  EXPECT_EQ(sh("rm ROOT//etc.txt").result, 0);
  EXPECT_TRUE(img->modified);
  // Taken after the edit, which lives in memory until a save, so any difference later would come
  // from one of the refused commands.
  const Bytes before = test::read_bytes("flash.bin");
  // x.merge is never created, yet the expected error is about the unsaved changes: that check
  // comes ahead of any complaint about the file.
  for (const char* line : {"release flash.bin v1", "unrelease flash.bin", "split x.merge"}) {
    CmdRun r = sh(line);
    EXPECT_EQ(r.result, 1) << line;
    EXPECT_NE(r.err.find("changes that are not saved"), std::string::npos) << line;
  }
  EXPECT_EQ(test::read_bytes("flash.bin"), before);
  ASSERT_EQ(sh("save saved.bin").result, 0);
  // Saving under another name also clears the flag.
  EXPECT_FALSE(img->modified);
}

TEST_F(DataCommandsE2E, StoresUnderHomeQm) {
  // A DATA partition without sat.db at its top: the stores live under /home/qm.
  ::flash_free(shell::root_entry);
  shell::root_entry = nullptr;
  // The old tree has to go, since a sat.db left at the top would decide where the stores are
  // looked for.
  ASSERT_TRUE(host_fs::remove_tree("datafs"));
  ASSERT_TRUE(host_fs::make_dir("datafs"));
  ASSERT_TRUE(host_fs::make_dir("datafs/home"));
  ASSERT_TRUE(host_fs::make_dir("datafs/home/qm"));
  write_channels("datafs/home/qm");
  // The ROOT image from SetUp is reused; DATA and the flash image around it are built anew.
  ASSERT_EQ(sh("mkminifs datafs data.minifs").result, 0);
  ASSERT_EQ(sh("mkflash flash.conf flash.bin").result, 0);
  ASSERT_EQ(sh("open flash.bin").result, 0);
  ASSERT_NE(shell::root_entry, nullptr);
  EXPECT_STREQ(db_name_get(shell::root_entry, "prog.db"), "DATA//home/qm/prog.db");
  ASSERT_TRUE(host_fs::make_dir("copy"));
  sh("dbcopy copy");
  EXPECT_EQ(test::read_bytes("copy/prog.db"), test::read_bytes("datafs/home/qm/prog.db"));
}

// The stores are handled in the order sat, tp, prog. An empty sat.db is passed over, but an empty
// tp.db ends the copy with -1 when sat.db is already written and prog.db not yet reached.
TEST_F(DataCommandsE2E, DbCopySkipsAnEmptySatStoreButStopsAtAnEmptyTpStore) {
  struct Case {
    const char* empty;
    int result;  // -1, or the bytes of the stores that are copied
    std::vector<const char*> copied;
  };
  const Case cases[] = {{"sat.db", 0, {"tp.db", "prog.db"}}, {"tp.db", -1, {"sat.db"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.empty);
    ::flash_free(shell::root_entry);
    shell::root_entry = nullptr;
    ASSERT_TRUE(host_fs::remove_tree("datafs"));
    ASSERT_TRUE(host_fs::make_dir("datafs"));
    write_channels("datafs");
    test::write_text(std::string("datafs/") + c.empty, "");
    ASSERT_EQ(sh("mkminifs datafs data.minifs").result, 0);
    ASSERT_EQ(sh("mkflash flash.conf flash.bin").result, 0);
    ASSERT_EQ(sh("open flash.bin").result, 0);
    ASSERT_NE(shell::root_entry, nullptr);
    // A directory for each case, so files copied in the first cannot pass for copies of the
    // second.
    const std::string copy = std::string("copy_") + c.empty;
    ASSERT_TRUE(host_fs::make_dir(copy));
    int expected = c.result;
    // For the empty sat.db the expected value is 0 plus the sizes of tp.db and prog.db; -1 stays
    // as it is.
    if (expected == 0)
      for (const char* name : c.copied)
        expected += static_cast<int>(test::read_bytes(std::string("datafs/") + name).size());
    // Called directly because the byte count is wanted, whereas the dbcopy command returned 0
    // after a full copy.
    EXPECT_EQ(stb::tools_dbcopy(shell::root_entry, copy.c_str()), expected);
    for (const char* name : {"sat.db", "tp.db", "prog.db"}) {
      bool want = std::find_if(c.copied.begin(), c.copied.end(), [&](const char* n) {
                    // Compared as strings, since equal literals need not share an address.
                    return std::string(n) == name;
                  }) != c.copied.end();
      EXPECT_EQ(host_fs::exists(copy + "/" + name), want) << name;
      if (want) {
        EXPECT_EQ(test::read_bytes(copy + "/" + name),
                  test::read_bytes(std::string("datafs/") + name));
      }
    }
  }
}

}  // namespace
}  // namespace romsmith::stb
