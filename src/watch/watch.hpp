// A debounced change signal for a whole directory tree. Signals carry no
// paths; the directories that changed are collected beside them, so that
// whoever receives one can rescan just those.
#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace varnix::watch {

// What changed in the tree since the last look.
struct Changes {
  bool all = false;               // the watcher cannot tell: rescan everything
  std::vector<std::string> dirs;  // directories whose entries changed, relative to the root ("" is the root), sorted
  // Directories that appeared (made or moved in): what they held before
  // their watch began raised no event, so their whole sub-tree is new.
  std::vector<std::string> trees;
};

// The most directories this user may watch at once, as the system tells
// it; 0 when it does not say.
uint64_t watchLimit();

class Watcher {
 public:
  // Watches root and every directory below it; a change anywhere becomes one
  // signal once the tree has been quiet for debounce. A root that does not
  // exist gives a watcher with nothing under watch.
  static Result<std::unique_ptr<Watcher>> New(const std::string& root, Duration debounce);

  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Waits for the next signal. False when st fires or the watcher has
  // stopped with no signal pending (a signal queued before Close is still
  // delivered).
  bool next(std::stop_token st);
  // Takes a pending signal without waiting.
  bool tryNext();

  // The directories that changed since the last call. `all` when events
  // were lost (the kernel's queue overflowed), part of the tree is not
  // watched (the watch limit) or the watcher has stopped.
  Changes takeChanges();

  // Stops the watcher and releases the notifier; safe from any thread and
  // more than once (later calls return success).
  Result<void> Close();

  // True once the kernel refused a watch because the per-user watch limit
  // was reached; the watcher keeps the directories it already has.
  bool limitReached() const { return limitReached_.load(); }
  // Number of directories under watch.
  size_t watched() const;

 private:
  Watcher() = default;
  void addTree(const std::string& dir);
  void addDir(const std::string& path);
  void loop(std::stop_token st);
  void signal();
  void finish();

  void noteChanged(const std::string& dir, bool tree = false);

  std::string root_;
  int fd_ = -1;       // inotify descriptor
  int wake_[2] = {-1, -1};  // self-pipe that ends the loop
  Duration debounce_{};
  std::atomic<bool> limitReached_{false};
  std::atomic<bool> closed_{false};

  mutable std::mutex wdMu_;
  std::unordered_map<int, std::string> dirs_;  // watch descriptor -> path

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;  // the one-slot signal queue
  bool stopped_ = false;
  std::set<std::string> changed_;  // relative directories, since the last takeChanges
  std::set<std::string> trees_;    // relative directories that appeared, since the last takeChanges
  bool lost_ = false;              // events were lost since the last takeChanges

  std::jthread thread_;
};

}  // namespace varnix::watch
