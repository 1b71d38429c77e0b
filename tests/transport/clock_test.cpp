// Retries and the rate limit keep the time of the clock they are handed, so
// their waits are checked on a manual clock to the millisecond.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "fault_server.hpp"
#include "support/manual_clock.hpp"
#include "transport/client.hpp"

namespace varnix::transport {
namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::FaultServer;
using testsupport::ManualClock;
using testsupport::Request;
using testsupport::response;

// Runs work on a thread and moves clock to each deadline it waits for,
// until the work is done.
void runOn(ManualClock& clock, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  std::jthread worker([&] {
    work();
    done = true;
  });
  while (!done) {
    clock.advanceWhenIdle(1);
    std::this_thread::sleep_for(1ms);
  }
}

// Offsets from start of the times in at.
std::vector<std::chrono::milliseconds> offsets(const std::vector<timing::TimePoint>& at, timing::TimePoint start) {
  std::vector<std::chrono::milliseconds> out;
  for (auto t : at) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - start));
  return out;
}

TEST(Clocked, RetryWaitsOnItsClock) {
  struct Case {
    int okFrom;  // the attempt (from 1) that succeeds; 0: none
    std::vector<std::chrono::milliseconds> want;
  };
  const Case cases[] = {
      {0, {0ms, 200ms, 600ms}},
      {2, {0ms, 200ms}},
      {1, {0ms}},
  };
  for (const auto& tc : cases) {
    ManualClock clock;
    const auto start = clock.now();
    std::vector<timing::TimePoint> at;
    Result<void> r;
    runOn(clock, [&] {
      r = retry(
          [&]() -> Attempt {
            at.push_back(clock.now());
            if (static_cast<int>(at.size()) == tc.okFrom) return {200, {}};
            return {503, fail(Error("busy"))};
          },
          {}, clock);
    });
    EXPECT_EQ(static_cast<bool>(r), tc.okFrom != 0) << tc.okFrom;
    EXPECT_EQ(offsets(at, start), tc.want) << tc.okFrom;
  }
}

TEST(Clocked, ClientRetriesOnItsClock) {
  FaultServer srv([](const Request&, Conn& c, int) { c.write(response(503, R"({"error":"busy"})")); });
  ManualClock clock;
  const auto start = clock.now();
  auto c = Client::New(srv.url());
  c->SetClock(clock);
  std::vector<timing::TimePoint> at;
  c->SetObserver([&](std::string_view, std::string_view) { at.push_back(clock.now()); });
  Result<void> r;
  runOn(clock, [&] { r = c->PutBlob(std::string(64, 'a'), "data"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "varnix: busy (status 503)");
  EXPECT_EQ(offsets(at, start), (std::vector<std::chrono::milliseconds>{0ms, 200ms, 600ms}));
  EXPECT_EQ(srv.requestCount(), 3);
}

TEST(Clocked, TokenBucketRefillsOnItsClock) {
  ManualClock clock;
  const auto start = clock.now();
  TokenBucket b(1000, 65536, clock);
  ASSERT_TRUE(b.wait(65536));  // full at the start: no wait
  EXPECT_EQ(clock.now(), start);
  // Empty now: 500 tokens take half a second, the next 1500 one and a half more.
  Result<void> first, second;
  runOn(clock, [&] { first = b.wait(500); });
  ASSERT_TRUE(first);
  EXPECT_EQ(clock.now() - start, 500ms);
  runOn(clock, [&] { second = b.wait(1500); });
  ASSERT_TRUE(second);
  EXPECT_EQ(clock.now() - start, 2000ms);
}

}  // namespace
}  // namespace varnix::transport
