// Pinned clock, SOURCE_DATE_EPOCH and the wall clock.
#include "common/clock.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

#include "common/console.h"

namespace romsmith::clock {
namespace {
std::atomic<bool> g_pinned{false};
std::atomic<std::int64_t> g_value{0};
std::atomic<bool> g_wall_pinned{false};
std::atomic<std::int64_t> g_wall{0};
// One flag for the whole process: exchange lets a single caller print the warning even when
// several threads meet the bad value together.
std::atomic<bool> g_warned{false};

std::int64_t wall() {
  return g_wall_pinned ? g_wall.load() : static_cast<std::int64_t>(std::time(nullptr));
}
}  // namespace

std::optional<std::int64_t> source_date_epoch() {
  const char* text = std::getenv("SOURCE_DATE_EPOCH");
  if (!text || !*text) return std::nullopt;
  std::int64_t v = 0;
  const char* p = text;
  // Testing v before each digit keeps the product far inside 64 bits, however long the text. For
  // 4294967296 the tenth digit takes v past the limit and the next check rejects it; a sign, space
  // or letter stops the loop and is caught as leftover text.
  for (; *p >= '0' && *p <= '9' && v <= 0xFFFFFFFFLL; ++p) v = v * 10 + (*p - '0');
  if (*p || v > 0xFFFFFFFFLL) {
    if (!g_warned.exchange(true))
      console::err("warning: SOURCE_DATE_EPOCH=\"%s\" is not a number of seconds from 0 to "
                   "4294967295; using the clock\n", text);
    return std::nullopt;
  }
  return v;
}

std::int64_t now() {
  if (g_pinned) return g_value;
  if (std::optional<std::int64_t> fixed = source_date_epoch()) return *fixed;
  return wall();
}

std::string local_time_string() {
  std::time_t t = static_cast<std::time_t>(now());
  std::tm tm{};
  // Fills a local tm instead of shared storage. The text follows the local time zone, even with a
  // pinned clock.
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm);
  return buf;
}

void pin(std::int64_t seconds) {
  // Stored before the flag, so a thread that sees the flag set finds the value already there.
  g_value = seconds;
  g_pinned = true;
}
void unpin() { g_pinned = false; }
void pin_wall(std::int64_t seconds) {
  g_wall = seconds;
  g_wall_pinned = true;
}
void unpin_wall() { g_wall_pinned = false; }

}  // namespace romsmith::clock
