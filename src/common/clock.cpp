/*
 * Supplies the real steady clock and a sleep that any Clock gets from its own waitUntil.
 */
#include "common/clock.hpp"

namespace varnix::timing {

namespace {

class Steady final : public Clock {
 public:
  TimePoint now() const override { return std::chrono::steady_clock::now(); }
  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st, TimePoint at,
                 const std::function<bool()>& ready) override {
    // TimePoint::max() stands for no deadline, so the untimed wait is used instead of wait_until.
    if (at == TimePoint::max()) return cv.wait(lk, st, ready);
    return cv.wait_until(lk, st, at, ready);
  }
};

}  // namespace

bool Clock::sleepFor(std::stop_token st, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate never holds and nothing else can reach this local cv, so only the deadline or a
  // stop ends the wait.
  waitUntil(cv, lk, st, now() + d, [] { return false; });
  return !st.stop_requested();
}

Clock& steady() {
  static Steady s;
  return s;
}

}  // namespace varnix::timing
