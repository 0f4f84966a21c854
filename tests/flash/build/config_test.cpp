// Reading configurations: settings, columns, data files, layout rules and their errors.
#include <cstring>

#include "build_support.h"
#include "common/checksum.h"
#include "common/host_fs.h"
#include "romsmith/romsmith.h"

namespace romsmith::test {
namespace {

using Config = BuildTest;

// Loads small configurations inside the test process and checks the resulting partition table,
// buffers, messages and errors. Each test writes its text and data files to the scratch directory,
// loads them through load() or the global flash_load_conf(), and compares fields with values
// worked out by hand. Problems surface in three ways: a warning with an image still returned, a
// load that gives no image, or an end of the process, which the fixture's hook turns into a
// ProcessEnded exception. Settings and table geometry are process-wide, so the fixture resets them
// around each test, and some tests change or restore them along the way.
const partition_info& info(const ::flash& f, const char* name) {
  partition_data* p = flash::flash_get_partition(const_cast<::flash*>(&f), name);
  EXPECT_NE(p, nullptr) << name;
  return *p->info;
}

// The layout follows from the columns: BOOT at 0, TABLE at 0x20000, KERNEL_ at 0x30000 and ROOT at
// its written 0x200000. Automatic starts are rounded up to 64 KiB and not to block_size, since
// 0x30000 is no multiple of 128K.
TEST_F(Config, ReadsSettingsColumnsAndLaysOutAutoPartitions) {
  data("boot.bin", pattern(0x10010, 1));  // a little over 64 KiB
  data("uImage", pattern(5000, 2));
  data("dt.dtb", pattern(300, 3));
  std::string path = conf(
      "  # comment line\n"
      "\n"
      "block_size 128K\n"
      "Write_Protect TRUE\n"
      "crc32true true\n"  // the key is matched over its own length only
      "table_version 2\n"
      "dtb_file dt.dtb\n"
      "BOOT boot.bin false RAW ro 0 1 0 auto 0\n"
      "TABLE NULL false raw RO 0 1 auto 0x10000 0\n"
      "KERNEL_X uImage true RAW rw 0x101 0x10003 auto auto 0x1000\n"
      "ROOT NULL true squashfs ro 1 3 0x200000 0x10000 auto\n");
  CapturedConsole console;
  auto img = load(path);
  ASSERT_TRUE(img);
  // A successful load without warnings still prints a single line end, which other expected texts
  // in these tests begin with.
  EXPECT_EQ(console.out(), "\n");
  EXPECT_EQ(flash::flash_settings().basedir, dir_.path());

  EXPECT_EQ(img->count, 4);
  EXPECT_EQ(img->block_size, 0x20000u);
  EXPECT_EQ(img->flash_table.write_protect, 1);
  EXPECT_EQ(img->flash_table.crc32_enable, 1);
  // table_version 2 is held in two forms: 102 inside the table itself and plain 2 in the image's
  // own field.
  EXPECT_EQ(img->flash_table.version, 102);
  EXPECT_EQ(img->flash_table.magic, flash::kMagicV2);
  EXPECT_EQ(img->table_version, 2);
  EXPECT_EQ(img->table_enable, 1);
  EXPECT_EQ(img->new_style, 0);

  const partition_info& boot = info(*img, "BOOT");
  EXPECT_EQ(boot.start_addr, 0u);
  EXPECT_EQ(boot.total_size, 0x20000u);  // replaced: next start - this start
  EXPECT_EQ(boot.used_size, 0x10010u);
  EXPECT_EQ(boot.crc32, 0u);  // checksum flag clear
  const partition_info& table = info(*img, "TABLE");
  EXPECT_EQ(table.start_addr, 0x20000u);  // aligned up from 0x10010
  EXPECT_EQ(img->table_addr, 0x20000u);
  EXPECT_EQ(table.used_size, 1024u);
  const partition_info& kernel = info(*img, "KERNEL_");  // name cut to 7 characters
  EXPECT_EQ(kernel.start_addr, 0x30000u);
  EXPECT_EQ(kernel.mode, 1);
  // The column says 0x101, but the field keeps the low byte, 1. In the same way the version column
  // 0x10003 is stored as 3.
  EXPECT_EQ(kernel.update_tags, 1);
  EXPECT_EQ(kernel.version, 3);
  EXPECT_EQ(kernel.reserved_size, 0x1000u);
  EXPECT_EQ(kernel.used_size, 5300u);  // device tree, then kernel
  // The device tree goes in front of the kernel in one buffer, 300 + 5000 = 5300 bytes, and the
  // checksum covers both parts but not the padding.
  std::vector<std::uint8_t> joined = pattern(300, 3);
  std::vector<std::uint8_t> k = pattern(5000, 2);
  joined.insert(joined.end(), k.begin(), k.end());
  EXPECT_EQ(kernel.crc32, crc32(joined.data(), joined.size()));
  EXPECT_EQ(kernel.total_size, 0x200000u - 0x30000u);
  // The reserved bytes are taken out of the total: 0x1D0000 - 0x1000 leaves 0x1CF000 for data.
  EXPECT_EQ(kernel.partition_size, kernel.total_size - 0x1000u);
  const partition_info& root = info(*img, "ROOT");
  EXPECT_EQ(root.file_system_type, flash::kFsSquashfs);
  EXPECT_EQ(root.total_size, 0x10000u);  // the last keeps its total without a flash size
  // With no flash_size given, this is the sum of the final totals: 0x20000 + 0x10000 + 0x1D0000 +
  // 0x10000.
  EXPECT_EQ(img->flash_size, 0x210000u);

  // Sorted by address, numbered in that order, padded with 0xFF.
  for (int i = 0; i < img->count; ++i) {
    const partition_data& p = img->list[static_cast<std::size_t>(i)];
    EXPECT_EQ(p.info->id, i);
    // Set for partitions without a checksum too, so it does not show that a checksum was compared.
    EXPECT_EQ(p.crc32_passed, 1);
    ASSERT_TRUE(p.buf);
    EXPECT_EQ(p.buf->size(), p.info->total_size);
    if (i > 0) {
      EXPECT_GT(p.info->start_addr, img->list[static_cast<std::size_t>(i) - 1].info->start_addr);
    }
  }
  // The lookup ignores case: the lower-case name finds KERNEL_.
  partition_data* kp = flash::flash_get_partition(img.get(), "kernel_");
  EXPECT_EQ(slice(*kp->buf, 0, joined.size()), joined);
  // The first byte after the data and the last byte of the buffer are sampled to show that the
  // padding starts and ends where it should.
  EXPECT_EQ((*kp->buf)[joined.size()], 0xFF);
  EXPECT_EQ(kp->buf->back(), 0xFF);
  EXPECT_EQ(*kp->file_name, "uImage");
  partition_data* tp = flash::flash_get_partition(img.get(), "TABLE");
  EXPECT_FALSE(tp->file_name);
}

TEST_F(Config, EdgeRulesOfSettingsAndColumns) {
  data("a", pattern(100));
  struct Case {
    const char* name;
    const char* text;
    std::uint32_t flash_size;
    std::uint32_t last_total;
    std::uint32_t first_reserved;
    std::int8_t first_crc_flag;
    std::int8_t first_type;
  };
  // Each case has a single partition, so it is first and last at once. With 8M its total grows
  // from 100 to 8388608 to fill the flash; where the size reads as 0 or automatic, the flash
  // shrinks to the partition's own total instead.
  const Case cases[] = {
      {"value is the second token", "flash_size 8M\nP a false RAW ro 0 0 0 auto 0\n", 8388608,
       8388608, 0, 0, 0},
      {"an equals sign reads as 0", "flash_size = 8M\nP a false RAW ro 0 0 0 auto 0\n", 100, 100,
       0, 0, 0},
      {"a key without value", "flash_size\nP a false RAW ro 0 0 0 auto 0\n", 100, 100, 0, 0, 0},
      {"auto flash size", "FLASH_SIZE Automatic\nP a false RAW ro 0 0 0 0x2000 0\n", 0x2000,
       0x2000, 0, 0, 0},
      {"reserved ignored by version 1", "P a TRUE cramfs ro 0 0 0 0x20000 0x10000\n", 0x20000,
       0x20000, 0, 1, flash::kFsCramfs},
      {"a hash sign is a token", "P a # unknown ro 0 0 0 auto 0\n", 100, 100, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The geometry outlives a load, so each case is put back to version 1 before its configuration
    // is read.
    flash::init_table_sect(1);
    auto img = load(conf(c.text));
    ASSERT_TRUE(img);
    EXPECT_EQ(img->flash_size, c.flash_size);
    const partition_info& p = *img->list[0].info;
    EXPECT_EQ(p.total_size, c.last_total);
    EXPECT_EQ(p.reserved_size, c.first_reserved);
    EXPECT_EQ(p.crc32_enable, c.first_crc_flag);
    EXPECT_EQ(p.file_system_type, c.first_type);
  }
}

// The written total of 0x1000 is replaced in all three lines. A and B reach to the next start,
// 0x40000 and 0x100000 - 0x40000 = 0xC0000, and C takes the rest of the flash, 0x400000 - 0x100000
// = 0x300000.
TEST_F(Config, ReplacesWrittenTotalsAndFillsTheFlash) {
  auto img = load(conf("flash_size 0x400000\n"
                       "A NULL false RAW ro 0 0 0 0x1000 0\n"
                       "B NULL false RAW ro 0 0 0x40000 0x1000 0\n"
                       "C NULL false RAW ro 0 0 0x100000 0x1000 0\n"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->list[0].info->total_size, 0x40000u);
  EXPECT_EQ(img->list[1].info->total_size, 0xC0000u);
  EXPECT_EQ(img->list[2].info->total_size, 0x300000u);
}

TEST_F(Config, SumsTotalsWithoutFlashSize) {
  data("a", pattern(0x12345));
  auto img = load(conf("A NULL false RAW ro 0 0 0 0x10000 0\n"
                       "B a false RAW ro 0 0 auto auto 0\n"));
  ASSERT_TRUE(img);
  // The last partition's automatic total is its exact data size, not rounded up to 64 KiB, so the
  // flash size becomes 0x22345.
  EXPECT_EQ(img->list[1].info->total_size, 0x12345u);
  EXPECT_EQ(img->flash_size, 0x10000u + 0x12345u);
}

TEST_F(Config, MinifsStartMustBeAligned) {
  const char* kBase = "A NULL false RAW ro 0 0 0 0x10000 0\n";
  {
    CapturedConsole console;
    auto r = flash::flash_load_conf(
        conf(std::string(kBase) + "D NULL false MINIFS rw 0 0 0x38000 0x20000 0\n").c_str());
    // This error comes back as a failed result and does not end the process, unlike the layout
    // errors of the next test. 0x38000 is three and a half times 64 KiB; 0x40000 below is exactly
    // four times.
    EXPECT_TRUE(r.status().is_failed());
    EXPECT_EQ(console.out(), "\nminifs start address must be aligned 64K\n");
  }
  auto img = load(conf(std::string(kBase) + "D NULL false MINIFS rw 0 0 0x40000 0x20000 0\n"));
  ASSERT_TRUE(img);
  EXPECT_FALSE(img->list[1].fs);  // not mounted in a configured image
}

// Each fatal layout error goes through the single exit point with status 1.
TEST_F(Config, FatalLayoutErrorsEndTheProcess) {
  data("big", pattern(0x20001));
  // One line more than the 12 partitions a version 1 table takes. The last case reads the same
  // lines under version 2, where they fit, and then returns to version 1, so the limit has to be
  // checked again after reading.
  std::string thirteen;
  for (int i = 0; i < 13; ++i)
    thirteen += "P" + std::to_string(i) + " NULL false RAW ro 0 0 auto 0x10000 0\n";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // Some messages quote the path, and it has to match the default name that conf() writes to.
  const std::string conf_path = dir_.file("flash.conf");
  // The sizes sit just past their limits. Data of 0x20001 bytes meets a main area of 0x30000 -
  // 0x10000 = 0x20000, and a reserved size of 0x10001 meets a total of 0x10000. Two equal starts
  // leave the first partition a total of 0.
  const Case cases[] = {
      {"too many partitions", thirteen, "No more than 12 the number of partitions.\n"},
      {"auto total without data",
       "A NULL false RAW ro 0 0 0 0x10000 0\nB NULL false RAW ro 0 0 auto auto 0\n",
       "\nerror: The total size and used size can not auto meanwhile\n"},
      {"same start",
       "A NULL false RAW ro 0 0 0x10000 0x10000 0\nB NULL false RAW ro 0 0 0x10000 0x10000 0\n",
       "\nerror: total size A  (TOTAL size < = 0x0)\nplease check the config of " + conf_path +
           "\n\n"},
      {"beyond the flash size",
       "flash_size 0x20000\nA NULL false RAW ro 0 0 0 0x10000 0\n"
       "B NULL false RAW ro 0 0 0x30000 0x10000 0\n",
       "\nTotal partition size is 196608, out flash size 131072, please check.\n"},
      {"reserved above total",
       "table_version 2\nA NULL false RAW ro 0 0 0 0x10000 0x10001\n",
       "\nerror: partition A (RESERVED size = 0x10001) > (TOTAL size = 0x10000)\n"
       "please check the config of " + conf_path + "\n\n"},
      {"data larger than the main area",
       "table_version 4\nA big false RAW ro 0 0 0 0x30000 0x10000\n",
       "\nerror: partition A (FILE size = 0x20001) > (PART size = 0x20000)\n"
       "please check the config of " + conf_path + "\n\n"},
      {"geometry shrunk below the lines read",
       "table_version 2\n" + thirteen + "table_version 1\n",
       "\nNo more than 12 the number of partitions.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = conf(c.text);
    CapturedConsole console;
    // Stays -1 if the load returns normally, so a case that fails to end the process is reported
    // as a wrong status.
    int status = -1;
    try {
      ::flash* f = ::flash_load_conf(path.c_str());
      ::flash_free(f);
    } catch (const ProcessEnded& e) {
      // The hook installed by the fixture throws in place of exiting, and the exception carries
      // the status the process would have ended with.
      status = e.status;
    }
    EXPECT_EQ(status, 1);
    EXPECT_EQ(console.out(), c.message);
  }
}

// These failures return a null pointer to the caller instead of ending the process, so no
// exception is expected here.
TEST_F(Config, LoadsThatGiveNoImage) {
  data("k", pattern(10));
  struct Case {
    const char* name;
    std::string text;
    const char* message_start;
  };
  const Case cases[] = {
      {"no partition line", "flash_size 1M\n# nothing\n", "\nerror: no partition line in "},
      {"device tree missing", "dtb_file none.dtb\nKERNEL k false RAW ro 0 0 0 auto 0\n",
       "No such file or directory: "},
      {"device-tree name too long", "dtb_file " + std::string(256, 'd') + "\n",
       "error: dtb_file name is longer than 255 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = conf(c.text);
    CapturedConsole console;
    EXPECT_EQ(::flash_load_conf(path.c_str()), nullptr);
    EXPECT_EQ(console.out().rfind(c.message_start, 0), 0u) << console.out();
  }
  // A fresh capture, as those in the loop ended with their cases. The whole message is compared
  // this time, including the quoted path.
  CapturedConsole console;
  EXPECT_EQ(::flash_load_conf(dir_.file("absent.conf").c_str()), nullptr);
  EXPECT_EQ(console.out(), "error: can't open file \"" + dir_.file("absent.conf") + "\"!\n");
}

// A data file that gives no data fails the load, naming the configuration line: the
// mapping message stays on standard output, the line's error goes to standard error.
TEST_F(Config, DataFileWithoutDataFailsNamingItsLine) {
  host_fs::make_dir(dir_.file("adir"));
  data("empty", {});
  data("k", pattern(10));
  struct Case {
    const char* name;
    std::string line;
    std::string out_start;
    std::string err;
  };
  // Two lines are put before each case, and the comment line counts, so the faulty line is number
  // 3. The device-tree case adds its setting first; the error is still charged to the KERNEL line
  // that needs the file, number 4.
  const Case cases[] = {
      {"missing file", "KERNEL nofile.bin false RAW ro 0 0 auto 0x10000 0",
       "No such file or directory: " + dir_.path() + "/nofile.bin\n",
       "flash.conf:3: KERNEL: nofile.bin: No such file or directory\n"},
      {"empty file", "B empty true RAW ro 0 0 auto 0x10000 0", "Failed to mmap ",
       "flash.conf:3: B: empty: empty file\n"},
      {"directory of a raw partition", "A adir false RAW ro 0 0 auto 0x10000 0",
       "error: " + dir_.path() + "/adir: is a directory\n", "flash.conf:3: A: adir: is a directory\n"},
      {"missing directory of a file system", "DATA nodir false MINIFS rw 0 0 0x20000 0x20000 0",
       "No such file or directory: ", "flash.conf:3: DATA: nodir: No such file or directory\n"},
      {"missing device tree", "dtb_file none.dtb\nKERNEL k false RAW ro 0 0 auto 0x10000 0",
       "No such file or directory: ", "flash.conf:4: KERNEL: dtb_file none.dtb: No such file or directory\n"},
      {"path too long", "X " + std::string(260, 'p') + " false RAW ro 0 0 auto 0x10000 0",
       "error: path of ", "flash.conf:3: X: " + std::string(260, 'p') +
                              ": path longer than 254 characters\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = conf("# data files\nTABLE NULL false RAW ro 0 0 0 0x10000 0\n" + c.line + "\n");
    CapturedConsole console;
    EXPECT_EQ(::flash_load_conf(path.c_str()), nullptr);
    EXPECT_EQ(console.out().rfind(c.out_start, 0), 0u) << console.out();
    std::string err = console.err();
    // Cuts everything up to and including the scratch directory and its slash, so the expected
    // text can start at flash.conf although the directory differs between runs.
    EXPECT_EQ(err.substr(err.find(dir_.path()) + dir_.path().size() + 1), c.err);
  }
  // NULL is the way to say "no data".
  auto img = load(conf("TABLE NULL false RAW ro 0 0 0 0x10000 0\nA NULL false RAW ro 0 0 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->list[1].info->used_size, 0u);
}

// Values read as something other than what they say: a warning on standard error with
// the line, the image as it always was; under strict, the load fails.
TEST_F(Config, WarnsOfEveryValueReadAsSomethingElse) {
  data("a", pattern(100));
  // Appended after the text of a case so that its own lines keep their numbers from 1, and so that
  // the missing TABLE warning does not join the output.
  const char* kTable = "TABLE NULL false RAW ro 0 0 auto 0x10000 0\n";
  struct Case {
    const char* name;
    std::string text;
    // Holds what follows the path and first colon. A case that expects two warnings has to write
    // the second path itself, as the one with the stray equals sign does.
    std::string warning;
  };
  // Each text still yields an image when not strict. Update tags of 300, for instance, lose 256
  // and are stored as 44, and a line of nine columns gets 0 for the tenth.
  const Case cases[] = {
      {"unknown type", "A a false CRAMSF ro 0 0 auto auto 0\n",
       "1: type CRAMSF is no file-system type, read as RAW\n"},
      {"mode other than ro/rw", "A a false RAW wr 0 0 auto auto 0\n",
       "1: mode wr is neither ro nor rw, read as ro\n"},
      {"boolean other than true/false", "A a ture RAW ro 0 0 auto auto 0\n",
       "1: checksum flag \"ture\" is neither true nor false, read as false\n"},
      {"boolean setting", "zlibmode yes\nA a false RAW ro 0 0 auto auto 0\n",
       "1: zlibmode \"yes\" is neither true nor false, read as false\n"},
      {"table version 3", "table_version 3\nA a false RAW ro 0 0 auto auto 0\n",
       "1: table_version 3 is no table version (1, 2 or 4), read as 1\n"},
      {"name longer than the table holds", "KERNEL_X a false RAW ro 0 0 auto auto 0\n",
       "1: partition name KERNEL_X read as KERNEL_ (a table holds 7 characters)\n"},
      {"two partitions of one name",
       "A a false RAW ro 0 0 auto 0x10000 0\nA a false RAW ro 0 0 auto auto 0\n",
       "2: partition name A used again (first on line 1): commands naming it reach the first "
       "only\n"},
      {"columns after the tenth", "A a false RAW ro 0 0 auto auto 0 level=9\n",
       "1: columns after the tenth (level=9) ignored: only a file system built from a directory "
       "takes options\n"},
      {"setting key with more letters", "crc32true true\nA a false RAW ro 0 0 auto auto 0\n",
       "1: setting crc32true read as crc32\n"},
      {"number that is no number", "flash_size = 8M\nA a false RAW ro 0 0 auto auto 0\n",
       "1: flash_size: words after the value (8M ...) ignored\n" + std::string(dir_.file("flash.conf")) +
           ":1: flash_size \"=\" is no number, read as 0\n"},
      {"number beyond its field", "A a false RAW ro 300 0 auto auto 0\n",
       "1: update tags 300 is more than the field holds, read as 44\n"},
      {"reserved size of a version 1 table", "A a false RAW ro 0 0 auto 0x20000 0x1000\n",
       "1: reserved size 0x1000 read as 0 (a version 1 table has no reserved sizes)\n"},
      {"missing columns", "A a false RAW ro 0 0 auto auto\n",
       "1: a partition line of 9 columns, the 1 missing read as 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = conf(std::string(c.text) + kTable);
    {
      // The inner block ends this capture before the strict load starts. Comparing the whole text
      // also shows that a case gives no warnings beyond the expected ones.
      CapturedConsole console;
      auto img = load(path);
      ASSERT_TRUE(img);
      EXPECT_EQ(console.err(), path + ":" + c.warning);
    }
    // The same file is loaded a second time with nothing changed but this flag, so the flag alone
    // turns the warning into a failed load.
    flash::flash_settings().strict = true;
    CapturedConsole console;
    EXPECT_EQ(::flash_load_conf(path.c_str()), nullptr);
    EXPECT_NE(console.err().find("--strict: a warning is an error; nothing built\n"),
              std::string::npos);
    // The flag is process-wide, and the next case begins with a load that has to succeed.
    flash::flash_settings().strict = false;
  }
  // TABLE copies are written on purpose: no warning.
  CapturedConsole console;
  auto img = load(conf(std::string(kTable) + "A a false RAW ro 0 0 auto 0x10000 0\n"
                       "TABLE NULL false RAW ro 0 0 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  EXPECT_EQ(console.err(), "");
}

TEST_F(Config, MisspeltSettingIsNamedWithItsLine) {
  std::string path = conf("flash_sise 16M\nTABLE NULL false RAW ro 0 0 0 0x10000 0\n");
  CapturedConsole console;
  EXPECT_EQ(::flash_load_conf(path.c_str()), nullptr);
  // One bad line gives four messages in a fixed order. Since no setting matches, it is read as a
  // partition: the name is cut to 7 characters, 2 of 10 columns are present, and 16M is taken for
  // a data file. That missing file is what stops the load.
  EXPECT_EQ(console.err(),
            path + ":1: flash_sise is no setting (flash_size?), read as a partition line\n" +
            path + ":1: partition name flash_sise read as flash_s (a table holds 7 characters)\n" +
            path + ":1: a partition line of 2 columns, the 8 missing read as 0\n" +
            path + ":1: flash_sise: 16M: No such file or directory\n");
}

TEST_F(Config, WithoutTablePartitionWarnsThatTheImageCannotBeOpened) {
  data("a", pattern(100));
  std::string path = conf("A a false RAW ro 0 0 0 auto 0\n");
  flash::flash_settings().strict = true;  // no value misread: the image is still made
  CapturedConsole console;
  auto img = load(path);
  ASSERT_TRUE(img);
  // The warning concerns the configuration as a whole, so the path is followed by no line number.
  EXPECT_EQ(console.err(), path + ": warning: no TABLE partition: the image written holds no "
                                  "partition table and cannot be opened again (only the "
                                  "separate table file holds it)\n");
}

// Layout errors keep their messages and name the line of the partition too.
TEST_F(Config, LayoutErrorsNameTheLine) {
  std::string path = conf("TABLE NULL false RAW ro 0 0 0x10000 0x10000 0\n"
                          "A NULL false RAW ro 0 0 0x10000 0x10000 0\n");
  CapturedConsole console;
  int status = -1;
  try {
    ::flash_free(::flash_load_conf(path.c_str()));
  } catch (const ProcessEnded& e) {
    status = e.status;
  }
  EXPECT_EQ(status, 1);
  EXPECT_EQ(console.err(), path + ":1: TABLE: the next partition does not start after this one\n");
}

TEST_F(Config, DeviceTreeAndGeometryDoNotLeakIntoTheNextConfiguration) {
  data("k", pattern(1000, 4));
  data("d", pattern(100, 5));
  auto first = load(conf("table_version 4\ndtb_file d\n"
                         "KERNEL k false RAW ro 0 0 0 auto 0\nTABLE NULL false RAW ro 0 0 auto auto 0\n"));
  ASSERT_TRUE(first);
  // The device tree adds its 100 bytes to the kernel's 1000, and a version 4 table takes 3072
  // bytes.
  EXPECT_EQ(first->list[0].info->used_size, 1100u);
  EXPECT_EQ(first->list[1].info->used_size, 3072u);
  // No reset stands between the two loads, so the loader has to drop the device tree and the
  // geometry by itself. The kernel is then 1000 bytes again and the table 512, the version 1 size.
  auto second = load(conf("KERNEL k false RAW ro 0 0 0 auto 0\nTABLE NULL false RAW ro 0 0 auto auto 0\n"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->list[0].info->used_size, 1000u);
  EXPECT_EQ(second->list[1].info->used_size, 512u);
  EXPECT_EQ(second->flash_table.magic, flash::kMagicV1);
  EXPECT_EQ(flash::table_sect().version, 1u);
}

// Neither named file exists in the scratch directory, yet the load succeeds: on lines whose name
// starts with TABLE in either case, the second column is an output name and not data to read.
TEST_F(Config, TableNamedPartitions) {
  CapturedConsole console;
  auto img = load(conf("A NULL false RAW ro 0 0 0 0x10000 0\n"
                       "TABLE mytable.bin false RAW ro 0 0 auto 0x10000 0\n"
                       "table2 other.bin true RAW ro 0 0 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  // The last table-named line names the separate table file; "table2" gets no table.
  EXPECT_EQ(*flash::flash_settings().table_file_name, "other.bin");
  const partition_data* t2 = flash::flash_get_partition(img.get(), "table2");
  EXPECT_EQ(t2->info->used_size, 512u);
  // Although its used size is that of a table, the buffer holds nothing but padding. The checksum
  // is therefore that of 512 bytes of 0xFF, computed because the line's flag is true.
  EXPECT_EQ(*t2->buf, std::vector<std::uint8_t>(0x10000, 0xFF));
  std::vector<std::uint8_t> ff(512, 0xFF);
  // The expected line is formatted here because the checksum is printed in hexadecimal without
  // leading zeros.
  char line[128];
  std::snprintf(line, sizeof line, "update partition table2 crc32, old_crc32=0x0, new_crc32=0x%x\n",
                crc32(ff.data(), ff.size()));
  EXPECT_EQ(console.out(), std::string("\n") + line);
  EXPECT_EQ(t2->info->crc32, crc32(ff.data(), ff.size()));
}

TEST_F(Config, ZlibModeKeepsNoBufferForEmptyPartitions) {
  data("a", pattern(10));
  auto img = load(conf("zlibmode true\nA a false RAW ro 0 0 0 0x10000 0\n"
                       "B NULL false RAW ro 0 0 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->new_style, 1);
  // Ten bytes of data still get a buffer of the full 0x10000 total; what zlib mode leaves out is
  // the buffer of a partition without data.
  EXPECT_EQ(img->list[0].buf->size(), 0x10000u);
  EXPECT_FALSE(img->list[1].buf);
}

// The whole word must match, so "truex" is false, and so is "1". A null pointer is accepted and
// gives 0, like the empty string.
TEST(Str2bool, OnlyTrueInAnyCase) {
  EXPECT_EQ(flash::str2bool("true"), 1);
  EXPECT_EQ(flash::str2bool("TrUe"), 1);
  EXPECT_EQ(flash::str2bool("1"), 0);
  EXPECT_EQ(flash::str2bool("truex"), 0);
  EXPECT_EQ(flash::str2bool(""), 0);
  EXPECT_EQ(flash::str2bool(nullptr), 0);
}

}  // namespace
}  // namespace romsmith::test
