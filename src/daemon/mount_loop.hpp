// One live mount: the loop that turns its local changes, hub events and
// rescans into syncs, and everything the mount keeps between syncs (its
// request slot, watcher, save, trim and retry timers, memory and skipped
// list), its status for the control channel, and its key of state.json.
// The daemon starts and stops these loops and shows their status.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/duration.hpp"
#include "common/error.hpp"
#include "config/config.hpp"
#include "control/control.hpp"
#include "daemon/daemon.hpp"
#include "syncer/syncer.hpp"

namespace varnix::transport {
class Client;
}
namespace varnix::watch {
class Watcher;
}

namespace varnix::daemon {

class MountLoop {
 public:
  // Starts syncing m on a thread of its own, going on from what an earlier
  // loop of m left; d must outlive the loop.
  MountLoop(Daemon& d, config::Mount m, std::string bearer, MountRecord from = {});
  // Stops the loop (if not yet asked to) and waits for it to end.
  ~MountLoop();
  MountLoop(const MountLoop&) = delete;
  MountLoop& operator=(const MountLoop&) = delete;

  // Asks the loop to end without waiting for it.
  void requestStop() { thread_.request_stop(); }
  // Asks the loop to end and waits for it.
  void stop();
  // Posts a sync request.
  void nudge() { slot_.nudge(); }

  const config::Mount& mount() const { return m_; }
  const std::string& key() const { return key_; }
  const std::string& bearer() const { return bearer_; }

  // The mount as the control channel shows it; none unless the loop is
  // syncing it (a pinned mount, or a loop that ended, shows nothing).
  std::optional<control::MountState> state() const;
  // What the next loop of this mount goes on from.
  MountRecord record() const;

  // A sync's outcomes, recorded by the loop's own sync (and by a test's
  // stand-in for it). The base is the mount's key of state.json: saved
  // there through config::UpdateState, this key alone.
  std::string base() const;
  void setBase(const std::string& id);
  void recordSync();
  void recordErr(const Error& err);
  // Paths a pull could not write show as the mount's last error.
  void recordSkipped(const syncer::PullResult& r);
  // Files left out as unreadable show as the mount's last error too.
  void recordUnreadable(const std::vector<manifest::Unreadable>& u);
  // Logs what a pull did; a disk fault once while it lasts.
  void report(const syncer::PullResult& r);
  // Logs a push that made a snapshot, and paths newly kept out as secrets.
  void reportPush(const syncer::PushResult& p, const std::string& pulled);

 private:
  // Takes the base from state.json, where a command beside the daemon may
  // have moved it; a base that could not be saved stays as it is.
  void loadBase();
  void run(std::stop_token st);
  // Handles one take of the request slot; false when the loop must end.
  bool step(std::stop_token st, const RequestSlot::Wake& wake);
  // One sync of the mount; its failure, if any, is already logged and recorded.
  Result<void> sync(std::stop_token st);
  void save();
  std::optional<timing::TimePoint> earliest() const;
  void eventTask(std::stop_token st);
  // Removes the temporary files at `paths` (mount-relative; all of the
  // mount when empty): with the mount's lock held, their writers are gone.
  // Those inside another mount's directory belong to that mount's writers.
  void removeTemps(const std::vector<std::string>& others, const std::vector<std::string>* paths);

  Daemon& d_;
  const config::Mount m_;
  const std::string bearer_;
  const std::string key_;
  RequestSlot slot_;
  std::unique_ptr<transport::Client> client_;
  std::unique_ptr<watch::Watcher> watcher_;
  std::atomic<bool> rescanDue_{false};

  syncer::MountMemory memory_;
  syncer::Carry carry_;
  std::vector<std::string> savedSkipped_;
  // The mount's ignore file as the last sync found it: a change walks the
  // whole mount.
  std::string ignoreText_;
  // A sync that failed on a transient error is tried again after a growing,
  // jittered delay, without waiting for a change, event or rescan.
  Duration retryDelay_{0};
  std::optional<timing::TimePoint> retryAt_;
  // The stat cache is written once the mount has been quiet for a moment,
  // not after every sync: rewriting it costs as much as a sync of a large
  // mount, and losing it costs only a full read.
  std::optional<timing::TimePoint> saveAt_, unsavedSince_;
  // A sync of a large mount frees tens of megabytes of manifests and scans;
  // once the mount idles they go back to the system.
  std::optional<timing::TimePoint> trimAt_;
  bool failed_ = false;  // the last sync failed
  bool sweep_ = true;    // the next sync first removes the mount's stale temporary files

  mutable std::mutex mu_;  // guards record_ and live_: the control channel reads them
  MountRecord record_;
  bool live_ = false;  // syncing: shows in the daemon's state

  std::jthread thread_;  // last: stops before the fields it uses go away
};

}  // namespace varnix::daemon
