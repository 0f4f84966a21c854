// The minifs row of the partition dispatch table: a volume over a partition's buffer.
#include <gtest/gtest.h>

#include "common/checksum.h"
#include "common/host_fs.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "flash/layout.h"
#include "flash/table.h"
#include "minifs/volume_util.h"
#include "support/image_builder.h"
#include "support/test_support.h"

namespace romsmith::minifs {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs_test = romsmith::test;

struct Partition {
  partition_info info{};
  partition_data p;
  const flash::FsOps& ops = flash::minifs_ops();

  explicit Partition(std::uint32_t size, Bytes content = {}) {
    std::memcpy(info.name, "DATA", 5);
    info.total_size = size;
    info.partition_size = size;
    info.file_system_type = flash::kFsMinifs;
    p.info = &info;
    p.buf.emplace(size, 0xFF);
    std::copy(content.begin(), content.end(), p.buf->begin());
    (void)ops.load(p);  // dev() is null when the volume did not mount
  }
  minifs_device* dev() { return p.fs.get<minifs_device>(); }
  int write(const char* path, const Bytes& b) {
    return ops.write(p, path, b.data(), static_cast<int>(b.size()), nullptr);
  }
  Bytes read(const char* path, int size = 1 << 20, int offset = 0) {
    Bytes out(static_cast<std::size_t>(size));
    int r = flash::read_file(ops, p, path, out.data(), size, offset);
    out.resize(r > 0 ? static_cast<std::size_t>(r) : 0);
    return out;
  }
};

TEST(MinifsPartition, ReadWriteRemoveExists) {
  Partition part(16 * 65536);
  ASSERT_TRUE(part.dev());
  EXPECT_EQ(part.dev()->buffer, part.p.buf->data());  // works on the partition's bytes
  EXPECT_EQ(part.write("sat.db", test::text(10, 1)), 10);  // a bare name: top level
  EXPECT_EQ(part.read("/sat.db"), test::text(10, 1));
  EXPECT_EQ(part.write("/sat.db", test::text(100, 1)), 100);
  EXPECT_EQ(part.write("/sat.db", test::text(50, 2)), 50);   // replaced
  EXPECT_EQ(part.read("/sat.db"), test::text(50, 2));
  EXPECT_EQ(part.read("sat.db"), test::text(50, 2));
  const Bytes second = test::text(50, 2);
  EXPECT_EQ(part.read("sat.db", 16, 40), Bytes(second.begin() + 40, second.end()));
  EXPECT_EQ(part.read("/sat.db", 16, 60), Bytes());
  EXPECT_EQ(flash::read_file(part.ops, part.p, "/missing", nullptr, 10, 0), 0);
  EXPECT_EQ(part.ops.exists(part.p, "sat.db"), 1);
  EXPECT_EQ(part.ops.exists(part.p, "tp.db"), 0);
  EXPECT_EQ(part.ops.rm(part.p, "/sat.db"), 1);
  EXPECT_EQ(part.ops.rm(part.p, "/sat.db"), 0);
  EXPECT_EQ(part.ops.exists(part.p, "sat.db"), 0);
  // The bytes of the partition are the volume: a fresh mount sees the same files.
  EXPECT_EQ(part.write("/home", test::text(10, 3)), 10);
  Partition copy(16 * 65536, *part.p.buf);
  EXPECT_EQ(copy.read("/home"), test::text(10, 3));
  // A directory in the way is an error, not deleted with what it holds.
  ASSERT_EQ(minifs_mkdir(part.dev(), "/dir", 0775), 0);
  EXPECT_EQ(part.write("/dir/x", test::text(5, 4)), 5);
  AddFault why = AddFault::none;
  const Bytes y = test::text(5, 5);
  EXPECT_EQ(part.ops.write(part.p, "/dir", y.data(), 5, &why), -1);
  EXPECT_EQ(why, AddFault::is_directory);
  EXPECT_EQ(part.read("/dir/x"), test::text(5, 4));
  EXPECT_EQ(part.ops.write(part.p, "/none/x", y.data(), 5, &why), -1);
  EXPECT_EQ(why, AddFault::no_parent);
  EXPECT_EQ(part.ops.write(part.p, "/dir/x/y", y.data(), 5, &why), -1);
  EXPECT_EQ(why, AddFault::parent_not_dir);
  // Names no listing or dump can show, as in the other file systems.
  for (const char* bad : {"/..", "/.", "/dir/..", "..", "/dir/"}) {
    SCOPED_TRACE(bad);
    why = AddFault::none;
    EXPECT_EQ(part.ops.write(part.p, bad, y.data(), 5, &why), -1);
    EXPECT_EQ(why, AddFault::bad_name);
  }
  EXPECT_EQ(part.read("/dir/x"), test::text(5, 4));
  partition_data none;
  EXPECT_EQ(flash::read_file(part.ops, none, "/home", nullptr, 1, 0), -1);
  EXPECT_EQ(part.ops.write(none, "/home", nullptr, 0, nullptr), -1);
  EXPECT_EQ(part.ops.rm(none, "/home"), -1);
}

TEST(MinifsPartition, FileTheVolumeCannotHoldIsRefused) {
  Partition part(3 * 65536);
  ASSERT_TRUE(part.dev());
  EXPECT_EQ(part.write("/small", test::text(100, 1)), 100);
  EXPECT_EQ(part.write("/big", test::pattern(300000, 1)), -1);
  EXPECT_EQ(part.ops.exists(part.p, "big"), 0);
  EXPECT_EQ(part.write("/huge", Bytes(0x800000 + 1, 0)), -1);  // over the 8 MiB limit
  EXPECT_EQ(part.ops.exists(part.p, "huge"), 0);
  EXPECT_EQ(part.read("/small"), test::text(100, 1));
  // A replacement that does not fit leaves the old file as it was.
  EXPECT_EQ(part.write("/small", test::pattern(300000, 2)), -1);
  EXPECT_EQ(part.read("/small"), test::text(100, 1));
  Partition copy(3 * 65536, *part.p.buf);
  EXPECT_EQ(copy.read("/small"), test::text(100, 1));
  EXPECT_EQ(copy.ops.exists(copy.p, "big"), 0);
}

TEST(MinifsPartition, ListAndDump) {
  fs_test::InScratchDir here;
  Partition part(16 * 65536);
  ASSERT_EQ(minifs_mkdir(part.dev(), "/home", 0775), 0);
  EXPECT_EQ(part.write("/home/qm", test::text(7, 1)), 7);
  {
    fs_test::CapturedConsole con;
    part.ops.ls(part.p);
    EXPECT_EQ(con.out(), "`-- home\n    `-- qm\t\t(7)\n");
  }
  ASSERT_TRUE(host_fs::make_dir("DATA"));
  EXPECT_EQ(part.ops.dump(part.p, "DATA"), 2);
  EXPECT_EQ(fs_test::read_bytes("DATA/home/qm"), test::text(7, 1));
}

TEST(MinifsPartition, RebuildCompactsAndKeepsTheVolumeUsable) {
  fs_test::InScratchDir here;  // the image goes through a temporary file
  Partition part(32 * 65536);
  for (int i = 0; i < 30; ++i)
    ASSERT_GT(part.write((std::string("/f") + std::to_string(i)).c_str(), test::pattern(20000, static_cast<std::uint32_t>(i))), 0);
  for (int i = 0; i < 30; i += 2) part.ops.rm(part.p, (std::string("/f") + std::to_string(i)).c_str());
  // One file's update never finished: it is dropped, and the bytes say so too.
  ASSERT_GT(minifs_UpdateObjectHeader(minifs_FindObjectByName(part.dev(), "/f1"), nullptr, -1), 0);
  fs_test::CapturedConsole con;
  auto image = part.ops.rebuild(part.p);
  ASSERT_TRUE(image.ok());
  ASSERT_TRUE(image->has_value());
  const Bytes& bytes = **image;
  EXPECT_EQ(bytes.size() % 65536, 0u);
  EXPECT_LT(bytes.size(), 32u * 65536);
  EXPECT_EQ(con.out(), "----------------------less file :f1\n");
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), part.p.buf->begin()));
  EXPECT_EQ(part.ops.exists(part.p, "f1"), 0);
  // What the save then does to the partition.
  std::fill(part.p.buf->begin(), part.p.buf->end(), 0xFF);
  std::copy(bytes.begin(), bytes.end(), part.p.buf->begin());
  for (int i = 3; i < 30; i += 2)
    EXPECT_EQ(part.read((std::string("/f") + std::to_string(i)).c_str()), test::pattern(20000, static_cast<std::uint32_t>(i))) << i;
  EXPECT_EQ(part.write("/new", test::text(30000, 9)), 30000);
  Partition reopened(32 * 65536, *part.p.buf);
  EXPECT_EQ(reopened.read("/new"), test::text(30000, 9));
  EXPECT_EQ(reopened.read("/f29"), test::pattern(20000, 29));
  EXPECT_EQ(reopened.ops.exists(reopened.p, "f0"), 0);
  // An empty volume rebuilds to no bytes, so removed files cannot come back.
  Partition empty(4 * 65536);
  ASSERT_EQ(empty.write("/x", test::text(10, 1)), 10);
  empty.ops.rm(empty.p, "/x");
  auto none = empty.ops.rebuild(empty.p);
  ASSERT_TRUE(none.ok());
  ASSERT_TRUE(none->has_value());
  EXPECT_TRUE((*none)->empty());
}

