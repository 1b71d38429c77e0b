// Hub load figures: many open event streams and blob throughput.
//
//   hub_bench [streams] [blobs]
//
// Starts a real varnix-hub on a loopback port with a temporary data
// directory, then
//  1. opens `streams` (default 1000) event streams at once, reports the
//     hub's resident memory, pushes one snapshot and reports how long it
//     took until every stream had received the event;
//  2. PUTs `blobs` (default 4096) distinct 64 KiB blobs over 8 parallel
//     keep-alive connections, then GETs them all back the same way, and
//     reports MB/s for both.
#include <curl/curl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_hub.hpp"
#include "chunk/chunk.hpp"
#include "support/support.hpp"

using namespace varnix;
using namespace varnix::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

// Reads VmRSS from /proc/<pid>/status; atol skips the spaces after the label and stops at " kB",
// so the result is in KiB, or -1 when the line is not found.
long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

using benchhub::die;
using benchhub::must;

// Dies on a transport error or on any status outside 200–299, so callers only ever see a
// successful response.
HttpResponse call(const std::string& method, const std::string& url, const std::string& body, const std::string& bearer) {
  auto r = httpRequest(method, url, body, {"Authorization: Bearer " + bearer});
  if (!r) die(method + " " + url + ": " + r.error().message());
  if (r->status / 100 != 2) die(method + " " + url + ": status " + std::to_string(r->status) + " " + r->body);
  return *r;
}

// Publishes the share, samples RSS, opens n raw streams on the one port and waits for each
// response header, then samples RSS again. After that it pushes an empty manifest and times how
// long the event takes to reach every stream.
void streams(Hub& hub, const Enrolled& dev, int n) {
  call("POST", hub.url() + "/v1/publish", R"({"share":"bench"})", dev.bearer);
  long before = rssKiB(hub.pid());
  std::string req = "GET /v1/events?share=bench HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " + dev.bearer + "\r\n\r\n";
  auto t0 = Clock::now();
  benchhub::Streams opened;
  if (!opened.open({hub.port()}, req, n)) die("opening the streams failed");
  // The first wait needs only the end of the headers; events arrive later on the same connection.
  if (!opened.waitAll([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }))
    die("timed out waiting for streams");
  double openSec = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& s : opened.received())
    if (s.rfind("HTTP/1.1 200", 0) != 0) die("stream refused: " + s.substr(0, s.find('\r')));
  long during = rssKiB(hub.pid());
  auto metrics = must(hub.metrics(), "metrics");
  // The leading newline anchors the search to the start of a line; the increment then points pos
  // at the metric's first character.
  auto pos = metrics.find("\nvarnix_hub_event_streams ");
  if (pos != std::string::npos) ++pos;
  // 25 is the length of "varnix_hub_event_streams " including its space, so this takes the value
  // up to the line's end, or "?" when the metric is absent.
  std::string open = pos == std::string::npos ? "?" : metrics.substr(pos + 25, metrics.find('\n', pos) - pos - 25);

  // The manifest blob is stored before the push that names it, by its own hash.
  std::string manifest = R"({"Entries":[]})";
  std::string mh = chunk::Hash(manifest);
  call("PUT", hub.url() + "/v1/blob/" + mh, manifest, dev.bearer);
  // The clock starts before the push request, so fan-out time includes the push's own round trip.
  auto t1 = Clock::now();
  call("POST", hub.url() + "/v1/push", R"({"share":"bench","parent":"","manifest_hash":")" + mh + "\"}", dev.bearer);
  std::string want = "data: {\"share\":\"bench\",\"snapshot\":\"" + mh + "\"}";
  if (!opened.waitAll([&](const std::string& s) { return s.find(want) != std::string::npos; }))
    die("timed out waiting for the event");
  double fanSec = std::chrono::duration<double>(Clock::now() - t1).count();

  std::printf("event streams: %d open in %.2f s (hub reports %s); hub RSS %.1f MiB before, %.1f MiB with them open "
              "(%.1f KiB per stream)\n",
              n, openSec, open.c_str(), before / 1024.0, during / 1024.0, double(during - before) / n);
  std::printf("event fan-out: one push reached all %d streams in %.1f ms\n", n, fanSec * 1000);
}

