// The time written into images. SOURCE_DATE_EPOCH, when set, stands for the clock so
// that a build of the same inputs gives the same bytes on any day; tests can pin it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace romsmith::clock {

// Seconds since the Unix epoch: the pinned value when one is set, else
// SOURCE_DATE_EPOCH when it holds a valid value, else the wall clock.
std::int64_t now();
// Local time formatted "%Y-%m-%d-%H-%M-%S".
std::string local_time_string();
// Pins the clock at `seconds` (over SOURCE_DATE_EPOCH too); unpin() returns to it.
void pin(std::int64_t seconds);
void unpin();
// Replaces the wall clock only (SOURCE_DATE_EPOCH still wins): tests use it to stand
// for builds made on different days. unpin_wall() returns to the system clock.
void pin_wall(std::int64_t seconds);
void unpin_wall();

// The value of SOURCE_DATE_EPOCH: a decimal count of seconds from 0 to 4294967295
// (image times are 32 bits wide). nullopt when unset or empty; an invalid value is
// also nullopt, after one warning on standard error.
std::optional<std::int64_t> source_date_epoch();

}  // namespace romsmith::clock
