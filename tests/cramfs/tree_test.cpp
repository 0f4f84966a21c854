// The cramfs entry tree: loading, listing, reading, adding, removing, dumping, and
// loading damaged or hostile images.
#include "cramfs/tree.h"

#include <dirent.h>
#include <unistd.h>
#include <zlib.h>

#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "common/console.h"
#include "cramfs_test_util.h"
#include "support/test_support.h"

namespace romsmith::cramfs {
namespace {

using romsmith::test::CapturedConsole;
using romsmith::test::fixture;
using romsmith::test::InScratchDir;
using romsmith::test::read_bytes;
using romsmith::test::ScratchDir;
using test::build_with_tree;
using test::patch_inode;

// Follows the sibling chain as it is linked and does not sort, so a test that compares the result
// also checks the order in which entries were inserted.
std::vector<std::string> child_names(const entry* dir) {
  std::vector<std::string> v;
  for (const entry* c = dir->child; c; c = c->next) v.push_back(c->name);
  return v;
}

// A path that cannot be opened gives an empty list, the same as an empty directory. A test that
// expects an empty list therefore does not prove that the directory exists.
std::vector<std::string> dir_listing(const std::string& path) {
  std::vector<std::string> v;
  if (DIR* d = ::opendir(path.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") v.push_back(e->d_name);
    ::closedir(d);
  }
  // readdir promises no order, so the names are sorted to let callers compare against a fixed
  // list.
  std::sort(v.begin(), v.end());
  return v;
}

Tree empty_tree() {
  ScratchDir dir;
  return test::load_bytes(test::build_image(dir.path()));
}

// The length always travels separately from the pointer, so a literal with a zero inside, such as
// "ab\0cd" passed with 5, reaches the tree whole.
const std::uint8_t* bytes(const char* s) { return reinterpret_cast<const std::uint8_t*>(s); }

// Files are decoded when read. Whatever damage the load met, a read gives exactly what
// the reader decoded while loading, from any offset.
TEST(CramfsTree, ReadsGiveWhatTheLoadDecoded) {
  ScratchDir src;
  // 3 * 4096 + 500 = 12788 bytes make four blocks, the last of 500 bytes. The damage cases below
  // rely on this: the pointer table is 4 * 4 = 16 bytes long and block 0 starts right after it.
  std::string text(3 * 4096 + 500, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + ((i * 7919) >> 3) % 26);
  test::make_tree(src.path(), {{"a", 'f', text},
                               {"e", 'f', ""},
                               {"s", 'f', "short"},
                               {"z", 'f', std::string(8192, '\0')}});
  test::Built b = build_with_tree(src.path());
  ASSERT_NE(b.at("/a"), nullptr);
  const std::size_t table = b.at("/a")->offset;  // four block pointers
  // A cramfs block pointer holds the offset where its block ends, which is also where the next one
  // starts. So ptr(img, table, 0) is the first byte of block 1, not of block 0.
  auto ptr = [](std::vector<std::uint8_t>& img, std::size_t at, std::size_t k) {
    return load_le32(img.data() + at + 4 * k);
  };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> damage;
  };
  const Case cases[] = {
      {"intact", [](std::vector<std::uint8_t>&) {}},
      {"a bit flipped in block 1", [&](std::vector<std::uint8_t>& img) { img[ptr(img, table, 0) + 9] ^= 0x40; }},
      {"a first block of 100 bytes, the rest at its end",
       [&](std::vector<std::uint8_t>& img) {
         // The new zlib stream overwrites the start of block 0, just past the 16-byte table, and
         // inflates to 100 bytes instead of 4096. The pointers stay as they were, so only the
         // decoded length is unexpected.
         std::vector<std::uint8_t> q(100, 'q');
         std::uint8_t z[256];
         uLongf n = sizeof z;
         // This assertion sits in a lambda, so a failure leaves the lambda only; the test is
         // marked failed but the loop over the cases goes on.
         ASSERT_EQ(::compress(z, &n, q.data(), q.size()), Z_OK);
         std::memcpy(img.data() + table + 16, z, n);
       }},
      {"block 1 read again as block 2", [&](std::vector<std::uint8_t>& img) {
         // Pointer 1 now equals pointer 0, so block 1 starts and ends at the same offset and has
         // no bytes. Block 2 starts where pointer 1 says, which is the first byte of the old block
         // 1.
         store_le32(img.data() + table + 4, ptr(img, table, 0));
       }},
      {"a pointer past the end", [&](std::vector<std::uint8_t>& img) {
         // Pointer 3, at table + 12, is the end of the last block; 100 bytes past the image puts
         // that end outside the data while the start stays valid.
         store_le32(img.data() + table + 12, static_cast<std::uint32_t>(img.size() + 100));
       }},
  };
  InScratchDir scratch;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case damages its own copy, so the faults never add up.
    std::vector<std::uint8_t> img = b.img;
    c.damage(img);
    // The same damaged bytes are loaded in two ways: the reader opens them as a file by name, the
    // tree takes them from memory. What the reader returns is the reference for the tree.
    romsmith::test::write_bytes("img", img);
    CapturedConsole con;
    cramfs_data d;
    ASSERT_TRUE(cramfs_real_init(&d, "img").is_ok());
    Tree t = test::load_bytes(img);
    ASSERT_TRUE(t);
    for (const char* path : {"/a", "/e", "/s", "/z"}) {
      SCOPED_TRACE(path);
      entry* e = cramfs_find(t.get(), path);
      ASSERT_NE(e, nullptr);
      // Room for whole blocks, 16384 bytes for the 12788 of /a, cut to the file's size after the
      // read. It is zeroed first, so whatever the reader leaves unwritten in a damaged file counts
      // as zeros in the comparison.
      std::vector<std::uint8_t> want(block_count(e->size) * std::size_t{4096}, 0);
      cramfs_real_read(&d, path, want.data(), want.size(), 0);
      want.resize(e->size);
      // The start, one byte in, the last byte of block 0 (a read that crosses into block 1 at
      // once) and a place inside block 1.
      for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, std::size_t{4500}}) {
        // An offset equal to the size is still tried: the empty file is read at 0 and must give 0
        // bytes.
        if (from > want.size()) continue;
        // Asks for seven bytes more than remain, so the read has to stop at the file's end. For
        // "short" from offset 1 the buffer is 11 bytes and the result must be 4. The 0xEE filling
        // shows up bytes counted but not written, even in the all-zero file.
        std::vector<std::uint8_t> got(want.size() - from + 7, 0xEE);
        EXPECT_EQ(cramfs_read(t.get(), path, got.data(), got.size(), from),
                  static_cast<int>(want.size() - from));
        got.resize(want.size() - from);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<std::ptrdiff_t>(from)))
            << "from " << from;
      }
    }
  }
}

