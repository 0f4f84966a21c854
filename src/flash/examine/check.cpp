// check: the table, the partitions and every file system of an image file.
#include "flash/examine/check.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "common/checksum.h"
#include "common/console.h"
#include "common/json.h"
#include "common/pieces.h"
#include "common/progress.h"
#include "flash/fs/ops.h"
#include "flash/image.h"
#include "flash/examine/image_file.h"
#include "squashfs/check.h"

namespace romsmith::flash {
namespace {

// Opens an image, runs the table, layout and release checks at once, then walks each present
// partition and queues its CRC sum and block decodes as tasks for several threads. The tasks hold
// references into the image, the per-partition Work and the CRC slots, so those containers get
// their final size before anything is queued and must stay put while tasks run. Each task reports
// into a slot of its own, and merge_findings joins the slots afterwards in table order, so the
// order of the report does not depend on thread timing. The text and JSON writers work from the
// finished report alone.
constexpr std::uint32_t kReleaseMagic = 0x12345678;
constexpr std::size_t kReleaseSize = 256;
constexpr std::size_t kReleaseBack = 512;
// The string field sits between the 4-byte magic and the 4-byte CRC: 4 + 248 + 4 = 256.
constexpr std::size_t kReleaseStr = 248;

// One partition's share of the work.
struct Work {
  Findings findings;
  // Queued tasks refer to these elements, so the vector must not grow once queue_block has seen
  // it.
  BlockChecks blocks;
  // Slot b belongs to blocks[b] and stays empty when that block decodes as expected.
  std::vector<std::optional<Finding>> block_results;
  // Runs in merge_findings, after the tasks, when the sizes stored through BlockCheck::decoded are
  // known.
  CheckAfter deferred;
};

// The CRC-32 of n bytes as flash holds them: the file's, then erased bytes; summed a
// window at a time, each let go once read.
std::uint32_t crc_with_erased(const InspectImage& img, ByteView held, std::size_t n) {
  constexpr std::size_t kWindow = std::size_t{64} << 20;
  // The file may end before the partition does. With n of 100 MiB and 70 MiB held, the loop sums
  // windows of 64 and 6 MiB, and the last 30 MiB are summed as 0xFF.
  const std::size_t from_file = std::min(held.size, n);
  std::uint32_t crc = 0;
  for (std::size_t at = 0; at < from_file; at += kWindow) {
    const ByteView w(held.data + at, std::min(kWindow, from_file - at));
    // Passing the previous sum back in makes the windows add up to one CRC over the whole range.
    crc = romsmith::crc32(w.data, w.size, crc);
    img.let_go(w);
  }
  return romsmith::crc32_repeat(0xFF, n - from_file, crc);
}

void check_table(const InspectImage& img, std::vector<CheckFinding>& out) {
  auto add = [&](std::string what, std::string where) {
    out.push_back({"table", std::move(what), std::move(where)});
  };
  for (const Finding& f : img.problems) out.push_back({"image", f.what, f.where});
  // Without a readable table there is no layout to go by, so only the image's own problems are
  // reported.
  if (img.table_result == -1) return;
  const TableLayout& l = img.layout;
  const std::uint8_t* t = img.file.data() + img.table_at;
  // The stored CRC is the table's last 4 bytes, which is why the sum stops at size - 4.
  if (img.table_result == 1)
    add(image_words::table_crc(img.table.crc_verify, romsmith::crc32(t, l.size - 4)),
        hex(img.table_at + l.size - 4));
  // Bytes no field covers are 0xFF.
  const std::size_t count = img.table.count;
  // Marks each byte that belongs to a field; whatever stays unmarked is filler.
  std::vector<bool> covered(l.size, false);
  auto cover = [&](std::size_t from, std::size_t n) {
    // The second bound keeps an entry count too large for the layout from writing past the vector.
    for (std::size_t i = from; i < from + n && i < l.size; ++i) covered[i] = true;
  };
  cover(0, 5);
  cover(kEntriesAt, count * l.entry_size);
  cover(l.vb, 2 * count);
  cover(l.cb, 4 * count);
  cover(l.size - 7, 7);
  std::size_t bad = 0, first_bad = 0;
  // bad++ is reached only for a wrong filler byte, so bad counts them all while first_bad keeps
  // the offset of the first.
  for (std::size_t i = 0; i < l.size; ++i)
    if (!covered[i] && t[i] != 0xFF && bad++ == 0) first_bad = i;
  if (bad)
    add(std::to_string(bad) + " filler byte(s) of the table are not 0xFF", hex(img.table_at + first_bad));
  for (std::size_t i = 0; i < count; ++i) {
    // The tags are the last byte of an entry, and only bits 0 and 1 may be set: 0x03 passes, 0x05
    // is reported because of bit 2.
    const std::uint8_t tags = t[kEntriesAt + i * l.entry_size + l.entry_size - 1];
    if (tags & 0xFC)
      add("entry " + std::to_string(i) + " has update-tag bits 2-7 set (" + hex(tags) + ")",
          hex(img.table_at + kEntriesAt + i * l.entry_size + l.entry_size - 1));
  }
  // The checks below take start_addr as an offset in the file, which does not hold in zlib mode,
  // where partitions are stored as blocks.
  if (img.zlib_mode) return;
  // Other copies: one inside a partition that is not the table is that partition's data.
  for (std::size_t c : img.copies) {
    if (c == img.table_at) continue;
    bool in_data = false;
    for (const InspectPart& p : img.parts)
      if (!is_table_name(p.name.c_str()) && c >= p.info.start_addr &&
          c - p.info.start_addr < p.info.total_size)
        in_data = true;
    if (in_data) continue;
    // The size test must come first: it keeps memcmp from reading past the end of the file, and a
    // copy cut short there counts as different.
    if (img.file.size() - c < l.size || std::memcmp(img.file.data() + c, t, l.size) != 0)
      add("table copy differs from the table in use at " + hex(img.table_at), hex(c));
  }
  bool table_part = false;
  for (const InspectPart& p : img.parts) {
    if (!is_table_name(p.name.c_str())) continue;
    // Only the first TABLE partition has to start at the table in use; later ones may hold backup
    // copies.
    if (!table_part && p.info.start_addr != img.table_at)
      add("the TABLE partition starts at " + hex(p.info.start_addr) + ", the table was found at " +
              hex(img.table_at),
          hex(img.table_at));
    if (p.info.total_size < l.size)
      add("the TABLE partition (" + std::to_string(p.info.total_size) + " bytes) is smaller than the table (" +
              std::to_string(l.size) + ")",
          hex(p.info.start_addr));
    table_part = true;
  }
  for (const InspectPart& p : img.parts) {
    if (is_table_name(p.name.c_str()) || p.info.total_size == 0) continue;
    // 64-bit sums, since a start near the top of the 32-bit range plus the size could wrap round.
    const std::uint64_t s = p.info.start_addr, e = s + p.info.total_size;
    // Both ranges exclude their end, so a partition that stops exactly at table_at does not
    // overlap.
    if (s < img.table_at + l.size && img.table_at < e)
      out.push_back({p.name, image_words::overlaps_table(img.table_at), hex(s)});
  }
}

bool known_type(int t) { return (t >= 0 && t <= 7) || t == kFsHide || t == kFsMinifs; }

void check_layout(const InspectImage& img, std::vector<CheckFinding>& out) {
  const auto& parts = img.parts;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const InspectPart& p = parts[i];
    const partition_info& in = p.info;
    auto add = [&](std::string what, std::string where) {
      // A partition without a name is reported by its position, such as "#3".
      out.push_back({p.name.empty() ? "#" + std::to_string(i) : p.name, std::move(what), std::move(where)});
    };
    const std::string at = hex(in.start_addr);
    if (p.name.empty()) add("partition without a name", at);
    else if (img.file.data()[img.table_at + kEntriesAt + p.index * img.layout.entry_size + 7] != 0)
      add("name has 8 characters; the loader keeps the first 7", at);
    // Every TABLE partition holds the table (backup copies): their shared name is sound.
    for (std::size_t j = 0; j < i; ++j)
      if (!p.name.empty() && !is_table_name(p.name.c_str()) &&
          strcasecmp(parts[j].name.c_str(), p.name.c_str()) == 0)
        add("name used by another partition (lookups find the first)", at);
    // The used_size test runs only when the reserved_size test finds nothing, so a partition gets
    // at most one of the two findings.
    if (img.version != 1 && in.reserved_size > in.total_size)
      add("reserved_size " + std::to_string(in.reserved_size) + " exceeds total_size " +
              std::to_string(in.total_size),
          at);
    else if (in.used_size > in.partition_size)
      add("used_size " + std::to_string(in.used_size) + " exceeds the main area of " +
              std::to_string(in.partition_size) + " bytes",
          at);
    if (!known_type(in.file_system_type))
      add("unknown file-system type " + std::to_string(in.file_system_type), at);
    if (!img.zlib_mode && p.missing)
      add(image_words::past_end(p.missing), at);
    for (std::size_t j = 0; j < i; ++j) {
      const partition_info& o = parts[j].info;
      // An empty partition takes up no flash and so cannot overlap another.
      if (in.total_size == 0 || o.total_size == 0) continue;
      if (std::uint64_t{o.start_addr} + o.total_size > in.start_addr)
        add("overlaps " + parts[j].name + " (" + hex(o.start_addr) + "-" +
                hex(std::uint64_t{o.start_addr} + o.total_size) + ")",
            at);
    }
    // A missing block is fine for a partition that uses no bytes, and the table partition is
    // exempt.
    if (img.zlib_mode && !p.present && in.used_size > 0 && !is_table_name(p.name.c_str()))
      add("no block stored for a partition that uses " + std::to_string(in.used_size) + " bytes", at);
  }
}

void check_release(const InspectImage& img, std::vector<CheckFinding>& out) {
  if (img.parts.empty()) return;
  const InspectPart& p = img.parts.front();
  // Must precede the subtraction, which would wrap below zero for a smaller partition.
  if (p.info.partition_size < kReleaseBack) return;
  // A partition_size of 0x40000 puts the block at 0x3FE00, and it ends at 0x3FF00.
  const std::size_t at = p.info.partition_size - kReleaseBack;
  // The file may hold only part of the partition, so the range is tested before it is read.
  if (!p.bytes.contains(at, kReleaseSize)) return;
  const std::uint8_t* b = p.bytes.data + at;
  // No magic means the image has no release block, which is not a finding.
  if (load_le32(b) != kReleaseMagic) return;
  const std::string where = rel(at);
  const std::uint8_t* str = b + 4;
  // The search stops after 248 bytes, so a string that fills the field gives null and the padding
  // test is skipped.
  const std::uint8_t* nul = static_cast<const std::uint8_t*>(std::memchr(str, 0, kReleaseStr));
  if (!nul) out.push_back({p.name, "release string is not terminated", where});
  else if (std::any_of(nul, str + kReleaseStr, [](std::uint8_t c) { return c != 0; }))
    out.push_back({p.name, "release block holds bytes after its string", where});
  // The CRC at 4 + 248 = 252 covers the whole string field, with terminator and padding but
  // without the magic.
  const std::uint32_t stored = load_le32(b + 252), crc = romsmith::crc32(str, kReleaseStr);
  if (stored != crc)
    out.push_back({p.name, "release block CRC-32 " + hex(stored) + " does not match its string (" + hex(crc) + ")",
                   where});
}

// Silences the two streams while the minifs engine works (it prints its warnings).
class QuietConsole {
 public:
  // If /dev/null cannot be opened, the streams stay as they are and the destructor has nothing to
  // undo.
  QuietConsole() : out_(console::out_stream()), err_(console::err_stream()), null_(std::fopen("/dev/null", "w")) {
    if (null_) console::set_streams(null_, null_);
  }
  ~QuietConsole() {
    if (!null_) return;
    // The old streams go back before null_ is closed, so the console never points at a closed
    // file.
    console::set_streams(out_, err_);
    std::fclose(null_);
  }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  FILE* out_;
  FILE* err_;
  FILE* null_;
};

}  // namespace

