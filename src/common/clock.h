// The current time, replaceable in tests so that built images are reproducible.
#pragma once

#include <cstdint>
#include <string>

namespace romsmith::clock {

// Seconds since the Unix epoch (the pinned value when one is set).
std::int64_t now();
// Local time formatted "%Y-%m-%d-%H-%M-%S".
std::string local_time_string();
// Pins the clock at `seconds`; unpin() returns to the real clock.
void pin(std::int64_t seconds);
void unpin();

}  // namespace romsmith::clock
