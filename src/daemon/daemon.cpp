#include "daemon/daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

#include "hooks/hooks.hpp"
#include "ignore/ignore.hpp"
#include "common/files.hpp"
#include "common/heap.hpp"
#include "common/names.hpp"
#include "ignore/load.hpp"
#include "syncer/gitnote.hpp"
#include "transport/client.hpp"
#include "watch/watch.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnix::daemon {

namespace {

constexpr Duration kDebounce = 300ms;
// A mount's caches are saved once it has been quiet this long, and at the
// latest this long after the first sync the saved ones miss.
constexpr Duration kSaveDelay = 2s;
constexpr Duration kSaveAtMost = 60s;
// Memory a sync freed is handed back only after this much quiet: the next
// sync of a large mount would otherwise fault every page of it in again,
// which costs more than the sync's own work.
constexpr Duration kTrimDelay = 10s;
constexpr Duration kBackoffStart = 1s;
constexpr Duration kBackoffCap = 30s;
constexpr Duration kBackoffReset = 20s;
constexpr Duration kRetryStart = 500ms;
// While the event stream is down, announcements are missed: the head is
// checked this often during the first minute of the outage.
constexpr Duration kPollWhileDown = 2s;
constexpr Duration kPollWindow = 60s;
constexpr Duration kHookTimeout = 60s;
// How often daemon.toml is looked at for mounts added or removed.
constexpr Duration kConfigPoll = 1s;

std::mt19937_64& rng() {
  thread_local std::mt19937_64 g{std::random_device{}()};
  return g;
}

// A uniformly random count of nanoseconds in [0, n); n must be above 0.
int64_t randBelow(int64_t n) { return std::uniform_int_distribution<int64_t>(0, n - 1)(rng()); }

std::string key(const config::Mount& m) { return config::mountKey(m.Share, m.Subpath, m.Local); }

// What a report calls a disk fault that kept files from being written.
std::string_view faultWords(DiskFault f) {
  switch (f) {
    case DiskFault::Full: return "disk full";
    case DiskFault::ReadOnly: return "read-only file system";
    case DiskFault::Failing: return "I/O error";
    case DiskFault::None: break;
  }
  return {};
}

// The disk fault that kept a skipped path from being written, if any.
DiskFault skipFault(const syncer::PullResult& r, const std::string& path) {
  auto it = r.SkipCauses.find(path);
  return it == r.SkipCauses.end() ? DiskFault::None : diskFault(it->second);
}

// A pull that a full, read-only or failing disk kept from writing leaves
// the sync unfinished: it is retried like one that failed on the hub.
Result<void> unwritten(const syncer::PullResult& r) {
  for (const auto& [path, why] : r.SkipCauses)
    if (diskFault(why) != DiskFault::None) return fail(wrapf(why, "{} not written", path));
  return {};
}

// What changes when a file is replaced or rewritten; all zero when it is missing.
std::array<int64_t, 5> fileStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_ino), static_cast<int64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec,
          st.st_ctim.tv_nsec};
}

}  // namespace

Duration nextBackoff(Duration d) {
  if (d <= Duration::zero()) return kBackoffStart;
  return std::min(d * 2, kBackoffCap);
}

Duration nextRetry(Duration d) {
  if (d <= Duration::zero()) return kRetryStart;
  return std::min(d * 2, kBackoffCap);
}

bool transientFailure(const Error& e) {
  return e.isKind(ErrorKind::Unavailable) || e.isKind(ErrorKind::Timeout) || diskFault(e) != DiskFault::None;
}

Duration jittered(Duration d) {
  if (d <= Duration::zero()) return Duration::zero();
  int64_t half = d.count() / 2;
  if (half == 0) return d;
  return Duration(d.count() + randBelow(half) - d.count() / 4);
}

void stdLog(std::string_view line) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char stamp[32];
  size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out += line;
  out += '\n';
  // One write per line so lines of concurrent tasks never interleave.
  for (size_t off = 0; off < out.size();) {
    ssize_t w = ::write(2, out.data() + off, out.size() - off);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      break;
    }
    off += static_cast<size_t>(w);
  }
}

