// Saving images: plain and zlib-mode layouts read back, the table file, partition
// updates, and in-place writes that keep the old file when they fail.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstring>

#include "build_support.h"
#include "common/checksum.h"
#include "common/host_fs.h"
#include "cramfs/writer.h"
#include "flash/access.h"
#include "flash/build/save.h"
#include "romsmith/romsmith.h"
#include "support/image_builder.h"

namespace romsmith::test {
namespace {

using Save = BuildTest;

// The table as it stands in memory, cut from the start of the TABLE partition. The image must have
// that partition with a buffer at least one table long, which is 1024 bytes for version 2 and 512
// in the images without a table_version line.
std::vector<std::uint8_t> table_bytes(::flash* img) {
  partition_data* t = flash::flash_get_partition(img, "TABLE");
  return slice(*t->buf, 0, flash::table_sect().size);
}

TEST_F(Save, PlainLayoutReadsBackPartitionForPartition) {
  data("boot", pattern(0x9000, 1));
  data("kern", pattern(0x23456, 2));
  // TABLE follows BOOT at 0x20000. KERNEL's data and its reserved 0x1000 end at 0x64456, and the
  // automatic size takes it to 0x70000, where EMPTY begins.
  std::string path = conf(
      "table_version 2\n"
      "BOOT boot true RAW ro 0 1 0x10000 0x10000 0\n"
      "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
      "KERNEL kern true RAW ro 0 1 0x40000 auto 0x1000\n"
      "EMPTY NULL false RAW ro 0 1 auto 0x10000 0\n");
  auto img = load(path);
  ASSERT_TRUE(img);
  std::string out = dir_.file("flash.bin");
  ASSERT_TRUE(flash::flash_save(img.get(), out.c_str(), 0).is_ok());

  std::vector<std::uint8_t> file = read_bytes(out);
  ASSERT_EQ(file.size(), 0x80000u);  // EMPTY, the last, ends at 0x70000 + 0x10000
  // The space before the first partition reads as zeros, unlike the gaps and unused tails after
  // it, which are 0xFF.
  EXPECT_EQ(slice(file, 0, 0x10000), std::vector<std::uint8_t>(0x10000, 0));  // before BOOT
  EXPECT_EQ(slice(file, 0x10000, 0x9000), pattern(0x9000, 1));
  EXPECT_EQ(slice(file, 0x19000, 0x7000), std::vector<std::uint8_t>(0x7000, 0xFF));
  EXPECT_EQ(slice(file, 0x20000, 1024), table_bytes(img.get()));
  // Covers the rest of TABLE up to 0x30000 as well as the gap before KERNEL at 0x40000.
  EXPECT_EQ(slice(file, 0x20400, 0x1FC00), std::vector<std::uint8_t>(0x1FC00, 0xFF));
  EXPECT_EQ(slice(file, 0x40000, 0x23456), pattern(0x23456, 2));

  // The image loads back with every checksum right and the table as saved.
  auto back = test::loaded(flash::flash_load_bin(out.c_str()));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->table_version, 2);
  ASSERT_EQ(back->count, 4);
  for (int i = 0; i < back->count; ++i) {
    const partition_data& b = back->list[static_cast<std::size_t>(i)];
    const partition_data& o = img->list[static_cast<std::size_t>(i)];
    SCOPED_TRACE(o.info->name);
    EXPECT_STREQ(b.info->name, o.info->name);
    EXPECT_EQ(b.info->start_addr, o.info->start_addr);
    EXPECT_EQ(b.info->total_size, o.info->total_size);
    EXPECT_EQ(b.info->reserved_size, o.info->reserved_size);
    EXPECT_EQ(b.info->used_size, o.info->used_size);
    EXPECT_EQ(b.info->crc32, o.info->crc32);
    // Only BOOT and KERNEL have the checksum switched on; for the others crc32_passed is left
    // unchecked.
    if (o.info->crc32_enable) {
      EXPECT_EQ(b.crc32_passed, 1);
    }
  }
  EXPECT_EQ(read_bytes(dir_.file("table.bin")), table_bytes(img.get()));
}

TEST_F(Save, ZlibModeLayoutDecompressesToThePartitions) {
  data("a", pattern(0x18000, 7));
  data("c", std::vector<std::uint8_t>(0x5000, 0x41));
  auto img = load(conf("zlibmode true\n"
                       "A a true RAW ro 0 1 0 0x20000 0\n"
                       "B NULL false RAW ro 0 1 auto 0x10000 0\n"
                       "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"
                       "LONGNAME c false RAW ro 0 1 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  std::string out = dir_.file("z.bin");
  CapturedConsole console;
  ASSERT_TRUE(flash::flash_save(img.get(), out.c_str(), 0).is_ok());
  EXPECT_EQ(console.out(), "zlibmode is ture, generate bin file in new style.\n");

  std::vector<std::uint8_t> file = read_bytes(out);
  // The layout read here is an 8-byte magic, the plain 512-byte table, and then per partition an
  // 8-byte name, a little-endian length and that many bytes of zlib data.
  ByteReader in(ByteView(file), Endian::little);
  ByteView magic = in.take(8);
  ASSERT_FALSE(in.failed());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(magic.data), 8), "zlibmode");
  ByteView table = in.take(512);  // uncompressed, first although not first by address
  ASSERT_FALSE(in.failed());
  EXPECT_EQ(std::vector<std::uint8_t>(table.data, table.data + table.size), table_bytes(img.get()));

  struct Expect {
    const char* name;
    std::vector<std::uint8_t> main_area;
  };
  std::vector<std::uint8_t> a = pattern(0x18000, 7);
  // What gets compressed is the whole main area, including its erased tail, not just the 0x18000
  // bytes of file data.
  a.resize(0x20000, 0xFF);
  std::vector<std::uint8_t> c(0x5000, 0x41);
  c.resize(0x10000, 0xFF);
  // A name field of 8 bytes keeps 7 characters and a null, so LONGNAME becomes LONGNAM. The table
  // was already read above and must not turn up again as a block.
  const Expect blocks[] = {{"A", a}, {"LONGNAM", c}};  // B has no data and is left out
  for (const Expect& e : blocks) {
    SCOPED_TRACE(e.name);
    ByteView name = in.take(8);
    std::uint32_t n = in.u32();
    ByteView z = in.take(n);
    ASSERT_FALSE(in.failed());
    // Zeroed first, so that comparing 8 bytes checks the padding after a short name too.
    char expected_name[8] = {};
    std::memcpy(expected_name, e.name, std::strlen(e.name));
    EXPECT_EQ(std::memcmp(name.data, expected_name, 8), 0);
    // One byte more than expected: output that is slightly too long still decompresses and then
    // fails the comparison with its real length, which uncompress stores in len.
    std::vector<std::uint8_t> plain(e.main_area.size() + 1);
    uLongf len = plain.size();
    ASSERT_EQ(uncompress(plain.data(), &len, z.data, z.size), Z_OK);
    plain.resize(len);
    EXPECT_EQ(plain, e.main_area);
  }
  // Any block for B or TABLE, or stray trailing bytes, would be left over here.
  EXPECT_EQ(in.remaining(), 0u);
}

TEST_F(Save, CompressionErrorEndsTheProcessAndWritesNothing) {
  data("a", pattern(100));
  auto img = load(conf("zlibmode true\nA a false RAW ro 0 1 0 0x10000 0\n"));
  ASSERT_TRUE(img);
  flash::set_compress_for_test([](std::uint8_t*, unsigned long*, const std::uint8_t*,
                                  unsigned long, int) { return Z_BUF_ERROR; });
  std::string out = dir_.file("z.bin");
  CapturedConsole console;
  // Stays -1 if the save returns normally. The global flash_save ends the process on a fatal
  // error, which arrives here as a ProcessEnded exception with the exit status.
  int status = -1;
  try {
    (void)::flash_save(img.get(), out.c_str(), 0);
  } catch (const ProcessEnded& e) {
    status = e.status;
  }
  // The hook is global, so it is removed before the checks; otherwise later saves would fail in
  // the same way.
  flash::set_compress_for_test(nullptr);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(console.out(), "zlibmode is ture, generate bin file in new style.\n"
                           "write_flash_zlibmode:1283 compress error, ret = -5.\n");
  EXPECT_FALSE(host_fs::exists(out));
  std::vector<host_fs::DirEntry> names;
  host_fs::scandir(dir_.path().c_str(), &names, nullptr, nullptr);
  // The output is first written under a temporary name containing ".romsmith_". None may remain
  // after the failure.
  for (const auto& n : names) EXPECT_EQ(n.name.find(".romsmith_"), std::string::npos) << n.name;
}

TEST_F(Save, SeparateTableFileGoesToBasedirOnce) {
  // A second directory for the images separates the two candidates: the table file must follow
  // basedir, not the output's path.
  ScratchDir out_dir;
  std::string path = conf("A NULL false RAW ro 0 1 0 0x10000 0\n"
                          "TABLE tab.img false RAW ro 0 1 auto 0x10000 0\n");
  auto img = load(path);
  ASSERT_TRUE(img);
  ASSERT_TRUE(flash::flash_save(img.get(), out_dir.file("f.bin").c_str(), 0).is_ok());
  EXPECT_EQ(read_bytes(dir_.file("tab.img")), table_bytes(img.get()));
  EXPECT_FALSE(host_fs::exists(out_dir.file("tab.img")));
  EXPECT_FALSE(host_fs::exists(dir_.file("table.bin")));
  // The name is consumed: the next save writes table.bin.
  ASSERT_TRUE(flash::flash_save(img.get(), out_dir.file("g.bin").c_str(), 0).is_ok());
  EXPECT_EQ(read_bytes(dir_.file("table.bin")), table_bytes(img.get()));

  // Without a TABLE partition the table file is still made, empty.
  ScratchDir other;
  auto none = load(conf("A NULL false RAW ro 0 1 0 0x10000 0\n", "n.conf"));
  ASSERT_TRUE(none);
  // A fresh basedir, because dir_ already holds a table.bin from the save above. The one found
  // here can only come from this save.
  flash::flash_settings().basedir = other.path();
  ASSERT_TRUE(flash::flash_save(none.get(), out_dir.file("h.bin").c_str(), 0).is_ok());
  EXPECT_TRUE(host_fs::exists(other.file("table.bin")));
  EXPECT_TRUE(read_bytes(other.file("table.bin")).empty());
}

TEST_F(Save, SimpleSaveWritesRawPartitionsOnly) {
  data("a", pattern(300));
  auto img = load(conf("A a false RAW ro 0 1 0x10000 0x10000 0\n"
                       "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  std::string out = dir_.file("s.bin");
  ASSERT_TRUE(flash::flash_simple_save(img.get(), out.c_str()).is_ok());
  std::vector<std::uint8_t> file = read_bytes(out);
  ASSERT_EQ(file.size(), 0x30000u);
  // TABLE takes 0x20000 to 0x30000 and stays erased; flash_save would have put the table at its
  // start.
  EXPECT_EQ(slice(file, 0x20000, 0x10000), std::vector<std::uint8_t>(0x10000, 0xFF));  // no table
  EXPECT_FALSE(host_fs::exists(dir_.file("table.bin")));
}

TEST_F(Save, PartitionUpdateKeepsSizesAndChecksumsRight) {
  // Built by hand with a main area of 48 bytes and 16 reserved bytes in a buffer of 64. The
  // checksum starts at a nonzero value so that resetting it can be seen.
  partition_info in{};
  in.total_size = 64;
  in.reserved_size = 16;
  in.partition_size = 48;
  in.crc32 = 1234;
  partition_data p;
  p.info = &in;
  p.buf.emplace(64, 0x11);

  // Null data of size 0 is a valid update: it erases the main area and sets used size and checksum
  // to 0.
  ASSERT_EQ(flash::partition_update(&p, nullptr, 0), 0);
  EXPECT_EQ(in.used_size, 0u);
  EXPECT_EQ(in.crc32, 0u);
  EXPECT_EQ(slice(*p.buf, 0, 48), std::vector<std::uint8_t>(48, 0xFF));
  EXPECT_EQ(slice(*p.buf, 48, 16), std::vector<std::uint8_t>(16, 0x11));  // reserved area kept

  std::vector<std::uint8_t> bytes = pattern(20);
  ASSERT_EQ(flash::partition_update(&p, bytes.data(), bytes.size()), 0);
  EXPECT_EQ(in.used_size, 20u);
  EXPECT_EQ(in.crc32, crc32(bytes.data(), bytes.size()));
  EXPECT_EQ(slice(*p.buf, 0, 20), bytes);

  // One byte over the main area of 48, though it would fit the 64-byte buffer. The refusal must
  // leave the previous 20 bytes and their size in place.
  std::vector<std::uint8_t> big = pattern(49);
  {
    CapturedConsole console;
    EXPECT_EQ(flash::partition_update(&p, big.data(), big.size()), -1);
    EXPECT_EQ(console.out(), "error: partition_update(1210) partition_size(48) < new size(49)\n");
  }
  EXPECT_EQ(in.used_size, 20u);
  EXPECT_EQ(slice(*p.buf, 0, 20), bytes);

  // With partition_size 0 the size test is skipped, but nothing goes past the buffer.
  in.partition_size = 0;
  // One byte more than the buffer's 64, so the buffer's own length has to stop it.
  std::vector<std::uint8_t> huge = pattern(65);
  CapturedConsole console;
  EXPECT_EQ(flash::partition_update(&p, huge.data(), huge.size()), -1);
  EXPECT_NE(console.out(), "");
  EXPECT_EQ(p.buf->size(), 64u);
  EXPECT_EQ(flash::partition_update(nullptr, nullptr, 0), -1);
}

TEST_F(Save, TableBufferSmallerThanTableIsRefused) {
  auto img = load(conf("A NULL false RAW ro 0 1 0 0x10000 0\n"
                       "TABLE NULL false RAW ro 0 1 auto 0x10000 0\n"));
  ASSERT_TRUE(img);
  flash::flash_get_partition(img.get(), "TABLE")->buf->resize(100);
  CapturedConsole console;
  EXPECT_TRUE(flash::flash_save(img.get(), dir_.file("t.bin").c_str(), 1).is_failed());
  EXPECT_EQ(console.out(), "error: partition TABLE holds 100 bytes, too few for the 512-byte table\n");
  // The table is checked before the output is created, so no file appears.
  EXPECT_FALSE(host_fs::exists(dir_.file("t.bin")));
}

// Ends writes past a size limit with EFBIG while alive, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    // The default action of SIGXFSZ ends the process. When the signal is ignored, the write fails
    // with EFBIG instead, and the code under test can handle it.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the soft
    // one again without privileges.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // The limit is lifted before the signal handler returns, so that no write can meet the limit
  // with the default action in force.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int) = nullptr;
};

TEST_F(Save, FailedInPlaceWriteKeepsTheOldFile) {
  data("a", pattern(0x30000, 9));
  auto img = load(conf("A a false RAW ro 0 1 0 0x40000 0\n"));
  ASSERT_TRUE(img);
  std::string out = dir_.file("flash.bin");
  // Differs from the new image in length as well as content: 0x50000 bytes against 0x40000. A
  // partial overwrite or a truncation would both be noticed.
  const std::vector<std::uint8_t> old = pattern(0x50000, 10);
  write_bytes(out, old);

  for (bool simple : {false, true}) {
    SCOPED_TRACE(simple ? "simple save" : "save");
    CapturedConsole console;
    Status st;
    {
      // 0x8000 bytes is far less than the image, so the write breaks off midway. The inner scope
      // lifts the limit before the checks run.
      FileSizeLimit limit(0x8000);
      st = simple ? flash::flash_simple_save(img.get(), out.c_str())
                  : flash::flash_save(img.get(), out.c_str(), 0);
    }
    EXPECT_TRUE(st.is_failed());
    EXPECT_EQ(console.out(), std::string("error: ") + std::strerror(EFBIG) + "\n");
    EXPECT_EQ(read_bytes(out), old);
    std::vector<host_fs::DirEntry> names;
    host_fs::scandir(dir_.path().c_str(), &names, nullptr, nullptr);
    for (const auto& n : names) EXPECT_EQ(n.name.find(".romsmith_"), std::string::npos) << n.name;
  }

  // An output in a missing directory fails before anything is written.
  CapturedConsole console;
  EXPECT_TRUE(flash::flash_save(img.get(), dir_.file("no/such/f.bin").c_str(), 0).is_failed());
  EXPECT_EQ(console.out(), std::string("error: ") + std::strerror(ENOENT) + "\n");

  // A successful save replaces the file and keeps its permissions.
  ::chmod(out.c_str(), 0640);
  ASSERT_TRUE(flash::flash_save(img.get(), out.c_str(), 0).is_ok());
  EXPECT_EQ(slice(read_bytes(out), 0, 0x30000), pattern(0x30000, 9));
  struct ::stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777u, 0640u);

  // A symbolic link under the output's name is replaced by the new file, not followed.
  std::string link = dir_.file("link.bin");
  ASSERT_EQ(::symlink(out.c_str(), link.c_str()), 0);
  // The old bytes go back into the link's target, so a save that wrote through the link would
  // change them.
  write_bytes(out, old);
  ASSERT_TRUE(flash::flash_simple_save(img.get(), link.c_str()).is_ok());
  // lstat looks at the name itself. stat would follow a remaining link and report a regular file
  // either way.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(slice(read_bytes(link), 0, 0x30000), pattern(0x30000, 9));
  EXPECT_EQ(read_bytes(out), old);
}

// A cramfs partition is rebuilt through a scratch file before its bytes are replaced. A
// scratch file that cannot be written (a full disk, here a file-size limit) makes the
// rebuild take memory instead, with a warning; the limit then fails the save's own
// output, and the session goes on: its files read as before, and the next save gives
// the bytes a fresh session with the same edits saves. No scratch file is left.
TEST_F(Save, CramfsRebuildWithoutScratchSpaceBuildsInMemory) {
  InScratchDir here;  // where the scratch files go
  host_fs::make_dir("tree");
  write_bytes("tree/big.bin", pattern(0x30000, 3));  // incompressible: as large in the image
  write_text("tree/motd", "welcome\n");
  ASSERT_TRUE(cramfs::mkfs_cramfs("tree", "root.cramfs").is_ok());
  ImagePlan plan;
  plan.table_offset = 0x10000;
  plan.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(100, 1)},
                {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
                {.name = "ROOT", .start = 0x20000, .total = 0x60000,
                 .data = read_bytes("root.cramfs"), .fs_type = 2, .id = 2}};
  write_bytes("img.bin", build_image(plan));
  flash::flash_settings().basedir = here.path();
  const std::vector<std::uint8_t> added = pattern(5000, 4);
  // Opens the image and makes the same two edits each time, so that the reference session and the
  // failing one can be compared byte for byte.
  auto open_and_edit = [&] {
    auto img = loaded(flash::flash_load_bin("img.bin"));
    EXPECT_EQ(flash::flash_write(img.get(), "ROOT//added", added.data(), 5000), 1);
    flash::flash_rm(img.get(), "ROOT//motd");
    return img;
  };
  // Reads both files through the session, not from the saved image, which shows whether the file
  // system in memory still works.
  auto files_of = [](::flash* img) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const char* path : {"ROOT//big.bin", "ROOT//added"}) {
      std::vector<std::uint8_t> bytes(0x40000);
      // A negative result from flash_read becomes 0 and gives an empty vector. Cast directly to
      // size_t it would ask for an enormous size.
      bytes.resize(static_cast<std::size_t>(std::max(
          0, flash::flash_read(img, path, bytes.data(), static_cast<int>(bytes.size()), 0))));
      out.push_back(bytes);
    }
    return out;
  };
  auto ref = open_and_edit();
  ASSERT_TRUE(ref);
  ASSERT_TRUE(flash::flash_save(ref.get(), "ref.bin", 0).is_ok());
  const auto want = files_of(ref.get());
  // Checks the reference itself, since the later comparisons would also agree on two equally wrong
  // sessions.
  ASSERT_EQ(want[0], pattern(0x30000, 3));
  ASSERT_EQ(want[1], added);

  auto img = open_and_edit();
  ASSERT_TRUE(img);
  {
    CapturedConsole console;
    Status st;
    {
      // The rebuilt cramfs exceeds 0x8000 bytes because big.bin does not compress. The limit
      // therefore strikes twice: first the scratch file, answered with a warning, then the output,
      // which fails the save.
      FileSizeLimit limit(0x8000);
      st = flash::flash_save(img.get(), "out.bin", 0);
    }
    EXPECT_TRUE(st.is_failed());
    EXPECT_EQ(console.err(), std::string("warning: no scratch space for the new cramfs image (") +
                                 std::strerror(EFBIG) + "); it is built in memory\n");
    EXPECT_EQ(console.out(), std::string("error: ") + std::strerror(EFBIG) + "\n");
  }
  EXPECT_FALSE(host_fs::exists("out.bin"));
  // The flag has to survive the failed save, as the edits are not on disk yet.
  EXPECT_TRUE(img->modified);
  EXPECT_EQ(files_of(img.get()), want);

  ASSERT_TRUE(flash::flash_save(img.get(), "out.bin", 0).is_ok());
  // Equality with the reference shows that the failed attempt left no trace in what is saved
  // afterwards.
  EXPECT_EQ(read_bytes("out.bin"), read_bytes("ref.bin"));
  EXPECT_EQ(files_of(img.get()), want);  // now read from the new bytes
  std::vector<host_fs::DirEntry> left;
  host_fs::scandir(".", &left, [](const host_fs::DirEntry& e) { return e.name.rfind("tmp_", 0) == 0; },
                   nullptr);
  EXPECT_TRUE(left.empty()) << "scratch files left behind";
}

