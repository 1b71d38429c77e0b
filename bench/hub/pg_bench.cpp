// The hub on PostgreSQL beside the embedded hub, in the same run:
//
//   pg_bench [MiB] [seconds] [streams]
//
// Starts a throwaway PostgreSQL cluster (as the tests do), then
//  1. pushes one file of `MiB` (default 1024) random bytes in 64 KiB chunks
//     (uploads over 8 connections, the manifest, the push) to an embedded
//     hub and to a hub on PostgreSQL with blobs in the database, and
//     reports both times and their ratio;
//  2. for `seconds` (default 10), 8 devices push to one share as fast as
//     they can (head, manifest, push; a conflict tries again on the new
//     head): on one embedded hub, then through two nodes on PostgreSQL
//     (four devices on each); reports accepted pushes per second and the
//     ratio;
//  3. opens `streams` (default 2000) event streams, half on each of two
//     nodes, pushes once through node 1 and reports how long until every
//     stream had the event, beside the same on one embedded hub.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_hub.hpp"
#include "chunk/chunk.hpp"
#include "support/pg_cluster.hpp"
#include "support/support.hpp"

using namespace varnix;
using namespace varnix::testsupport;
using Clock = std::chrono::steady_clock;

namespace {

using benchhub::die;
using benchhub::must;

HttpResponse call(const std::string& method, const std::string& url, const std::string& body,
                  const std::string& bearer) {
  auto r = httpRequest(method, url, body, {"Authorization: Bearer " + bearer});
  if (!r) die(method + " " + url + ": " + r.error().message());
  return *r;
}

// Chunk i of the big file: the same bytes in every run.
std::string chunkBytes(int i) {
  constexpr size_t kSize = 64 * 1024;
  std::string out(kSize, '\0');
  std::mt19937_64 rng(static_cast<uint64_t>(i) * 7919 + 1);
  for (size_t j = 0; j < kSize; j += 8) {
    uint64_t v = rng();
    std::memcpy(&out[j], &v, 8);
  }
  return out;
}

// Seconds to upload and push a file of mib MiB to hub.
double bigPush(Hub& hub, int mib) {
  auto dev = must(joinHub(hub.url(), must(hub.token(), "token")), "join");
  call("POST", hub.url() + "/v1/publish", R"({"share":"big"})", dev.bearer);
  const int count = mib * 16;
  std::vector<std::string> hashes(count);
  for (int i = 0; i < count; ++i) hashes[i] = chunk::Hash(chunkBytes(i));  // not timed
  auto t0 = Clock::now();
  bool stored = benchhub::putBlobs(
      hub.url(), dev.bearer, static_cast<std::size_t>(count), [&](std::size_t i) { return hashes[i]; },
      [](std::size_t i) { return chunkBytes(static_cast<int>(i)); }, 8);
  if (!stored) die("a chunk upload failed");
  std::string m = R"({"Entries":[{"Path":"big","Mode":420,"Size":)" + std::to_string(int64_t(count) * 65536) +
                  R"(,"Chunks":[)";
  for (int i = 0; i < count; ++i) m += (i ? ",\"" : "\"") + hashes[i] + "\"";
  m += "]}]}";
  std::string mh = chunk::Hash(m);
  if (call("PUT", hub.url() + "/v1/blob/" + mh, m, dev.bearer).status / 100 != 2) die("manifest upload failed");
  auto r = call("POST", hub.url() + "/v1/push", R"({"share":"big","parent":"","manifest_hash":")" + mh + "\"}",
                dev.bearer);
  if (r.status != 200 || r.body.find("\"conflict\":false") == std::string::npos) die("big push refused: " + r.body);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Accepted pushes per second from 8 devices on one share; device i goes
// through nodes[i % nodes.size()].
double pushRate(const std::vector<Hub*>& nodes, int seconds) {
  Hub& first = *nodes[0];
  auto owner = must(joinHub(first.url(), must(first.token(), "token")), "join");
  if (auto r = first.createLegacyShare("busy"); !r) die(r.error().message());
  std::vector<Enrolled> devs;
  for (int i = 0; i < 8; ++i) devs.push_back(must(joinHub(nodes[i % nodes.size()]->url(), must(first.token(), "token")), "join"));
  std::atomic<bool> stop{false};
  std::atomic<long> accepted{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&, i] {
      const std::string url = nodes[i % nodes.size()]->url();
      std::string head;
      for (long n = 0; !stop && !bad; ++n) {
        std::string m = R"({"Entries":[{"Path":"d)" + std::to_string(i) + "-" + std::to_string(n) +
                        R"(","Mode":420,"Size":0,"Chunks":null}]})";
        std::string mh = chunk::Hash(m);
        if (call("PUT", url + "/v1/blob/" + mh, m, devs[i].bearer).status / 100 != 2) bad = true;
        for (;;) {
          auto r = call("POST", url + "/v1/push",
                        R"({"share":"busy","parent":")" + head + R"(","manifest_hash":")" + mh + "\"}",
                        devs[i].bearer);
          if (r.status != 200) {
            bad = true;
            break;
          }
          auto at = r.body.find("\"head\":\"");
          head = at == std::string::npos ? "" : r.body.substr(at + 8, 64);
          if (r.body.find("\"conflict\":false") != std::string::npos) {
            ++accepted;
            break;
          }
        }
      }
    });
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  for (auto& t : ts) t.join();
  if (bad) die("a push failed");
  (void)owner;
  return double(accepted) / seconds;
}

