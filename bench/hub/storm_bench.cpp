// A reconnect storm: how long after a hub restart every device has its
// event stream back and knows the head it missed, for one or more
// varnix-hub binaries in the same run.
//
//   storm_bench [--devices N] [--pushers N] [--runs N] NAME=HUB_BINARY...
//
// For each run and binary (the order alternates between runs): starts that
// hub on a loopback port, opens N event streams (default 1000) on one share,
// one thread per device, while --pushers threads (default 8) push to
// another share without pause as background load. Then the hub is killed
// (SIGKILL) and started again on the same port and data; the first request
// after it listens again pushes a new head to the streams' share. Each device
// does what the daemon does: after its stream drops it waits 1 s (±25 %),
// doubling after each failed attempt up to 30 s; once its stream is back it
// asks for the head. A device is done when it knows the new head (from that
// answer or from an event). Prints, per run, the time from the restarted
// hub listening until each device was done (median, p99, max), then per
// binary the medians of those and their ratios to the first binary's.
//
// The reference is the hub of an earlier commit built in a second build
// directory (see ingest_bench for how).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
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
using namespace std::chrono_literals;

namespace {

using benchhub::die;
using benchhub::must;

// A connected socket with a 1 s read time-out, or -1.
int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  return ::send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

// Reads into buf until it holds what, the peer closes, or stop is set;
// a read time-out just checks stop again.
bool readUntil(int fd, std::string& buf, std::string_view what, const std::atomic<bool>& stop) {
  char tmp[4096];
  while (buf.find(what) == std::string::npos) {
    if (stop) return false;
    ssize_t n = ::read(fd, tmp, sizeof tmp);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      return false;
    }
    buf.append(tmp, static_cast<size_t>(n));
  }
  return true;
}

struct Shared {
  int port = 0;
  std::string bearer;
  std::atomic<bool> stop{false};
  std::atomic<int> streamsOpen{0};
  std::atomic<bool> storm{false};  // the hub was restarted; target is set
  std::mutex mu;
  std::string target;
  Clock::time_point restarted;
};

std::string currentTarget(Shared& s) {
  std::lock_guard lk(s.mu);
  return s.target;
}

// One device: holds its stream, reconnects as the daemon does, and records
// when it learnt the target head after the restart.
void device(Shared& s, int id, double* doneSec) {
  std::mt19937 rng(static_cast<unsigned>(id));
  std::string events =
      "GET /v1/events?share=storm HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " + s.bearer + "\r\n\r\n";
  std::string head = "GET /v1/head?share=storm HTTP/1.1\r\nHost: hub\r\nAuthorization: Bearer " + s.bearer +
                     "\r\nConnection: close\r\n\r\n";
  auto done = [&] {
    if (*doneSec < 0) *doneSec = std::chrono::duration<double>(Clock::now() - s.restarted).count();
  };
  auto backoff = 0ms;
  while (!s.stop) {
    if (backoff > 0ms) {
      auto jittered = std::chrono::duration_cast<std::chrono::milliseconds>(
          backoff * std::uniform_real_distribution<double>(0.75, 1.25)(rng));
      for (auto until = Clock::now() + jittered; Clock::now() < until && !s.stop;) std::this_thread::sleep_for(10ms);
    }
    backoff = std::min<std::chrono::milliseconds>(backoff == 0ms ? 1000ms : backoff * 2, 30000ms);
    int fd = dial(s.port);
    if (fd < 0) continue;
    std::string buf;
    if (!sendAll(fd, events) || !readUntil(fd, buf, "\r\n\r\n", s.stop) || buf.rfind("HTTP/1.1 200", 0) != 0) {
      ::close(fd);
      continue;
    }
    backoff = 0ms;  // a stream that came up resets the back-off, as a long-lived one does
    s.streamsOpen++;
    if (s.storm && *doneSec < 0) {
      // Back after the restart: ask for the head, as the daemon syncs.
      int h = dial(s.port);
      std::string answer;
      if (h >= 0 && sendAll(h, head) && readUntil(h, answer, "}", s.stop) &&
          answer.find(currentTarget(s)) != std::string::npos)
        done();
      if (h >= 0) ::close(h);
    }
    // Follow the stream until it drops; an event may carry the target.
    for (;;) {
      if (s.storm && *doneSec < 0) {
        std::string t = currentTarget(s);
        if (!t.empty() && buf.find(t) != std::string::npos) done();
      }
      char tmp[4096];
      ssize_t n = ::read(fd, tmp, sizeof tmp);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR) || s.stop) break;
      if (n > 0) buf.append(tmp, static_cast<size_t>(n));
      if (buf.size() > 65536) buf.erase(0, buf.size() - 4096);
    }
    s.streamsOpen--;
    ::close(fd);
  }
}