void RequestSlot::nudge() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
    other_ = true;
  }
  cv_.notify_one();
}

void RequestSlot::nudgeHead(std::string head) {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
    announced_ = true;
    // A handful is plenty to decide on; a flood of announcements is just a request.
    if (heads_.size() < 16) heads_.push_back(std::move(head));
    else other_ = true;
  }
  cv_.notify_one();
}

void RequestSlot::nudgePoll() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool RequestSlot::take(std::stop_token st, std::optional<timing::TimePoint> until, Wake* wake) {
  std::unique_lock lk(mu_);
  clock_.waitUntil(cv_, lk, st, until.value_or(timing::TimePoint::max()), [&] { return pending_; });
  if (st.stop_requested()) return false;
  if (wake != nullptr) {
    wake->heads.clear();
    if (pending_ && !other_ && announced_) wake->heads.swap(heads_);
    wake->pollOnly = pending_ && !other_ && !announced_;
    wake->requested = pending_;
  }
  pending_ = false;
  other_ = false;
  announced_ = false;
  heads_.clear();
  return true;
}

Result<std::unique_ptr<Daemon>> Daemon::New(std::string dir, std::string host, LogFn logf, config::Daemon cfg,
                                            timing::Clock* clock) {
  auto settings = config::LoadSettings(dir);
  if (!settings) return fail(settings.error());
  auto guard = secret::New(settings->Secrets.ExtraPatterns);
  if (!guard) return fail(guard.error());
  auto state = config::LoadState(dir);
  if (!state) return fail(state.error());

  std::unique_ptr<Daemon> d(new Daemon());
  d->dir_ = std::move(dir);
  d->cfg_ = std::move(cfg);
  d->host_ = std::move(host);
  d->guard_.emplace(std::move(*guard));
  d->maxBytesPerSec_ = settings->Transfer.MaxKbps > 0 ? settings->Transfer.MaxKbps * 1024 : 0;
  d->compress_ = settings->Transfer.Compress;
  d->ignoreDefaults_ = settings->Sync.IgnoreDefaults;
  d->rescanInterval_ = settings->Sync.RescanSeconds > 0 ? Duration(std::chrono::seconds(settings->Sync.RescanSeconds))
                                                        : Duration(std::chrono::seconds(60));
  d->logf_ = logf ? std::move(logf) : LogFn(stdLog);
  d->state_ = std::move(*state);
  if (clock != nullptr) d->clock_ = clock;
  Daemon* p = d.get();
  d->timer_ = std::jthread([p](std::stop_token st) { p->timerLoop(st); });
  return d;
}

Daemon::~Daemon() {
  timer_.request_stop();
  timerCv_.notify_all();
}

