// Merged files: layout, round trips through split, and refusals of damaged or hostile
// merged files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "build_support.h"
#include "common/host_fs.h"
#include "flash/build/merge.h"

namespace romsmith::test {
namespace {

using Merge = BuildTest;

// One 264-byte descriptor: a null-padded name of 256 bytes, then start and length as little-endian
// 32-bit words at offsets 256 and 260.
struct Desc {
  std::string name;
  std::uint32_t start, len;
};

// Reads the count at offset 8 and then that many descriptors from offset 12. The count is not
// compared with the file's size, so callers must pass a file that holds its whole descriptor
// table.
std::vector<Desc> descriptors(const std::vector<std::uint8_t>& file) {
  std::vector<Desc> out;
  std::uint32_t n = load_le32(file.data() + 8);
  for (std::uint32_t k = 0; k < n; ++k) {
    const std::uint8_t* d = file.data() + 12 + 264 * k;
    out.push_back({std::string(reinterpret_cast<const char*>(d)), load_le32(d + 256),
                   load_le32(d + 260)});
  }
  return out;
}

// A merged file built by hand: members given as (stored name, bytes).
std::vector<std::uint8_t> merged(const std::vector<std::pair<std::string, std::string>>& m) {
  // Header and descriptor table come first, filled with zeros. The zeros also end and pad the
  // names, so a stored name must stay below 256 bytes.
  std::vector<std::uint8_t> out(12 + 264 * m.size(), 0);
  std::memcpy(out.data(), "mergebin", 8);
  store_le32(out.data() + 8, static_cast<std::uint32_t>(m.size()));
  for (std::size_t k = 0; k < m.size(); ++k) {
    // The pointer is taken anew for each member, because the insert at the end of the round may
    // move the vector's storage. Writes through d have to come before that insert.
    std::uint8_t* d = out.data() + 12 + 264 * k;
    std::memcpy(d, m[k].first.data(), m[k].first.size());
    // The current end of the file is where this member's bytes will land. For "hello" and "world"
    // the table ends at 12 + 2 * 264 = 540, so they start at 540 and 545 and the file has 550
    // bytes.
    store_le32(d + 256, static_cast<std::uint32_t>(out.size()));
    store_le32(d + 260, static_cast<std::uint32_t>(m[k].second.size()));
    out.insert(out.end(), m[k].second.begin(), m[k].second.end());
  }
  return out;
}

// EMPTY names no file and gets no member, which leaves three: the configuration, boot.bin and
// kernel.bin. Their data starts at 12 + 3 * 264 = 804.
TEST_F(Merge, WritesConfigurationThenPartitionsAndSplitsBack) {
  host_fs::make_dir(dir_.file("sub"));
  data("sub/boot.bin", pattern(3000, 1));
  data("kernel.bin", pattern(7000, 2));
  std::string text =
      "BOOT sub/boot.bin false RAW ro 0 1 0 0x10000 0\n"
      "EMPTY NULL false RAW ro 0 1 auto 0x10000 0\n"
      "KERNEL kernel.bin true RAW ro 0 1 auto 0x10000 0\n";
  std::string path = conf(text, "my.conf");
  auto img = load(path);
  ASSERT_TRUE(img);
  std::string out = dir_.file("out");
  CapturedConsole console;
  ASSERT_TRUE(flash::image_merge(path.c_str(), img.get(), out.c_str()).is_ok());

  std::vector<std::uint8_t> file = read_bytes(out + ".merge");
  // descriptors() below relies on the table being there, so a shorter file has to stop the test
  // here.
  ASSERT_GE(file.size(), 804u);
  EXPECT_EQ(std::memcmp(file.data(), "mergebin", 8), 0);
  std::vector<Desc> d = descriptors(file);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].name, "my.conf");
  EXPECT_EQ(d[0].start, 804u);
  EXPECT_EQ(d[0].len, text.size());
  // The directory part "sub/" is dropped: a member carries the last component of its path.
  EXPECT_EQ(d[1].name, "boot.bin");
  EXPECT_EQ(d[1].start, 804u + text.size());
  EXPECT_EQ(d[1].len, 3000u);
  EXPECT_EQ(d[2].name, "kernel.bin");
  EXPECT_EQ(d[2].start, d[1].start + 3000u);
  EXPECT_EQ(file.size(), d[2].start + 7000u);
  char line[160];
  std::snprintf(line, sizeof line, "    file_name:%30s    start_addr:%10d    len:%10d\n",
                "boot.bin", static_cast<int>(d[1].start), 3000);
  std::string printed = console.out();
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
  EXPECT_EQ(printed.rfind("Merge magic          : mergebin\nMerge sub file num   : 3\n", 0), 0u);
  EXPECT_NE(printed.find(line), std::string::npos);
  EXPECT_NE(printed.find("Merge output file    : " + out + ".merge\n\n"), std::string::npos);