// What a load says and gives, to compare loads on different thread counts.
struct LoadSeen {
  std::string both;                // standard output and error as one stream, in order
  std::string out, err;
  std::vector<std::string> sink;   // the listing sink's calls, in order
  std::vector<std::string> files;  // path, unreadable mark, where the content is, content
  bool operator==(const LoadSeen&) const = default;
};

// GoogleTest finds this by its name and uses it when a comparison fails; the message then shows
// the two console streams instead of raw object bytes.
void PrintTo(const LoadSeen& l, std::ostream* os) { *os << l.both; }

// Goes down into a directory at the point where it stands in the chain, so the list records the
// order of the tree as well as its content. Whether the content is stored or held is part of each
// line, so two loads that differ only in that compare unequal.
void seen_files(const entry* dir, std::vector<std::string>& out) {
  for (const entry* c = dir->child; c; c = c->next) {
    if (is_reg(c->mode)) {
      std::string content(c->buf ? c->buf.size() : 0, '\0');
      if (c->buf) c->buf.read(0, reinterpret_cast<std::uint8_t*>(content.data()), content.size());
      out.push_back(c->path + (c->unreadable ? " unreadable " : " ") +
                    (c->buf.stored() ? "stored " : "held ") + content);
    }
    if (is_dir(c->mode)) seen_files(c, out);
  }
}

// Loads the image twice, because one capture cannot show everything. The first load sends both
// streams to one file and records how their lines interleave; the second keeps them apart and also
// records the sink's calls and the resulting files.
LoadSeen load_on(unsigned threads, const std::vector<std::uint8_t>& img) {
  cramfs_set_load_threads(threads);
  LoadSeen l;
  {
    std::FILE* f = std::tmpfile();
    console::set_streams(f, f);
    // EXPECT is used throughout this helper because the ASSERT macros return without a value and
    // do not compile in a function that returns one.
    EXPECT_TRUE(cramfs_load_memory(img.data(), img.size()));
    // The console lets go of the file before it is read back and closed, so no later message can
    // go to a closed stream.
    console::set_streams(nullptr, nullptr);
    std::rewind(f);
    char chunk[4096];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) l.both.append(chunk, n);
    std::fclose(f);
  }
  CapturedConsole con;
  ContentSink sink;
  // A null data pointer stands for a file that could not be read and is logged as such; the string
  // is built from data only when there is some.
  sink.take = [&](const entry& file, const std::uint8_t* data, std::size_t n) {
    l.sink.push_back(file.path + (data ? " " + std::string(data, data + n) : " unreadable"));
  };
  // The range is logged as an offset into the image plus a size. The subtraction is valid because
  // the borrowed load works on img itself, so img has to outlive the tree and these calls.
  sink.let_go = [&](ByteView coded) {
    l.sink.push_back("let go " + std::to_string(coded.data - img.data()) + "+" +
                     std::to_string(coded.size));
  };
  Result<Tree> t = cramfs_load_borrowed(img.data(), img.size(), &sink);
  EXPECT_TRUE(t);
  if (t) seen_files(t->get(), l.files);
  l.out = con.out();
  l.err = con.err();
  // The thread count outlives this call, so it is set back to 0 and does not carry over into other
  // tests.
  cramfs_set_load_threads(0);
  return l;
}