void Daemon::Run(std::stop_token st) {
  control::Handler h;
  h.state = [this] { return state(); };
  h.pause = [this] { Pause(); };
  h.pauseFor = [this](Duration d) { PauseFor(d); };
  h.resume = [this] { Resume(); };
  auto server = control::Serve(st, dir_, std::move(h));
  if (!server) logf("control socket unavailable (introspection/pause disabled): {}", server.error().message());

  // One loop per mount, each with its own stop so that a mount can leave
  // while the others go on.
  struct Loop {
    config::Mount mount;
    std::string bearer;
    std::stop_source stop;
    std::jthread thread;
  };
  std::map<std::string, Loop> loops;
  auto startLoop = [&](const config::Mount& m, const std::string& bearer) {
    Loop& l = loops[key(m)];
    l.mount = m;
    l.bearer = bearer;
    l.thread = std::jthread([this, m, bearer, tok = l.stop.get_token()] { runMount(tok, m, bearer); });
  };
  auto stopLoop = [&](std::map<std::string, Loop>::iterator it) {
    it->second.stop.request_stop();
    it->second.thread.join();
    loops.erase(it);
  };
  for (const auto& m : cfg_.Mounts) startLoop(m, cfg_.Bearer);

  // `mount` and `unmount` change daemon.toml while the daemon runs: the
  // loops follow it, so a new mount starts syncing and a removed one stops.
  const std::string file = (fs::path(dir_) / "daemon.toml").string();
  auto stamp = fileStamp(file);
  while (clock_->sleepFor(st, kConfigPoll)) {
    auto now = fileStamp(file);
    if (now == stamp) continue;
    stamp = now;
    auto cfg = config::LoadDaemon(dir_);
    if (!cfg) {
      logf("daemon.toml: {} — keeping the mounts as they are", cfg.error().message());
      continue;
    }
    std::map<std::string, const config::Mount*> wanted;
    for (const auto& m : cfg->Mounts) wanted[key(m)] = &m;
    for (auto it = loops.begin(); it != loops.end();) {
      auto w = wanted.find(it->first);
      if (w != wanted.end() && *w->second == it->second.mount && cfg->Bearer == it->second.bearer) {
        ++it;
        continue;
      }
      if (w == wanted.end()) logf("⏏️  {} -> {}: no longer mounted, stopped syncing", it->second.mount.Share,
                                  it->second.mount.Local);
      stopLoop(it++);
    }
    for (const auto& m : cfg->Mounts) {
      if (loops.contains(key(m))) continue;
      logf("🔗 {} -> {}: mounted, syncing", m.Share, m.Local);
      startLoop(m, cfg->Bearer);
    }
  }
  // Every loop is told at once, so that they wind down side by side.
  for (auto& [k, l] : loops) l.stop.request_stop();
  loops.clear();  // joins each
  if (server) (*server)->stop();
}

void Daemon::registerMount(const config::Mount& m, std::function<void()> nudge) {
  std::lock_guard lk(mu_);
  auto k = key(m);
  nudges_[k] = std::move(nudge);
  mounts_[k] = m;
}

void Daemon::unregisterMount(const config::Mount& m) {
  std::lock_guard lk(mu_);
  auto k = key(m);
  nudges_.erase(k);
  mounts_.erase(k);
}

std::string Daemon::getBase(const config::Mount& m) const {
  std::lock_guard lk(mu_);
  auto it = state_.find(key(m));
  return it == state_.end() ? std::string() : it->second;
}

void Daemon::setBase(const config::Mount& m, const std::string& id) {
  auto k = key(m);
  config::StateMap pending;
  {
    std::lock_guard lk(mu_);
    auto it = state_.find(k);
    if (it != state_.end() && it->second == id && !unsaved_.contains(k)) return;
    state_[k] = id;
    unsaved_.insert(k);
    for (const auto& u : unsaved_) pending[u] = state_[u];
  }
  // Only this daemon's own keys are written, into the file as it is now:
  // a command beside the daemon changes other keys of it.
  auto r = config::UpdateState(dir_, [&](config::StateMap& s) {
    for (const auto& [pk, pv] : pending) s[pk] = pv;
  });
  if (!r) {
    logf("save state: {}", r.error().message());
    return;
  }
  std::lock_guard lk(mu_);
  for (const auto& [pk, pv] : pending)
    if (state_[pk] == pv) unsaved_.erase(pk);
}

void Daemon::loadBase(const config::Mount& m) {
  auto saved = config::LoadState(dir_);
  if (!saved) {
    logf("load state: {}", saved.error().message());
    return;
  }
  auto k = key(m);
  std::lock_guard lk(mu_);
  if (unsaved_.contains(k)) return;
  if (auto it = saved->find(k); it != saved->end()) state_[k] = it->second;
  else state_.erase(k);
}

std::optional<std::vector<std::string>> Daemon::stillMounted(const config::Mount& m) const {
  std::vector<std::string> others;
  auto cfg = config::LoadDaemon(dir_);
  // Without a readable daemon.toml the mounts stay as the daemon has them.
  const auto& mounts = cfg ? cfg->Mounts : cfg_.Mounts;
  bool found = !cfg || !fs::exists(config::daemonPath(dir_));
  for (const auto& o : mounts) {
    if (o == m) found = true;
    else if (o.Local != m.Local) others.push_back(o.Local);
  }
  if (!found) return std::nullopt;
  return others;
}

