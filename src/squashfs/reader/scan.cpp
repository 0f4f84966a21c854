// Directory scan: guards against loops, one stack frame per open directory, contents
// decoded in scan order or on threads.
#include "squashfs/reader/scan.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "common/console.h"
#include "squashfs/reader/node.h"

namespace romsmith::squashfs::reader {

bool ScanGuard::enter_listing(std::uint64_t block, std::uint32_t offset, std::uint64_t size) {
  if (size <= 3) return true;  // empty listings may share a position
  return listings_.insert((block << 16) ^ offset).second;
}

bool ScanGuard::enter_inode(std::uint64_t block, std::uint32_t offset) {
  return inodes_.insert((block << 16) ^ offset).second;
}

Decode place_file(const ByteReader& r, const std::vector<std::uint8_t>& table,
                  std::uint32_t block_size, std::uint64_t start, std::uint64_t size,
                  std::uint32_t fragment, std::uint32_t offset, inode& out) {
  constexpr std::uint32_t kNoFragment = 0xFFFFFFFF;
  if (r.failed() || size > static_cast<std::uint64_t>(INT64_MAX) ||
      start > static_cast<std::uint64_t>(INT64_MAX) ||
      (fragment != kNoFragment && fragment > static_cast<std::uint32_t>(INT32_MAX)))
    return Decode::bad;
  out.start = static_cast<std::int64_t>(start);
  out.data = static_cast<std::int64_t>(size);
  out.fragment = fragment == kNoFragment ? -1 : static_cast<std::int32_t>(fragment);
  out.offset = static_cast<std::int32_t>(offset);
  layout_file(out, block_size);
  std::size_t list = r.offset();
  if (!ByteView(table).contains(list, static_cast<std::size_t>(out.blocks) * 4)) return Decode::bad;
  out.block_ptr = table.data() + list;
  return Decode::ok;
}

Status scan_tree(squashfs_data& d, ScanSource& source, ContentReader& content,
                 const ScanMessages& msg, std::uint64_t root_block, std::uint32_t root_offset) {
  struct Frame {
    squashfs_entry* node;
    std::string scan_name;
    std::vector<DirEntry> entries;
    std::size_t next = 0;
  };
  ScanGuard guard;
  unsigned threads = source.content_threads();
  std::vector<squashfs_entry*> files;  // contents decoded after the scan, on threads
  auto open_dir = [&](squashfs_entry* node, std::uint64_t block, std::uint32_t offset,
                      std::vector<DirEntry>& entries) {
    const inode& ino = node->cur_inode;
    if (!guard.enter_inode(block, offset) ||
        !guard.enter_listing(static_cast<std::uint64_t>(ino.start),
                             static_cast<std::uint32_t>(ino.offset),
                             static_cast<std::uint64_t>(ino.data)) ||
        !source.read_listing(ino, entries)) {
      console::err("squashfs error aborting: [%s %d]\n", msg.function, msg.dir_not_opened);
      return false;
    }
    return true;
  };
  std::vector<Frame> stack;
  stack.push_back({d.root_entry, "/", {}, 0});
  if (!open_dir(d.root_entry, root_block, root_offset, stack.back().entries))
    return Status::fatal(1);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.entries.size()) {
      stack.pop_back();
      continue;
    }
    const DirEntry& de = f.entries[f.next++];
    std::string scan_name = f.scan_name + "/" + de.name;
    squashfs_entry* parent = f.node;
    inode ino;
    Decode dec = source.decode_inode(de.inode_block, de.inode_offset, ino);
    if (dec == Decode::link_target && msg.link_not_found != 0) {
      console::err("squashfs error aborting: %s %d\n", msg.function, msg.link_not_found);
      return Status::fatal(1);
    }
    if (dec != Decode::ok || ino.type != de.type) {
      console::err("squashfs error aborting: [%s %d]\n", msg.function, msg.node_not_created);
      return Status::fatal(1);
    }
    squashfs_entry* node = dir_fill(d, parent, de.name, ino);
    if (!node) continue;
    switch (ino.type) {
      case kTypeDir: {
        std::vector<DirEntry> entries;
        if (stack.size() > kMaxDepth) {
          console::err("squashfs error aborting: [%s %d]\n", msg.function, msg.dir_not_opened);
          return Status::fatal(1);
        }
        if (!open_dir(node, de.inode_block, de.inode_offset, entries)) return Status::fatal(1);
        stack.push_back({node, std::move(scan_name), std::move(entries), 0});
        break;
      }
      case kTypeFile:
        ROMSMITH_TRY(content.claim(node));
        if (threads > 1)
          files.push_back(node);
        else
          ROMSMITH_TRY(content.read(node));
        break;
      case kTypeSymlink:
        node->buf.assign(ino.symlink.begin(), ino.symlink.end());
        node->buf.push_back(0);
        break;
      default:
        console::note("[%s %d] %s has other type %d]\n", msg.function, msg.other_type,
                     scan_name.c_str(), ino.type);
        break;
    }
  }
  return read_contents(files, content, threads);
}

