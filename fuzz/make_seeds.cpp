// Writes the generated seeds of the fuzz corpora: small valid tables and images made
// with the test image builder. Run by hand after a format change:
//   romsmith_fuzz_seeds <fuzz/corpus>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <cstring>
#include <utility>

#include "common/bytes.h"
#include "common/host_fs.h"
#include "flash/build/merge.h"
#include "flash/image.h"
#include "minifs/file.h"
#include "minifs/image_tools.h"
#include "stb/convert/records.h"
#include "stb/store/minidb.h"
#include "support/image_builder.h"

namespace fl = romsmith::flash;
using romsmith::test::ImagePlan;
using romsmith::test::PartPlan;

namespace {

// Corpus root, set once by main before the first put. The helpers read existing seeds below it and
// keep their temporary database in it, so the directory has to exist beforehand.
std::string g_root;

// Writes one seed as g_root/target/name. The result of make_dir is not looked at: if the directory
// cannot be used, the write fails, perror names the path, and the run goes on with the next seed.
void put(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& b) {
  romsmith::host_fs::make_dir(g_root + "/" + target);
  std::string path = g_root + "/" + target + "/" + name;
  if (!romsmith::host_fs::write_file(path, b.data(), b.size())) std::perror(path.c_str());
}

// Repeatable bytes, so a rerun gives the same seeds. Each byte is 13 more than the last, modulo
// 256: seed 1 gives 1, 14, 27. As 13 is odd, the pattern repeats only after 256 bytes.
std::vector<std::uint8_t> filler(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 13);
  return v;
}

// Four partitions packed into a few KiB; `table_at` is on the loader's 512-byte grid.
ImagePlan small_image(int version, std::int8_t revision, std::uint32_t table_at) {
  ImagePlan s;
  s.table_version = version;
  s.revision = revision;
  s.table_offset = table_at;
  const std::uint32_t tsize = version == 4 ? 0x1000 : 0x400;
  std::uint32_t next = table_at + tsize;
  // Hands out consecutive ranges, so the order of the push_back calls is the order in the image.
  // For version 2 at 0x200 the table ends at 0x600, which puts BOOT at 0x600, ROOT at 0xA00 and
  // DATA at 0x1200, ending at 0x1600.
  auto place = [&next](std::uint32_t total) {
    std::uint32_t at = next;
    next += total;
    return at;
  };
  s.parts.push_back({.name = "TABLE", .start = table_at, .total = tsize, .data = {}, .id = 1});
  s.parts.push_back({.name = "BOOT", .start = place(0x400), .total = 0x400,
                     .data = filler(300, 1), .id = 0});
  s.parts.push_back({.name = "ROOT", .start = place(0x800), .total = 0x800,
                     .data = filler(1500, 5), .id = 2, .reserved = version == 1 ? 0u : 0x100u,
                     .crc_enable = true});
  // The odd one out: it sets the fields the other partitions leave at their defaults, and turns
  // good_crc off so that the seeds also cover that case.
  s.parts.push_back({.name = "DATA", .start = place(0x400), .total = 0x400,
                     .data = filler(64, 9), .fs_type = 5, .mode = 1, .id = 3,
                     .good_crc = false, .version = 3, .update_tags = 2,
                     .write_protect = true});
  return s;
}

// A file that cannot be read counts as empty, so the caller still builds its seed, only without
// that content.
std::vector<std::uint8_t> read_or_empty(const std::string& path) {
  auto b = romsmith::host_fs::read_file(path);
  return b ? *b : std::vector<std::uint8_t>{};
}

// An image whose ROOT partition holds a file system of type `fs_type`.
std::vector<std::uint8_t> image_with_fs(int fs_type, const std::vector<std::uint8_t>& fs) {
  ImagePlan s;
  s.table_version = 2;
  // The partition gets 0x400 bytes more than the file system needs, so it is never of size zero:
  // 1000 bytes of data give a total of 2024, and an empty vector gives 1024.
  s.parts.push_back({.name = "TABLE", .start = 0, .total = 0x400, .data = {}, .id = 1});
  s.parts.push_back({.name = "ROOT", .start = 0x400,
                     .total = static_cast<std::uint32_t>(fs.size() + 0x400), .data = fs,
                     .fs_type = fs_type, .id = 2, .crc_enable = true});
  return romsmith::test::build_image(s);
}