namespace {

using Tasks = std::vector<std::function<void()>>;

// The partition's CRC over its used bytes, as a task.
void queue_crc(const InspectPart& p, const InspectImage& img, std::optional<CheckFinding>& slot,
               Tasks& tasks) {
  // A partition counts as having no CRC only if the flag is off and the stored value is 0; a
  // stored value is checked even with the flag off.
  if (!p.info.crc32_enable && p.info.crc32 == 0) return;
  tasks.emplace_back([&p, &slot, &img] {
    // A used_size beyond total_size is already a layout finding; the cap keeps the sum inside the
    // partition.
    const std::size_t n = std::min<std::size_t>(p.info.used_size, p.info.total_size);
    const std::uint32_t crc = img.zlib_mode ? romsmith::crc32(p.used().data, p.used().size)
                                            : crc_with_erased(img, p.bytes, n);
    if (crc != p.info.crc32)
      slot = CheckFinding{p.name, "partition CRC-32 " + hex(p.info.crc32) +
                                      " does not match its used bytes (" + hex(crc) + ")",
                          hex(p.info.start_addr)};
  });
}

// One block the file system's check handed back, decoded as a task.
void queue_block(BlockCheck& blk, std::optional<Finding>& slot, Tasks& tasks) {
  tasks.emplace_back([&blk, &slot] {
    // Each thread keeps one buffer for all its blocks; it grows to the largest one met and is not
    // allocated anew per block.
    thread_local std::vector<std::uint8_t> out;
    if (out.size() < blk.expect + 1) out.resize(blk.expect + 1);
    // The spare byte reveals a block that decodes to too much: with 4096 expected, 4097 bytes are
    // a mismatch. The limit comes from expect, as the buffer may be larger from an earlier block.
    codec::Decoded d = blk.decode(blk.in, out.data(), blk.expect + 1);
    const bool ok = d.ok && (blk.at_most ? d.size <= blk.expect : d.size == blk.expect);
    // SIZE_MAX marks a failed block, so a deferred step can tell it from a real size.
    if (blk.decoded) *blk.decoded = ok ? d.size : SIZE_MAX;
    if (ok) return;
    std::string why = d.ok ? "decodes to " + std::to_string(d.size) + " bytes, not " +
                                 std::to_string(blk.expect)
                           : d.text;
    slot = Finding{blk.what + " (" + why + ")", blk.where};
  });
}

// The file system's check through its row (its walk now, its blocks as tasks); false
// for a partition without one.
bool queue_file_system(const InspectPart& p, Work& w, Tasks& tasks) {
  const FsOps* ops = fs_ops_for(p.info.file_system_type);
  if (!ops || !ops->check || p.used().size == 0) return false;
  // The copy with the erased tail is passed as a function, so it is made only if the check asks
  // for it.
  ops->check({p.name, p.used(), [&p] { return p.with_erased_tail(); }}, w.findings, w.blocks,
             &w.deferred);
  // Sized before the loop because each task keeps a reference to its slot; a later resize would
  // leave those dangling.
  w.block_results.resize(w.blocks.size());
  for (std::size_t b = 0; b < w.blocks.size(); ++b) queue_block(w.blocks[b], w.block_results[b], tasks);
  return true;
}

// The deferred steps, then every partition's findings in table order.
void merge_findings(const InspectImage& img, std::vector<Work>& work,
                    const std::vector<std::optional<CheckFinding>>& crc_results, CheckReport& r) {
  for (std::size_t i = 0; i < img.parts.size(); ++i) {
    Work& w = work[i];
    // The deferred step adds to w.findings, so it has to run before they are copied below.
    if (w.deferred) w.deferred(w.findings);
    const std::string& name = img.parts[i].name;
    if (crc_results[i]) r.findings.push_back(*crc_results[i]);
    for (const Finding& f : w.findings) r.findings.push_back({name, f.what, f.where});
    for (const std::optional<Finding>& f : w.block_results)
      if (f) r.findings.push_back({name, f->what, f->where});
  }
}

}  // namespace

