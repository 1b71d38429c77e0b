// What doctor, status, publish and mount tell about a folder's files beyond
// its sync state: a git repository that would be synced live, paths that no
// sync carries, conflict copies, and a daemon that is not running.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cmdline/invocation.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "ignore/ignore.hpp"

namespace varnix::cli {

using cmdline::Invocation;

// Whether config.toml asks for the default ignore list; a config.toml that
// cannot be read does not.
bool ignoreDefaultsOn(const std::string& configDir);

// Whether root holds a .git (a directory, or the file of a linked worktree
// or submodule) that the matcher does not leave out.
bool syncsGitRepo(const std::string& root, const ignore::Matcher& matcher);

// One line on standard error, only when it is a terminal, when root holds a
// .git that the matcher would sync: what happens and the one-line fix.
void warnGitSynced(Invocation& inv, const std::string& root, const ignore::Matcher& matcher);

// Symbolic links and special files (fifos, sockets, devices) below root that
// the matcher does not leave out: only regular files travel, so these are
// never synced. `first` is the first of them in walk order (names in byte
// order, depth first), mount-relative.
struct NeverSynced {
  uint64_t count = 0;
  std::string first;
};
NeverSynced findNeverSynced(const std::string& root, const ignore::Matcher& matcher);

// Doctor's warnings about the mounts: a daemon that is not running while
// mounts wait for it, conflict copies, paths never synced, and repositories
// synced live.
struct MountWarning {
  std::string name, detail;
};
std::vector<MountWarning> mountWarnings(const std::string& configDir, const config::Daemon& cfg, bool daemonLive);

}  // namespace varnix::cli