// Write, rewrite and delete many files until the volume is nearly full, then check
// every file that should have survived on a fresh mount.
TEST(MinifsPartition, ChurnUntilNearlyFull) {
  fs_test::CapturedConsole quiet;  // full-volume messages
  Partition part(24 * 65536);
  std::map<std::string, Bytes> model;
  std::mt19937 gen(1234);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  int failures = 0;
  for (int step = 0; step < 1500; ++step) {
    const std::string path = std::string("/d") + std::to_string(rng() % 3) + std::string("/f") + std::to_string(rng() % 60);
    minifs_mkdir(part.dev(), path.substr(0, 3).c_str(), 0775);
    const unsigned op = rng() % 10;
    if (op < 7) {
      const std::size_t n = rng() % 40000;
      Bytes data = (rng() % 2) ? test::pattern(n, rng()) : test::text(n, rng());
      const int r = part.write(path.c_str(), data);
      if (r == static_cast<int>(n)) {
        model[path] = std::move(data);
      } else {
        EXPECT_EQ(r, -1);
        ++failures;
        model.erase(path);
      }
    } else {
      part.ops.rm(part.p, path.c_str());
      model.erase(path);
    }
    if (step % 250 == 249) {
      for (const auto& [p, content] : model) ASSERT_EQ(part.read(p.c_str()), content) << p << " at " << step;
      test::expect_block_accounting(part.dev());
    }
  }
  EXPECT_GT(failures, 0);  // the volume did fill up
  Partition reopened(24 * 65536, *part.p.buf);
  test::expect_block_accounting(reopened.dev());
  int files = 0;
  for (int d = 0; d < 3; ++d) {
    minifs_Object* dir = minifs_FindObjectByName(reopened.dev(), (std::string("/d") + std::to_string(d)).c_str());
    if (dir)
      for (minifs_Object* c : dir->children) (void)c, ++files;
  }
  EXPECT_EQ(files, static_cast<int>(model.size()));
  for (const auto& [p, content] : model) EXPECT_EQ(reopened.read(p.c_str()), content) << p;
}

}  // namespace
}  // namespace romsmith::minifs