// Files are decoded on several threads while the walk goes on; what the load says, in
// which stream and order, and what it gives are those of a load on one thread, with
// damaged files among good ones and the walk's own warnings between them.
TEST(CramfsTree, LoadsOnSeveralThreadsAsOnOne) {
  // Three directories of 30 files, named f10 to f39 so that name order and number order agree.
  // Sizes are 8192 + 37 * f: f10 fills exactly two blocks, the others need a third. The link f25l
  // and the file f26x sort right after f25 and f26, which puts the walk's own messages between
  // those of decoded files.
  ScratchDir src;
  std::vector<test::HostNode> nodes;
  for (int d = 0; d < 3; ++d) {
    const std::string dir = "d" + std::to_string(d);
    nodes.push_back({dir, 'd'});
    for (int f = 0; f < 30; ++f) {
      // Both f and d go into the text, so no two of these files are equal and content delivered to
      // the wrong entry would be noticed.
      std::string text(2 * 4096 + 37 * f, '\0');
      for (std::size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<char>('a' + ((i * 7919 + f * 31 + d) >> 3) % 26);
      nodes.push_back({dir + "/f" + std::to_string(10 + f), 'f', text});
    }
    nodes.push_back({dir + "/f25l", 'l', "f25"});
    nodes.push_back({dir + "/f26x", 'f', "renamed"});
  }
  test::make_tree(src.path(), nodes);
  test::Built b = build_with_tree(src.path());
  ASSERT_FALSE(b.img.empty());
  auto table = [&](const char* path) { return b.at(path)->offset; };
  // Pointers are read from the untouched b.img, never from the damaged copy, so one damage cannot
  // move the place of the next.
  auto ptr = [&](const char* path, std::size_t k) { return load_le32(b.img.data() + table(path) + 4 * k); };
  std::vector<std::uint8_t> img = b.img;
  // A pointer past the end, a corrupt zlib block, a block that decodes short, and a
  // block read again in another's place.
  store_le32(img.data() + table("/d0/f12") + 4, static_cast<std::uint32_t>(img.size() + 100));
  // The end of block 0 is the start of block 1, so the flipped bit lies ten bytes into block 1.
  img[ptr("/d0/f30", 0) + 9] ^= 0x40;
  {
    std::vector<std::uint8_t> q(100, 'q');
    std::uint8_t z[256];
    uLongf n = sizeof z;
    ASSERT_EQ(::compress(z, &n, q.data(), q.size()), Z_OK);
    // This file has 8192 + 37 = 8229 bytes, hence three blocks and a 12-byte table; block 0 starts
    // at table + 12.
    std::memcpy(img.data() + table("/d1/f11") + 12, z, n);
  }
  // Leaves block 1 without bytes and makes block 2 start at the old start of block 1.
  store_le32(img.data() + table("/d1/f33") + 4, ptr("/d1/f33", 0));
  img[ptr("/d2/f39", 1) + 5] ^= 0x11;
  // The walk's own warnings: a name no host directory can hold, in each directory.
  for (const char* path : {"/d0/f26x", "/d1/f26x", "/d2/f26x"}) {
    // The name follows the 12-byte inode. Changing its second character turns "f26x" into "f/6x",
    // with the length unchanged.
    const std::uint32_t at = b.at(path)->dir_offset + 12;
    img[at + 1] = '/';
  }

  // The single-threaded load is the reference. The checks that follow make sure it really met
  // damaged blocks, a bad name and a link, since comparing loads that say nothing would prove
  // little.
  const LoadSeen one = load_on(1, img);
  EXPECT_NE(one.err.find("read block error"), std::string::npos);
  EXPECT_NE(one.err.find("block size bigger"), std::string::npos);
  EXPECT_NE(one.out.find("not a usable file name"), std::string::npos);
  EXPECT_NE(one.out.find("other f25l"), std::string::npos);
  for (unsigned threads : {2u, 3u, 8u})
    for (int again = 0; again < 4; ++again) {
      // Each thread count is tried four times because threads may be scheduled differently on each
      // run, and an ordering fault need not show the first time.
      SCOPED_TRACE(threads);
      EXPECT_EQ(load_on(threads, img), one);
    }
}

TEST(CramfsTree, AddsInNameOrderAndReplacesAFileOfTheSameName) {
  InScratchDir scratch;
  Tree root = empty_tree();
  ASSERT_TRUE(root);
  AddFault why = AddFault::none;
  // Missing parents are not created: without /etc the add gives null and the reason goes to why.
  // The pointer is optional, as the calls without it show.
  EXPECT_EQ(cramfs_add_buffer(root.get(), "/etc/a", bytes("x"), 1, &why), nullptr);
  EXPECT_EQ(why, AddFault::no_parent);
  entry* b = cramfs_add_buffer(root.get(), "/b", bytes("first"), 5, &why);
  ASSERT_NE(b, nullptr);
  // A successful add sets the reason to none, so one variable can serve a series of calls.
  EXPECT_EQ(why, AddFault::none);
  ASSERT_NE(cramfs_add_buffer(root.get(), "/a", bytes("a"), 1), nullptr);
  ASSERT_NE(cramfs_add_buffer(root.get(), "/c", bytes("c"), 1), nullptr);
  EXPECT_EQ(child_names(root.get()), (std::vector<std::string>{"a", "b", "c"}));
  // A second add of a path replaces the file; its permission bits and owner stay.
  b->mode = 0x81EDu;
  b->uid = 5;
  // From here on b is not used again: the path now leads to the new entry b2, which took over the
  // mode and owner set on b.
  entry* b2 = cramfs_add_buffer(root.get(), "/b", bytes("second"), 6);
  ASSERT_NE(b2, nullptr);
  EXPECT_EQ(child_names(root.get()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(cramfs_find(root.get(), "/b"), b2);
  EXPECT_EQ(b2->mode, 0x81EDu);
  EXPECT_EQ(b2->uid, 5u);
  // The path field of an added entry is empty although cramfs_find reaches it as "/b". Code that
  // needs the path of an added entry cannot take it from this field.
  EXPECT_EQ(b2->path, "");
  std::uint8_t buf[16] = {};
  EXPECT_EQ(cramfs_read(root.get(), "/b", buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), "second");
  // A directory's size is that of its entry list: 12 bytes of inode plus the name padded to a
  // multiple of four, 16 for a one-letter name. Three entries give 48, so the replacement was not
  // counted twice.
  EXPECT_EQ(root->size, 3u * 16u);

  entry* etc = cramfs_mkdir(root.get(), "/etc");
  ASSERT_NE(etc, nullptr);
  // 0x41ED is 040755 in octal, a directory with permissions 0755.
  EXPECT_EQ(etc->mode, 0x41EDu);
  EXPECT_NE(cramfs_add_buffer(root.get(), "/etc/a", bytes("x"), 1), nullptr);
  EXPECT_EQ(etc->size, 16u);
  // A directory in the way is never replaced, neither by a file nor by a new directory.
  EXPECT_EQ(cramfs_add_buffer(root.get(), "/etc", bytes("x"), 1, &why), nullptr);
  EXPECT_EQ(why, AddFault::is_directory);
  EXPECT_EQ(cramfs_mkdir(root.get(), "/etc"), nullptr);
  EXPECT_EQ(cramfs_find(root.get(), "/etc"), etc);
  EXPECT_EQ(child_names(root.get()), (std::vector<std::string>{"a", "b", "c", "etc"}));
  // A regular file is no directory to add into.
  EXPECT_EQ(cramfs_add_buffer(root.get(), "/a/x", bytes("x"), 1, &why), nullptr);
  EXPECT_EQ(why, AddFault::parent_not_dir);
  EXPECT_EQ(cramfs_add_buffer(root.get(), "a", bytes("x"), 1, &why), nullptr);
  EXPECT_EQ(why, AddFault::relative_path);
  EXPECT_EQ(cramfs_mkdir(root.get(), "/none/d"), nullptr);
  // Names no image can hold are refused rather than lost at the next save.
  for (const std::string& bad : std::vector<std::string>{"/etc/", "/..", "/etc/.", std::string(1, '/').append(253, 'n')}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(cramfs_add_buffer(root.get(), bad.c_str(), bytes("x"), 1, &why), nullptr);
    EXPECT_EQ(why, AddFault::bad_name);
    EXPECT_EQ(cramfs_mkdir(root.get(), bad.c_str()), nullptr);
  }
  // The inode counts the name in units of four bytes in a six-bit field, so 63 * 4 = 252 is the
  // longest name that fits; the 253 bytes tried above would need a 64th unit.
  EXPECT_NE(cramfs_add_buffer(root.get(), std::string(1, '/').append(252, 'n').c_str(), bytes("x"), 1),
            nullptr);
}

TEST(CramfsTree, ReadsWithinTheFile) {
  InScratchDir scratch;
  Tree root = empty_tree();
  ASSERT_TRUE(root);
  std::vector<std::uint8_t> content(4096);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i);
  ASSERT_NE(cramfs_add_buffer(root.get(), "/f", content.data(), content.size()), nullptr);
  ASSERT_NE(cramfs_mkdir(root.get(), "/d"), nullptr);
  // A read is cut at the end of the file: 10 bytes from 4090 of 4096 give 6. At the end, past it,
  // for a missing path and for a directory the result is 0 and not negative, so a caller cannot
  // tell these apart by the return value.
  struct Case {
    const char* path;
    std::size_t size, offset;
    int expect;
  } cases[] = {{"/f", 16, 0, 16},   {"/f", 10, 4090, 6}, {"/f", 10, 4096, 0},
               {"/f", 1, 9000, 0},  {"/f", 8192, 0, 4096}, {"/missing", 10, 0, 0},
               {"/d", 10, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " @" + std::to_string(c.offset));
    std::vector<std::uint8_t> buf(c.size);
    int n = cramfs_read(root.get(), c.path, buf.data(), c.size, c.offset);
    EXPECT_EQ(n, c.expect);
    for (int i = 0; i < n; ++i) ASSERT_EQ(buf[static_cast<std::size_t>(i)], content[c.offset + static_cast<std::size_t>(i)]);
  }
}

TEST(CramfsTree, RemovesWholeSubtrees) {
  ScratchDir src;
  InScratchDir scratch;
  test::make_tree(src.path(), test::sample_nodes());
  CapturedConsole con;
  Tree root = test::load_bytes(test::build_image(src.path()));
  ASSERT_TRUE(root);
  std::uint32_t before = root->size;
  EXPECT_EQ(cramfs_rm(root.get(), "/etc"), 0);
  // Only the entry of "etc" itself leaves the root's list, 12 + 4 bytes; what lay below it was
  // counted in its own directories.
  EXPECT_EQ(root->size, before - 16);
  std::uint8_t buf[8];
  EXPECT_EQ(cramfs_read(root.get(), "/etc/passwd", buf, sizeof buf, 0), 0);
  EXPECT_EQ(cramfs_find(root.get(), "/etc/init.d/rcS"), nullptr);
  EXPECT_EQ(cramfs_add_buffer(root.get(), "/etc/x", bytes("x"), 1), nullptr);
  // Removing a path that does not exist, or the root, also returns 0. The root stays in place, so
  // the return value does not say that something was removed.
  EXPECT_EQ(cramfs_rm(root.get(), "/nothing"), 0);
  EXPECT_EQ(cramfs_rm(root.get(), "/"), 0);
  EXPECT_EQ(cramfs_find(root.get(), "/"), root.get());
  // Remove then add replaces a file.
  EXPECT_EQ(cramfs_rm(root.get(), "/a"), 0);
  ASSERT_NE(cramfs_add_buffer(root.get(), "/a", bytes("new"), 3), nullptr);
  EXPECT_EQ(cramfs_read(root.get(), "/a", buf, sizeof buf, 0), 3);
  // Names sort by byte value: "B" comes before "a", and a name comes before a longer one that
  // starts with it, as "a" before "a.txt". The file added again is back in its sorted place.
  EXPECT_EQ(child_names(root.get()),
            (std::vector<std::string>{"B", "a", "a.txt", "bin", "dev", "empty", "empty_dir", "var"}));
}

TEST(CramfsTree, ListsAsATree) {
  InScratchDir scratch;
  Tree root = empty_tree();
  ASSERT_TRUE(root);
  ASSERT_NE(cramfs_mkdir(root.get(), "/bin"), nullptr);
  std::vector<std::uint8_t> big(4096, 1), small(120, 2), init(900, 3);
  cramfs_add_buffer(root.get(), "/bin/ls", big.data(), big.size());
  cramfs_add_buffer(root.get(), "/bin/sh", small.data(), small.size());
  cramfs_add_buffer(root.get(), "/init", init.data(), init.size());
  // Added last and sorted last, x is the final child of bin. It gets the closing branch, and y
  // below it is indented with blanks instead of a bar, while bin keeps its bar because init
  // follows.
  ASSERT_NE(cramfs_mkdir(root.get(), "/bin/x"), nullptr);
  ASSERT_NE(cramfs_mkdir(root.get(), "/bin/x/y"), nullptr);
  CapturedConsole con;
  EXPECT_EQ(cramfs_ls(root.get(), 0), 0);
  EXPECT_EQ(con.out(),
            "|-- bin\n"
            "|   |-- ls\t\t(4096)\n"
            "|   |-- sh\t\t(120)\n"
            "|   `-- x\n"
            "|       `-- y\n"
            "`-- init\t\t(900)\n");

  Tree one = empty_tree();
  ASSERT_TRUE(one);
  cramfs_mkdir(one.get(), "/d");
  CapturedConsole con2;
  cramfs_ls(one.get(), 0);
  EXPECT_EQ(con2.out(), "`-- d\n");
}

TEST(CramfsTree, SizesEntryListsAndCutsHugeFiles) {
  InScratchDir scratch;
  Tree root = empty_tree();
  ASSERT_TRUE(root);
  std::vector<std::uint8_t> five(5000, 7);
  cramfs_add_buffer(root.get(), "/a", five.data(), five.size());
  EXPECT_EQ(cramfs_resize(root.get()), 16u);
  // 76 + 16 + 5000 + 3 + 30 * 2, rounded up to 4096.
  EXPECT_EQ(root->image->fslen_ub, 8192);
  // 16777216 is 2^24, one more than the 24-bit size field of an inode can hold. The add still
  // succeeds, and the entry is cut by one byte to 16777215.
  std::vector<std::uint8_t> huge(16777216, 0);
  cramfs_mkdir(root.get(), "/d");
  entry* h = cramfs_add_buffer(root.get(), "/d/huge", huge.data(), huge.size());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->size, 16777215u);
}

TEST(CramfsTree, CatsTextUpToTheFirstZero) {
  InScratchDir scratch;
  Tree root = empty_tree();
  ASSERT_TRUE(root);
  // All five bytes are stored, but the output stops at the zero after "ab". A newline follows each
  // file that is found, even the empty one, while the missing path prints nothing to standard
  // output and returns 1.
  cramfs_add_buffer(root.get(), "/t", bytes("ab\0cd"), 5);
  cramfs_add_buffer(root.get(), "/empty", nullptr, 0);
  CapturedConsole con;
  EXPECT_EQ(cramfs_cat(root.get(), "/t"), 0);
  EXPECT_EQ(cramfs_cat(root.get(), "/none"), 1);
  EXPECT_EQ(cramfs_cat(root.get(), "/empty"), 0);
  EXPECT_EQ(con.out(), "ab\n\n");
}

TEST(CramfsTree, LoadsLinksAndDevicesWithoutContent) {
  InScratchDir scratch;
  auto img = read_bytes(fixture("cramfs/cramfs_nodes.cramfs"));
  CapturedConsole con;
  Tree root = test::load_bytes(img);
  ASSERT_TRUE(root);
  EXPECT_EQ(con.out(),
            "other console\nother initctl\nother log\nother mtdblock0\nother libc.so.6\n"
            "other sh\n");
  EXPECT_TRUE(dir_listing(".").empty()) << "temporary image left behind";
  entry* log = cramfs_find(root.get(), "/dev/log");
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->mode, 0120777u);
  EXPECT_EQ(log->link_target, "/var/run/log");
  EXPECT_FALSE(log->buf);
  std::uint8_t buf[32];
  EXPECT_EQ(cramfs_read(root.get(), "/dev/log", buf, sizeof buf, 0), 0);
  entry* con_dev = cramfs_find(root.get(), "/dev/console");
  ASSERT_NE(con_dev, nullptr);
  EXPECT_EQ(con_dev->mode, 020600u);
  // For a device the size field carries the device number, here major 5 and minor 1, so it must
  // not be taken for a content length.
  EXPECT_EQ(con_dev->size, 0x501u);
  EXPECT_EQ(cramfs_find(root.get(), "/lib/libc.so.6")->link_target, "libc-2.31.so");
  EXPECT_EQ(cramfs_find(root.get(), "/bin_busybox")->size, 30000u);
  EXPECT_EQ(root->mode, 0x41EDu);

  CapturedConsole ls;
  cramfs_ls(root.get(), 0);
  // The line ends right after the name: a link is listed without the size that regular files show.
  EXPECT_NE(ls.out().find("|   |-- log\n"), std::string::npos);

  ScratchDir out;
  cramfs_dump(root.get(), out.path().c_str());
  // The dump creates the directory but neither links nor devices, so dev comes out empty and lib
  // holds only its regular file.
  EXPECT_EQ(dir_listing(out.path() + "/dev"), std::vector<std::string>{});
  EXPECT_EQ(dir_listing(out.path() + "/lib"), std::vector<std::string>{"libc-2.31.so"});
  EXPECT_EQ(dir_listing(out.path()), (std::vector<std::string>{"bin_busybox", "dev", "lib"}));
}

