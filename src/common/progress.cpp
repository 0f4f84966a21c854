// Progress lines on a terminal's error stream.
#include "common/progress.h"

#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <mutex>

#include "common/console.h"

namespace romsmith::progress {
namespace {

// Redraws a single terminal line in place by means of a carriage return. A task decides at its
// start whether it draws, claiming a process-wide flag that finish gives back; advance then adds
// to an atomic counter and redraws when enough time has passed. start and finish write plain
// members, so neither may overlap with advance on the same object.
std::atomic<bool> g_quiet{false};
std::atomic<int> g_terminal_override{-1};  // -1: ask isatty
std::atomic<bool> g_line_taken{false};     // a task is drawing
std::mutex g_draw;

constexpr std::int64_t kRedrawMs = 100;

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

bool on_terminal() {
  const int forced = g_terminal_override.load();
  if (forced >= 0) return forced == 1;
  std::FILE* err = console::err_stream();
  const int fd = err ? ::fileno(err) : -1;
  return fd >= 0 && ::isatty(fd) == 1;
}

}  // namespace

void set_quiet(bool quiet) { g_quiet = quiet; }
void set_terminal_for_test(bool terminal) { g_terminal_override = terminal ? 1 : 0; }
void reset_terminal_for_test() { g_terminal_override = -1; }

void Progress::start(const char* label, std::uint64_t total) {
  // Closes this object's earlier line first; otherwise its own claim on the flag would keep the
  // new task silent.
  finish();
  label_ = label;
  total_ = total;
  done_ = 0;
  bool expected = false;
  // The claim comes last, so a quiet or redirected task does not take the line from another.
  drawing_ = !g_quiet && on_terminal() && g_line_taken.compare_exchange_strong(expected, true);
  if (!drawing_) return;
  last_draw_ms_ = now_ms();
  draw(false);
}

void Progress::advance(std::uint64_t units) {
  if (!drawing_) return;
  done_ += units;
  std::int64_t last = last_draw_ms_.load();
  const std::int64_t now = now_ms();
  // One thread wins each redraw slot; the others just count.
  if (now - last >= kRedrawMs && last_draw_ms_.compare_exchange_strong(last, now)) draw(false);
}

void Progress::finish() {
  if (!drawing_) return;
  draw(true);
  drawing_ = false;
  // Released after the final newline, so the next task begins on a fresh line.
  g_line_taken = false;
}

void Progress::draw(bool last) {
  std::lock_guard<std::mutex> lock(g_draw);
  std::FILE* err = console::err_stream();
  const std::uint64_t done = last && total_ ? total_ : done_.load();
  if (total_) {
    // 42 of 200 units show as 21%; counts past the total stay at 100.
    const std::uint64_t pct = done >= total_ ? 100 : done * 100 / total_;
    std::fprintf(err, "\r%s %3" PRIu64 "%%", label_, pct);
  } else {
    std::fprintf(err, "\r%s %" PRIu64, label_, done);
  }
  if (last) std::fputc('\n', err);
  std::fflush(err);
}

}  // namespace romsmith::progress
