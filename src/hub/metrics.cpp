#include "hub/metrics.hpp"

#include <fmt/format.h>

namespace varnix::hub {

void Metrics::request(std::string_view endpoint, int status, std::uint64_t bytesIn, std::uint64_t bytesOut) {
  std::lock_guard lk(mu_);
  ++requests_[{std::string(endpoint), status}];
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
    for (const auto& [k, n] : requests_)
      out += fmt::format("varnix_hub_requests_total{{endpoint=\"{}\",status=\"{}\"}} {}\n", k.first, k.second, n);
  }
  out += "# HELP varnix_hub_request_bytes_total Body bytes of answered requests, by endpoint: received (in, as sent) and answered (out).\n";
  out += "# TYPE varnix_hub_request_bytes_total counter\n";
  {
    std::lock_guard lk(mu_);
    for (const auto& [e, b] : bytes_) {
      out += fmt::format("varnix_hub_request_bytes_total{{endpoint=\"{}\",direction=\"in\"}} {}\n", e, b.first);
      out += fmt::format("varnix_hub_request_bytes_total{{endpoint=\"{}\",direction=\"out\"}} {}\n", e, b.second);
    }
  }
  out += "# HELP varnix_hub_pushes_total Pushes that moved a head.\n";
  out += "# TYPE varnix_hub_pushes_total counter\n";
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

std::string_view endpointLabel(std::string_view path) {
  path = path.substr(0, path.find('?'));
  static constexpr std::string_view kFixed[] = {
      "/healthz",   "/metrics",     "/v1/join",   "/v1/have",   "/v1/push",          "/v1/head",
      "/v1/log",    "/v1/members",  "/v1/invite", "/v1/invite/revoke", "/v1/publish", "/v1/events",
      "/v1/blobs",  "/v1/blobs/get", "/v1/push/delta", "/v1/delta", "/v1/web/link",
      // The web pages: a few classes, never a page's query.
      "/web/signin", "/web/api/events", "/web/file"};
  for (auto f : kFixed)
    if (path == f) return f;
  if (path.starts_with("/v1/blob/")) return "/v1/blob";
  if (path.starts_with("/web/api/")) return "/web/api";
  if (path.starts_with("/web/")) return "/web/page";
  return "other";
}

}  // namespace varnix::hub