  // With a null directory the split goes to the merged file's own path with ".split" added.
  ASSERT_TRUE(flash::image_split((out + ".merge").c_str(), nullptr).is_ok());
  const std::string split = out + ".merge.split";
  EXPECT_EQ(read_bytes(split + "/my.conf"), read_bytes(path));
  EXPECT_EQ(read_bytes(split + "/boot.bin"), pattern(3000, 1));
  EXPECT_EQ(read_bytes(split + "/kernel.bin"), pattern(7000, 2));
  EXPECT_NE(console.out().find("Split output file list:\n    " + split + "/my.conf\n"),
            std::string::npos);
}

TEST_F(Merge, TablePartitionBecomesAMemberAndNameWithMergeIsKept) {
  data("a", pattern(100));
  std::string path = conf("table_version 2\nA a false RAW ro 0 1 0 0x10000 0\n"
                          "TABLE tbl.bin false RAW ro 0 1 auto 0x10000 0\n");
  auto img = load(path);
  ASSERT_TRUE(img);
  // The name already contains ".merge", so the output is written under this exact name, without
  // another suffix.
  std::string out = dir_.file("x.merge.bin");
  CapturedConsole console;
  ASSERT_TRUE(flash::image_merge(path.c_str(), img.get(), out.c_str()).is_ok());
  std::vector<std::uint8_t> file = read_bytes(out);
  std::vector<Desc> d = descriptors(file);
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[2].name, "tbl.bin");
  EXPECT_EQ(d[2].len, 1024u);
  // The test never creates tbl.bin. It has to appear on disk as a by-product of loading or
  // merging, with the same 1024 bytes as the member.
  std::vector<std::uint8_t> table = read_bytes(dir_.file("tbl.bin"));
  ASSERT_EQ(table.size(), 1024u);
  EXPECT_EQ(slice(file, d[2].start, 1024), table);
  EXPECT_EQ(load_be32(table.data()), flash::kMagicV2);
  // The table file name is a process-wide setting. It must be empty again after the merge, or it
  // would carry over into a later save.
  EXPECT_FALSE(flash::flash_settings().table_file_name);
}

TEST_F(Merge, OverLongFileNameOrUnreadableConfigurationEndsTheProcess) {
  data("a", pattern(100));
  std::string path = conf("A a false RAW ro 0 1 0 0x10000 0\n");
  auto img = load(path);
  ASSERT_TRUE(img);
  std::string out = dir_.file("o");
  // Only the name in memory changes; the partition's data is already loaded. With its terminating
  // null the name takes 256 bytes.
  img->list[0].file_name = std::string(255, 'n');
  {
    CapturedConsole console;
    Status st = flash::image_merge(path.c_str(), img.get(), out.c_str());
    EXPECT_TRUE(st.is_fatal());
    EXPECT_EQ(st.exit_status(), 1);
    EXPECT_EQ(console.out(), "error: image_merge(2014) file(" + std::string(255, 'n') +
                                 ") name strlen(255) is >= 256\n");
  }
  // The short name is put back so that the second failure can come from nothing but the deleted
  // configuration, which image_merge reads again as its first member.
  img->list[0].file_name = "a";
  ::unlink(path.c_str());
  CapturedConsole console;
  Status st = flash::image_merge(path.c_str(), img.get(), out.c_str());
  EXPECT_TRUE(st.is_fatal());
  EXPECT_NE(console.out().find("error: image_merge(2033) file(" + path + ") x_fmmap failed\n"),
            std::string::npos);
  EXPECT_FALSE(host_fs::exists(out + ".merge"));  // no half-written output
}

TEST_F(Merge, SplitKeepsMembersInsideTheOutputDirectory) {
  ScratchDir outside;
  // Stored names are cut to what follows the last slash. A backslash is an ordinary character
  // here, so "dir\three" stays one file name.
  std::string f = data("m.merge", merged({{"../../escape", "one"}, {"/abs/path/two", "two"},
                                          {"dir\\three", "three"}}));
  std::string out = dir_.file("out");
  CapturedConsole console;
  ASSERT_TRUE(flash::image_split(f.c_str(), out.c_str()).is_ok());
  EXPECT_EQ(read_bytes(out + "/escape"), std::vector<std::uint8_t>({'o', 'n', 'e'}));
  EXPECT_EQ(read_bytes(out + "/two"), std::vector<std::uint8_t>({'t', 'w', 'o'}));
  EXPECT_TRUE(host_fs::exists(out + "/dir\\three"));
  EXPECT_FALSE(host_fs::exists(dir_.file("escape")));

  // A link planted in the output directory is not followed.
  ::unlink((out + "/escape").c_str());
  // The link's target does not exist yet. Opening the member through the link would create it, and
  // that is what the check on "victim" would reveal.
  ASSERT_EQ(::symlink(outside.file("victim").c_str(), (out + "/escape").c_str()), 0);
  EXPECT_TRUE(flash::image_split(f.c_str(), out.c_str()).is_failed());
  EXPECT_FALSE(host_fs::exists(outside.file("victim")));
}

