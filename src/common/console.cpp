// Console streams.
#include "common/console.h"

#include <atomic>
#include <cstdarg>

namespace romsmith::console {
namespace {
// Formats messages and sends them to one of two replaceable streams or, while the calling thread
// holds its output, into that thread's Held. The choice hangs on the thread-local t_held, which
// HoldOutput sets and restores. Held text reaches the streams, or an outer hold, through replay.
FILE* g_out = nullptr;
FILE* g_err = nullptr;
thread_local Held* t_held = nullptr;
std::atomic<bool> g_notes{true};

void say(bool to_err, const char* fmt, va_list ap) {
  if (!t_held) {
    std::vfprintf(to_err ? err_stream() : out_stream(), fmt, ap);
    return;
  }
  va_list again;
  // The first vsnprintf uses up ap, so the second pass for long text needs its own copy.
  va_copy(again, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, ap);
  if (n >= 0 && static_cast<std::size_t>(n) < sizeof small) {
    t_held->append(to_err, small, static_cast<std::size_t>(n));
  } else if (n > 0) {
    // 300 characters need 301 bytes here for the terminator, which is not appended.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), fmt, again);
    t_held->append(to_err, text.data(), static_cast<std::size_t>(n));
  }
  va_end(again);
}
}  // namespace

void Held::append(bool to_err, const char* data, std::size_t n) {
  // A new part starts only when the stream changes: out, out, err makes two parts, keeping the
  // order between streams.
  if (parts_.empty() || parts_.back().first != to_err) parts_.emplace_back(to_err, std::string());
  parts_.back().second.append(data, n);
}

bool Held::empty() const {
  for (const auto& part : parts_)
    if (!part.second.empty()) return false;
  return true;
}

void Held::replay() {
  for (const auto& [to_err, text] : parts_) {
    if (text.empty()) continue;
    // Replaying the Held that is itself in force goes to the streams; appending to it would change
    // parts_ during the loop.
    if (t_held && t_held != this)
      t_held->append(to_err, text.data(), text.size());
    else
      std::fwrite(text.data(), 1, text.size(), to_err ? err_stream() : out_stream());
  }
  parts_.clear();
}

HoldOutput::HoldOutput(Held& held) : previous_(t_held) { t_held = &held; }
// Restoring the previous hold lets holds nest, provided they end in reverse order on the same
// thread.
HoldOutput::~HoldOutput() { t_held = previous_; }

FILE* out_stream() { return g_out ? g_out : stdout; }
FILE* err_stream() { return g_err ? g_err : stderr; }

void set_streams(FILE* o, FILE* e) {
  g_out = o;
  g_err = e;
}

void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say(false, fmt, ap);
  va_end(ap);
}

void err(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say(true, fmt, ap);
  va_end(ap);
}

void note(const char* fmt, ...) {
  if (!g_notes) return;
  va_list ap;
  va_start(ap, fmt);
  say(false, fmt, ap);
  va_end(ap);
}

void set_notes(bool on) { g_notes = on; }

void out_bytes(const void* data, std::size_t n) {
  if (!n) return;
  if (t_held)
    t_held->append(false, static_cast<const char*>(data), n);
  else
    std::fwrite(data, 1, n, out_stream());
}

void flush() {
  std::fflush(out_stream());
  std::fflush(err_stream());
}

}  // namespace romsmith::console
