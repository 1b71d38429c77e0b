#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "transport/client.hpp"
#include "transport/internal.hpp"

namespace varnix::transport {

bool sleepFor(std::chrono::nanoseconds d, std::stop_token stop) {
  if (d <= std::chrono::nanoseconds::zero()) return !stop.stop_requested();
  if (!stop.stop_possible()) {
    std::this_thread::sleep_for(d);
    return true;
  }
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

TokenBucket::TokenBucket(double ratePerSecond, std::int64_t burst)
    : rate_(ratePerSecond),
      burst_(static_cast<double>(burst)),
      tokens_(static_cast<double>(burst)),
      last_(std::chrono::steady_clock::now()) {}

Result<void> TokenBucket::wait(std::int64_t n, std::stop_token stop) {
  if (n <= 0) return {};
  if (static_cast<double>(n) > burst_)
    return failf("rate: wait for {} tokens exceeds the burst of {}", n, static_cast<std::int64_t>(burst_));
  std::chrono::duration<double> delay{0};
  {
    // Reserve now, so concurrent waiters queue up in arrival order: the
    // balance may go negative and each waiter sleeps off its own debt.
    std::lock_guard lk(mu_);
    auto now = std::chrono::steady_clock::now();
    std::chrono::duration<double> elapsed = now - last_;
    last_ = now;
    tokens_ = std::min(burst_, tokens_ + elapsed.count() * rate_);
    tokens_ -= static_cast<double>(n);
    if (tokens_ < 0) delay = std::chrono::duration<double>(-tokens_ / rate_);
  }
  if (sleepFor(std::chrono::duration_cast<std::chrono::nanoseconds>(delay), stop)) return {};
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
  limiter_ = std::make_shared<TokenBucket>(static_cast<double>(bytesPerSecond), RateBurst);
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

std::string gzipBytes(std::string_view data) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::string(data);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = data.size() > UINT32_MAX ? Z_BUF_ERROR : deflate(&z, Z_FINISH);
  std::size_t written = out.size() - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::string(data);
  out.resize(written);
  return out;
}

Gunzip::Gunzip() { ok_ = inflateInit2(&z_, 15 + 16) == Z_OK; }

Gunzip::~Gunzip() {
  if (ok_) inflateEnd(&z_);
}

Result<void> Gunzip::feed(std::string_view in, std::string& out, std::size_t limit, bool& tooLarge) {
  if (!ok_) return failf("gzip: cannot start decoder");
  if (!in.empty()) started_ = true;
  char buf[65536];
  // Loop until the input is used up and the decoder holds no more output.
  for (bool more = true; more;) {
    if (!inMember_) {
      if (in.empty()) break;
      // Another member follows; start it afresh.
      if (inflateReset(&z_) != Z_OK) return failf("gzip: cannot restart decoder");
      inMember_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT32_MAX));
    z_.next_out = reinterpret_cast<Bytef*>(buf);
    z_.avail_out = sizeof buf;
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t consumed = static_cast<std::size_t>(reinterpret_cast<const char*>(z_.next_in) - in.data());
    in.remove_prefix(consumed);
    std::size_t produced = sizeof buf - z_.avail_out;
    if (produced > 0) {
      if (out.size() + produced > limit) {
        tooLarge = true;
        return failf("gzip: output exceeds {} bytes", limit);
      }
      reserveWithin(out, produced, limit);
      out.append(buf, produced);
    }
    more = !in.empty() || produced == sizeof buf;
    if (rc == Z_STREAM_END) {
      inMember_ = false;
      continue;
    }
    if (rc == Z_DATA_ERROR) {
      if (z_.msg != nullptr && std::strcmp(z_.msg, "incorrect header check") == 0) return failf("gzip: invalid header");
      return failf("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid data");
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return failf("gzip: decoder failed ({})", rc);
    if (consumed == 0 && produced == 0) {
      if (in.empty()) break;
      return failf("gzip: decoder made no progress");
    }
  }
  return {};
}

Result<void> Gunzip::finish() const {
  if (!started_ || inMember_) return failf("gzip: unexpected EOF");
  return {};
}

}  // namespace varnix::transport
