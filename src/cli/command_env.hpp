// What the hub-facing commands start with: the configuration directory,
// daemon.toml with the joined check applied, and the command hub client.
#pragma once

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "common/error.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "ignore/ignore.hpp"
#include "transport/client.hpp"

namespace varnix::cli {

struct CommandEnv {
  std::string dir;
  config::Daemon daemon;
  std::unique_ptr<transport::Client> client;
};

// Loads daemon.toml, applies the joined check and makes the hub client.
Result<CommandEnv> openJoined();

// The client every command makes: daemon.toml's hub and bearer, with
// neither rate limit nor compression.
std::unique_ptr<transport::Client> CommandClient(const config::Daemon& d);

// The mount that deploy acts on: among the records of share the first
// read-only one, else the first one.
std::optional<config::Mount> findDeployMount(const config::Daemon& d, std::string_view share);

// The mount's ignore matcher as its daemon builds it, config.toml's
// ignore_defaults included, so that no command pushes, overwrites or
// deletes what the daemon leaves alone.
Result<ignore::Matcher> mountMatcher(const std::string& dir, const config::Mount& m);

// Takes the mount's lock for a command's work on it, waiting while the
// running daemon syncs it (said on `err` when that is a terminal).
Result<FileLock> lockMount(const std::string& dir, const config::Mount& m, std::ostream& err, bool tty);

// Nanoseconds since the Unix epoch.
long long nowStamp();

}  // namespace varnix::cli