// A partition whose stored CRC-32 fails is saved exactly as read (bytes and stored CRC),
// also when reading its file system changed bytes in memory, until its files are edited.
TEST_F(Save, DamagedPartitionKeepsItsBytesUntilItsFilesAreEdited) {
  ScratchDir tree;
  write_text(tree.file("settings.ini"), "volume=3\n");
  std::string out;
  const std::string vol = dir_.file("data.minifs");
  // 256K is 0x40000, exactly the size DATA gets in the image below.
  ASSERT_EQ(run_command(shell_binary() + " mkminifs " + tree.path() + " " + vol + " 256K", &out), 0);
  // DATA has its checksum enabled but a stored value that does not match, so it opens as damaged
  // although its files can be read.
  ImagePlan s;
  s.table_version = 2;
  s.table_offset = 0x10000;
  s.parts = {{.name = "BOOT", .start = 0, .total = 0x10000, .data = pattern(100, 1), .id = 0},
             {.name = "TABLE", .start = 0x10000, .total = 0x10000, .data = {}, .id = 1},
             {.name = "DATA", .start = 0x20000, .total = 0x40000, .data = read_bytes(vol),
              .fs_type = 127, .mode = 1, .id = 2, .good_crc = false, .crc_enable = true}};
  const std::string img_path = dir_.file("dmg.bin");
  write_bytes(img_path, build_image(s));
  // Taken from the file rather than from the loaded partition, whose buffer is changed below.
  const std::vector<std::uint8_t> as_read = slice(read_bytes(img_path), 0x20000, 0x40000);

  flash::flash_settings().basedir = dir_.path();  // where the table file goes
  auto img = loaded(flash::flash_load_bin(img_path.c_str()));
  ASSERT_TRUE(img);
  partition_data* p = flash::flash_get_partition(img.get(), "DATA");
  // The file system must be mounted in spite of the failed checksum, or the later edit could not
  // be made.
  ASSERT_TRUE(p && p->fs);
  const std::uint32_t stored = p->info->crc32;
  (*p->buf)[0x30000] = 0x00;  // as a mount that marks a page would
  const std::string saved = dir_.file("saved.bin");
  ASSERT_TRUE(flash::flash_save(img.get(), saved.c_str(), 0).is_ok());
  auto back = loaded(flash::flash_simple_load_bin(saved.c_str()));
  ASSERT_TRUE(back);
  partition_data* q = flash::flash_get_partition(back.get(), "DATA");
  // The byte changed in memory at 0x30000 must not reach the file, and the stored checksum must
  // not be recomputed to hide the damage.
  EXPECT_EQ(*q->buf, as_read);
  EXPECT_EQ(q->info->crc32, stored);

  // Once its files are edited it is rebuilt, with a warning, and its checksum is new.
  const std::uint8_t text[] = "volume=4\n";
  // Passes 9, the length without the array's terminating null. This edit is what allows the next
  // save to rebuild the partition.
  ASSERT_EQ(flash::flash_write(img.get(), "DATA/settings.ini", text, 9), 9);
  CapturedConsole console;
  ASSERT_TRUE(flash::flash_save(img.get(), saved.c_str(), 0).is_ok());
  EXPECT_EQ(console.err(),
            "warning: partition DATA failed its CRC-32 check when opened; it is rebuilt from what "
            "could be read, with its edits\n");
  auto rebuilt = loaded(flash::flash_load_bin(saved.c_str()));
  ASSERT_TRUE(rebuilt);
  // The rebuilt partition now carries a checksum that fits its bytes, so a fresh load accepts it.
  EXPECT_TRUE(flash::flash_get_partition(rebuilt.get(), "DATA")->crc32_passed);
  std::uint8_t buf[32] = {};
  EXPECT_EQ(flash::flash_read(rebuilt.get(), "DATA/settings.ini", buf, sizeof buf, 0), 9);
}

}  // namespace
}  // namespace romsmith::test
