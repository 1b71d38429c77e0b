// Blob download (size bound, gzip, integrity, retries) and the event
// stream, against a scripted server.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "chunk/chunk.hpp"
#include "fault_server.hpp"
#include "common/gzip.hpp"
#include "transport/client.hpp"

namespace varnix::transport {
namespace {

using namespace std::chrono_literals;
using testsupport::Conn;
using testsupport::FaultServer;
using testsupport::Request;
using testsupport::response;

std::string hashOf(std::string_view data) { return chunk::Hash(data); }

// Hash of n zero bytes, without holding them.
std::string zeroHash(size_t n) {
  // Feeds the hasher one shared 1 MiB block of zeros in slices, so hashing 256 MiB needs 256
  // updates but only that block in memory.
  static const std::string block(1 << 20, '\0');
  chunk::Hasher h;
  for (size_t done = 0; done < n;) {
    size_t k = std::min(block.size(), n - done);
    h.update(block.data(), k);
    done += k;
  }
  return h.hex();
}

// gzip of n zero bytes, built piece by piece.
std::string gzipZeros(size_t n) {
  z_stream z{};
  // windowBits of 15 + 16 makes zlib write a gzip wrapper instead of a zlib one.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  static const std::string block(1 << 20, '\0');
  std::string out;
  char buf[1 << 16];
  for (size_t done = 0;;) {
    // Each pass offers up to 1 MiB of input; when n is 0, k is 0 and done already equals n, so the
    // first pass finishes the stream.
    size_t k = std::min(block.size(), n - done);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(block.data()));
    z.avail_in = static_cast<uInt>(k);
    done += k;
    int flush = done == n ? Z_FINISH : Z_NO_FLUSH;
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buf);
      z.avail_out = sizeof buf;
      rc = deflate(&z, flush);
      out.append(buf, sizeof buf - z.avail_out);
    } while (z.avail_out == 0);
    // Only a Z_FINISH pass that returns Z_STREAM_END ends the stream; otherwise the next pass
    // calls Z_FINISH again with no new input.
    if (flush == Z_FINISH && rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

// Answers 200 with n zero bytes, written in pieces.
void writeZeros(Conn& c, size_t n) {
  static const std::string block(1 << 20, '\0');
  // Content-Length is sent by hand so a body of n bytes never has to exist in memory; a failed
  // write means the client hung up, and the function returns quietly.
  if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n")) return;
  for (size_t done = 0; done < n;) {
    size_t k = std::min(block.size(), n - done);
    if (!c.write(std::string_view(block.data(), k))) return;
    done += k;
  }
}

// The server sends wrong bytes on attempts 0 and 1 and the right ones on attempt 2, so an
// integrity failure is retried and the third request succeeds; with compression off by default, no
// accept-encoding header is sent.
TEST(GetBlob, VerifiesTheHashAndRetriesWrongBytes) {
  std::string blob = "the right bytes";
  std::string hash = hashOf(blob);
  FaultServer srv([&](const Request& r, Conn& c, int n) {
    EXPECT_EQ(r.target, "/v1/blob/" + hash);
    EXPECT_EQ(r.header("authorization"), "Bearer b");
    EXPECT_FALSE(r.has("accept-encoding"));
    c.write(response(200, n < 2 ? "the wrong bytes" : blob));
  });
  auto c = Client::New(srv.url());
  c->SetBearer("b");
  auto got = c->GetBlob(hash);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, blob);
  EXPECT_EQ(srv.requestCount(), 3);
}

// Only the 404 is answered once; every other fault, including a failed hash check and a 500, is
// tried three times, and the last error is returned.
TEST(GetBlob, FailureTable) {
  std::string blob(5000, 'q');
  std::string hash = hashOf(blob);
  std::string gz = gzipBytes(blob);
  struct Case {
    const char* name;
    std::string answer;
    int attempts;
    std::string want;
  };
  Case cases[] = {
      {"not found", response(404, R"({"error":"blob not found"})"), 1, "varnix: blob not found (status 404)"},
      {"always wrong", response(200, "nope"), 3,
       "varnix: blob " + hash + " failed integrity check (got " + hashOf("nope") + ")"},
      {"upper-case GZIP is not decoded", response(200, gz, {"Content-Encoding: GZIP"}), 3,
       "varnix: blob " + hash + " failed integrity check (got " + hashOf(gz) + ")"},
      {"bad gzip header", response(200, "plain text", {"Content-Encoding: gzip"}), 3, "gzip: invalid header"},
      {"truncated gzip", response(200, gz.substr(0, gz.size() / 2), {"Content-Encoding: gzip"}), 3,
       "gzip: unexpected EOF"},
      {"server error", response(500, "oops\n"), 3, "varnix: oops (status 500)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FaultServer srv([&](const Request&, Conn& c, int) { c.write(tc.answer); });
    auto c = Client::New(srv.url());
    auto got = c->GetBlob(hash);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), tc.want);
    EXPECT_EQ(srv.requestCount(), tc.attempts);
  }
}

