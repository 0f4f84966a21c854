// Real and pinned clock.
#include "common/clock.h"

#include <ctime>

namespace romsmith::clock {
namespace {
bool g_pinned = false;
std::int64_t g_value = 0;
}  // namespace

std::int64_t now() { return g_pinned ? g_value : static_cast<std::int64_t>(std::time(nullptr)); }

std::string local_time_string() {
  std::time_t t = static_cast<std::time_t>(now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H-%M-%S", &tm);
  return buf;
}

void pin(std::int64_t seconds) {
  g_pinned = true;
  g_value = seconds;
}
void unpin() { g_pinned = false; }

}  // namespace romsmith::clock
