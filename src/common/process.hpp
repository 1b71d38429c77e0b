// Child processes: start a program directly (no shell) with arguments, a
// working directory and an environment; capture or pass through its output;
// kill it at a deadline or when a stop token fires, and bound the wait for
// its output afterwards. Also: look a program up on PATH and find the
// running executable. The only file that knows how processes are made.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace varnix {

// This machine's host name; empty when the system does not tell.
std::string hostName();

// Where a child's standard output or standard error goes.
struct ProcessOutput {
  enum class Kind {
    Inherit,  // the parent's own stream
    Null,     // discarded
    Capture,  // kept in ProcessResult up to `limit` bytes; the rest is read and dropped
    Sink,     // every chunk handed to `sink` as it arrives (on the waiting thread)
  };
  Kind kind = Kind::Inherit;
  std::size_t limit = 0;
  std::function<void(std::string_view)> sink;

  static ProcessOutput inherit() { return {}; }
  static ProcessOutput null() { return {Kind::Null, 0, {}}; }
  static ProcessOutput capture(std::size_t limit) { return {Kind::Capture, limit, {}}; }
  static ProcessOutput to(std::function<void(std::string_view)> sink) {
    return {Kind::Sink, 0, std::move(sink)};
  }
};

struct ProcessOptions {
  // A path, or a bare name looked up on PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Working directory; empty keeps the parent's.
  std::string dir;
  // The complete environment as NAME=value entries; unset keeps the parent's.
  std::optional<std::vector<std::string>> env;
  // Standard input from the null device, or the parent's own.
  bool inheritStdin = false;
  ProcessOutput out;
  ProcessOutput err;
  // Kill the child when this much time has passed since the start.
  std::optional<std::chrono::nanoseconds> timeout;
  // Kill the child when this fires.
  std::stop_token stop;
  // How long to keep reading captured output after the child ended or was
  // killed; a grandchild that holds the pipes open cannot stall the caller
  // longer than this.
  std::chrono::nanoseconds outputWait = std::chrono::seconds(2);
  // Run the child in its own process group so that a kill reaches the
  // programs it started too. Turn off for interactive children (an editor)
  // that must stay in the terminal's foreground group.
  bool ownGroup = true;
};

struct ProcessResult {
  int exitCode = -1;  // the exit status; -1 when a signal ended the child
  int signal = 0;     // the signal that ended the child, 0 when it exited
  bool timedOut = false;
  bool canceled = false;
  // The output pipes were still open when the wait bound passed.
  bool outputIncomplete = false;
  std::string out, err;  // captured output
  bool outTruncated = false, errTruncated = false;

  bool success() const { return exitCode == 0 && !timedOut && !canceled; }
  // "exit status 3" or "signal: killed".
  std::string statusText() const;
};

// Runs the child to its end. Fails only when it cannot be started (program
// not found, working directory missing, ...); how it ended is in the result.
Result<ProcessResult> runProcess(const ProcessOptions& opts);

// The full path of an executable file named `name` on PATH; a name with a
// slash is only checked. Fails with
// `exec: "name": executable file not found in $PATH`.
Result<std::string> lookPath(std::string_view name);

// The path of the running executable.
Result<std::string> executablePath();

// Whether a process with this id exists and this user may signal it.
bool processAlive(int pid);
// Asks the process to end (SIGTERM) and returns without waiting.
Result<void> askToEnd(int pid);

// The parent's environment followed by `extra` (NAME=value), where an extra
// entry replaces an inherited one of the same name.
std::vector<std::string> environWith(const std::vector<std::string>& extra);

}  // namespace varnix
