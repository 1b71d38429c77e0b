// How closely the client's byte-rate limit holds: 2 MiB moved at a limit of
// 100 KiB/s, as uploads, as downloads and as four downloads sharing one
// limit. Reported: effective KiB/s and the deviation from the limit.
#include <benchmark/benchmark.h>

#include <thread>

#include "chunk/chunk.hpp"
#include "fault_server.hpp"
#include "transport/client.hpp"

namespace {

using varnix::testsupport::Conn;
using varnix::testsupport::FaultServer;
using varnix::testsupport::Request;
using varnix::testsupport::response;
using varnix::transport::Client;

// 102400 bytes per second, given to each client through SetRateLimit.
constexpr std::int64_t kLimit = 100 * 1024;
// 2 MiB, so a run at exactly the limit takes 2048 / 100 = 20.48 seconds.
constexpr size_t kTotal = 2 << 20;

std::string hashOf(std::string_view data) { return varnix::chunk::Hash(data); }

// Bytes depend only on the seed and position, so each run moves the same content, and different
// seeds differ from the first byte on.
std::string payload(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 131 + (i >> 9));
  return s;
}

void report(benchmark::State& state, double seconds) {
  double kib = static_cast<double>(kTotal) / 1024.0;
  state.counters["KiB/s"] = kib / seconds;
  // Negative means slower than the limit: 21 seconds gives 2048 / 21 = 97.5 KiB/s, a deviation of
  // about -2.5%.
  state.counters["deviation_%"] = (kib / seconds / (kLimit / 1024.0) - 1.0) * 100.0;
  state.counters["seconds"] = seconds;
}

template <class F>
double timed(F f) {
  auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LimitedUpload(benchmark::State& state) {
  std::string blob = payload(kTotal, 1);
  // Any request gets 201 with an empty body, so only the upload's own pacing is timed.
  FaultServer srv([](const Request&, Conn& c, int) { c.write(response(201, "")); });
  for (auto _ : state) {
    // A new client each iteration, with the limit set before the timed call.
    auto c = Client::New(srv.url());
    c->SetRateLimit(kLimit);
    double s = timed([&] {
      if (!c->PutBlob(hashOf(blob), blob)) state.SkipWithError("upload failed");
    });
    report(state, s);
  }
}

void BM_LimitedDownload(benchmark::State& state) {
  std::string blob = payload(kTotal, 2);
  std::string hash = hashOf(blob);
  FaultServer srv([&](const Request&, Conn& c, int) { c.write(response(200, blob)); });
  for (auto _ : state) {
    auto c = Client::New(srv.url());
    c->SetRateLimit(kLimit);
    double s = timed([&] {
      if (!c->GetBlob(hash)) state.SkipWithError("download failed");
    });
    report(state, s);
  }
}

void BM_LimitedParallelDownloads(benchmark::State& state) {
  constexpr int kWorkers = 4;
  std::vector<std::string> blobs;
  std::vector<std::string> hashes;
  for (int i = 0; i < kWorkers; ++i) {
    // Each worker gets a quarter, 512 KiB, so the total is still kTotal and report's figures hold.
    blobs.push_back(payload(kTotal / kWorkers, static_cast<char>(10 + i)));
    hashes.push_back(hashOf(blobs.back()));
  }
  // Each request is matched to a blob by the hash at the end of its target; anything else gets
  // 404.
  FaultServer srv([&](const Request& r, Conn& c, int) {
    for (int i = 0; i < kWorkers; ++i)
      if (r.target.ends_with(hashes[i])) return void(c.write(response(200, blobs[i])));
    c.write(response(404, "{}"));
  });
  for (auto _ : state) {
    auto c = Client::New(srv.url());
    c->SetRateLimit(kLimit);
    std::atomic<bool> failed{false};
    double s = timed([&] {
      // The jthreads join when this vector is destroyed at the end of the lambda, so the time
      // covers all four downloads.
      std::vector<std::jthread> ws;
      for (int i = 0; i < kWorkers; ++i)
        ws.emplace_back([&, i] {
          // Atomic because the workers set it concurrently; it is read only after they have
          // joined.
          if (!c->GetBlob(hashes[i])) failed = true;
        });
    });
    if (failed) state.SkipWithError("download failed");
    report(state, s);
  }
}

// One iteration each and wall-clock time, since the limit shows in elapsed time rather than CPU
// time.
BENCHMARK(BM_LimitedUpload)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LimitedDownload)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LimitedParallelDownloads)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