// A merged file: header, descriptors, then the members without gaps.
std::vector<std::uint8_t> merged(const std::vector<std::pair<std::string, std::string>>& members) {
  // Header and descriptors are sized up front and zero-filled, so members can be appended behind
  // them and a short name is followed by zeros. Names have to fit in kMergeNameSize, as the copy
  // below does not check.
  std::vector<std::uint8_t> out(fl::kMergeHeadSize + fl::kMergeSubFileSize * members.size());
  std::memcpy(out.data(), fl::kMergeMagic, fl::kMergeMagicSize);
  romsmith::store_le32(out.data() + fl::kMergeMagicSize, static_cast<std::uint32_t>(members.size()));
  for (std::size_t k = 0; k < members.size(); ++k) {
    // Worked out anew for each member, because the insert at the end of the loop may move the
    // buffer and leave an older pointer dangling.
    std::uint8_t* d = out.data() + fl::kMergeHeadSize + fl::kMergeSubFileSize * k;
    std::memcpy(d, members[k].first.data(), members[k].first.size());
    // The offset is the current end of the output, so it must be stored before the member is
    // appended. An empty member adds nothing: in the seed with "a" empty and "b" holding one byte,
    // both descriptors carry the same offset, with lengths 0 and 1.
    romsmith::store_le32(d + fl::kMergeNameSize, static_cast<std::uint32_t>(out.size()));
    romsmith::store_le32(d + fl::kMergeNameSize + 4,
                         static_cast<std::uint32_t>(members[k].second.size()));
    out.insert(out.end(), members[k].second.begin(), members[k].second.end());
  }
  return out;
}

// A record store written by MiniDB itself: a few records, one removed (a free slot).
std::vector<std::uint8_t> store(int records, bool remove_one) {
  // channel_stores uses this same path. That works because the stores are made one after another
  // and the file is unlinked before and after each use.
  const std::string path = g_root + "/.seed.db";
  ::unlink(path.c_str());
  {
    romsmith::stb::IDBPtr db(romsmith::stb::IDB::New());
    if (!db->Open(path.c_str())) return {};
    for (int k = 0; k < records; ++k) {
      // Lengths grow by 9 from 4, and keys by 3 from -2, so a negative key is covered: five
      // records have keys -2, 1, 4, 7, 10 and lengths 4, 13, 22, 31, 40.
      std::vector<std::uint8_t> rec(static_cast<std::size_t>(4 + k * 9), static_cast<std::uint8_t>(k));
      (void)db->Set(k * 3 - 2, rec.data(), static_cast<int>(rec.size()));
    }
    // Key 1 belongs to the second record (k = 1), hence the test for more than one record.
    if (remove_one && records > 1) (void)db->Remove(1);
    db->Close();
  }
  // Read only after the block above has closed the database and dropped its handle.
  std::vector<std::uint8_t> b = read_or_empty(path);
  ::unlink(path.c_str());
  return b;
}