TEST(CramfsTree, LoadsMkfsImagesWithModesAndContents) {
  InScratchDir scratch;
  for (const char* name : {"cramfs_plain.cramfs", "cramfs_pad.cramfs"}) {
    SCOPED_TRACE(name);
    Tree root = test::load_bytes(read_bytes(fixture(std::string("cramfs/") + name)));
    ASSERT_TRUE(root);
    // The modes include the file type bits: 0100000 for a regular file and 040000 for a directory,
    // with the sticky bit added for /var in 041777.
    struct Want {
      const char* path;
      std::uint32_t mode, uid, gid, size;
    } wants[] = {{"/B", 0100644, 0, 0, 8},          {"/empty", 0100644, 0, 0, 0},
                 {"/empty_dir", 040700, 1000, 100, 0}, {"/etc/init.d/rcS", 0100755, 0, 0, 2000},
                 {"/random10k.bin", 0100600, 1000, 100, 10000},
                 {"/usr/bin/app", 0100755, 0, 0, 50000}, {"/var", 041777, 0, 0, 0}};
    for (const Want& w : wants) {
      SCOPED_TRACE(w.path);
      entry* e = cramfs_find(root.get(), w.path);
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->mode, w.mode);
      EXPECT_EQ(e->uid, w.uid);
      EXPECT_EQ(e->gid, w.gid);
      EXPECT_EQ(e->size, w.size);
    }
  }
  Tree dup = test::load_bytes(read_bytes(fixture("cramfs/cramfs_dup.cramfs")));
  ASSERT_TRUE(dup);
  EXPECT_EQ(*cramfs_find(dup.get(), "/dir0/same.bin")->buf,
            *cramfs_find(dup.get(), "/dir1/same.bin")->buf);
}

