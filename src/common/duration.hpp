// Durations as users type them (90s, 1h30m, 2.5h, 500ms) and as the program
// prints them (1h30m0s, 500ms, 0s).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace varnix {

using Duration = std::chrono::nanoseconds;

// An optional sign, then one or more numbers with optional fraction, each
// followed by a unit (ns, us, µs, ms, s, m, h). A bare "0" is allowed.
Result<Duration> parseDuration(std::string_view s);

// Hours, minutes and seconds with leading zero units left out (2h0m0s,
// 30m0s, 1.5s); below one second ms, µs or ns; zero is "0s".
std::string formatDuration(Duration d);

// d rounded to a multiple of unit, halves away from zero.
Duration roundDuration(Duration d, Duration unit);

// A moment in the local time zone as 2006-01-02 15:04:05 (the number itself
// when the time zone cannot place it).
std::string localDateTime(std::int64_t unixSeconds);

}  // namespace varnix