// The three channel stores packed for the default data target.
std::vector<std::uint8_t> channel_stores(int sats, int tps_per_sat, int progs_per_tp) {
  const std::string path = g_root + "/.seed.db";
  // Builds one store from scratch with the records `fill` sets and returns the file's bytes. With
  // nothing to set, the result is whatever an opened and closed store leaves on disk.
  auto one = [&](auto fill) {
    ::unlink(path.c_str());
    {
      romsmith::stb::IDBPtr db(romsmith::stb::IDB::New());
      if (db->Open(path.c_str())) fill(*db);
      db->Close();
    }
    std::vector<std::uint8_t> b = read_or_empty(path);
    ::unlink(path.c_str());
    return b;
  };
  auto put_rec = [](romsmith::stb::IDB& db, int key, const std::vector<std::uint8_t>& r) {
    (void)db.Set(key, r.data(), static_cast<int>(r.size()));
  };
  std::vector<std::uint8_t> sat = one([&](romsmith::stb::IDB& db) {
    for (int s = 1; s <= sats; ++s) {
      romsmith::stb::sat_record r;
      r.id = static_cast<std::uint32_t>(s);
      r.lnb1 = 9750;
      r.lnb2 = 10600;
      r.longitude = static_cast<std::uint16_t>(100 + s);
      std::snprintf(r.sat_name, sizeof r.sat_name, "Sat %d", s);
      put_rec(db, s, romsmith::stb::encode(r));
    }
  });
  std::vector<std::uint8_t> tp = one([&](romsmith::stb::IDB& db) {
    for (int s = 1; s <= sats; ++s)
      for (int t = 0; t < tps_per_sat; ++t) {
        romsmith::stb::tp_record r;
        // Satellite 2, transponder 1 gives 121. Ids stay distinct only up to ten transponders per
        // satellite; the programme loop repeats this formula for tp_id, so both must change
        // together.
        r.id = static_cast<std::uint32_t>(100 + s * 10 + t);
        r.sat_id = static_cast<std::uint32_t>(s);
        r.frequency = static_cast<std::uint32_t>(10714 + t * 147);
        r.symbol_rate = 27500;
        r.polar = static_cast<std::uint32_t>(t % 2);
        put_rec(db, static_cast<int>(r.id), romsmith::stb::encode(r));
      }
  });
  std::vector<std::uint8_t> prog = one([&](romsmith::stb::IDB& db) {
    int n = 0;
    for (int s = 1; s <= sats; ++s)
      for (int t = 0; t < tps_per_sat; ++t)
        for (int k = 0; k < progs_per_tp; ++k, ++n) {
          romsmith::stb::prog_record r;
          r.id = static_cast<std::uint16_t>(1000 + n);
          r.tp_id = static_cast<std::uint16_t>(100 + s * 10 + t);
          r.sat_id = static_cast<std::uint16_t>(s);
          r.service_type = static_cast<std::uint8_t>(k % 3);
          r.service_id = static_cast<std::uint16_t>(n * 3 + 1);
          r.video_pid = static_cast<std::uint16_t>(0x200 + k);
          std::snprintf(r.prog_name, sizeof r.prog_name, "Prog %d", n);
          // Scatters the positions: 12 programmes get 0, 7, 2, 9, 4, 11, 6, 1, 8, 3, 10, 5, each
          // once, because 7 and 12 share no factor. With a zero count the loop body never runs, so
          // there is no division by zero.
          r.pos = static_cast<std::uint32_t>((n * 7) % (sats * tps_per_sat * progs_per_tp));
          put_rec(db, n + 1, romsmith::stb::encode(r));
        }
  });
  std::vector<std::uint8_t> out(4);
  // Only the first two stores have a length, each in 16 bits, so each must stay below 64 KiB; the
  // target takes all that remains as prog.db.
  romsmith::store_le16(out.data(), static_cast<std::uint16_t>(sat.size()));
  romsmith::store_le16(out.data() + 2, static_cast<std::uint16_t>(tp.size()));
  out.insert(out.end(), sat.begin(), sat.end());
  out.insert(out.end(), tp.begin(), tp.end());
  out.insert(out.end(), prog.begin(), prog.end());
  return out;
}