namespace romsmith::minifs {
namespace {

// An image file with a minifs partition: loading mounts it over the partition's whole
// buffer, and freeing the image unmounts it.
TEST(MinifsPartition, MountedByTheImageLoader) {
  fs_test::InScratchDir here;
  Bytes volume;
  {
    test::Volume v(4 * 65536);
    ASSERT_EQ(minifs_mkdir(v.dev, "/home", 0775), 0);
    ASSERT_EQ(test::put_file(v.dev, "/home/sat.db", test::text(777, 4)), 777);
    ASSERT_EQ(minifs_mkimg(v.dev, "data.minifs"), 0);
    volume = fs_test::read_bytes("data.minifs");
  }
  flash::init_table_sect(1);
  partition_table t{};
  t.magic = flash::kMagicV1;
  t.count = 2;
  auto set = [&](int i, const char* name, std::uint32_t start, std::uint32_t size, int type,
                 std::uint32_t used) {
    partition_info& p = t.tables[i];
    std::memcpy(p.name, name, std::strlen(name));
    p.start_addr = start;
    p.total_size = size;
    p.partition_size = size;
    p.used_size = used;
    p.file_system_type = static_cast<std::int8_t>(type);
    p.id = static_cast<std::uint8_t>(i);
  };
  set(0, "TABLE", 0, 0x10000, flash::kFsRaw, 0);
  set(1, "DATA", 0x10000, 0x40000, flash::kFsMinifs, static_cast<std::uint32_t>(volume.size()));
  t.tables[1].crc32 = crc32(volume.data(), volume.size());
  Bytes file(0x50000, 0xFF);
  ASSERT_EQ(flash::flash_table_write(&t, file.data(), 0x10000), 0);
  std::copy(volume.begin(), volume.end(), file.begin() + 0x10000);
  fs_test::write_bytes("flash.bin", file);
  std::unique_ptr<::flash> img = fs_test::loaded(flash::flash_load_bin("flash.bin"));
  ASSERT_TRUE(img);
  partition_data* data = flash::flash_get_partition(img.get(), "data");
  ASSERT_TRUE(data);
  minifs_device* dev = data->fs.get<minifs_device>();
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->size, 0x40000u);
  EXPECT_EQ(dev->buffer, data->buf->data());
  const flash::FsOps& ops = flash::minifs_ops();
  Bytes out(1000);
  EXPECT_EQ(flash::read_file(ops, *data, "/home/sat.db", out.data(), 1000, 0), 777);
  EXPECT_EQ(ops.exists(*data, "sat.db"), 0);  // not at the top level
  img.reset();  // unmounts; the sanitizer build checks nothing is left behind
}

}  // namespace
}  // namespace romsmith::minifs
