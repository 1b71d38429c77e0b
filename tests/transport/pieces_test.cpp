// The client's building blocks on their own: error texts, retry policy,
// query escaping, HTTP dates and the token bucket.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "transport/client.hpp"

namespace varnix::transport {
namespace {

using namespace std::chrono_literals;

TEST(Pieces, APIErrorMessages) {
  struct Case {
    int status;
    std::string body, want;
  };
  // The message is "varnix: <text> (status N)", where text is a non-empty JSON error field or else
  // the body with outer whitespace trimmed, so an empty body leaves two spaces and {"error":""}
  // keeps the whole body.
  Case cases[] = {
      {502, "bad gateway\n", "varnix: bad gateway (status 502)"},
      {500, "", "varnix:  (status 500)"},
      {403, R"({"error":""})", R"(varnix: {"error":""} (status 403))"},
      {404, R"({"error":"share not found"})", "varnix: share not found (status 404)"},
      {409, "  {not json  \t", "varnix: {not json (status 409)"},
  };
  for (const auto& c : cases) {
    Error e = apiError(c.status, c.body);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.code(), c.status);
  }
}

// Only 400 to 499 count as final; 0, meaning no response, and even 2xx and 3xx are retryable.
TEST(Pieces, TransientIsEverythingButClientErrors) {
  EXPECT_TRUE(transient(0));
  EXPECT_TRUE(transient(200));
  EXPECT_TRUE(transient(302));
  EXPECT_FALSE(transient(400));
  EXPECT_FALSE(transient(404));
  EXPECT_FALSE(transient(499));
  EXPECT_TRUE(transient(500));
  EXPECT_TRUE(transient(503));
}

TEST(Pieces, RetryStopsOnClientErrorsAndGivesUpAfterThree) {
  int calls = 0;
  // A 4xx ends retry after one attempt, returning that attempt's error as it is.
  auto r = retry([&] { return Attempt{404, fail(Error("gone"))}; });
  EXPECT_EQ(r.error().message(), "gone");

  calls = 0;
  // With a 5xx every time, retry makes three attempts in all and returns the last error.
  r = retry([&] {
    ++calls;
    return Attempt{500, fail(errorf("try {}", calls))};
  });
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(r.error().message(), "try 3");

  calls = 0;
  // Two failed connections followed by a 200 give success on the third attempt.
  r = retry([&] {
    ++calls;
    return calls < 3 ? Attempt{0, fail(Error("down"))} : Attempt{200, {}};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(calls, 3);
}

TEST(Pieces, RetryWaitEndsWhenStopped) {
  std::stop_source src;
  int calls = 0;
  auto start = std::chrono::steady_clock::now();
  auto r = retry(
      [&] {
        ++calls;
        src.request_stop();
        return Attempt{503, fail(Error("busy"))};
      },
      src.get_token());
  EXPECT_FALSE(r);
  EXPECT_EQ(calls, 1);
  // Stop is requested during the first attempt, so retry returns before its first backoff, which
  // clock_test shows to be 200 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(Pieces, QueryEscape) {
  EXPECT_EQ(queryEscape("web"), "web");
  // A space becomes "+", and "/", "?", "=" and "&" become %XX escapes; letters, digits and "-_.~"
  // pass unchanged.
  EXPECT_EQ(queryEscape("a b/c?d=e&f"), "a+b%2Fc%3Fd%3De%26f");
  EXPECT_EQ(queryEscape("A-z_0.9~"), "A-z_0.9~");
  // Non-ASCII text is escaped byte by byte in UTF-8, and a literal "+" or "%" is escaped too.
  EXPECT_EQ(queryEscape("é+%"), "%C3%A9%2B%25");
}

TEST(Pieces, HTTPDateForms) {
  using namespace std::chrono;
  sys_seconds want = sys_days{1994y / November / 6} + 8h + 49min + 37s;
  // Accepts the fixed date form, the form with a two-digit year and hyphens, and the asctime form
  // with a padded or unpadded day.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "Sun Nov 6 08:49:37 1994"}) {
    auto t = parseHTTPDate(text);
    ASSERT_TRUE(t) << text << ": " << t.error().message();
    EXPECT_EQ(*t, want) << text;
  }
  // The two-digit year 27 resolves to 2027.
  auto y2k = parseHTTPDate("Friday, 31-Dec-27 23:59:59 GMT");
  ASSERT_TRUE(y2k);
  EXPECT_EQ(*y2k, sys_days{2027y / December / 31} + 23h + 59min + 59s);
  // Rejects an empty or free text, a zone other than GMT, an impossible date, hour 25 and trailing
  // text, each with "parsing time" in the error.
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 31 Feb 1994 08:49:37 GMT",
                          "Sun, 06 Nov 1994 25:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT extra"}) {
    auto t = parseHTTPDate(bad);
    ASSERT_FALSE(t) << bad;
    EXPECT_NE(t.error().message().find("parsing time"), std::string::npos);
  }
}

TEST(Pieces, TokenBucketBurstAndLimits) {
  // Refills 1000 tokens a second and holds at most 65536, starting full.
  TokenBucket b(1000, 65536);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.wait(65536));  // full at the start
  EXPECT_LT(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_FALSE(b.wait(65537));  // beyond the burst can never be granted

  // The bucket is empty now; a large wait ends as soon as stop fires.
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(50ms);
    src.request_stop();
  });
  start = std::chrono::steady_clock::now();
  // 60000 tokens would take 60 seconds at this rate; the stop after 50 ms must cut the wait short.
  auto r = b.wait(60000, src.get_token());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isKind(ErrorKind::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Pieces, LimitWrapsReadersOnlyWithALimiter) {
  // Port 1 is never contacted, since limit only wraps a read function.
  auto c = Client::New("http://127.0.0.1:1");
  int reads = 0;
  ReadFn src = [&](std::span<char> p) -> Result<size_t> {
    ++reads;
    return p.size();
  };
  std::vector<char> buf(200000);
  // Without a rate limit the reader fills the whole 200000-byte buffer in one call.
  auto plain = c->limit(src);
  EXPECT_EQ(*plain(buf), buf.size());

  c->SetRateLimit(1 << 30);
  auto limited = c->limit(src);
  EXPECT_EQ(*limited(buf), 65536u);  // capped at the burst so each wait is grantable
  // A rate of 0 removes the limiter, and reads are full-sized again.
  c->SetRateLimit(0);
  EXPECT_EQ(*c->limit(src)(buf), buf.size());
  // Each wrapped call reaches the source exactly once, even when capped.
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace varnix::transport