// With compression on, the answer is two gzip members back to back, the second empty, so the
// decoder must continue past the first member; with it off, the request carries no accept-encoding
// and gets plain bytes. Neither is retried.
TEST(GetBlob, DecodesGzipOnlyWhenAskedAndMarked) {
  std::string blob(300000, 'a');
  std::string hash = hashOf(blob);
  FaultServer srv([&](const Request& r, Conn& c, int) {
    if (r.header("accept-encoding") == "gzip")
      c.write(response(200, gzipBytes(blob) + gzipBytes(""), {"Content-Encoding: gzip"}));
    else
      c.write(response(200, blob));
  });
  auto c = Client::New(srv.url());
  c->SetCompress(true);
  auto got = c->GetBlob(hash);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, blob);
  c->SetCompress(false);
  got = c->GetBlob(hash);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, blob);
  EXPECT_EQ(srv.requestCount(), 2);
}

// The bound is inclusive: a blob of exactly MaxBlobSize, 256 MiB, arrives in one request.
TEST(GetBlob, AcceptsABlobOfExactlyTheLimit) {
  const size_t limit = static_cast<size_t>(MaxBlobSize);
  ASSERT_EQ(limit, 268435456u);
  std::string hash = zeroHash(limit);
  FaultServer srv([&](const Request&, Conn& c, int) { writeZeros(c, limit); });
  auto c = Client::New(srv.url());
  auto got = c->GetBlob(hash);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->size(), limit);
  EXPECT_EQ(srv.requestCount(), 1);
}

TEST(GetBlob, RefusesOneBytePastTheLimit) {
  // The same code path as the 256 MiB bound, with a smaller one so the
  // test stays quick.
  const size_t limit = 1 << 20;
  // The same limit is checked both on a plain body and on a gzip body that inflates past it.
  std::string okHash = zeroHash(limit);
  std::string bigHash = zeroHash(limit + 1);
  std::string bigGzip = gzipZeros(limit + 1);
  std::string okGzip = gzipZeros(limit);
  FaultServer srv([&](const Request& r, Conn& c, int) {
    bool ok = r.target.ends_with(okHash);
    if (r.header("accept-encoding") == "gzip")
      return void(c.write(response(200, ok ? okGzip : bigGzip, {"Content-Encoding: gzip"})));
    writeZeros(c, ok ? limit : limit + 1);
  });
  auto c = Client::New(srv.url());
  std::string want = "varnix: blob " + bigHash + " exceeds 1048576 bytes decompressed";
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "gzip" : "plain");
    c->SetCompress(compress);
    int before = srv.requestCount();
    // getBlob takes the limit as an argument, as GetBlob and GetChunk do not.
    auto ok = c->getBlob(okHash, limit);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), limit);
    auto got = c->getBlob(bigHash, limit);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    // One request for the blob at the limit, and three for the oversized one, since a size refusal
    // is retried like other download faults.
    EXPECT_EQ(srv.requestCount() - before, 4);
  }
}

