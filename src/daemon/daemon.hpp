// The long-running sync process: one loop per mount keeps it live (local
// changes, hub events and a periodic rescan all become sync requests); the
// daemon starts and stops the loops as daemon.toml changes, and shows them
// on the control channel.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/disk_fault.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "common/fsys.hpp"
#include "config/config.hpp"
#include "control/control.hpp"
#include "secret/secret.hpp"
#include "syncer/syncer.hpp"

namespace varnix::daemon {

class MountLoop;

// Receives one whole message line (no newline).
using LogFn = std::function<void(std::string_view)>;

// The next reconnect delay of the event stream: 1 s from nothing, then
// doubling up to 30 s.
Duration nextBackoff(Duration d);
// d spread uniformly from 0.75 d up to (excluding) 1.25 d.
Duration jittered(Duration d);
// The next delay before a sync that failed on a transient hub error is
// tried again: 0.5 s from nothing, then doubling up to 30 s.
Duration nextRetry(Duration d);
// Whether a failed sync is worth retrying on its own: the hub could not be
// reached, timed out or failed on its side (5xx), or the local disk was
// full, read-only or failing (it may recover without any change to the
// mount that would wake a sync). Refusals (4xx) and other local errors wait
// for the next change, event or rescan.
bool transientFailure(const Error& e);

// The standard logger: "YYYY/MM/DD HH:MM:SS message" on standard error,
// one write per line.
void stdLog(std::string_view line);

// Room for exactly one pending sync request.
class RequestSlot {
 public:
  explicit RequestSlot(timing::Clock& clock = timing::steady()) : clock_(clock) {}

  // What a take found pending.
  struct Wake {
    // The announced heads, when every request since the last take was an
    // announcement (else empty).
    std::vector<std::string> heads;
    // Only the event stream's checks while it is down were posted.
    bool pollOnly = false;
    // Anything was posted (false: the wait reached its time first).
    bool requested = false;
  };

  // Posts a request without waiting; dropped when one is already pending.
  void nudge();
  // Posts a request caused by the hub announcing `head`.
  void nudgeHead(std::string head);
  // Posts a check of the head while announcements cannot arrive.
  void nudgePoll();
  // Waits for a request and takes it; false when st fires first. With
  // `until`, also returns true once that time has come (with nothing in
  // `wake`).
  bool take(std::stop_token st, std::optional<timing::TimePoint> until = {}, Wake* wake = nullptr);

 private:
  timing::Clock& clock_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
  bool other_ = false;               // a request that was not an announcement
  bool announced_ = false;           // an announcement
  std::vector<std::string> heads_;  // announced since the last take
};

// What a mount's loop knows of it beyond its caches: its base and outcomes,
// and what it logged of them. It outlives the loop: a loop of the same
// mount that starts again goes on from it.
struct MountRecord {
  std::optional<std::string> base;  // the mount's key in state.json, as the loop has it
  bool unsaved = false;             // the last save of base failed
  int64_t lastSync = 0;
  std::string lastErr;
  std::set<std::string> blockedLogged;  // the blocked paths logged
  std::set<DiskFault> faultsLogged;     // the disk faults of its last report
};

class Daemon {
 public:
  // clock and the file system the mounts are read and written through are
  // the real ones unless a test brings its own (which must outlive the daemon).
  static Result<std::unique_ptr<Daemon>> New(std::string dir, std::string host, LogFn logf, config::Daemon cfg,
                                             timing::Clock* clock = nullptr, const fsys::Ops* fs = nullptr);
  ~Daemon();

  // Runs the control server and one loop per configured mount until st
  // fires and every loop has ended; mounts added to or removed from
  // daemon.toml meanwhile start or stop their loops.
  void Run(std::stop_token st);

  void Pause();
  // Pauses and resumes by itself once d has passed; a later pause of either
  // kind replaces the pending resume.
  void PauseFor(Duration d);
  void Resume();
  bool paused() const { return paused_.load(); }

  // The live state as the control channel reports it, read in one hold of mu.
  control::State state() const;

  Duration rescanInterval() const { return rescanInterval_; }
  int64_t maxBytesPerSec() const { return maxBytesPerSec_; }
  bool compress() const { return compress_; }
  bool ignoreDefaults() const { return ignoreDefaults_; }

  // Replaces the sync of a mount (tests drive the loop without a hub); a
  // failure is retried as the real sync's would be. It records its outcomes
  // through the loop, as the real sync does.
  using SyncFn = std::function<Result<void>(MountLoop&, std::stop_token)>;
  void setSyncForTesting(SyncFn fn) { syncOverride_ = std::move(fn); }

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    logf_(fmt::format(f, std::forward<Args>(args)...));
  }

 private:
  // A loop reads the daemon's settings and reports through its records.
  friend class MountLoop;

  Daemon() = default;
  // Starts m's loop, going on from what an earlier loop of m left.
  void startLoop(const config::Mount& m, const std::string& bearer);
  // Stops the loop and keeps what the next loop of its mount goes on from.
  void endLoop(std::unique_ptr<MountLoop> loop);
  // Ticks every rescan interval: sets `due` (the next sync walks the whole
  // mount) and posts a request.
  void rescanTask(std::stop_token st, RequestSlot& slot, std::atomic<bool>& due);
  void clearResumeTimer();
  void timerLoop(std::stop_token st);
  // The local directories of the other mounts, read from daemon.toml under
  // m's lock; nothing when daemon.toml no longer holds m as this loop runs
  // it (a command beside the daemon removed or changed it meanwhile, and
  // the config watch stops or restarts the loop).
  std::optional<std::vector<std::string>> stillMounted(const config::Mount& m) const;

  std::string dir_;
  config::Daemon cfg_;
  std::string host_;
  std::optional<secret::Guard> guard_;
  int64_t maxBytesPerSec_ = 0;
  bool compress_ = false;
  bool ignoreDefaults_ = false;
  Duration rescanInterval_{std::chrono::seconds(60)};
  LogFn logf_;
  timing::Clock* clock_ = &timing::steady();
  const fsys::Ops* fs_ = &fsys::posix();
  std::atomic<bool> paused_{false};
  std::atomic<bool> limitLogged_{false};
  SyncFn syncOverride_;

  mutable std::mutex mu_;
  // The running loops, by mount key; each owns its mount's status and its
  // key of state.json.
  std::map<std::string, std::unique_ptr<MountLoop>> loops_;
  // What ended loops left, by mount key, for a loop of the same mount that
  // starts again (daemon.toml changed under it).
  std::map<std::string, MountRecord> ended_;
  std::optional<timing::TimePoint> resumeAt_;  // the resume timer
  std::condition_variable_any timerCv_;

  std::jthread timer_;  // last: stops before the fields it uses go away
};

}  // namespace varnix::daemon