TEST_F(Merge, SplitCreatesMembersAsAnyNewFileAndNeedsADirectoryName) {
  // Members are created like any new file: what the umask leaves of rw for everyone.
  std::string f = data("m.merge", merged({{"a", "hello"}}));
  std::string out = dir_.file("out");
  // The umask belongs to the whole process, so it is restored before the first ASSERT, which could
  // otherwise leave the test with the changed mask. Here 0666 without 002 gives 0664.
  const mode_t old_mask = ::umask(002);
  Status st;
  {
    CapturedConsole console;
    st = flash::image_split(f.c_str(), out.c_str());
  }
  ::umask(old_mask);
  ASSERT_TRUE(st.is_ok());
  struct ::stat sb {};
  ASSERT_EQ(::stat((out + "/a").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0664u);

  // An empty directory name is no directory: nothing may land at the top of the tree.
  const std::string name = "romsmith_split_probe_" + std::to_string(::getpid());
  std::string g = data("n.merge", merged({{name, "x"}}));
  CapturedConsole console;
  EXPECT_TRUE(flash::image_split(g.c_str(), "").is_failed());
  EXPECT_EQ(console.out().rfind("error: image_split: ", 0), 0u) << console.out();
  EXPECT_FALSE(host_fs::exists("/" + name));
  ::unlink(("/" + name).c_str());
}

TEST_F(Merge, SplitRefusesFilesThatAreNotWholeMergedFiles) {
  // A sound file of 550 bytes from which most damaged ones are derived, so that each differs from
  // it in one respect.
  std::vector<std::uint8_t> good = merged({{"a", "hello"}, {"b", "world"}});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message_start;
  };
  // The header still announces two members, but the file stops after the first descriptor, at byte
  // 276.
  std::vector<std::uint8_t> short_desc = slice(good, 0, 12 + 264);
  std::vector<std::uint8_t> member_past = good;
  // Offset 536 is the length field of the second descriptor. A member of 1000 bytes from offset
  // 545 would run far beyond the 550 bytes present.
  store_le32(member_past.data() + 12 + 264 + 260, 1000);
  std::vector<std::uint8_t> huge_count = good;
  // The largest positive signed count. Times 264 it no longer fits in 32 bits, so a size check
  // done in 32-bit arithmetic could wrap around and pass.
  store_le32(huge_count.data() + 8, 0x7FFFFFFF);
  std::vector<std::uint8_t> negative = good;
  // All bits set reads as -1 when the count is taken as signed, which would slip under a plain
  // upper bound.
  store_le32(negative.data() + 8, 0xFFFFFFFF);
  // Cutting the name at its last slash leaves ".." unchanged, so it has to be refused separately.
  std::vector<std::uint8_t> dotdot = merged({{"..", "x"}});
  std::vector<std::uint8_t> not_merge = good;
  not_merge[0] = 'M';
  const Case cases[] = {
      {"not a merged file", not_merge, "error: image_split(2121) file("},
      {"only the magic", slice(good, 0, 8), "error: image_split: file("},
      {"descriptors cut", short_desc, "error: image_split: file("},
      {"member past the end", member_past, "error: image_split: file("},
      {"huge count", huge_count, "error: image_split: file("},
      {"negative count", negative, "error: image_split: file("},
      {"name of a directory", dotdot, "error: image_split: file("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string f = data("bad.merge", c.bytes);
    std::string out = dir_.file("never");
    CapturedConsole console;
    EXPECT_TRUE(flash::image_split(f.c_str(), out.c_str()).is_failed());
    EXPECT_EQ(console.out().rfind(c.message_start, 0), 0u) << console.out();
    // The output directory is absent too, so the checks must be complete before anything is
    // created.
    EXPECT_FALSE(host_fs::exists(out));
  }
  CapturedConsole console;
  Status st = flash::image_split(dir_.file("missing.merge").c_str(), nullptr);
  // A merged file that cannot be opened gives a fatal status, while the damaged ones above give an
  // ordinary failure.
  EXPECT_TRUE(st.is_fatal());
  EXPECT_NE(console.out().find("error: image_split(2093) file("), std::string::npos);
}

}  // namespace
}  // namespace romsmith::test