TEST(CramfsTree, DumpNeverWritesOutsideItsTarget) {
  InScratchDir scratch;
  Tree root = empty_tree();
  ASSERT_TRUE(root);
  cramfs_mkdir(root.get(), "/etc");
  cramfs_add_buffer(root.get(), "/etc/passwd", bytes("p"), 1);
  cramfs_add_buffer(root.get(), "/a", bytes("a"), 1);
  // Names no add accepts, linked in by hand.
  for (const char* bad : {"..", "."}) {
    // Inserting the node directly bypasses the name check of cramfs_add_buffer. Size and buffer
    // are then set by hand and have to agree, here at two bytes.
    entry* n = cramfs_node_new(root->image, bad, nullptr);
    n->mode = 0x81A4;
    n->size = 2;
    n->buf.emplace(2, 'x');
    cramfs_insert_sorted(root.get(), n);
  }
  host_fs::make_dir("out");
  host_fs::make_dir("outside");
  // Both links resolve relative to out and lead into its sibling. Nothing exists at outside/a yet,
  // so following the second link while writing would create a file there, which the empty listing
  // afterwards rules out.
  ASSERT_EQ(::symlink("../outside", "out/etc"), 0);
  ASSERT_EQ(::symlink("../outside/a", "out/a"), 0);
  CapturedConsole con;
  // Skipped names and links do not make the dump fail; it returns 0 and only warns.
  EXPECT_EQ(cramfs_dump(root.get(), "out"), 0);
  EXPECT_TRUE(dir_listing("outside").empty());
  EXPECT_EQ(dir_listing("."), (std::vector<std::string>{"out", "outside"}));
  EXPECT_EQ(con.out(),
            "warning: not dumping \".\" into out: not a usable file name\n"
            "warning: not dumping \"..\" into out: not a usable file name\n");
  EXPECT_EQ(con.err(),
            "warning: not following symbolic link out/a\n"
            "warning: not following symbolic link out/etc\n");
  // A clean target gets everything usable.
  ScratchDir clean;
  cramfs_dump(root.get(), clean.path().c_str());
  EXPECT_EQ(dir_listing(clean.path()), (std::vector<std::string>{"a", "etc"}));
  EXPECT_EQ(dir_listing(clean.path() + "/etc"), std::vector<std::string>{"passwd"});
}