// curl write callback appending to the string given as WRITEDATA; returning s*n tells curl every
// byte was taken.
size_t sink(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// Blobs come from a fixed seed and are hashed before timing starts, so generation is not measured.
// The GET pass fetches the same blobs the PUT pass stored and compares their bytes.
void blobs(Hub& hub, const Enrolled& dev, int count) {
  constexpr size_t kSize = 64 * 1024;
  constexpr int kConns = 8;
  std::vector<std::string> data(count);
  std::vector<std::string> hashes(count);
  std::mt19937_64 rng(42);
  for (int i = 0; i < count; ++i) {
    data[i].resize(kSize);
    for (size_t j = 0; j < kSize; j += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i][j], &v, 8);
    }
    hashes[i] = chunk::Hash(data[i]);
  }
  auto run = [&](bool put) {
    // Each thread claims indexes with a post-increment on this shared counter, so every blob is
    // sent exactly once across the kConns threads.
    std::atomic<int> next{0};
    std::atomic<bool> bad{false};
    auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kConns; ++c) {
      ts.emplace_back([&] {
        CURL* h = curl_easy_init();
        curl_slist* hl = curl_slist_append(nullptr, ("Authorization: Bearer " + dev.bearer).c_str());
        hl = curl_slist_append(hl, "Content-Type: application/octet-stream");
        // An empty Expect header stops curl from waiting for 100-continue before sending a PUT
        // body.
        hl = curl_slist_append(hl, "Expect:");
        std::string body;
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        for (int i; (i = next++) < count;) {
          std::string url = hub.url() + "/v1/blob/" + hashes[i];
          body.clear();
          curl_easy_setopt(h, CURLOPT_URL, url.c_str());
          if (put) {
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, data[i].data());
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(kSize));
          } else {
            // CUSTOMREQUEST persists on a reused handle, so it is cleared here or a GET would
            // still go out as PUT.
            curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
          }
          long status = 0;
          if (curl_easy_perform(h) != CURLE_OK) bad = true;
          curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
          // A GET fails on any non-2xx status or on a body that differs from the stored bytes.
          if (status / 100 != 2 || (!put && body != data[i])) bad = true;
        }
        curl_slist_free_all(hl);
        curl_easy_cleanup(h);
      });
    }
    for (auto& t : ts) t.join();
    if (bad) die(put ? "a PUT failed" : "a GET failed or returned wrong bytes");
    double sec = std::chrono::duration<double>(Clock::now() - t0).count();
    // Decimal megabytes: for example, 4096 blobs of 65536 bytes gives 268.4 MB.
    double mb = double(count) * kSize / 1e6;
    std::printf("blob %s: %d x 64 KiB over %d connections in %.2f s = %.1f MB/s (%.0f req/s)\n", put ? "PUT" : "GET",
                count, kConns, sec, mb / sec, count / sec);
  };
  run(true);
  run(false);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi yields 0 for text that is not a number.
  int nStreams = argc > 1 ? std::atoi(argv[1]) : 1000;
  int nBlobs = argc > 2 ? std::atoi(argv[2]) : 4096;
  // Global curl setup comes before any thread creates an easy handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  HubOptions o;
  // streams() reads the hub's metrics, so they are switched on here.
  o.metrics = true;
  auto hub = must(Hub::start(o), "start hub");
  auto dev = must(joinHub(hub->url(), must(hub->token(), "token")), "join");
  streams(*hub, dev, nStreams);
  blobs(*hub, dev, nBlobs);
  if (auto r = hub->stop(); !r) die(r.error().message());
  return 0;
}
