// What the hub benchmarks share: blob uploads over parallel keep-alive
// connections, and many event streams held open at once.
#pragma once

#include <curl/curl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.hpp"

namespace varnix::benchhub {

// Ends the benchmark with a message naming it.
[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
  std::exit(1);
}

// r's value, or the end of the benchmark with what failed.
template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The median of a run's figures.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

inline size_t curlSink(char* p, size_t s, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, s * n);
  return s * n;
}

// PUTs blobs 0..count-1 (hash(i), bytes(i)) to the hub at url over conns
// keep-alive connections; whether every one was stored.
inline bool putBlobs(const std::string& url, const std::string& bearer, std::size_t count,
                     const std::function<std::string(std::size_t)>& hash,
                     const std::function<std::string(std::size_t)>& bytes, int conns) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> bad{false};
  std::vector<std::thread> ts;
  for (int c = 0; c < conns; ++c)
    ts.emplace_back([&] {
      CURL* h = curl_easy_init();
      curl_slist* hl = curl_slist_append(nullptr, ("Authorization: Bearer " + bearer).c_str());
      hl = curl_slist_append(hl, "Content-Type: application/octet-stream");
      hl = curl_slist_append(hl, "Expect:");
      std::string body;
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, curlSink);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
      curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      for (std::size_t i; (i = next++) < count;) {
        std::string u = url + "/v1/blob/" + hash(i);
        std::string data = bytes(i);
        body.clear();
        curl_easy_setopt(h, CURLOPT_URL, u.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, data.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
        long status = 0;
        if (curl_easy_perform(h) != CURLE_OK) bad = true;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        if (status / 100 != 2) bad = true;
      }
      curl_slist_free_all(hl);
      curl_easy_cleanup(h);
    });
  for (auto& t : ts) t.join();
  return !bad;
}

// Event streams opened with raw sockets (a curl handle each would cost
// more than the hub's side of them), spread over the hubs' ports in turn.
class Streams {
 public:
  // Sends request on n connections; false when a connection failed.
  bool open(const std::vector<int>& ports, const std::string& request, int n) {
    for (int i = 0; i < n; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(ports[i % ports.size()]));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
      fds_.push_back(fd);
      if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return false;
    }
    got_.resize(fds_.size());
    return true;
  }
  ~Streams() {
    for (int fd : fds_) ::close(fd);
  }
  // Reads until done(what a stream received) holds for every stream;
  // false after limit.
  bool waitAll(const std::function<bool(const std::string&)>& done,
               std::chrono::seconds limit = std::chrono::seconds(120)) {
    std::vector<pollfd> p(fds_.size());
    for (std::size_t i = 0; i < fds_.size(); ++i) p[i] = {fds_[i], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t left = 0;
      for (const auto& g : got_) left += !done(g);
      if (left == 0) return true;
      ::poll(p.data(), p.size(), 1000);
      for (std::size_t i = 0; i < fds_.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        char buf[4096];
        ssize_t k = ::read(fds_[i], buf, sizeof buf);
        if (k > 0) got_[i].append(buf, static_cast<size_t>(k));
      }
    }
    return false;
  }
  const std::vector<std::string>& received() const { return got_; }

 private:
  std::vector<int> fds_;
  std::vector<std::string> got_;
};

}  // namespace varnix::benchhub