void Daemon::recordSync(const config::Mount& m) {
  std::lock_guard lk(mu_);
  auto k = key(m);
  lastSync_[k] = static_cast<int64_t>(std::time(nullptr));
  lastErr_.erase(k);
}

void Daemon::recordErr(const config::Mount& m, const Error& err) {
  std::lock_guard lk(mu_);
  lastErr_[key(m)] = err.message();
}

void Daemon::report(const config::Mount& m, const syncer::PullResult& r) {
  // Paths a disk fault kept out are counted per fault, and a fault is
  // reported once while it lasts, not again on each retry that meets it.
  struct Unwritten {
    size_t count = 0;
    const std::string* first = nullptr;
  };
  std::map<DiskFault, Unwritten> faults;
  std::vector<const std::string*> clashes;
  for (const auto& s : r.Skipped) {
    DiskFault f = skipFault(r, s);
    if (f == DiskFault::None) {
      clashes.push_back(&s);
      continue;
    }
    Unwritten& u = faults[f];
    if (u.count++ == 0) u.first = &s;
  }
  std::set<DiskFault> now;
  std::vector<DiskFault> fresh;
  for (const auto& [f, u] : faults) now.insert(f);
  {
    std::lock_guard lk(mu_);
    auto& known = faultsLogged_[key(m)];
    for (DiskFault f : now)
      if (!known.contains(f)) fresh.push_back(f);
    known = std::move(now);
  }
  if (!r.Written.empty() || !r.Deleted.empty() || !r.Conflicts.empty() || !clashes.empty() || !fresh.empty()) {
    logf("📥 {}: {} written, {} deleted, {} conflicts, {} skipped", m.Share, r.Written.size(), r.Deleted.size(),
         r.Conflicts.size(), r.Skipped.size());
    for (const auto& c : r.Conflicts) {
      logf("   💥 conflict copy: {}", c);
      if (auto note = syncer::gitConflictNote(c); !note.empty()) logf("      {}", note);
    }
    for (const auto* s : clashes) {
      logf("   ⚠️  skipped (filesystem clash): {}", *s);
      if (auto it = r.SkipCauses.find(*s); it != r.SkipCauses.end()) logf("      {}", it->second.message());
    }
    for (DiskFault f : fresh) {
      const Unwritten& u = faults[f];
      std::string more = u.count > 1 ? fmt::format(" and {} more", u.count - 1) : "";
      logf("   ⚠️  not written ({}): {}{}", faultWords(f), *u.first, more);
      logf("      {}", r.SkipCauses.at(*u.first).message());
    }
  }
  for (const auto& e : r.HookErrors) logf("⚠️  {}: {}", m.Share, e);
}

control::State Daemon::state() const {
  control::State s;
  std::lock_guard lk(mu_);
  s.Paused = paused_.load();
  for (const auto& [k, m] : mounts_) {
    control::MountState ms;
    ms.Share = m.Share;
    ms.Subpath = m.Subpath;
    ms.Local = m.Local;
    ms.ReadOnly = m.ReadOnly;
    ms.Pinned = m.Pinned;
    if (auto it = state_.find(k); it != state_.end()) ms.BaseSnapshot = it->second;
    if (auto it = lastSync_.find(k); it != lastSync_.end()) ms.LastSyncUnix = it->second;
    if (auto it = lastErr_.find(k); it != lastErr_.end()) ms.LastErr = it->second;
    s.Mounts.push_back(std::move(ms));
  }
  return s;
}

void Daemon::clearResumeTimer() {
  {
    std::lock_guard lk(mu_);
    resumeAt_.reset();
  }
  timerCv_.notify_all();
}

void Daemon::Pause() {
  clearResumeTimer();
  paused_.store(true);
}

void Daemon::PauseFor(Duration d) {
  Pause();
  {
    std::lock_guard lk(mu_);
    resumeAt_ = clock_->now() + d;
  }
  timerCv_.notify_all();
}