TEST(CramfsTree, SkipsUnusableNamesReadFromAnImage) {
  ScratchDir src;
  InScratchDir scratch;
  test::make_tree(src.path(), {{"aa", 'd'}, {"aa/ff", 'f', "inner"}, {"bb", 'f', "b"},
                               {"cccc", 'f', "c"}, {"dddd", 'f', "d"}});
  test::Built b = build_with_tree(src.path());
  ASSERT_FALSE(b.img.empty());
  // Overwrites the name in place, so it must fit the space the old one had: namelen counts units
  // of four bytes, giving 4 for "aa" as for "cccc". The space is zeroed first so that nothing of
  // the old name follows a shorter one; "x/yz" fills all four bytes and has no zero at its end.
  auto rename = [&](const char* path, const char* to) {
    std::uint32_t at = b.at(path)->dir_offset + 12;
    std::uint32_t room = decode_inode(b.img.data() + at - 12).namelen * 4;
    std::memset(b.img.data() + at, 0, room);
    std::memcpy(b.img.data() + at, to, std::strlen(to));
  };
  rename("/aa", "..");
  rename("/bb", ".");
  rename("/cccc", "x/yz");
  CapturedConsole con;
  Tree root = test::load_bytes(b.img);
  ASSERT_TRUE(root);
  // Skipping a directory drops everything below it too, so aa/ff is gone with its parent.
  EXPECT_EQ(child_names(root.get()), std::vector<std::string>{"dddd"});
  EXPECT_EQ(con.out(),
            "warning: skipping entry \"..\" in /: not a usable file name\n"
            "warning: skipping entry \".\" in /: not a usable file name\n"
            "warning: skipping entry \"x/yz\" in /: not a usable file name\n");
  host_fs::make_dir("out");
  cramfs_dump(root.get(), "out");
  EXPECT_EQ(dir_listing("."), std::vector<std::string>{"out"});
  EXPECT_EQ(dir_listing("out"), std::vector<std::string>{"dddd"});
}