// An answer that announces a terabyte and keeps sending zeros; cutShort
// says that the client hung up before the server stopped.
auto endlessAnswer(std::atomic<bool>& cutShort) {
  // Announces 1099511627776 bytes (2^40) and tries to send 4096 blocks of 1 MiB; a failed write
  // means the client closed the connection. The lambda holds cutShort by reference, so the flag
  // must outlive the server.
  return [&cutShort](const Request&, Conn& c, int) {
    static const std::string block(1 << 20, '\0');
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n");
    for (int i = 0; i < 4096; ++i)
      if (!c.write(block)) {
        cutShort = true;
        break;
      }
    c.close();
  };
}

TEST(GetBlob, StopsReadingAPlainBodyPastTheLimit) {
  // A hostile answer far larger than the bound: the client hangs up early
  // instead of buffering it.
  const size_t limit = 1 << 20;
  std::atomic<bool> cutShort{false};
  FaultServer srv(endlessAnswer(cutShort));
  auto c = Client::New(srv.url());
  // The hash names nothing sent; the error is the size bound, so the size is checked while
  // reading, before any hash check.
  auto got = c->getBlob(std::string(64, 'a'), limit);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("exceeds 1048576 bytes"), std::string::npos);
  // The server was still writing when the client closed, so the client did not read the whole
  // answer.
  EXPECT_TRUE(cutShort.load());
}

TEST(GetBlob, RateLimitCountsBodyBytes) {
  std::string blob(3 * 65536, 'r');
  std::string hash = hashOf(blob);
  FaultServer srv([&](const Request&, Conn& c, int) { c.write(response(200, blob)); });
  auto c = Client::New(srv.url());
  // The blob is 192 KiB at a rate of 256 KiB/s.
  c->SetRateLimit(4 * 65536);  // the burst covers one third, the rest takes half a second
  auto start = std::chrono::steady_clock::now();
  auto got = c->GetBlob(hash);
  ASSERT_TRUE(got);
  // 400 ms sits below the reckoned half second to allow for timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
}

TEST(GetBlob, CancellationEndsASlowDownload) {
  // The server sends 7 of the 1000 announced bytes and then holds the connection open, so only
  // cancellation can end the download.
  FaultServer srv([&](const Request&, Conn& c, int) {
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\npartial");
    c.holdOpen();
  });
  auto c = Client::New(srv.url());
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = c->GetBlob(std::string(64, '0'), src.get_token());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isKind(ErrorKind::Canceled)) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Cancellation is not retried.
  EXPECT_EQ(srv.requestCount(), 1);
}

// Peak resident size of this process in KiB since the last resetPeak().
long peakKiB() {
  // Reads the VmHWM line; atol skips the spaces and stops at " kB". The result stays -1 if the
  // file or the line is missing.
  FILE* f = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr)
    if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
  if (f != nullptr) std::fclose(f);
  return kib;
}
void resetPeak() {
  // Writing "5" to this file resets the kernel's peak resident size for the process; if the file
  // cannot be opened, nothing happens.
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f != nullptr) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

TEST(GetChunk, IsBoundByTheLargestChunk) {
  static_assert(MaxChunkSize == 65536);
  // Exactly MaxChunkSize must pass and one byte more must fail, both as a plain body and as gzip.
  std::string okHash = zeroHash(MaxChunkSize);
  std::string bigHash = zeroHash(MaxChunkSize + 1);
  std::string okGzip = gzipZeros(MaxChunkSize);
  std::string bigGzip = gzipZeros(MaxChunkSize + 1);
  FaultServer srv([&](const Request& r, Conn& c, int) {
    bool ok = r.target.ends_with(okHash);
    if (r.header("accept-encoding") == "gzip")
      return void(c.write(response(200, ok ? okGzip : bigGzip, {"Content-Encoding: gzip"})));
    writeZeros(c, ok ? MaxChunkSize : MaxChunkSize + 1);
  });
  auto c = Client::New(srv.url());
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "gzip" : "plain");
    c->SetCompress(compress);
    auto ok = c->GetChunk(okHash);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->size(), static_cast<size_t>(MaxChunkSize));
    EXPECT_LE(ok->capacity(), static_cast<size_t>(MaxChunkSize) + 64);  // sized from the bound, never doubled
    auto big = c->GetChunk(bigHash);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "varnix: blob " + bigHash + " exceeds 65536 bytes decompressed");
    // A manifest may be larger.
    EXPECT_TRUE(c->GetBlob(bigHash));
  }
}