// A minifs volume that has seen edits: files written over, removed and renamed, a link;
// trailing erased bytes are cut (the target pads with them again).
std::vector<std::uint8_t> edited_volume() {
  namespace mfs = romsmith::minifs;
  mfs::minifs_device* dev = mfs::minifs_mount("", "/", nullptr, 2 * mfs::kBlockBytes);
  if (!dev) return {};
  auto write = [dev](const char* path, std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> b = filler(n, seed);
    if (mfs::minifs_Handle* h = mfs::minifs_open(dev, path, mfs::kOpenCreate | mfs::kOpenReadWrite, 0644)) {
      (void)mfs::minifs_write(h, b.data(), static_cast<std::uint32_t>(b.size()), 0);
      mfs::minifs_close(h);
    }
  };
  mfs::minifs_mkdir(dev, "/dir", 0755);
  mfs::minifs_mkdir(dev, "/dir/sub", 0755);
  write("/dir/a.txt", 100, 1);
  write("/dir/big.bin", 20000, 2);
  // At 9000 bytes from offset 0, this covers the whole of the first 100.
  write("/dir/a.txt", 9000, 3);  // rewritten: the old records become garbage
  write("/gone", 50, 4);
  mfs::minifs_rmfile(dev, "/gone");
  write("/dir/sub/old", 10, 5);
  mfs::minifs_rename(dev, "/dir/sub/old", "/dir/sub/new");
  mfs::minifs_symlink(dev, "/dir/a.txt", "/link");
  std::size_t n = 0;
  std::vector<std::uint8_t> out;
  if (const std::uint8_t* p = mfs::minifs_mmap(dev, &n)) {
    // Copied out because the mapping is released on the next line, with the same length
    // minifs_mmap reported.
    out.assign(p, p + n);
    romsmith::host_fs::x_munmap(p, n);
  }
  mfs::minifs_umount(dev);
  while (!out.empty() && out.back() == 0xFF) out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  g_root = argv[1];
  for (int version : {1, 2, 4}) {
    for (std::int8_t revision : {std::int8_t{101}, std::int8_t{102}}) {
      const std::string tag = "v" + std::to_string(version) + "_r" + std::to_string(revision);
      // Version 1 keeps its table at 0; the others start at 0x200, one 512-byte step in, so the
      // search has to move past the start of the file.
      ImagePlan plan = small_image(version, revision, version == 1 ? 0 : 0x200);
      std::vector<std::uint8_t> image = romsmith::test::build_image(plan);
      put("image", tag + ".bin", image);
      // The same plan also gives the bare table, in a buffer of exactly the size its version's
      // layout takes.
      partition_table t = romsmith::test::make_table(plan);
      std::vector<std::uint8_t> table(version == 4 ? fl::kLayoutV4.size
                                      : version == 2 ? fl::kLayoutV2.size
                                                     : fl::kLayoutV1.size);
      fl::write_table_for_version(version, &t, table.data(), table.size());
      put("table", tag + ".bin", table);
    }
  }
  // The file systems wrapped here and the small minifs volume below are read from the corpus, not
  // made by this program, so they must already be there.
  put("image", "v2_cramfs.bin", image_with_fs(fl::kFsCramfs, read_or_empty(g_root + "/cramfs/tiny.cramfs")));
  put("image", "v2_squashfs4.bin",
      image_with_fs(fl::kFsSquashfs, read_or_empty(g_root + "/squashfs4/tiny_default.sqsh")));
  put("image", "v2_squashfs3.bin",
      image_with_fs(fl::kFsSquashfs, read_or_empty(g_root + "/squashfs3/v3_bigdir.sqsh")));

  put("split", "three.merge",
      merged({{"flash.conf", "flash_size 8M\nBOOT boot.bin false RAW ro 0 1 0 auto 0\n"},
              {"dir/boot.bin", "RSBOOT 1.0\n"},
              {"table.bin", std::string(512, '\xff')}}));
  put("split", "empty_member.merge", merged({{"a", ""}, {"b", "x"}}));
  put("split", "none.merge", merged({}));

  put("minidb", "empty.db", store(0, false));
  put("minidb", "five.db", store(5, false));
  put("minidb", "freed_slot.db", store(6, true));
  put("minifs", "edited.minifs", edited_volume());
  {
    std::vector<std::uint8_t> vol = read_or_empty(g_root + "/minifs/small.minifs");
    // Erased-flash bytes fill the volume up to the full two blocks.
    vol.resize(2 * romsmith::minifs::kBlockBytes, 0xFF);  // a partition of two blocks
    // Bytes past the end of an image file read as erased flash: the tail can go.
    std::vector<std::uint8_t> img = image_with_fs(fl::kFsMinifs, vol);
    while (img.size() > 4096 && img.back() == 0xFF) img.pop_back();
    // The trimming above stops at 4096 bytes, however much of the rest is erased.
    put("image", "v2_minifs.bin", img);
  }
  // Two satellites with two transponders of three programmes each: 2, 4 and 12 records.
  put("defaultdata", "small.bin", channel_stores(2, 2, 3));
  put("defaultdata", "one_each.bin", channel_stores(1, 1, 1));
  put("defaultdata", "empty.bin", channel_stores(0, 0, 0));
  return 0;
}
