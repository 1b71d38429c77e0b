// Pieces of the status and doctor commands that are worth testing alone.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/duration.hpp"

namespace varnix::cli {

// "not synced yet", "synced 12s ago", "synced 3m ago" or "synced 2h ago".
std::string syncAge(int64_t lastSyncUnix, std::chrono::system_clock::time_point now);

// A clock difference as doctor prints it: d rounded to unit (a millisecond
// or a second), "0s", "12ms", "1.5s", "5m0s", "1h2m3s".
std::string doctorDuration(Duration d, Duration unit);

}  // namespace varnix::cli
