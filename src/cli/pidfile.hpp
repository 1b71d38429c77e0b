// The daemon's pidfile: keeps a second daemon from starting and lets stop
// find the running one.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"

namespace varnix::cli {

// dir joined with "daemon.pid".
std::string pidPath(const std::string& dir);

// The pid of a pidfile's text: the first white-space separated field as a
// decimal integer above 0 (further fields are ignored); none otherwise.
std::optional<pid_t> parsePidfile(std::string_view text);

// Claims the pidfile for this process (0600, created exclusively). A live
// daemon's pidfile is an error; a stale one is replaced.
Result<void> writePid(const std::string& dir);
// Deletes the pidfile, ignoring the result.
void removePid(const std::string& dir);
// (pid, alive) of the process the pidfile names; (0, false) for a missing
// or unreadable pidfile, one without a valid pid, or a dead process.
std::pair<pid_t, bool> runningPid(const std::string& dir);

}  // namespace varnix::cli
