// Merged files: writing a configuration with its partitions' bytes into one file, and
// splitting such a file back into its members.
#include "flash/build/merge.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"
#include "common/host_fs.h"
#include "flash/build/save.h"
#include "flash/settings.h"

namespace romsmith::flash {
namespace {

// Packs a configuration file and the used bytes of an image's partitions into one file, and
// unpacks such a file into a directory. Merging refreshes the tables and their files, gathers the
// partitions that have a file name, leaves a gap at the front of the output, appends the contents
// and fills the gap last. Splitting maps its input, checks the descriptors into a list and only
// then writes that list out. Names are cut to their last path component both ways. Merging also
// uses up the table file name held in the shared settings.
constexpr std::size_t kMaxStoredFileName = 254;
constexpr std::size_t kMaxPath = 255;

// What follows the last "/": names in merged files carry no directory part.
std::string last_component(std::string_view path) {
  // Without a slash the whole path is the name. A path ending in one, such as "a/b/", gives an
  // empty name, which image_split refuses.
  std::size_t at = path.rfind('/');
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// A version other than 2 or 4 gets the version 1 size.
std::uint32_t table_size_for(int table_version) {
  if (table_version == 2) return kLayoutV2.size;
  if (table_version == 4) return kLayoutV4.size;
  return kLayoutV1.size;
}

// Reads errno when called, so it must directly follow the failing operation: another library call
// in between could replace the reason printed.
Status merge_errno(int line) {
  console::out("error: %s(%d) errno(%s)\n", "image_merge", line, std::strerror(errno));
  return Status::failed();
}

// Gives every TABLE partition the table as its content and its own table file.
Status prepare_tables(::flash* e) {
  // Has to come first: it fills the buffer of each TABLE partition and fails when one is smaller
  // than the table, so the fwrite below can take `size` bytes.
  ROMSMITH_TRY(write_tables(e));
  const std::uint32_t size = table_size_for(e->table_version);
  FlashSettings& s = flash_settings();
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!p.info || !p.buf || !name_equals(partition_name(*p.info).c_str(), "TABLE")) continue;
    std::string path;
    if (s.table_file_name) {
      path = s.basedir + "/" + *s.table_file_name;
      // The configured name serves one table: it is cleared on use, so a second TABLE partition or
      // a later call gets table.bin unless the name is set again.
      s.table_file_name.reset();
    } else {
      path = s.basedir + "/table.bin";
    }
    if (path.size() > kMaxPath) {
      console::out("error: table file path %s is longer than %d characters\n", path.c_str(),
                   static_cast<int>(kMaxPath));
      return Status::failed();
    }
    AtomicFile f(path);
    bool good = f.ok() && std::fwrite(p.buf->data(), 1, size, f.file()) == size;
    if (!good || !f.commit()) return merge_errno(1985);
    // image_merge takes only partitions with a file name, so setting it here is what brings the
    // table into the merged file.
    p.file_name = path;
  }
  return Status::ok();
}

void put_name(std::uint8_t* field, const std::string& name) {
  // Clearing the whole field supplies both padding and terminator: at most 255 characters are
  // copied, so the last byte stays zero.
  std::memset(field, 0, kMergeNameSize);
  std::memcpy(field, name.data(), std::min(name.size(), kMergeNameSize - 1));
}

}  // namespace

