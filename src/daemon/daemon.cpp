#include "daemon/daemon.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <filesystem>
#include <random>
#include <vector>

#include "common/names.hpp"
#include "daemon/mount_loop.hpp"
#include "syncer/gitnote.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnix::daemon {

namespace {

constexpr Duration kBackoffStart = 1s;
constexpr Duration kBackoffCap = 30s;
constexpr Duration kRetryStart = 500ms;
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
                                            timing::Clock* clock, const fsys::Ops* fs) {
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
  for (auto& [k, base] : *state) d->records_[k].base = std::move(base);
  if (clock != nullptr) d->clock_ = clock;
  if (fs != nullptr) d->fs_ = fs;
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
  std::map<std::string, std::unique_ptr<MountLoop>> loops;
  auto startLoop = [&](const config::Mount& m, const std::string& bearer) {
    loops[key(m)] = std::make_unique<MountLoop>(*this, m, bearer);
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
      if (w != wanted.end() && *w->second == it->second->mount() && cfg->Bearer == it->second->bearer()) {
        ++it;
        continue;
      }
      if (w == wanted.end()) logf("⏏️  {} -> {}: no longer mounted, stopped syncing", it->second->mount().Share,
                                  it->second->mount().Local);
      loops.erase(it++);  // stops the loop and waits for it
    }
    for (const auto& m : cfg->Mounts) {
      if (loops.contains(key(m))) continue;
      logf("🔗 {} -> {}: mounted, syncing", m.Share, m.Local);
      startLoop(m, cfg->Bearer);
    }
  }
  // Every loop is told at once, so that they wind down side by side.
  for (auto& [k, l] : loops) l->requestStop();
  loops.clear();  // joins each
  if (server) (*server)->stop();
}

void Daemon::registerMount(const config::Mount& m, std::function<void()> nudge) {
  std::lock_guard lk(mu_);
  auto k = key(m);
  Record& r = records_[k];
  r.live = m;
  r.nudge = std::move(nudge);
}

void Daemon::unregisterMount(const config::Mount& m) {
  std::lock_guard lk(mu_);
  auto k = key(m);
  if (auto it = records_.find(k); it != records_.end()) {
    it->second.live.reset();
    it->second.nudge = nullptr;
  }
}

std::string Daemon::getBase(const config::Mount& m) const {
  std::lock_guard lk(mu_);
  auto it = records_.find(key(m));
  return it == records_.end() ? std::string() : it->second.base.value_or("");
}

void Daemon::setBase(const config::Mount& m, const std::string& id) {
  auto k = key(m);
  config::StateMap pending;
  {
    std::lock_guard lk(mu_);
    Record& r = records_[k];
    if (r.base == id && !r.unsaved) return;
    r.base = id;
    r.unsaved = true;
    for (const auto& [rk, rr] : records_)
      if (rr.unsaved) pending[rk] = *rr.base;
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
    if (Record& r = records_[pk]; r.base == pv) r.unsaved = false;
}

void Daemon::loadBase(const config::Mount& m) {
  auto saved = config::LoadState(dir_);
  if (!saved) {
    logf("load state: {}", saved.error().message());
    return;
  }
  auto k = key(m);
  std::lock_guard lk(mu_);
  Record& r = records_[k];
  if (r.unsaved) return;
  if (auto it = saved->find(k); it != saved->end()) r.base = it->second;
  else r.base.reset();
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
  Record& r = records_[k];
  r.lastSync = static_cast<int64_t>(std::time(nullptr));
  r.lastErr.clear();
}

void Daemon::recordErr(const config::Mount& m, const Error& err) {
  std::lock_guard lk(mu_);
  records_[key(m)].lastErr = err.message();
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
    auto& known = records_[key(m)].faultsLogged;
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
  for (const auto& [k, r] : records_) {
    if (!r.live) continue;
    const config::Mount& m = *r.live;
    control::MountState ms;
    ms.Share = m.Share;
    ms.Subpath = m.Subpath;
    ms.Local = m.Local;
    ms.ReadOnly = m.ReadOnly;
    ms.Pinned = m.Pinned;
    ms.BaseSnapshot = r.base.value_or("");
    ms.LastSyncUnix = r.lastSync;
    ms.LastErr = r.lastErr;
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
    for (const auto& [k, r] : records_)
      if (r.nudge) nudges.push_back(r.nudge);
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
    auto& known = records_[key(m)].blockedLogged;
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

}  // namespace varnix::daemon