// Eight threads pull chunks at once, each served a gzip bomb of 256 MiB of zeros; each must be
// refused for size, and peak memory must grow by less than 16 MiB in all, so each decoder stops
// near the 64 KiB bound instead of inflating the whole bomb.
TEST(GetChunk, EightBombsAtOnceTakeLittleMemory) {
  // 256 MiB of zeros, a quarter MiB on the wire, served as every chunk.
  std::string bomb = gzipZeros(256u << 20);
  std::atomic<int> served{0};
  FaultServer srv([&](const Request&, Conn& c, int) {
    ++served;
    c.write(response(200, bomb, {"Content-Encoding: gzip"}));
  });
  auto c = Client::New(srv.url());
  c->SetCompress(true);
  resetPeak();
  long before = peakKiB();
  std::vector<std::thread> pulls;
  std::atomic<int> refused{0};
  for (int i = 0; i < 8; ++i)
    pulls.emplace_back([&, i] {
      // zeroHash(1000 + i) gives each thread its own hash; none matches the bomb, but the size
      // refusal comes first.
      auto got = c->GetChunk(zeroHash(1000 + i));
      if (!got && got.error().message().find("exceeds 65536 bytes") != std::string::npos) ++refused;
    });
  for (auto& t : pulls) t.join();
  EXPECT_EQ(refused.load(), 8);
  long after = peakKiB();
  // When /proc is unreadable, peakKiB gives -1 and the memory check is skipped.
  if (before > 0) EXPECT_LT(after - before, 16 * 1024) << "peak grew from " << before << " KiB to " << after << " KiB";
}

// The chunk bound applies to a plain body too: the client hangs up after about 64 KiB instead of
// reading the announced terabyte.
TEST(GetChunk, APlainBodyLongerThanTheBoundIsRefusedUnread) {
  std::atomic<bool> cutShort{false};
  FaultServer srv(endlessAnswer(cutShort));
  auto c = Client::New(srv.url());
  auto got = c->GetChunk(std::string(64, 'a'));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("exceeds 65536 bytes"), std::string::npos) << got.error().message();
  EXPECT_TRUE(cutShort.load());
}

// The stall time is 30 s; these tests shorten it to 1 s.
struct ShortStall {
  // The variable is overwritten on entry and removed on exit, so later tests see the default stall
  // time.
  ShortStall() { ::setenv("VARNIX_STALL_SECONDS", "1", 1); }
  ~ShortStall() { ::unsetenv("VARNIX_STALL_SECONDS"); }
};

TEST(Stall, ATricklingAnswerIsAbortedWithAClearError) {
  ShortStall shortStall;
  ASSERT_EQ(stallTime(), 1s);
  FaultServer srv([&](const Request&, Conn& c, int) {
    // After the headers and one body byte, a space follows every three seconds, less than the 1
    // byte/s over 1 s that the client needs.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{");
    // A byte every three seconds, until the client gives up.
    for (int i = 0; i < 20 && c.write(" "); ++i) std::this_thread::sleep_for(3s);
  });
  auto c = Client::New(srv.url());
  auto start = std::chrono::steady_clock::now();
  auto got = c->Head("s");  // a JSON call: never retried
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isKind(ErrorKind::Timeout)) << got.error().message();
  EXPECT_NE(got.error().message().find("transfer stalled: less than 1 byte/s moved over 1 s"), std::string::npos)
      << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST(Stall, AStalledDownloadIsTriedThreeTimesThenGivenUp) {
  ShortStall shortStall;
  FaultServer srv([&](const Request&, Conn& c, int) {
    // Headers and nothing more, so each attempt stalls; a chunk download is retried, giving three
    // requests.
    c.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    c.holdOpen();
  });
  auto c = Client::New(srv.url());
  auto got = c->GetChunk(std::string(64, '0'));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("transfer stalled"), std::string::npos) << got.error().message();
  EXPECT_EQ(srv.requestCount(), 3);
}

