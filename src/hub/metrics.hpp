// The hub's counters, rendered in the Prometheus text format for /metrics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace varnix::hub {

// Counters for the Prometheus endpoint.
class Metrics {
 public:
  // One answered request: bytesIn of its body as received, bytesOut of
  // the answer's body.
  void request(std::string_view endpoint, int status, std::uint64_t bytesIn = 0, std::uint64_t bytesOut = 0);
  std::atomic<std::uint64_t> pushes{0};
  std::atomic<std::uint64_t> blobsStored{0};
  std::atomic<std::uint64_t> bytesStored{0};
  std::atomic<std::int64_t> openStreams{0};
  std::string render();

 private:
  std::mutex mu_;
  std::map<std::pair<std::string, int>, std::uint64_t> requests_;
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> bytes_;  // in, out
};

}  // namespace varnix::hub