namespace {

// Work goes out in units: a file, or for a file of many blocks a range of them (the last
// with the fragment tail), so one large file does not keep a thread busy after the
// others are done. A run of units goes to one thread: neighbours that end in one
// fragment block, so the block is decoded once rather than once by every thread that
// meets its files.
struct Unit {
  std::size_t file;
  std::int32_t first, last;  // data blocks
  bool whole;                // the file alone: allocation, blocks and tail
};

struct Plan {
  std::vector<Unit> units;
  std::vector<std::size_t> run_starts;  // run r is units [run_starts[r], run_starts[r + 1])
  std::vector<std::uint64_t> run_bytes;
  std::size_t runs() const { return run_starts.size() - 1; }
};

// `whole`: no file is split (its bytes go to a sink in order).
Plan plan_units(const std::vector<squashfs_entry*>& files, std::uint32_t block_size, bool whole) {
  constexpr std::uint64_t kUnitBytes = 1 << 20;
  const std::int32_t per_unit =
      whole ? INT32_MAX
            : static_cast<std::int32_t>(std::max<std::uint64_t>(1, kUnitBytes / std::max(1u, block_size)));
  Plan plan;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const inode& ino = files[i]->cur_inode;
    if (ino.blocks > per_unit) {
      for (std::int32_t b = 0; b < ino.blocks; b += per_unit) {
        plan.run_starts.push_back(plan.units.size());
        plan.units.push_back({i, b, std::min(ino.blocks, b + per_unit), false});
        plan.run_bytes.push_back(std::uint64_t(plan.units.back().last - b) * block_size);
      }
      continue;
    }
    const inode* prev = i > 0 ? &files[i - 1]->cur_inode : nullptr;
    const bool shares = prev && ino.fragment != -1 && ino.frag_bytes > 0 &&
                        prev->fragment == ino.fragment && prev->frag_bytes > 0;
    if (!shares) {
      plan.run_starts.push_back(plan.units.size());
      plan.run_bytes.push_back(0);
    }
    plan.units.push_back({i, 0, ino.blocks, true});
    plan.run_bytes.back() +=
        std::uint64_t(ino.blocks) * block_size + std::uint64_t(std::max(0, ino.frag_bytes));
  }
  plan.run_starts.push_back(plan.units.size());
  return plan;
}

// The runs, longest first, so that the last to finish are short. Stable: a split file's
// ranges keep their order (its first, which makes the buffer the others wait for, is
// never shorter than they are), so a range is only ever waited for once it is in hand.
std::vector<std::size_t> longest_first(const Plan& plan) {
  std::vector<std::size_t> order(plan.runs());
  for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return plan.run_bytes[a] > plan.run_bytes[b]; });
  return order;
}

// A split file's buffer is made by its first unit; the others wait for it.
enum : int { kPending = 0, kReady = 1, kAbandoned = 2 };

// Decodes one unit; nullopt when it is a range of a file whose buffer could not be made.
std::optional<Status> decode_unit(ContentReader& reader, const Unit& unit, squashfs_entry* node,
                                  std::atomic<int>& made, std::string& log) {
  try {
    if (unit.whole) return reader.read(node, &log);
    Status st = Status::ok();
    if (unit.first == 0) {
      st = reader.allocate(node, &log);
      made.store(st.is_ok() ? kReady : kAbandoned);
      made.notify_all();
    } else {
      made.wait(kPending);
      if (made.load() != kReady) return std::nullopt;  // an earlier unit failed
    }
    if (st.is_ok()) st = reader.read_blocks(node, unit.first, unit.last, &log);
    if (st.is_ok() && unit.last == node->cur_inode.blocks) st = reader.read_tail(node, &log);
    return st;
  } catch (const std::bad_alloc&) {
    log += "squashfs error aborting: Out of memory in add_entry\n";
    return Status::fatal(1);
  }
}

// The first failure in unit order, whichever thread meets it.
struct FirstFailure {
  std::mutex lock;
  std::atomic<std::size_t> at;
  std::string log;
  Status status;

  explicit FirstFailure(std::size_t none) : at(none) {}
  void offer(std::size_t unit, std::string& unit_log, const Status& st) {
    std::lock_guard<std::mutex> g(lock);
    if (unit >= at.load()) return;
    at.store(unit);
    log = std::move(unit_log);
    status = st;
  }
};

}  // namespace

Status read_contents(const std::vector<squashfs_entry*>& files, const ContentReader& content,
                     unsigned threads) {
  if (files.empty()) return Status::ok();
  const Plan plan = plan_units(files, content.block_size(), content.sends());
  const std::vector<std::size_t> order = longest_first(plan);
  std::vector<std::atomic<int>> made(files.size());
  if (content.sends()) threads = std::min(threads, content.sending_threads());
  threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(plan.runs())));
  std::atomic<std::size_t> next{0};
  FirstFailure failure(plan.units.size());
  auto work = [&](ContentReader reader) {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= order.size()) return;
      const std::size_t r = order[k];
      for (std::size_t u = plan.run_starts[r]; u < plan.run_starts[r + 1]; ++u) {
        const Unit& unit = plan.units[u];
        // Past a failure nothing is decoded; every unit before it still is, so the
        // failure said is the first in list order whichever thread met it.
        if (u > failure.at.load()) {
          if (!unit.whole && unit.first == 0) {
            made[unit.file].store(kAbandoned);
            made[unit.file].notify_all();
          }
          break;
        }
        std::string log;
        const std::optional<Status> st = decode_unit(reader, unit, files[unit.file], made[unit.file], log);
        if (!st) break;
        if (st->is_ok()) continue;
        failure.offer(u, log, *st);
        break;
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work, content.clone());
  work(content.clone());
  for (std::thread& t : pool) t.join();
  if (failure.at.load() == plan.units.size()) return Status::ok();
  console::err("%s", failure.log.c_str());
  return failure.status;
}

}  // namespace romsmith::squashfs::reader