TEST(Stall, AHubThatNeverAnswersAJSONCallIsLeft) {
  ShortStall shortStall;
  // No headers ever, so the stall check must also cover the wait for headers: the call returns
  // well before the 30 s header timeout.
  FaultServer srv([&](const Request&, Conn& c, int) { c.holdOpen(); });
  auto c = Client::New(srv.url());
  auto start = std::chrono::steady_clock::now();
  auto got = c->Head("s");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("transfer stalled"), std::string::npos) << got.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// Two and a half seconds of silence is over twice the 1 s stall time, yet the event arrives and
// Events ends cleanly, so an event stream is not checked for stalls.
TEST(Stall, AQuietEventStreamIsNoStall) {
  ShortStall shortStall;
  FaultServer srv([&](const Request&, Conn& c, int) {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n");
    std::this_thread::sleep_for(2500ms);
    c.write("data: {\"share\":\"s\",\"snapshot\":\"x\"}\n\n");
    c.close();
  });
  auto c = Client::New(srv.url());
  int events = 0;
  auto r = c->Events({}, "", [&](const std::string&, const std::string&) { ++events; });
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(events, 1);
}

struct Seen {
  // Each (share, snapshot) pair in the order delivered.
  std::vector<std::pair<std::string, std::string>> events;
  EventFn fn() {
    return [this](const std::string& share, const std::string& snap) { events.emplace_back(share, snap); };
  }
};

// No Content-Length, so the body runs until the server closes.
const std::string kStreamHead = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n";

TEST(Events, DeliversEachGoodDataLineAlone) {
  // Three events are expected. Comment, event and id lines are skipped. Not delivered: invalid
  // JSON, a data line with no space after the colon, the two halves of the split object (lines are
  // not joined), and "data" with no colon. A CRLF ending and a final line ending in a bare CR at
  // the close both count.
  std::string body =
      ": comment\n"
      "event: head\n"
      "id: 7\n"
      "data: {\"share\":\"web\",\"snapshot\":\"s1\"}\n"
      "\n"
      "data: {not json}\n"
      "data:{\"share\":\"web\",\"snapshot\":\"no-blank\"}\n"
      "data: {\"share\":\"web\",\r\n"
      "data: \"snapshot\":\"split\"}\n"
      "data: {\"share\":\"docs\",\"snapshot\":\"s2\"}\r\n"
      "data\n"
      "data: {\"share\":\"web\",\"snapshot\":\"last-without-newline\"}\r";
  FaultServer srv([&](const Request& r, Conn& c, int) {
    EXPECT_EQ(r.target, "/v1/events?share=web");
    EXPECT_EQ(r.header("authorization"), "Bearer b");
    EXPECT_FALSE(r.has("accept-encoding"));
    c.write(kStreamHead);
    // Dribble the body so lines cross read boundaries.
    for (size_t i = 0; i < body.size(); i += 7) c.write(std::string_view(body).substr(i, 7));
    c.close();
  });
  auto c = Client::New(srv.url());
  c->SetBearer("b");
  Seen seen;
  // An empty stop token, and the share given becomes the query; an empty share sends no query.
  auto r = c->Events({}, "web", seen.fn());
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::pair<std::string, std::string>> want = {
      {"web", "s1"}, {"docs", "s2"}, {"web", "last-without-newline"}};
  EXPECT_EQ(seen.events, want);
}

