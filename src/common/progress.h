// Progress lines for long work (file-system builds, compressed saves): drawn on the
// error stream only when it is a terminal, so pipes, files and logs never see them.
#pragma once

#include <atomic>
#include <cstdint>

namespace romsmith::progress {

// Silences every progress line from now on (the shell's --quiet); false allows them.
void set_quiet(bool quiet);

// One task's line, e.g. "building SquashFS  42%". Only one task draws at a time:
// a task started while another is drawing stays silent, so nested work keeps one line.
// advance() may be called from any thread. The destructor finishes an unfinished task.
class Progress {
 public:
  Progress() = default;
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Begins the task: `label` (a literal or otherwise outliving the task) and `total`
  // units of work (0 when unknown: the line then counts units).
  void start(const char* label, std::uint64_t total);
  // Records `units` more done; redraws at most ten times a second.
  void advance(std::uint64_t units);
  // Draws the final state and ends the line.
  void finish();

 private:
  void draw(bool last);

  const char* label_ = nullptr;
  std::uint64_t total_ = 0;
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::int64_t> last_draw_ms_{0};
  bool drawing_ = false;
};

// For tests: treat the error stream as a terminal (true), as not one (false), or ask
// the system again (reset).
void set_terminal_for_test(bool terminal);
void reset_terminal_for_test();

}  // namespace romsmith::progress