TEST(CramfsTree, RefusesDirectoriesThatListThemselvesOrAncestors) {
  ScratchDir src;
  InScratchDir scratch;
  test::make_tree(src.path(), {{"a", 'd'}, {"a/b", 'd'}, {"a/b/c", 'd'}, {"a/b/c/f", 'f', "f"},
                               {"z", 'f', "z"}});
  test::Built b = build_with_tree(src.path());
  ASSERT_FALSE(b.img.empty());
  struct Case {
    const char* name;
    const char* dir;
    const char* target;  // its entries become this directory's
  } cases[] = {{"lists the root", "/a", nullptr},
               {"lists its own entry", "/a/b/c", "/a/b"},
               {"lists an ancestor's entry", "/a/b/c", "/a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> img = b.img;
    // Without a target the root's own list is used, which starts right after the 76-byte
    // superblock. Its length comes from the tree, since the root has no entry to look up by path
    // here.
    std::uint32_t off = c.target ? b.at(c.target)->offset : 76;
    std::uint32_t size = c.target ? b.at(c.target)->size : b.tree->size;
    // An inode stores its offset in units of four bytes, hence the division. With offset and size
    // both taken from the target, the directory lists the target's entries, among them one that
    // leads back to itself.
    patch_inode(img, b.at(c.dir)->dir_offset, [&](cramfs_inode& i) {
      i.offset = off / 4;
      i.size = size;
    });
    CapturedConsole con;
    Tree root = test::load_bytes(img);
    ASSERT_TRUE(root);
    EXPECT_NE(con.out().find("reuses entries already read; left empty\n"), std::string::npos)
        << con.out();
    // Only the looping directory is emptied; the load succeeds and its unrelated neighbour is
    // still there.
    EXPECT_NE(cramfs_find(root.get(), "/z"), nullptr);
  }
}

TEST(CramfsTree, RefusesNestingBeyondItsDepth) {
  ScratchDir src;
  InScratchDir scratch;
  std::string p;
  std::vector<test::HostNode> nodes;
  // Each step puts one more directory inside the last, 300 levels in all, which is beyond what the
  // loader accepts. It cuts the tree there with a warning instead of failing the load.
  for (int i = 0; i < 300; ++i) {
    if (!p.empty()) p += '/';
    p += 'd';
    nodes.push_back({p, 'd'});
  }
  test::make_tree(src.path(), nodes);
  std::vector<std::uint8_t> img = test::build_image(src.path());
  CapturedConsole con;
  Tree root = test::load_bytes(img);
  ASSERT_TRUE(root);
  EXPECT_NE(con.out().find("is nested too deeply; left empty\n"), std::string::npos);
}

// Every prefix of an image and copies with flipped bits load without a crash, and
// whatever loads dumps only into its target.
TEST(CramfsTree, SurvivesTruncationAndBitFlips) {
  ScratchDir src;
  InScratchDir scratch;
  test::make_tree(src.path(), test::sample_nodes());
  std::vector<std::uint8_t> good = test::build_image(src.path());
  ASSERT_FALSE(good.empty());
  std::size_t dirs_end = 0;
  {
    CapturedConsole quiet;
    Tree t = test::load_bytes(good);
    ASSERT_TRUE(t);
  }
  // 76 + 640 = 716 bytes: the superblock and the room of 40 entries of 16 bytes. The first 1000
  // flips are aimed here, at the structure of the image, and the last 500 fall anywhere.
  dirs_end = 76 + 40 * 16;
  // A refused image is a valid outcome, so the result is not asserted. When a loaded tree is
  // dumped, the scratch directory must hold nothing but out, which is then removed so that the
  // next dump starts empty.
  auto try_load = [&](const std::vector<std::uint8_t>& img, bool dump) {
    CapturedConsole con;
    Result<Tree> t = cramfs_load_memory(img.data(), img.size());
    if (t && dump) {
      cramfs_ls(t->get(), 0);
      cramfs_dump(t->get(), "out");
      ASSERT_EQ(dir_listing("."), std::vector<std::string>{"out"});
      host_fs::remove_tree("out");
    }
  };
  // Below 1024 bytes each length is tried, after that one in 97; lengths divisible by seven are
  // also dumped if they load.
  for (std::size_t len = 0; len < good.size(); len += (len < 1024 ? 1 : 97)) {
    SCOPED_TRACE(len);
    try_load(std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len)),
             len % 7 == 0);
  }
  // The seed is fixed, so each run flips the same bits and a failure can be repeated.
  std::mt19937 rng(1234);
  for (int k = 0; k < 1500; ++k) {
    std::vector<std::uint8_t> img = good;
    std::size_t at = k < 1000 ? rng() % dirs_end : rng() % img.size();
    img[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    SCOPED_TRACE(at);
    try_load(img, k % 5 == 0);
  }
  EXPECT_EQ(dir_listing("."), std::vector<std::string>{});
}

}  // namespace
}  // namespace romsmith::cramfs