Status image_merge(const char* conf_file_name, ::flash* e, const char* file_name) {
  if (!conf_file_name || !e || !file_name) return Status::failed();
  // Runs before the members are gathered because it sets the file names of TABLE partitions. The
  // table files it commits stay in place even if a later step fails.
  ROMSMITH_TRY(prepare_tables(e));

  std::string out_name = file_name;
  // The match may be anywhere: "fw.bin" becomes "fw.bin.merge", while "fw.merge.bin" is kept as it
  // is.
  if (out_name.find(".merge") == std::string::npos) out_name += ".merge";
  AtomicFile out(out_name);
  if (!out.ok()) return merge_errno(2003);

  std::vector<partition_data*> members;
  for (int i = 0; i < e->count && i < kMaxPartitions; ++i) {
    partition_data& p = e->list[static_cast<std::size_t>(i)];
    if (!p.info || !p.file_name) continue;
    // The limit is on the whole path, not just the component that gets stored, so a deep directory
    // can be refused although the file's own name is short.
    if (p.file_name->size() > kMaxStoredFileName) {
      console::out("error: %s(%d) file(%s) name strlen(%d) is >= %d\n", "image_merge", 2014,
                   p.file_name->c_str(), static_cast<int>(p.file_name->size()),
                   static_cast<int>(kMergeNameSize));
      return Status::fatal(1);
    }
    members.push_back(&p);
  }
  // The extra descriptor, number 0, is the configuration's. With two partitions n is 3 and the
  // contents begin at 12 + 264 * 3 = 804.
  const std::size_t n = members.size() + 1;
  const std::size_t data_at = kMergeHeadSize + kMergeSubFileSize * n;
  std::vector<std::uint8_t> descs(kMergeSubFileSize * n, 0);

  host_fs::MappedFile conf(conf_file_name);
  if (!conf.ok()) {
    console::out("error: %s(%d) file(%s) x_fmmap failed\n", "image_merge", 2033, conf_file_name);
    return Status::fatal(1);
  }
  std::FILE* fp = out.file();
  if (::fseeko(fp, static_cast<off_t>(data_at), SEEK_SET) != 0) return merge_errno(2003);

  std::uint64_t offset = data_at;
  // Appends one member at the current file position and fills descriptor k. `offset` mirrors that
  // position, so calls must follow descriptor order with no other seek or write between them. A
  // 100-byte configuration at 804 puts the next member at 904.
  auto add_member = [&](std::size_t k, const std::string& name, const std::uint8_t* bytes,
                        std::size_t len) -> bool {
    // The sum is made in 64 bits, so it does not wrap before the test; an end that fits 32 bits
    // means both stored fields do too.
    if (offset + len > 0xFFFFFFFFu) {
      console::out("error: %s: merged file would pass 4 GiB at %s\n", "image_merge",
                   name.c_str());
      return false;
    }
    std::uint8_t* d = descs.data() + k * kMergeSubFileSize;
    put_name(d, name);
    store_le32(d + kMergeNameSize, static_cast<std::uint32_t>(offset));
    store_le32(d + kMergeNameSize + 4, static_cast<std::uint32_t>(len));
    offset += len;
    // An empty member gets a descriptor but no bytes, and the member after it has the same start.
    return len == 0 || std::fwrite(bytes, 1, len, fp) == len;
  };
  if (!add_member(0, last_component(conf_file_name), conf.data(), conf.size()))
    return merge_errno(2003);
  for (std::size_t k = 0; k < members.size(); ++k) {
    partition_data& p = *members[k];
    if (!add_member(k + 1, last_component(*p.file_name), p.data(), used_bytes(p)))
      return merge_errno(2003);
  }

  std::uint8_t head[kMergeHeadSize];
  std::memcpy(head, kMergeMagic, kMergeMagicSize);
  store_le32(head + kMergeMagicSize, static_cast<std::uint32_t>(n));
  // Header and descriptors fill the gap exactly up to data_at. The commit is last in the chain, so
  // it is not reached after a failed seek or write.
  if (::fseeko(fp, 0, SEEK_SET) != 0 || std::fwrite(head, 1, sizeof head, fp) != sizeof head ||
      std::fwrite(descs.data(), 1, descs.size(), fp) != descs.size() || !out.commit())
    return merge_errno(2003);

  console::out("Merge magic          : %s\n", kMergeMagic);
  console::out("Merge sub file num   : %d\n", static_cast<int>(n));
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint8_t* d = descs.data() + k * kMergeSubFileSize;
    console::out("    file_name:%30s    start_addr:%10d    len:%10d\n",
                 reinterpret_cast<const char*>(d),
                 static_cast<int>(load_le32(d + kMergeNameSize)),
                 static_cast<int>(load_le32(d + kMergeNameSize + 4)));
  }
  console::out("Merge output file    : %s\n\n", out_name.c_str());
  return Status::ok();
}

