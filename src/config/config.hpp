// The per-user configuration directory and its files: daemon.toml
// (enrolment and mounts), config.toml (tuning, written only by the user) and
// state.json (each mount's base snapshot).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"

namespace varnix::config {

// One [[mount]] table of daemon.toml.
struct Mount {
  std::string Share;
  std::string Subpath;  // empty: the whole share
  std::string Local;    // absolute path of the local directory
  std::string Hub;      // the hub this mount syncs with
  bool ReadOnly = false;
  bool Pinned = false;
  std::vector<std::string> Exclude;  // device-local ignore patterns

  bool operator==(const Mount&) const = default;
};

// daemon.toml.
struct Daemon {
  std::string Hub;
  std::string DeviceID;
  std::string Bearer;
  std::vector<Mount> Mounts;

  bool operator==(const Daemon&) const = default;
};

// config.toml. Absent keys are zero; defaults are applied where the values
// are used.
struct Settings {
  struct {
    int64_t MaxKbps = 0;
    bool Compress = false;
  } Transfer;
  struct {
    std::vector<std::string> ExtraPatterns;
  } Secrets;
  struct {
    int64_t RescanSeconds = 0;
    bool IgnoreDefaults = false;
  } Sync;
};

// Mount key -> base snapshot id.
using StateMap = std::map<std::string, std::string>;

// The configuration directory: $XDG_CONFIG_HOME/varnix when that variable is
// non-empty, else the platform's per-user configuration directory joined
// with "varnix". Only computes the path.
Result<std::string> Dir();

std::string daemonPath(const std::string& dir);
std::string settingsPath(const std::string& dir);
std::string statePath(const std::string& dir);

// A missing daemon.toml gives an empty record; read and decoding errors are
// returned unchanged.
Result<Daemon> LoadDaemon(const std::string& dir);
// Creates dir (0700) if needed and replaces daemon.toml atomically (0600).
Result<void> SaveDaemon(const std::string& dir, const Daemon& d);
// The exact text SaveDaemon writes.
std::string encodeDaemon(const Daemon& d);

// A missing config.toml gives zero settings. On a read or decoding error the
// error is returned, and *partial (when given) holds whatever was decoded.
Result<Settings> LoadSettings(const std::string& dir, Settings* partial = nullptr);

// A missing state.json gives an empty map.
Result<StateMap> LoadState(const std::string& dir);
// Creates dir (0700) if needed and replaces state.json atomically (0600).
Result<void> SaveState(const std::string& dir, const StateMap& state);
// Changes state.json by reading it afresh under its lock, applying change
// and saving it, so that writers of different mounts (the daemon, a
// command beside it) never save a stale map over each other's keys.
Result<void> UpdateState(const std::string& dir, const std::function<void(StateMap&)>& change);
// Compact JSON object, keys sorted by bytes, HTML-safe, no trailing newline.
std::string encodeState(const StateMap& state);

// share, NUL, subpath, NUL, local directory.
std::string mountKey(std::string_view share, std::string_view subpath, std::string_view local);

// The file of one mount's own state of kind `kind` ("statcache",
// "skipped", "manifests") beside state.json: dir/kind/<16 hex digits of a hash of the
// mount key>.
std::string mountFile(const std::string& dir, std::string_view kind, std::string_view mountKey);

// The lock of one mount: held by whoever syncs or rewrites it (the daemon
// for each sync, a command for all its work on the mount), so that no two
// processes ever sync one mount at once. `waiting` is called once when
// another holder has it.
Result<FileLock> LockMount(const std::string& dir, std::string_view mountKey, std::stop_token stop = {},
                           const std::function<void()>& waiting = {});

// The paths of a mount whose remote version a pull could not write yet.
// Kept across restarts of the daemon, so that a restart does not let the
// next push drop those remote versions. Missing file: none.
Result<std::vector<std::string>> LoadSkipped(const std::string& dir, std::string_view mountKey);
// Writes them atomically; no paths removes the file.
Result<void> SaveSkipped(const std::string& dir, std::string_view mountKey, const std::vector<std::string>& paths);

// The first mount whose share equals share exactly.
std::optional<Mount> findMount(const Daemon& d, std::string_view share);
// mounts with m replacing the first record of the same share and local
// directory, or with m appended when there is none.
std::vector<Mount> upsertMount(std::vector<Mount> mounts, const Mount& m);
// The joined check's error.
inline const Error ErrNotJoined = Error::sentinel("config.not-joined", "not joined — run: varnix join <hub> <token>");

// Fails with ErrNotJoined: "not joined — run: varnix join <hub> <token>" unless d has a hub
// and a bearer.
Result<void> requireJoined(const Daemon& d);

}  // namespace varnix::config
