/*
 * Counts answered requests per endpoint and status, and body bytes per endpoint, under one mutex,
 * and renders them with the atomic counters as Prometheus text. render takes the mutex once per
 * map, so a request landing between the two sections may show in one and not the other. The
 * atomics are read without the lock.
 */
#include "hub/metrics.hpp"

#include <fmt/format.h>

namespace varnix::hub {

void Metrics::request(std::string_view endpoint, int status, std::uint64_t bytesIn, std::uint64_t bytesOut) {
  std::lock_guard lk(mu_);
  // The key pairs endpoint and status, so each status of an endpoint gets its own counter line.
  ++requests_[{std::string(endpoint), status}];
  // bytes_ compares with std::less<>, so find takes the string_view directly; a string is built
  // only for a new endpoint.
  auto it = bytes_.find(endpoint);
  if (it == bytes_.end()) it = bytes_.emplace(std::string(endpoint), std::pair<std::uint64_t, std::uint64_t>{}).first;
  it->second.first += bytesIn;
  it->second.second += bytesOut;
}

std::string Metrics::render() {
  std::string out;
  out += "# HELP varnix_hub_requests_total Requests answered, by endpoint and status.\n";
  out += "# TYPE varnix_hub_requests_total counter\n";
  {
    std::lock_guard lk(mu_);
    // Doubled braces in the format give the literal braces of the label set, e.g.
    // varnix_hub_requests_total{endpoint="x",status="200"} 3.
    for (const auto& [k, n] : requests_)
      out += fmt::format("varnix_hub_requests_total{{endpoint=\"{}\",status=\"{}\"}} {}\n", k.first, k.second, n);
  }
  out += "# HELP varnix_hub_request_bytes_total Body bytes of answered requests, by endpoint: received (in, as sent) and answered (out).\n";
  out += "# TYPE varnix_hub_request_bytes_total counter\n";
  {
    std::lock_guard lk(mu_);
    // Each endpoint yields two samples, in and out, from the pair kept as first and second.
    for (const auto& [e, b] : bytes_) {
      out += fmt::format("varnix_hub_request_bytes_total{{endpoint=\"{}\",direction=\"in\"}} {}\n", e, b.first);
      out += fmt::format("varnix_hub_request_bytes_total{{endpoint=\"{}\",direction=\"out\"}} {}\n", e, b.second);
    }
  }
  out += "# HELP varnix_hub_pushes_total Pushes that moved a head.\n";
  out += "# TYPE varnix_hub_pushes_total counter\n";
  // The plain counters are single samples without labels, each read with one load.
  out += fmt::format("varnix_hub_pushes_total {}\n", pushes.load());
  out += "# HELP varnix_hub_blobs_stored_total Blobs written to the store.\n";
  out += "# TYPE varnix_hub_blobs_stored_total counter\n";
  out += fmt::format("varnix_hub_blobs_stored_total {}\n", blobsStored.load());
  out += "# HELP varnix_hub_blob_bytes_stored_total Bytes of blobs written to the store.\n";
  out += "# TYPE varnix_hub_blob_bytes_stored_total counter\n";
  out += fmt::format("varnix_hub_blob_bytes_stored_total {}\n", bytesStored.load());
  out += "# HELP varnix_hub_event_streams Event streams open now.\n";
  out += "# TYPE varnix_hub_event_streams gauge\n";
  out += fmt::format("varnix_hub_event_streams {}\n", openStreams.load());
  return out;
}

}  // namespace varnix::hub