Result<CheckReport> check_image_file(const char* path, unsigned threads) {
  CheckReport r;
  // hardware_concurrency may return 0 when the count is unknown; one thread is then used.
  const unsigned hw = threads ? threads : std::max(1u, std::thread::hardware_concurrency());
  Result<std::unique_ptr<InspectImage>> opened = inspect_open(path, hw);
  if (!opened) return opened.status();
  std::unique_ptr<InspectImage> img = opened.take();
  r.zlib_mode = img->zlib_mode;
  r.table_version = img->version;
  r.table_at = img->table_at;
  r.table_copies = img->copies;
  r.partitions = static_cast<int>(img->parts.size());
  check_table(*img, r.findings);
  check_layout(*img, r.findings);
  check_release(*img, r.findings);

  // One Work and one CRC slot per partition, present or not, so index i means the same partition
  // in all three vectors.
  std::vector<Work> work(img->parts.size());
  std::vector<std::optional<CheckFinding>> crc_results(img->parts.size());
  Tasks tasks;
  {
    // Covers only the walks, which run while queueing; the scope closes before the progress bar
    // starts, so the streams are back by then.
    QuietConsole quiet;
    for (std::size_t i = 0; i < img->parts.size(); ++i) {
      const InspectPart& p = img->parts[i];
      if (!p.present) continue;
      queue_crc(p, *img, crc_results[i], tasks);
      if (queue_file_system(p, work[i], tasks)) ++r.file_systems;
    }
  }
  {
    progress::Progress bar;
    bar.start("checking", tasks.size());
    parallel_for(tasks.size(), [&](std::size_t i) {
      tasks[i]();
      bar.advance(1);
    }, hw);
  }
  merge_findings(*img, work, crc_results, r);
  return r;
}