void Daemon::Resume() {
  clearResumeTimer();
  paused_.store(false);
  std::vector<std::function<void()>> nudges;
  {
    std::lock_guard lk(mu_);
    for (const auto& [k, n] : nudges_) nudges.push_back(n);
  }
  for (auto& n : nudges) n();
}

// The resume timer: one task for the daemon's life that fires Resume once
// the armed time of a timed pause has come.
void Daemon::timerLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    if (!resumeAt_) {
      timerCv_.wait(lk, st, [&] { return resumeAt_.has_value(); });
      continue;
    }
    auto at = *resumeAt_;
    bool changed = clock_->waitUntil(timerCv_, lk, st, at, [&] { return resumeAt_ != at; });
    if (st.stop_requested() || changed) continue;
    resumeAt_.reset();
    lk.unlock();
    Resume();
    lk.lock();
  }
}

void Daemon::removeTemps(const config::Mount& m, const std::vector<std::string>& others,
                         const std::vector<std::string>* paths) {
  auto foreign = [&](const fs::path& p) {
    for (const auto& o : others) {
      auto rel = p.lexically_relative(o);
      if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
  };
  int removed = 0;
  auto drop = [&](const fs::path& p) {
    std::error_code ec;
    if (foreign(p) || !fs::is_regular_file(fs::symlink_status(p, ec))) return;
    if (fs::remove(p, ec)) removed++;
  };
  if (paths != nullptr) {
    for (const auto& rel : *paths) drop(fs::path(m.Local) / rel);
  } else {
    std::error_code ec;
    fs::recursive_directory_iterator it(m.Local, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->path().filename().string().starts_with(TempPrefix)) drop(it->path());
  }
  if (removed > 0) logf("🧹 {}: removed {} stale temporary file(s)", m.Share, removed);
}

void Daemon::runMount(std::stop_token st, const config::Mount& m, const std::string& bearer) {
  if (m.Pinned) {
    logf("📌 {} pinned to {} — not live-syncing", m.Share, getBase(m));
    std::mutex mx;
    std::condition_variable_any cv;
    std::unique_lock lk(mx);
    cv.wait(lk, st, [] { return false; });
    return;
  }

  auto client = transport::Client::New(m.Hub);
  client->SetBearer(bearer);
  client->SetCompress(compress_);
  if (maxBytesPerSec_ > 0) client->SetRateLimit(maxBytesPerSec_);

  RequestSlot slot(*clock_);
  registerMount(m, [&slot] { slot.nudge(); });

  // The tasks of this mount end with this stop source: when the daemon
  // stops, or when the loop leaves for any other reason.
  std::stop_source local;
  std::stop_callback chain(st, [&local] { local.request_stop(); });
  std::stop_token lst = local.get_token();

  std::unique_ptr<watch::Watcher> watcher;
  std::jthread forwarder;
  if (auto w = watch::Watcher::New(m.Local, kDebounce); !w) {
    logf("watch {}: {} — falling back to {} rescans (run: varnix doctor)", m.Local, w.error().message(),
         formatDuration(rescanInterval_));
  } else {
    watcher = std::move(*w);
    auto noteLimit = [this, &m, w = watcher.get()] {
      if (w->limitReached() && !limitLogged_.exchange(true))
        logf("watch {}: inotify watch limit reached — part of the tree is not watched and syncs on rescans only; "
             "raise fs.inotify.max_user_watches (run: varnix doctor)",
             m.Local);
    };
    noteLimit();
    forwarder = std::jthread([&slot, w = watcher.get(), lst, noteLimit] {
      while (w->next(lst)) {
        noteLimit();
        slot.nudge();
      }
    });
  }

  std::jthread events([this, lst, &client, &m, &slot] { eventTask(lst, *client, m, slot); });
  std::atomic<bool> rescanDue{false};
  std::jthread rescans([this, lst, &slot, &rescanDue] { rescanTask(lst, slot, rescanDue); });

  syncer::MountMemory memory;
  memory.stat =
      manifest::StatCache::Load(config::mountFile(dir_, "statcache", key(m)), [this](std::string_view l) { logf("{}", l); });
  // The base's manifest from the last run: the first pull asks the hub for
  // what changed since instead of the whole manifest.
  const std::string manifestFile = config::mountFile(dir_, "manifests", key(m));
  memory.manifests = syncer::LoadManifest(manifestFile, getBase(m));
  std::string savedManifest = memory.manifests.id;
  syncer::Carry carry = memory.carry();
  // Paths a pull could not write stay skipped across restarts.
  std::vector<std::string> savedSkipped;
  if (auto s = config::LoadSkipped(dir_, key(m)); s) {
    savedSkipped = std::move(*s);
    carry.Retry = savedSkipped;
  } else {
    logf("{}: {}", m.Share, s.error().message());
  }
  // Syncs list only the directories the watcher saw change; everything is
  // walked at start, on every rescan tick, when the watcher cannot tell,
  // when the ignore rules change and after a failed sync.
  manifest::Scan& scan = memory.scan;
  std::string ignoreText;
  // A sync that failed on a transient error is tried again after a growing,
  // jittered delay, without waiting for a change, event or rescan.
  Duration retryDelay{0};
  std::optional<timing::TimePoint> retryAt;
  // The stat cache is written once the mount has been quiet for a moment,
  // not after every sync: rewriting it costs as much as a sync of a large
  // mount, and losing it costs only a full read.
  std::optional<timing::TimePoint> saveAt, unsavedSince;
  auto save = [&] {
    if (auto s = memory.stat.Save(); !s) logf("{}: {}", m.Share, s.error().message());
    if (memory.manifests.id == getBase(m))
      if (auto s = syncer::SaveManifest(manifestFile, memory.manifests, savedManifest); !s)
        logf("{}: {}", m.Share, s.error().message());
    saveAt.reset();
    unsavedSince.reset();
  };
  // A sync of a large mount frees tens of megabytes of manifests and scans;
  // once the mount idles they go back to the system.
  std::optional<timing::TimePoint> trimAt;
  auto earliest = [&] {
    std::optional<timing::TimePoint> at;
    for (const auto& t : {saveAt, trimAt, retryAt})
      if (t && (!at || *t < *at)) at = t;
    return at;
  };
  RequestSlot::Wake wake;
  if (!paused_.load()) slot.nudge();
  bool failed = false;
  bool sweep = true;
  while (slot.take(lst, earliest(), &wake)) {
    const auto now = clock_->now();
    if (!wake.requested) {
      if (saveAt && now >= *saveAt) save();
      if (trimAt && now >= *trimAt) {
        heap::Trim();
        trimAt.reset();
      }
    }
    // Nothing asked for and no retry due: only the save was.
    if (!wake.requested && (!retryAt || now < *retryAt)) continue;
    // After a failure a check of the head adds nothing: a retry already
    // waits its turn, and a refusal waits for a change, event or rescan.
    if (wake.pollOnly && failed && (!retryAt || now < *retryAt)) continue;
    retryAt.reset();
    if (paused_.load()) continue;
    // The hub announcing the snapshot this mount already stands on (its own
    // push, typically) needs no sync; announcements come in order, so the
    // last one is the head.
    if (!wake.heads.empty() && wake.heads.back() == getBase(m)) continue;
    if (watcher) {
      auto ch = watcher->takeChanges();
      if (ch.all) scan.full = true;
      scan.changed.insert(ch.dirs.begin(), ch.dirs.end());
      scan.trees.insert(ch.trees.begin(), ch.trees.end());
    } else {
      scan.full = true;
    }
    if (rescanDue.exchange(false)) scan.full = true;
    auto text = readFile((fs::path(m.Local) / ignore::IgnoreFileName).string());
    if (std::string now = text ? std::move(*text) : std::string(); now != ignoreText) {
      scan.full = true;
      ignoreText = std::move(now);
    }
    // A command beside the daemon (mount, restore, deploy, unmount) holds
    // this lock for all its work on the mount, so the two never sync it at
    // once; the base it leaves is read back below.
    auto held = config::LockMount(dir_, key(m), lst);
    if (!held) {
      if (lst.stop_requested()) break;
      logf("{}: {}", m.Share, held.error().message());
      recordErr(m, held.error());
      continue;
    }
    auto others = stillMounted(m);
    if (!others) continue;
    loadBase(m);
    // Temporary files found now belong to writers that are gone: at start
    // the whole mount is swept, later what each build comes across.
    if (sweep) removeTemps(m, *others, nullptr);
    sweep = false;
    scan.temps.clear();
    Result<void> r = syncOverride_ ? syncOverride_(m, lst) : syncMount(*client, m, lst, carry);
    if (!scan.temps.empty()) removeTemps(m, *others, &scan.temps);
    scan.temps.clear();
    *held = FileLock();
    failed = !r;
    if (!r) scan.full = true;
    if (!unsavedSince) unsavedSince = clock_->now();
    saveAt = std::min(clock_->now() + kSaveDelay, *unsavedSince + kSaveAtMost);
    trimAt = clock_->now() + kTrimDelay;
    if (carry.Retry != savedSkipped) {
      if (auto s = config::SaveSkipped(dir_, key(m), carry.Retry); s) savedSkipped = carry.Retry;
      else logf("{}: {}", m.Share, s.error().message());
    }
    if (r || lst.stop_requested() || !transientFailure(r.error())) {
      retryDelay = Duration::zero();
      continue;
    }
    retryDelay = nextRetry(retryDelay);
    retryAt = clock_->now() + jittered(retryDelay);
  }

  if (saveAt) save();
  local.request_stop();
  events.join();
  rescans.join();
  if (watcher) (void)watcher->Close();
  if (forwarder.joinable()) forwarder.join();
  unregisterMount(m);
}

void Daemon::eventTask(std::stop_token st, transport::Client& client, const config::Mount& m, RequestSlot& slot) {
  Duration backoff{0};
  // When the current outage of the stream began (it is down until opened).
  timing::TimePoint downSince = clock_->now();
  while (!st.stop_requested()) {
    auto start = clock_->now();
    bool opened = false;
    // A head announced while the stream was down is caught up on by one
    // sync as soon as the stream is back.
    auto r = client.Events(
        st, m.Share, [&slot](const std::string&, const std::string& head) { slot.nudgeHead(head); },
        [&slot, &opened] {
          opened = true;
          slot.nudge();
        });
    if (st.stop_requested()) return;
    auto end = clock_->now();
    if (opened) downSince = end;
    if (end - start > kBackoffReset) backoff = Duration::zero();
    backoff = nextBackoff(backoff);
    Duration delay = jittered(backoff);
    logf("events {} reconnecting in ~{}: {}", m.Share, formatDuration(roundDuration(delay, 1ms)),
         r ? std::string("<nil>") : r.error().message());
    // Announcements made meanwhile are missed, so early in an outage the
    // head is checked every few seconds instead of only at reconnect or rescan.
    for (auto wakeAt = end + delay;;) {
      auto now = clock_->now();
      if (now >= wakeAt) break;
      Duration step = std::min<Duration>(wakeAt - now, kPollWhileDown);
      if (!clock_->sleepFor(st, step)) return;
      if (clock_->now() < wakeAt && clock_->now() - downSince < kPollWindow) slot.nudgePoll();
    }
  }
}

void Daemon::rescanTask(std::stop_token st, RequestSlot& slot, std::atomic<bool>& due) {
  // A random first tick spreads the rescans of several mounts.
  if (!clock_->sleepFor(st, Duration(randBelow(rescanInterval_.count())))) return;
  auto next = clock_->now();
  for (;;) {
    next += rescanInterval_;
    std::mutex mx;
    std::condition_variable_any cv;
    std::unique_lock lk(mx);
    clock_->waitUntil(cv, lk, st, next, [] { return false; });
    if (st.stop_requested()) return;
    due.store(true);
    slot.nudge();
  }
}

void Daemon::reportPush(const config::Mount& m, const syncer::PushResult& p, const std::string& pulled) {
  if (!p.Snapshot.empty() && p.Snapshot != pulled)
    logf("📤 {}: pushed {} ({} files, {} blobs uploaded)", m.Share, shortID(p.Snapshot), p.Files, p.Uploaded);
  // Each path once while it stays blocked, not on every sync.
  std::set<std::string> now(p.Blocked.begin(), p.Blocked.end());
  std::vector<std::string> fresh;
  {
    std::lock_guard lk(mu_);
    auto& known = blockedLogged_[key(m)];
    for (const auto& b : now)
      if (!known.contains(b)) fresh.push_back(b);
    known = std::move(now);
  }
  for (const auto& b : fresh) logf("🔐 {}: {} blocked from upload (it looks like a secret)", m.Share, b);
}

void Daemon::recordUnreadable(const config::Mount& m, const std::vector<manifest::Unreadable>& u) {
  if (u.empty()) return;
  // The sync went through; what it had to leave out shows as the mount's
  // last error until a sync reads everything again.
  std::string msg = u.front().error.message() + " (left out of the sync";
  if (u.size() > 1) msg += fmt::format(", with {} more unreadable", u.size() - 1);
  msg += ")";
  logf("⚠️  {}: {}", m.Share, msg);
  recordErr(m, Error(std::move(msg)));
}

void Daemon::recordSkipped(const config::Mount& m, const syncer::PullResult& r) {
  // A write that failed (a full disk, say) shows as the mount's last error
  // until a sync writes it; a disk fault before any clash.
  if (r.SkipCauses.empty()) return;
  auto shown = std::find_if(r.SkipCauses.begin(), r.SkipCauses.end(),
                            [](const auto& c) { return diskFault(c.second) != DiskFault::None; });
  if (shown == r.SkipCauses.end()) shown = r.SkipCauses.begin();
  const auto& [path, why] = *shown;
  std::string msg = fmt::format("{} not written: {}", path, why.message());
  if (r.SkipCauses.size() > 1) msg += fmt::format(" (and {} more)", r.SkipCauses.size() - 1);
  recordErr(m, Error(std::move(msg)));
}

Result<void> Daemon::syncMount(transport::Client& client, const config::Mount& m, std::stop_token st,
                               syncer::Carry& carry) {
  auto matcher = ignore::LoadMountIgnores(m.Local, m.Exclude, ignoreDefaults_);
  if (!matcher) {
    logf("ignore {}: {}", m.Local, matcher.error().message());
    recordErr(m, matcher.error());
    return fail(matcher.error());
  }
  std::string base = getBase(m);
  int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  hooks::Runner runner = hooks::New(m.Local, m.Share, host_, m.Hub);
  runner.Timeout = kHookTimeout;
  runner.Stop = st;
  const syncer::MountSpec spec{.client = client,
                               .root = m.Local,
                               .share = m.Share,
                               .subpath = m.Subpath,
                               .matcher = &*matcher,
                               .guard = guard_ ? &*guard_ : nullptr,
                               .host = host_};
  const syncer::Options opt{.stamp = stamp, .runner = &runner, .stop = st, .carry = carry};

  if (m.ReadOnly) {
    auto r = syncer::Pull(spec, base, opt);
    if (!r) {
      if (st.stop_requested()) return {};  // cut short by the daemon stopping
      logf("pull {}: {}", m.Share, r.error().message());
      recordErr(m, r.error());
      return fail(r.error());
    }
    if (!r->Vetoed) carry.Retry = r->Skipped;
    setBase(m, r->Snapshot);
    recordSync(m);
    recordSkipped(m, *r);
    report(m, *r);
    return unwritten(*r);
  }
  auto r = syncer::Sync(spec, base, opt);
  if (!r) {
    if (st.stop_requested()) return {};  // cut short by the daemon stopping
    logf("sync {}: {}", m.Share, r.error().message());
    recordErr(m, r.error());
    return fail(r.error());
  }
  carry.Retry = r->Pull.Skipped;
  setBase(m, r->Base);
  recordSync(m);
  recordUnreadable(m, r->Unreadable);
  recordSkipped(m, r->Pull);
  report(m, r->Pull);
  if (r->Push) reportPush(m, *r->Push, r->Pull.Snapshot);
  return unwritten(r->Pull);
}

}  // namespace varnix::daemon
