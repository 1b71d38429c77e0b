// Test support shared by every integration and end-to-end test.
//
// Binaries
//   hubBinary() and varnixBinary() give the paths of the built varnix-hub and
//   varnix executables (compile definitions VARNIX_HUB_BIN and VARNIX_BIN).
//   Linking varnix_testsupport makes the build produce them first.
//
// Temporary directories
//   TempDir d;               // a fresh directory under $TMPDIR (or /tmp)
//   d.path(), d / "sub"      // removed with everything below it on scope exit
//
// A real hub
//   auto hub = Hub::start();                 // ephemeral loopback port, temp data dir
//   ASSERT_TRUE(hub) << hub.error().message();
//   (*hub)->url()                            // "http://127.0.0.1:PORT", no trailing slash
//   (*hub)->token()                          // a join token (device becomes its own principal)
//   (*hub)->token("alice", "1h")             // one that names a principal and a ttl
//   (*hub)->createLegacyShare("team")        // a share with no member list
//   (*hub)->kill(); (*hub)->restart();       // crash and come back on the same port and data
//   (*hub)->stop();                          // SIGTERM and wait; also done by the destructor
//   (*hub)->log()                            // what the hub wrote on stderr (request log)
//   (*hub)->metrics()                        // the /metrics text (HubOptions::metrics)
//   The hub is killed automatically if the test process dies (Linux), so
//   start it from the test's own thread, not from a short-lived helper thread.
//
// Enrolment without the client
//   joinHub(hub->url(), token) redeems a token with a fresh Ed25519 key and
//   gives the device id and bearer (for benchmarks and hub-level checks).
//
// Plain HTTP
//   httpRequest("GET", hub->url() + "/healthz") gives status, headers
//   (names in lower case) and body; for probing the hub below the client.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnix::testsupport {

// Absolute paths of the built executables.
std::string hubBinary();
std::string varnixBinary();

// A fresh temporary directory, removed recursively on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "varnix-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / std::filesystem::path(name); }

 private:
  std::filesystem::path path_;
};

// Permission bits of path, or -1 when it cannot be queried.
int modeOf(const std::filesystem::path& path);

struct HubOptions {
  // Data directory; empty: a temporary one owned by the Hub.
  std::filesystem::path dataDir;
  // Address to listen on; port 0 picks a free port.
  std::string listen = "127.0.0.1:0";
  // How long to wait for the hub to report its address.
  std::chrono::seconds startTimeout{30};
  // More arguments for `varnix-hub serve` ("--log-level", "debug").
  std::vector<std::string> serveArgs;
  // "https" for a hub started with --tls-cert and --tls-key.
  std::string scheme = "http";
  // The varnix-hub executable; empty: the one of this build.
  std::string binary;
  // Where the state is when not (only) in the data directory: arguments
  // for serve and for the administrative commands ("--store", url).
  std::vector<std::string> storeArgs;
  // Serve /metrics with a token of the Hub's own (metrics(), metricsToken()).
  bool metrics = false;
};

// A running varnix-hub process.
class Hub {
 public:
  static Result<std::unique_ptr<Hub>> start(HubOptions opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  std::string url() const { return scheme_ + "://" + address_; }
  const std::string& address() const { return address_; }  // "127.0.0.1:PORT"
  int port() const { return port_; }
  const std::filesystem::path& dataDir() const { return dataDir_; }
  // Arguments that name the hub's state for an administrative command:
  // --data and any HubOptions::storeArgs.
  std::vector<std::string> stateArgs() const;
  const std::filesystem::path& logPath() const { return logPath_; }
  std::string log() const;
  pid_t pid() const { return pid_; }
  // The bearer that /metrics takes; "" unless HubOptions::metrics.
  const std::string& metricsToken() const { return metricsToken_; }
  // The /metrics text, fetched with metricsToken().
  Result<std::string> metrics() const;
  bool running() const { return pid_ > 0; }

  // Mints a join token with `varnix-hub token`; empty principal and ttl take
  // the hub's defaults (own principal, 24h).
  Result<std::string> token(std::string_view principal = "", std::string_view ttl = "") const;
  // Creates a legacy share with `varnix-hub share create --legacy`.
  Result<void> createLegacyShare(std::string_view name) const;

  // Graceful stop: SIGTERM, then wait up to 15 s (SIGKILL after that). Fails
  // when the hub had to be killed or exited with a non-zero status.
  Result<void> stop();
  // Immediate SIGKILL, as a crash.
  void kill();
  // Starts the hub again with the same data directory on the same port.
  Result<void> restart();

 private:
  Hub() = default;
  Result<void> launch(const std::string& listen, std::chrono::seconds timeout);
  Result<void> runAdmin(const std::vector<std::string>& args, std::string* out) const;

  std::unique_ptr<TempDir> ownDir_;
  std::filesystem::path dataDir_;
  std::filesystem::path logPath_;
  std::vector<std::string> serveArgs_;
  std::string scheme_;
  std::string binary_;
  std::vector<std::string> storeArgs_;
  std::string metricsToken_;
  std::string address_;
  int port_ = 0;
  pid_t pid_ = -1;
  int stdoutFd_ = -1;
  std::chrono::seconds timeout_{30};
};

struct HttpResponse {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One HTTP request with libcurl, no automatic decompression; headers are
// "Name: value" lines. Fails only when no answer arrived.
Result<HttpResponse> httpRequest(std::string_view method, const std::string& url, std::string_view body = {},
                                 const std::vector<std::string>& headers = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(60));

// A counter of the hub's /metrics by endpoint, summed over its other
// labels: requests answered ("varnix_hub_requests_total") or body bytes
// ("varnix_hub_request_bytes_total", with `direction` "in" or "out").
std::map<std::string, long> metricByEndpoint(const Hub& hub, std::string_view name = "varnix_hub_requests_total",
                                             std::string_view direction = "");

struct Enrolled {
  std::string deviceId;
  std::string bearer;
};

// Redeems token at the hub with a freshly generated Ed25519 key pair.
Result<Enrolled> joinHub(const std::string& url, const std::string& token, const std::string& name = "test-device");

}  // namespace varnix::testsupport
