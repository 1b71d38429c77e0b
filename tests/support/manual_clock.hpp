// A clock that moves only when the test moves it. Waits poll it every few
// real milliseconds, so a test advances through seconds of delays at once
// and sees exactly which deadlines the code under test asked for.
#pragma once

#include <algorithm>
#include <thread>
#include <vector>

#include "common/clock.hpp"

namespace varnix::testsupport {

class ManualClock final : public timing::Clock {
 public:
  timing::TimePoint now() const override {
    std::lock_guard lk(mu_);
    return now_;
  }

  bool waitUntil(std::condition_variable_any& cv, std::unique_lock<std::mutex>& lk, std::stop_token st,
                 timing::TimePoint at, const std::function<bool()>& ready) override {
    Wait w{at, lk.mutex(), &ready};
    add(&w);
    bool ok = false;
    for (;;) {
      if (ready()) {
        ok = true;
        break;
      }
      if (st.stop_requested() || now() >= at) break;
      cv.wait_for(lk, st, std::chrono::milliseconds(2), ready);
    }
    remove(&w);
    return ok;
  }

  // When `count` waits are in progress and every one of them is idle (its
  // condition false, its lock free), moves to the earliest deadline; false
  // otherwise. A wait whose condition just came true is about to end, and
  // time must not move past it before it acts.
  bool advanceWhenIdle(size_t count) {
    std::lock_guard lk(mu_);
    if (waits_.size() < count) return false;
    for (auto* w : waits_) {
      std::unique_lock held(*w->mu, std::try_to_lock);
      if (!held.owns_lock() || (*w->ready)()) return false;
    }
    auto earliest = (*std::min_element(waits_.begin(), waits_.end(), [](auto* a, auto* b) { return a->at < b->at; }))->at;
    now_ = std::max(now_, earliest);
    return true;
  }

 private:
  struct Wait {
    timing::TimePoint at;
    std::mutex* mu;
    const std::function<bool()>* ready;
  };
  void add(Wait* w) {
    std::lock_guard lk(mu_);
    waits_.push_back(w);
  }
  void remove(Wait* w) {
    std::lock_guard lk(mu_);
    waits_.erase(std::find(waits_.begin(), waits_.end(), w));
  }

  mutable std::mutex mu_;
  timing::TimePoint now_{std::chrono::hours(1)};
  std::vector<Wait*> waits_;
};

}  // namespace varnix::testsupport
