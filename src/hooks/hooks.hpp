// Lifecycle hooks: user scripts in a mount's .varnix/hooks directory that
// run before and after pushes and pulls and when a pull made conflict
// copies. A failing pre- hook vetoes its step.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnix::hooks {

// The five events, in the order they are listed everywhere.
inline constexpr std::array<std::string_view, 5> AllEvents = {"pre-push", "post-push", "pre-pull",
                                                              "post-pull", "on-conflict"};

// Receives a script's output as it arrives.
using Writer = std::function<void(std::string_view)>;

// Runs the hooks of one mount. Read-only once made; may be shared.
struct Runner {
  std::string MountDir;  // the mount's local directory; the scripts' working directory
  std::string Share;
  std::string Host;
  std::string Remote;  // the hub address of the mount
  // Limit for one script run; zero or negative means 60 seconds.
  std::chrono::nanoseconds Timeout{0};
  // Where the script's output goes; unset means the process's own streams.
  Writer Stdout;
  Writer Stderr;
  // Kills a running script when it fires (the daemon stopping).
  std::stop_token Stop;

  // Runs the event's script, if the mount has one, with the changed-files
  // list and snapshot of that event. Success when there is no script or it
  // exited with status 0; otherwise "hook <event>: <cause>" or
  // "hook <event> timed out after <limit>".
  Result<void> Run(std::string_view event, const std::vector<std::string>& changedFiles,
                   std::string_view snapshot) const;
};

// A runner with a 60-second limit and no output writers.
Runner New(std::string mountDir, std::string share, std::string host, std::string remote);

// Runs the event on `runner`, or does nothing when there is no runner.
Result<void> Run(const Runner* runner, std::string_view event, const std::vector<std::string>& changedFiles,
                 std::string_view snapshot);

// The hooks directory of a mount: mountDir/.varnix/hooks.
std::string Dir(std::string_view mountDir);

bool IsEvent(std::string_view name);

// The starter script that `hook edit` writes for an event.
std::string Sample(std::string_view event);

// True when something exists at path and it is not a directory.
bool Executable(const std::string& path);

}  // namespace varnix::hooks
