// The local control channel of a running daemon: HTTP over the Unix socket
// control.sock in the configuration directory. The client side serves the
// status, pause and resume commands; the server side is started by the
// daemon.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace varnix::control {

// Every client call gives this when no daemon listens on the socket.
inline const Error ErrNotRunning =
    Error::sentinel("control.ErrNotRunning", "varnix daemon not running (no control socket)");

struct MountState {
  std::string Share;
  std::string Subpath;
  std::string Local;
  bool ReadOnly = false;
  bool Pinned = false;
  std::string BaseSnapshot;
  int64_t LastSyncUnix = 0;
  std::string LastErr;  // empty: the key is left out
};

struct State {
  bool Paused = false;
  std::vector<MountState> Mounts;
};

nlohmann::ordered_json toJSON(const State& s);
Result<State> parseState(std::string_view body);

// dir joined with "control.sock".
std::string SockPath(const std::string& dir);

Result<State> DialState(const std::string& dir);
Result<void> Pause(const std::string& dir);
Result<void> PauseFor(const std::string& dir, Duration d);
Result<void> Resume(const std::string& dir);

// What the server asks of the daemon behind it.
struct Handler {
  std::function<State()> state;
  std::function<void()> pause;
  std::function<void(Duration)> pauseFor;
  std::function<void()> resume;
};

// A running control server. Serving ends when the stop token given to
// Serve fires or the server is destroyed; the socket file is removed then.
class Server {
 public:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Stops serving, waits for the server's thread and removes the socket.
  void stop();

 private:
  std::unique_ptr<Impl> impl_;
};

// Starts answering on SockPath(dir) and returns at once. A socket file left
// behind by a crashed daemon is replaced; one that a live process still
// accepts on is an error. The socket is only accessible to its owner.
Result<std::unique_ptr<Server>> Serve(std::stop_token st, const std::string& dir, Handler h);

}  // namespace varnix::control
