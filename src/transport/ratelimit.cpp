#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "common/clock.hpp"
#include "transport/client.hpp"

namespace varnix::transport {

TokenBucket::TokenBucket(double ratePerSecond, std::int64_t burst, timing::Clock& clock)
    : clock_(clock),
      rate_(ratePerSecond),
      burst_(static_cast<double>(burst)),
      tokens_(static_cast<double>(burst)),
      last_(clock.now()) {}

Result<void> TokenBucket::wait(std::int64_t n, std::stop_token stop) {
  if (n <= 0) return {};
  if (static_cast<double>(n) > burst_)
    return failf("rate: wait for {} tokens exceeds the burst of {}", n, static_cast<std::int64_t>(burst_));
  std::chrono::duration<double> delay{0};
  {
    // Reserve now, so concurrent waiters queue up in arrival order: the
    // balance may go negative and each waiter sleeps off its own debt.
    std::lock_guard lk(mu_);
    auto now = clock_.now();
    std::chrono::duration<double> elapsed = now - last_;
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) delay = std::chrono::duration<double>(-tokens_ / rate_);
  }
  if (clock_.sleepFor(stop, std::chrono::duration_cast<Duration>(delay))) return {};
  {
    std::lock_guard lk(mu_);
    tokens_ = std::min(burst_, tokens_ + static_cast<double>(n));
  }
  return fail(Error("rate: wait canceled", ErrorKind::Canceled));
}

void Client::SetRateLimit(std::int64_t bytesPerSecond) {
  if (bytesPerSecond <= 0) {
    limiter_.reset();
    return;
  }
  limiter_ = std::make_shared<TokenBucket>(static_cast<double>(bytesPerSecond), RateBurst, *clock_);
}

ReadFn Client::limit(ReadFn r, std::stop_token stop) const {
  if (!limiter_) return r;
  // rlReader: pay for what was read before handing it on; pieces never
  // exceed the burst, so every wait can be granted. A failed wait is
  // ignored: the bytes are already read.
  return [r = std::move(r), lim = limiter_, stop](std::span<char> p) -> Result<std::size_t> {
    auto n = r(p.first(std::min<std::size_t>(p.size(), RateBurst)));
    if (n && *n > 0) (void)lim->wait(static_cast<std::int64_t>(*n), stop);
    return n;
  };
}

}  // namespace varnix::transport