std::string check_text(const char* path, const CheckReport& r) {
  std::string o;
  for (const CheckFinding& f : r.findings) o += f.partition + ": " + f.what + " (" + f.where + ")\n";
  char buf[512];
  std::snprintf(buf, sizeof buf, "check: %s: %stable v%d at %s, %d partitions, %d file systems walked: ",
                path, r.zlib_mode ? "zlib mode, " : "", r.table_version, hex(r.table_at).c_str(),
                r.partitions, r.file_systems);
  o += buf;
  // The summary ends in a colon and a space, and the verdict completes that same line.
  if (r.findings.empty()) o += "sound\n";
  else o += std::to_string(r.findings.size()) + (r.findings.size() == 1 ? " finding\n" : " findings\n");
  return o;
}

std::string check_json(const char* path, const Result<CheckReport>& report) {
  JsonWriter w;
  // sound is false both for an image with findings and for a file that could not be opened;
  // is_image tells the two apart.
  w.begin_object().key("image").str(path).key("sound").boolean(report && report->findings.empty());
  w.key("is_image").boolean(report.ok());
  if (!report) {
    // The object ends here on failure, so the table, partition and findings keys exist only when
    // is_image is true.
    w.key("reason").str(report.status().message()).end_object();
    return w.take() + "\n";
  }
  const CheckReport& r = *report;
  w.key("zlib_mode").boolean(r.zlib_mode).key("table").begin_object();
  w.key("version").num(r.table_version).key("offset").num(r.table_at).key("copies").begin_array();
  for (std::size_t at : r.table_copies) w.num(at);
  w.end_array().end_object();
  w.key("partitions").num(r.partitions).key("file_systems").num(r.file_systems).key("findings").begin_array();
  for (const CheckFinding& f : r.findings) {
    w.begin_object().key("partition").str(f.partition).key("what").str(f.what);
    w.key("where").str(f.where).end_object();
  }
  w.end_array().end_object();
  return w.take() + "\n";
}

}  // namespace romsmith::flash