Status image_split(const char* file_name, const char* dir) {
  if (!file_name) return Status::failed();
  host_fs::MappedFile in(file_name);
  if (!in.ok()) {
    console::out("error: %s(%d) file(%s) x_fmmap failed\n", "image_split", 2093, file_name);
    return Status::fatal(1);
  }
  const ByteView bytes = in.view();
  // The length test comes first, so that memcmp does not read beyond a file shorter than the
  // magic.
  if (!bytes.contains(0, kMergeMagicSize) ||
      std::memcmp(bytes.data, kMergeMagic, kMergeMagicSize) != 0) {
    console::out("error: %s(%d) file(%s) is not merge file.\n", "image_split", 2121, file_name);
    return Status::failed();
  }
  auto damaged = [&](const char* why) {
    console::out("error: %s: file(%s) is damaged: %s\n", "image_split", file_name, why);
    return Status::failed();
  };

  // Check every descriptor and member before anything is written.
  struct Member {
    std::string name;
    // Points into the mapping, so `in` must outlive the list.
    ByteView data;
  };
  if (!bytes.contains(0, kMergeHeadSize)) return damaged("header reaches past the end");
  const std::int32_t count = static_cast<std::int32_t>(load_le32(bytes.data + kMergeMagicSize));
  // A count with its top bit set reads as negative and is refused before the cast could make it
  // huge. Zero is accepted and leads to no members.
  if (count < 0 || !bytes.contains(kMergeHeadSize, kMergeSubFileSize * static_cast<std::size_t>(count)))
    return damaged("descriptors reach past the end");
  std::vector<Member> list;
  for (std::int32_t k = 0; k < count; ++k) {
    const std::uint8_t* d = bytes.data + kMergeHeadSize + kMergeSubFileSize * static_cast<std::size_t>(k);
    const char* raw = reinterpret_cast<const char*>(d);
    // strnlen stops at the end of the field when there is no terminator. Dropping directories
    // turns "../../x" into "x", so the path built later stays under the output directory.
    std::string name = last_component(std::string_view(raw, ::strnlen(raw, kMergeNameSize)));
    const std::uint32_t start = load_le32(d + kMergeNameSize);
    const std::uint32_t len = load_le32(d + kMergeNameSize + 4);
    if (!bytes.contains(start, len)) return damaged("a member reaches past the end");
    // Such names would mean the output directory itself or its parent, not a file in it.
    if (name.empty() || name == "." || name == "..") return damaged("a member has no file name");
    list.push_back(Member{std::move(name), bytes.sub(start, len)});
  }

  // Null and empty differ: null turns "fw.merge" into "fw.merge.split", an empty string is
  // refused.
  std::string out_dir = dir ? dir : std::string(file_name) + ".split";
  if (out_dir.empty()) {
    // "" + "/" + name would put every member at the top of the file system.
    console::out("error: %s: the output directory name is empty\n", "image_split");
    return Status::failed();
  }
  if (out_dir.size() > kMaxPath) {
    console::out("error: %s: output directory name %s is longer than %d characters\n",
                 "image_split", out_dir.c_str(), static_cast<int>(kMaxPath));
    return Status::failed();
  }
  const bool made = host_fs::make_dir(out_dir);
  if (!made && errno == ELOOP) {
    // A link planted under the directory's name: it is not followed.
    console::out("error: %s: cannot use output directory %s: %s\n", "image_split",
                 out_dir.c_str(), std::strerror(errno));
    return Status::failed();
  }

  console::out("Split output file list:\n");
  if (!made) {
    // What creating the first member there meets: a file in the way gives ENOTDIR.
    console::out("error: %s(%d) fopen error, errno(%s)\n", "image_split", 2113,
                 std::strerror(errno));
    return Status::failed();
  }
  // Of two members with the same name the later remains. A failure ends the loop, and members
  // already committed stay.
  for (const Member& m : list) {
    std::string path = out_dir + "/" + m.name;
    // Never through a link: a member is written inside the directory or not at all. Each
    // replaces an earlier member only once complete.
    host_fs::AtomicFile out(path, host_fs::LinkInTheWay::refuse);
    if (!out.ok()) {
      console::out("error: %s(%d) fopen error, errno(%s)\n", "image_split", 2113,
                   std::strerror(errno));
      return Status::failed();
    }
    console::out("    %s\n", path.c_str());
    const std::size_t n = m.data.size;
    // An empty member skips fwrite but is still committed, which leaves an empty file.
    if ((n > 0 && std::fwrite(m.data.data, 1, n, out.file()) != n) || !out.commit()) {
      console::out("error: %s: writing %s failed, errno(%s)\n", "image_split", path.c_str(),
                   std::strerror(errno));
      return Status::failed();
    }
  }
  return Status::ok();
}

}  // namespace romsmith::flash