// Background load: pushes one small snapshot after another to its own
// share; failures (the hub is down for a moment) are ignored.
void pusher(Shared& s, int id) {
  std::string share = "load" + std::to_string(id);
  auto auth = "Authorization: Bearer " + s.bearer;
  std::string url = "http://127.0.0.1:" + std::to_string(s.port);
  (void)httpRequest("POST", url + "/v1/publish", R"({"share":")" + share + "\"}", {auth});
  std::string parent;
  for (int n = 0; !s.stop; ++n) {
    std::string blob = share + " " + std::to_string(n);
    std::string h = chunk::Hash(blob);
    std::string manifest = R"({"Entries":[{"Path":"f","Mode":420,"Size":)" + std::to_string(blob.size()) +
                           R"(,"Chunks":[")" + h + R"("]}]})";
    std::string mh = chunk::Hash(manifest);
    auto a = httpRequest("PUT", url + "/v1/blob/" + h, blob, {auth}, 5s);
    auto b = httpRequest("PUT", url + "/v1/blob/" + mh, manifest, {auth}, 5s);
    auto p = httpRequest("POST", url + "/v1/push",
                         R"({"share":")" + share + R"(","parent":")" + parent + R"(","manifest_hash":")" + mh +
                             R"(","chunks":[{"hash":")" + h + R"(","size":)" + std::to_string(blob.size()) + "}]}",
                         {auth}, 5s);
    if (!a || !b || !p || p->status != 200) {
      std::this_thread::sleep_for(100ms);
      auto hd = httpRequest("GET", url + "/v1/head?share=" + share, "", {auth}, 5s);
      if (hd && hd->status == 200) {
        auto k = hd->body.find("\"head\":\"");
        parent = k == std::string::npos ? "" : hd->body.substr(k + 8, 64);
      }
      continue;
    }
    parent = mh;
  }
}

std::vector<double> runOnce(const std::string& binary, int devices, int pushers) {
  HubOptions o;
  o.binary = binary;
  auto hub = must(Hub::start(o), "start hub");
  auto dev = must(joinHub(hub->url(), must(hub->token(), "token")), "join");
  Shared s;
  s.port = hub->port();
  s.bearer = dev.bearer;
  auto auth = "Authorization: Bearer " + s.bearer;
  must(httpRequest("POST", hub->url() + "/v1/publish", R"({"share":"storm"})", {auth}), "publish");
  // The head the devices will have missed: its blob is stored before the
  // kill, the push comes first after the restart.
  std::string manifest = R"({"Entries":[]})";
  std::string mh = chunk::Hash(manifest);
  auto put = must(httpRequest("PUT", hub->url() + "/v1/blob/" + mh, manifest, {auth}), "put manifest");
  if (put.status / 100 != 2) die("put manifest: status " + std::to_string(put.status));

  std::vector<double> done(devices, -1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < devices; ++i) threads.emplace_back([&, i] { device(s, i, &done[i]); });
  for (auto deadline = Clock::now() + 120s; s.streamsOpen < devices;) {
    if (Clock::now() > deadline) die("streams did not all open");
    std::this_thread::sleep_for(50ms);
  }
  for (int i = 0; i < pushers; ++i) threads.emplace_back([&, i] { pusher(s, i); });
  std::this_thread::sleep_for(2s);  // the load settles

  hub->kill();
  {
    std::lock_guard lk(s.mu);
    s.target = mh;
  }
  must(hub->restart(), "restart hub");
  s.restarted = Clock::now();
  s.storm = true;
  auto pushed = must(httpRequest("POST", hub->url() + "/v1/push",
                                 R"({"share":"storm","parent":"","manifest_hash":")" + mh + "\"}", {auth}),
                     "push");
  if (pushed.status != 200) die("push: status " + std::to_string(pushed.status) + " " + pushed.body);
  for (auto deadline = Clock::now() + 120s;;) {
    if (std::all_of(done.begin(), done.end(), [](double d) { return d >= 0; })) break;
    if (Clock::now() > deadline) die("not every device came back within 120 s");
    std::this_thread::sleep_for(20ms);
  }
  s.stop = true;
  threads.clear();
  (void)hub->stop();
  std::sort(done.begin(), done.end());
  return done;
}

double at(const std::vector<double>& v, double q) {
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int devices = 1000, pushers = 8, runs = 3;
  std::vector<std::pair<std::string, std::string>> hubs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto num = [&] { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--devices") devices = num();
    else if (a == "--pushers") pushers = num();
    else if (a == "--runs") runs = num();
    else if (auto eq = a.find('='); eq != std::string::npos) hubs.emplace_back(a.substr(0, eq), a.substr(eq + 1));
    else die("usage: storm_bench [--devices N] [--pushers N] [--runs N] NAME=HUB_BINARY...");
  }
  if (hubs.empty()) hubs.emplace_back("this", hubBinary());
  if (devices < 1 || runs < 1) die("--devices and --runs must be positive");
  std::printf("%d devices with open event streams, %d pushers, hub killed and restarted\n", devices, pushers);
  std::vector<std::vector<double>> p50(hubs.size()), p99(hubs.size());
  for (int r = 0; r < runs; ++r) {
    for (size_t k = 0; k < hubs.size(); ++k) {
      size_t j = r % 2 == 0 ? k : hubs.size() - 1 - k;
      auto d = runOnce(hubs[j].second, devices, pushers);
      p50[j].push_back(at(d, 0.5));
      p99[j].push_back(at(d, 0.99));
      std::printf("run %d %-8s back and synced after restart: median %.2f s, p99 %.2f s, max %.2f s\n", r + 1,
                  hubs[j].first.c_str(), at(d, 0.5), at(d, 0.99), d.back());
      std::fflush(stdout);
    }
  }
  for (size_t j = 0; j < hubs.size(); ++j)
    std::printf("%-8s median of medians %.2f s (%.2fx), median p99 %.2f s (%.2fx)\n", hubs[j].first.c_str(),
                median(p50[j]), median(p50[j]) / median(p50[0]), median(p99[j]), median(p99[j]) / median(p99[0]));
  return 0;
}
