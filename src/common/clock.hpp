// Time as the daemon sees it: now, and waits that end early on a condition
// or a stop. The real clock by default; tests drive a manual one, so that
// delays of seconds are checked without waiting for them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>

#include "common/duration.hpp"

namespace varnix::timing {

using TimePoint = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Waits on cv, with lk held on entry and exit, until ready() holds, st
  // fires or `at` has come (TimePoint::max(): never); returns ready(). cv is notified whenever ready()
  // may have changed.
  virtual bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                         TimePoint at, const std::function<bool()>& ready) = 0;

  // Waits d unless st fires first; true when the whole of d passed.
  bool sleepFor(std::stop_token st, Duration d);
};

// std::chrono::steady_clock.
Clock& steady();

}  // namespace varnix::timing