TEST(Events, CleanEndAfterHeadersIsNoError) {
  FaultServer srv([&](const Request& r, Conn& c, int) {
    EXPECT_EQ(r.target, "/v1/events");
    c.write(kStreamHead);
    c.close();
  });
  auto c = Client::New(srv.url());
  Seen seen;
  auto r = c->Events({}, "", seen.fn());
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_TRUE(seen.events.empty());
}

// A 2 MiB line with no newline exceeds the line bound; the event before it is still delivered,
// then the stream ends in an error.
TEST(Events, OverlongLineEndsTheStream) {
  FaultServer srv([&](const Request&, Conn& c, int) {
    c.write(kStreamHead);
    c.write("data: {\"share\":\"a\",\"snapshot\":\"before\"}\n");
    c.write(std::string(2 << 20, 'x'));
    c.close();
  });
  auto c = Client::New(srv.url());
  Seen seen;
  auto r = c->Events({}, "a", seen.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(seen.events.size(), 1u);
}

TEST(Events, LongLineWithinTheBoundIsRead) {
  // A line of about 900 KB must be read whole, so the line bound lies between this and 2 MiB.
  std::string snap(900000, 's');
  FaultServer srv([&](const Request&, Conn& c, int) {
    c.write(kStreamHead);
    c.write("data: {\"share\":\"a\",\"snapshot\":\"" + snap + "\"}\n");
    c.close();
  });
  auto c = Client::New(srv.url());
  Seen seen;
  ASSERT_TRUE(c->Events({}, "a", seen.fn()));
  ASSERT_EQ(seen.events.size(), 1u);
  EXPECT_EQ(seen.events[0].second, snap);
}

TEST(Events, ErrorAnswerAndBrokenStream) {
  FaultServer srv([&](const Request&, Conn& c, int n) {
    // The first call gets a 401, whose JSON error field becomes the message.
    if (n == 0) return void(c.write(response(401, R"({"error":"unknown bearer"})")));
    // A chunked stream that breaks off inside a chunk.
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n40\r\ndata: ");
    c.close();
  });
  auto c = Client::New(srv.url());
  Seen seen;
  auto r = c->Events({}, "", seen.fn());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "varnix: unknown bearer (status 401)");
  r = c->Events({}, "", seen.fn());
  EXPECT_FALSE(r);
}

TEST(Events, CancellationWhileBlockedReturnsPromptly) {
  std::atomic<bool> headersSent{false};
  FaultServer srv([&](const Request&, Conn& c, int) {
    c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // One complete data line is sent inside a chunk, then the server holds the connection open, so
    // Events is blocked reading when the stop comes.
    c.write("2f\r\ndata: {\"share\":\"web\",\"snapshot\":\"s1\"}\n\r\n");
    headersSent = true;
    c.holdOpen();
  });
  auto c = Client::New(srv.url());
  std::stop_source src;
  Seen seen;
  std::chrono::steady_clock::time_point stoppedAt;
  std::jthread stopper([&] {
    while (seen.events.empty() && !headersSent) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);
    stoppedAt = std::chrono::steady_clock::now();
    src.request_stop();
  });
  auto r = c->Events(src.get_token(), "web", seen.fn());
  auto returned = std::chrono::steady_clock::now();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isKind(ErrorKind::Canceled)) << r.error().message();
  // Events must return within 500 ms of the stop request, after delivering the one event sent.
  EXPECT_LT(returned - stoppedAt, 500ms);
  EXPECT_EQ(seen.events.size(), 1u);
}

TEST(Events, CancellationBeforeHeaders) {
  // The server never sends headers, so the stop must also end the wait for headers.
  FaultServer srv([&](const Request&, Conn& c, int) { c.holdOpen(); });
  auto c = Client::New(srv.url());
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  Seen seen;
  auto r = c->Events(src.get_token(), "", seen.fn());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isKind(ErrorKind::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace varnix::transport
