// The hub's HTTP/1.1 server: asynchronous, so open event streams cost no
// thread each.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "hub/store.hpp"

namespace varnix::hub {

// Which requests get a line in the log (on standard error).
enum class LogLevel {
  Error,  // only requests answered with a server error (5xx)
  Info,   // also every request except blob transfers, /healthz and /metrics
  Debug,  // every request
};

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::string port = "8088";  // "0" picks a free port
  int threads = 0;            // 0: a default from the number of cores
  LogLevel log = LogLevel::Info;
  // A request's header must arrive within this time, and a body or an
  // answer that moves less than one byte per second over this time ends
  // its connection.
  std::chrono::seconds stall{30};
  // PEM files; both set: the hub speaks HTTPS only.
  std::filesystem::path tlsCert;
  std::filesystem::path tlsKey;
  // What a request for /metrics carries as its bearer; empty: /metrics
  // answers no one.
  std::string metricsToken;
  // Offer manifest deltas; off, the hub answers as one without them.
  bool deltas = true;
};

// Serves until SIGINT or SIGTERM, then stops gracefully. Once listening it
// prints one line "varnix-hub listening on HOST:PORT" on standard output
// with the bound address, so callers that asked for port 0 can learn it.
Result<void> serve(const ServeOptions& opts, Store& store);

}  // namespace varnix::hub