// Seconds from a push through nodes[0] until each of n streams, spread
// over nodes, had its event.
double fanOut(const std::vector<Hub*>& nodes, int n) {
  Hub& first = *nodes[0];
  auto dev = must(joinHub(first.url(), must(first.token(), "token")), "join");
  call("POST", first.url() + "/v1/publish", R"({"share":"fan"})", dev.bearer);
  std::string req = "GET /v1/events?share=fan HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " + dev.bearer + "\r\n\r\n";
  std::vector<int> ports;
  for (Hub* h : nodes) ports.push_back(h->port());
  benchhub::Streams streams;
  if (!streams.open(ports, req, n)) die("opening the streams failed");
  if (!streams.waitAll([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; }))
    die("timed out waiting for streams");
  for (const auto& s : streams.received())
    if (s.rfind("HTTP/1.1 200", 0) != 0) die("stream refused: " + s.substr(0, s.find('\r')));
  std::string manifest = R"({"Entries":[]})";
  std::string mh = chunk::Hash(manifest);
  call("PUT", first.url() + "/v1/blob/" + mh, manifest, dev.bearer);
  auto t0 = Clock::now();
  call("POST", first.url() + "/v1/push", R"({"share":"fan","parent":"","manifest_hash":")" + mh + "\"}", dev.bearer);
  std::string want = "data: {\"share\":\"fan\",\"snapshot\":\"" + mh + "\"}";
  if (!streams.waitAll([&](const std::string& s) { return s.find(want) != std::string::npos; }))
    die("timed out waiting for the event");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int mib = argc > 1 ? std::atoi(argv[1]) : 1024;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 10;
  int nStreams = argc > 3 ? std::atoi(argv[3]) : 2000;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  std::string why;
  PgCluster* pg = PgCluster::shared(&why);
  if (pg == nullptr) die(why);
  auto onPg = [&](std::vector<std::string> extra = {}) {
    HubOptions o;
    o.storeArgs = {"--store", must(pg->createDatabase(), "create database")};
    o.serveArgs = std::move(extra);
    return must(Hub::start(o), "start hub on PostgreSQL");
  };
  auto second = [&](const Hub& like) {
    HubOptions o;
    o.storeArgs = {like.stateArgs()[2], like.stateArgs()[3]};
    return must(Hub::start(o), "start a second node");
  };

  {
    auto embedded = must(Hub::start(), "start embedded hub");
    double e = bigPush(*embedded, mib);
    auto onDb = onPg();
    double p = bigPush(*onDb, mib);
    std::printf("push of %d MiB: embedded %.2f s (%.0f MB/s), PostgreSQL %.2f s (%.0f MB/s): ratio %.2f\n", mib, e,
                mib * 1.048576 / e, p, mib * 1.048576 / p, p / e);
  }
  {
    auto embedded = must(Hub::start(), "start embedded hub");
    double e = pushRate({embedded.get()}, seconds);
    auto n1 = onPg();
    auto n2 = second(*n1);
    double p = pushRate({n1.get(), n2.get()}, seconds);
    std::printf("pushes/s to one share from 8 devices: embedded (one hub) %.0f, PostgreSQL (two nodes) %.0f: "
                "ratio %.2f\n",
                e, p, p / e);
  }
  if (nStreams > 0) {
    auto embedded = must(Hub::start(), "start embedded hub");
    double e = fanOut({embedded.get()}, nStreams);
    auto n1 = onPg();
    auto n2 = second(*n1);
    double p = fanOut({n1.get(), n2.get()}, nStreams);
    std::printf("a head change reaching %d event streams: embedded (one hub) %.1f ms, PostgreSQL (two nodes) "
                "%.1f ms: ratio %.2f\n",
                nStreams, e * 1000, p * 1000, p / e);
  }
  return 0;
}
