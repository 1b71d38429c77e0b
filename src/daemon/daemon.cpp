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
  // Each loop reads its own key; a state.json that cannot be read at all
  // stops the daemon here rather than every mount later.
  if (auto state = config::LoadState(dir); !state) return fail(state.error());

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
    std::vector<std::unique_ptr<MountLoop>> gone;
    {
      std::lock_guard lk(mu_);
      for (auto it = loops_.begin(); it != loops_.end();) {
        auto w = wanted.find(it->first);
        if (w != wanted.end() && *w->second == it->second->mount() && cfg->Bearer == it->second->bearer()) {
          ++it;
          continue;
        }
        if (w == wanted.end()) logf("⏏️  {} -> {}: no longer mounted, stopped syncing", it->second->mount().Share,
                                    it->second->mount().Local);
        gone.push_back(std::move(it->second));
        it = loops_.erase(it);
      }
    }
    // Waited for without the lock: a loop reports through the daemon until it ends.
    for (auto& l : gone) endLoop(std::move(l));
    for (const auto& m : cfg->Mounts) {
      {
        std::lock_guard lk(mu_);
        if (loops_.contains(key(m))) continue;
      }
      logf("🔗 {} -> {}: mounted, syncing", m.Share, m.Local);
      startLoop(m, cfg->Bearer);
    }
  }
  std::map<std::string, std::unique_ptr<MountLoop>> loops;
  {
    std::lock_guard lk(mu_);
    loops.swap(loops_);
  }
  // Every loop is told at once, so that they wind down side by side.
  for (auto& [k, l] : loops) l->requestStop();
  for (auto& [k, l] : loops) endLoop(std::move(l));
  if (server) (*server)->stop();
}

void Daemon::startLoop(const config::Mount& m, const std::string& bearer) {
  const std::string k = key(m);
  MountRecord from;
  {
    std::lock_guard lk(mu_);
    if (auto left = ended_.extract(k)) from = std::move(left.mapped());
  }
  auto loop = std::make_unique<MountLoop>(*this, m, bearer, std::move(from));
  std::lock_guard lk(mu_);
  loops_[k] = std::move(loop);
}

void Daemon::endLoop(std::unique_ptr<MountLoop> loop) {
  loop->stop();
  MountRecord left = loop->record();
  std::lock_guard lk(mu_);
  ended_[loop->key()] = std::move(left);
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

control::State Daemon::state() const {
  control::State s;
  std::lock_guard lk(mu_);
  s.Paused = paused_.load();
  for (const auto& [k, l] : loops_)
    if (auto ms = l->state()) s.Mounts.push_back(std::move(*ms));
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
  std::lock_guard lk(mu_);
  for (const auto& [k, l] : loops_) l->nudge();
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

}  // namespace varnix::daemon
