#include "daemon/mount_loop.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "common/files.hpp"
#include "common/heap.hpp"
#include "common/names.hpp"
#include "hooks/hooks.hpp"
#include "ignore/ignore.hpp"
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
constexpr Duration kBackoffReset = 20s;
// While the event stream is down, announcements are missed: the head is
// checked this often during the first minute of the outage.
constexpr Duration kPollWhileDown = 2s;
constexpr Duration kPollWindow = 60s;
constexpr Duration kHookTimeout = 60s;

// A pull that a full, read-only or failing disk kept from writing leaves
// the sync unfinished: it is retried like one that failed on the hub.
Result<void> unwritten(const syncer::PullResult& r) {
  for (const auto& [path, why] : r.SkipCauses)
    if (diskFault(why) != DiskFault::None) return fail(wrapf(why, "{} not written", path));
  return {};
}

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

}  // namespace

MountLoop::MountLoop(Daemon& d, config::Mount m, std::string bearer, MountRecord from)
    : d_(d),
      m_(std::move(m)),
      bearer_(std::move(bearer)),
      key_(config::mountKey(m_.Share, m_.Subpath, m_.Local)),
      slot_(*d.clock_),
      record_(std::move(from)) {
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

MountLoop::~MountLoop() = default;

void MountLoop::stop() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void MountLoop::run(std::stop_token st) {
  loadBase();
  if (m_.Pinned) {
    d_.logf("📌 {} pinned to {} — not live-syncing", m_.Share, base());
    std::mutex mx;
    std::condition_variable_any cv;
    std::unique_lock lk(mx);
    cv.wait(lk, st, [] { return false; });
    return;
  }

  client_ = transport::Client::New(m_.Hub);
  client_->SetBearer(bearer_);
  client_->SetCompress(d_.compress_);
  if (d_.maxBytesPerSec_ > 0) client_->SetRateLimit(d_.maxBytesPerSec_);

  {
    std::lock_guard lk(mu_);
    live_ = true;
  }

  // The tasks of this mount end with this stop source: when the daemon
  // stops, or when the loop leaves for any other reason.
  std::stop_source local;
  std::stop_callback chain(st, [&local] { local.request_stop(); });
  std::stop_token lst = local.get_token();

  std::jthread forwarder;
  if (auto w = watch::Watcher::New(m_.Local, kDebounce); !w) {
    d_.logf("watch {}: {} — falling back to {} rescans (run: varnix doctor)", m_.Local, w.error().message(),
            formatDuration(d_.rescanInterval_));
  } else {
    watcher_ = std::move(*w);
    auto noteLimit = [this, w = watcher_.get()] {
      if (w->limitReached() && !d_.limitLogged_.exchange(true))
        d_.logf(
            "watch {}: inotify watch limit reached — part of the tree is not watched and syncs on rescans only; "
            "raise fs.inotify.max_user_watches (run: varnix doctor)",
            m_.Local);
    };
    noteLimit();
    forwarder = std::jthread([this, w = watcher_.get(), lst, noteLimit] {
      while (w->next(lst)) {
        noteLimit();
        slot_.nudge();
      }
    });
  }

  std::jthread events([this, lst] { eventTask(lst); });
  std::jthread rescans([this, lst] { d_.rescanTask(lst, slot_, rescanDue_); });

  // What the last run knew: the first pull asks the hub only for what
  // changed since the base, and a start with nothing changed sends nothing.
  memory_ = syncer::MountMemory::Load([this](std::string_view kind) { return config::mountFile(d_.dir_, kind, key_); },
                                      base(), *d_.fs_, [this](std::string_view l) { d_.logf("{}", l); });
  carry_ = memory_.carry();
  // Paths a pull could not write stay skipped across restarts.
  if (auto s = config::LoadSkipped(d_.dir_, key_); s) {
    savedSkipped_ = std::move(*s);
    carry_.Retry = savedSkipped_;
  } else {
    d_.logf("{}: {}", m_.Share, s.error().message());
  }

  RequestSlot::Wake wake;
  if (!d_.paused_.load()) slot_.nudge();
  while (slot_.take(lst, earliest(), &wake))
    if (!step(lst, wake)) break;

  if (saveAt_) save();
  local.request_stop();
  events.join();
  rescans.join();
  if (watcher_) (void)watcher_->Close();
  if (forwarder.joinable()) forwarder.join();
  std::lock_guard lk(mu_);
  live_ = false;
}

void MountLoop::save() {
  memory_.Save(base(), [this](std::string_view l) { d_.logf("{}: {}", m_.Share, l); });
  saveAt_.reset();
  unsavedSince_.reset();
}

std::optional<timing::TimePoint> MountLoop::earliest() const {
  std::optional<timing::TimePoint> at;
  for (const auto& t : {saveAt_, trimAt_, retryAt_})
    if (t && (!at || *t < *at)) at = t;
  return at;
}

bool MountLoop::step(std::stop_token lst, const RequestSlot::Wake& wake) {
  timing::Clock& clock = *d_.clock_;
  // Syncs list only the directories the watcher saw change; everything is
  // walked at start, on every rescan tick, when the watcher cannot tell,
  // when the ignore rules change and after a failed sync.
  manifest::Scan& scan = memory_.scan;
  const auto now = clock.now();
  if (!wake.requested) {
    if (saveAt_ && now >= *saveAt_) save();
    if (trimAt_ && now >= *trimAt_) {
      heap::Trim();
      trimAt_.reset();
    }
  }
  // Nothing asked for and no retry due: only the save was.
  if (!wake.requested && (!retryAt_ || now < *retryAt_)) return true;
  // After a failure a check of the head adds nothing: a retry already
  // waits its turn, and a refusal waits for a change, event or rescan.
  if (wake.pollOnly && failed_ && (!retryAt_ || now < *retryAt_)) return true;
  retryAt_.reset();
  if (d_.paused_.load()) return true;
  // The hub announcing the snapshot this mount already stands on (its own
  // push, typically) needs no sync; announcements come in order, so the
  // last one is the head.
  if (!wake.heads.empty() && wake.heads.back() == base()) return true;
  if (watcher_) {
    auto ch = watcher_->takeChanges();
    if (ch.all) scan.full = true;
    scan.changed.insert(ch.dirs.begin(), ch.dirs.end());
    scan.trees.insert(ch.trees.begin(), ch.trees.end());
  } else {
    scan.full = true;
  }
  if (rescanDue_.exchange(false)) scan.full = true;
  auto text = readFile((fs::path(m_.Local) / ignore::IgnoreFileName).string(), *d_.fs_);
  if (std::string now = text ? std::move(*text) : std::string(); now != ignoreText_) {
    scan.full = true;
    ignoreText_ = std::move(now);
  }
  // A command beside the daemon (mount, restore, deploy, unmount) holds
  // this lock for all its work on the mount, so the two never sync it at
  // once; the base it leaves is read back below.
  auto held = config::LockMount(d_.dir_, key_, lst);
  if (!held) {
    if (lst.stop_requested()) return false;
    d_.logf("{}: {}", m_.Share, held.error().message());
    recordErr(held.error());
    return true;
  }
  auto others = d_.stillMounted(m_);
  if (!others) return true;
  loadBase();
  // Temporary files found now belong to writers that are gone: at start
  // the whole mount is swept, later what each build comes across.
  if (sweep_) removeTemps(*others, nullptr);
  sweep_ = false;
  scan.temps.clear();
  Result<void> r = d_.syncOverride_ ? d_.syncOverride_(*this, lst) : sync(lst);
  if (!scan.temps.empty()) removeTemps(*others, &scan.temps);
  scan.temps.clear();
  *held = FileLock();
  failed_ = !r;
  if (!r) scan.full = true;
  if (!unsavedSince_) unsavedSince_ = clock.now();
  saveAt_ = std::min(clock.now() + kSaveDelay, *unsavedSince_ + kSaveAtMost);
  trimAt_ = clock.now() + kTrimDelay;
  if (carry_.Retry != savedSkipped_) {
    if (auto s = config::SaveSkipped(d_.dir_, key_, carry_.Retry); s) savedSkipped_ = carry_.Retry;
    else d_.logf("{}: {}", m_.Share, s.error().message());
  }
  if (r || lst.stop_requested() || !transientFailure(r.error())) {
    retryDelay_ = Duration::zero();
    return true;
  }
  retryDelay_ = nextRetry(retryDelay_);
  retryAt_ = clock.now() + jittered(retryDelay_);
  return true;
}

void MountLoop::eventTask(std::stop_token st) {
  timing::Clock& clock = *d_.clock_;
  Duration backoff{0};
  // When the current outage of the stream began (it is down until opened).
  timing::TimePoint downSince = clock.now();
  while (!st.stop_requested()) {
    auto start = clock.now();
    bool opened = false;
    // A head announced while the stream was down is caught up on by one
    // sync as soon as the stream is back.
    auto r = client_->Events(
        st, m_.Share, [this](const std::string&, const std::string& head) { slot_.nudgeHead(head); },
        [this, &opened] {
          opened = true;
          slot_.nudge();
        });
    if (st.stop_requested()) return;
    auto end = clock.now();
    if (opened) downSince = end;
    if (end - start > kBackoffReset) backoff = Duration::zero();
    backoff = nextBackoff(backoff);
    Duration delay = jittered(backoff);
    d_.logf("events {} reconnecting in ~{}: {}", m_.Share, formatDuration(roundDuration(delay, 1ms)),
            r ? std::string("<nil>") : r.error().message());
    // Announcements made meanwhile are missed, so early in an outage the
    // head is checked every few seconds instead of only at reconnect or rescan.
    for (auto wakeAt = end + delay;;) {
      auto now = clock.now();
      if (now >= wakeAt) break;
      Duration step = std::min<Duration>(wakeAt - now, kPollWhileDown);
      if (!clock.sleepFor(st, step)) return;
      if (clock.now() < wakeAt && clock.now() - downSince < kPollWindow) slot_.nudgePoll();
    }
  }
}

void MountLoop::removeTemps(const std::vector<std::string>& others, const std::vector<std::string>* paths) {
  const fsys::Ops& disk = *d_.fs_;
  auto foreign = [&](const fs::path& p) {
    for (const auto& o : others) {
      auto rel = p.lexically_relative(o);
      if (!rel.empty() && *rel.begin() != "..") return true;
    }
    return false;
  };
  int removed = 0;
  auto drop = [&](const fs::path& p) {
    struct stat st;
    if (foreign(p) || disk.fstatat(AT_FDCWD, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
    if (disk.unlink(AT_FDCWD, p.c_str(), 0) == 0) removed++;
  };
  if (paths != nullptr) {
    for (const auto& rel : *paths) drop(fs::path(m_.Local) / rel);
  } else {
    // The whole mount, leaving out what cannot be listed.
    std::vector<fs::path> dirs{fs::path(m_.Local)};
    while (!dirs.empty()) {
      fs::path dir = std::move(dirs.back());
      dirs.pop_back();
      int fd = disk.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      DIR* d = fd >= 0 ? disk.fdopendir(fd) : nullptr;
      if (d == nullptr) {
        if (fd >= 0) ::close(fd);
        continue;
      }
      while (const dirent* e = disk.readdir(d)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (e->d_type == DT_DIR) dirs.push_back(dir / name);
        else if (name.starts_with(TempPrefix)) drop(dir / name);
        else if (e->d_type == DT_UNKNOWN) {
          struct stat st;
          if (disk.fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
            dirs.push_back(dir / name);
        }
      }
      ::closedir(d);
    }
  }
  if (removed > 0) d_.logf("🧹 {}: removed {} stale temporary file(s)", m_.Share, removed);
}

Result<void> MountLoop::sync(std::stop_token st) {
  auto matcher = ignore::LoadMountIgnores(m_.Local, m_.Exclude, d_.ignoreDefaults_);
  if (!matcher) {
    d_.logf("ignore {}: {}", m_.Local, matcher.error().message());
    recordErr(matcher.error());
    return fail(matcher.error());
  }
  const std::string base = this->base();
  int64_t stamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  hooks::Runner runner = hooks::New(m_.Local, m_.Share, d_.host_, m_.Hub);
  runner.Timeout = kHookTimeout;
  runner.Stop = st;
  const syncer::MountSpec spec{.client = *client_,
                               .root = m_.Local,
                               .share = m_.Share,
                               .subpath = m_.Subpath,
                               .matcher = &*matcher,
                               .guard = d_.guard_ ? &*d_.guard_ : nullptr,
                               .host = d_.host_,
                               .fs = *d_.fs_};
  const syncer::Options opt{.stamp = stamp, .runner = &runner, .stop = st, .carry = carry_};

  if (m_.ReadOnly) {
    auto r = syncer::Pull(spec, base, opt);
    if (!r) {
      if (st.stop_requested()) return {};  // cut short by the daemon stopping
      d_.logf("pull {}: {}", m_.Share, r.error().message());
      recordErr(r.error());
      return fail(r.error());
    }
    if (!r->Vetoed) carry_.Retry = r->Skipped;
    setBase(r->Snapshot);
    recordSync();
    recordSkipped(*r);
    report(*r);
    return unwritten(*r);
  }
  auto r = syncer::Sync(spec, base, opt);
  if (!r) {
    if (st.stop_requested()) return {};  // cut short by the daemon stopping
    d_.logf("sync {}: {}", m_.Share, r.error().message());
    recordErr(r.error());
    return fail(r.error());
  }
  carry_.Retry = r->Pull.Skipped;
  setBase(r->Base);
  recordSync();
  recordUnreadable(r->Unreadable);
  recordSkipped(r->Pull);
  report(r->Pull);
  if (r->Push) reportPush(*r->Push, r->Pull.Snapshot);
  return unwritten(r->Pull);
}

std::optional<control::MountState> MountLoop::state() const {
  std::lock_guard lk(mu_);
  if (!live_) return std::nullopt;
  control::MountState ms;
  ms.Share = m_.Share;
  ms.Subpath = m_.Subpath;
  ms.Local = m_.Local;
  ms.ReadOnly = m_.ReadOnly;
  ms.Pinned = m_.Pinned;
  ms.BaseSnapshot = record_.base.value_or("");
  ms.LastSyncUnix = record_.lastSync;
  ms.LastErr = record_.lastErr;
  return ms;
}

MountRecord MountLoop::record() const {
  std::lock_guard lk(mu_);
  return record_;
}

std::string MountLoop::base() const {
  std::lock_guard lk(mu_);
  return record_.base.value_or("");
}

void MountLoop::setBase(const std::string& id) {
  {
    std::lock_guard lk(mu_);
    if (record_.base == id && !record_.unsaved) return;
    record_.base = id;
    record_.unsaved = true;
  }
  // Only this mount's key is written, into the file as it is now: the
  // other mounts' loops and commands beside the daemon change other keys.
  auto r = config::UpdateState(d_.dir_, [&](config::StateMap& s) { s[key_] = id; });
  if (!r) {
    d_.logf("save state: {}", r.error().message());
    return;
  }
  std::lock_guard lk(mu_);
  if (record_.base == id) record_.unsaved = false;
}

void MountLoop::loadBase() {
  auto saved = config::LoadState(d_.dir_);
  if (!saved) {
    d_.logf("load state: {}", saved.error().message());
    return;
  }
  std::lock_guard lk(mu_);
  if (record_.unsaved) return;
  if (auto it = saved->find(key_); it != saved->end()) record_.base = it->second;
  else record_.base.reset();
}

void MountLoop::recordSync() {
  std::lock_guard lk(mu_);
  record_.lastSync = static_cast<int64_t>(std::time(nullptr));
  record_.lastErr.clear();
}

void MountLoop::recordErr(const Error& err) {
  std::lock_guard lk(mu_);
  record_.lastErr = err.message();
}

void MountLoop::report(const syncer::PullResult& r) {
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
    auto& known = record_.faultsLogged;
    for (DiskFault f : now)
      if (!known.contains(f)) fresh.push_back(f);
    known = std::move(now);
  }
  if (!r.Written.empty() || !r.Deleted.empty() || !r.Conflicts.empty() || !clashes.empty() || !fresh.empty()) {
    d_.logf("📥 {}: {} written, {} deleted, {} conflicts, {} skipped", m_.Share, r.Written.size(),
            r.Deleted.size(), r.Conflicts.size(), r.Skipped.size());
    for (const auto& c : r.Conflicts) {
      d_.logf("   💥 conflict copy: {}", c);
      if (auto note = syncer::gitConflictNote(c); !note.empty()) d_.logf("      {}", note);
    }
    for (const auto* s : clashes) {
      d_.logf("   ⚠️  skipped (filesystem clash): {}", *s);
      if (auto it = r.SkipCauses.find(*s); it != r.SkipCauses.end()) d_.logf("      {}", it->second.message());
    }
    for (DiskFault f : fresh) {
      const Unwritten& u = faults[f];
      std::string more = u.count > 1 ? fmt::format(" and {} more", u.count - 1) : "";
      d_.logf("   ⚠️  not written ({}): {}{}", faultWords(f), *u.first, more);
      d_.logf("      {}", r.SkipCauses.at(*u.first).message());
    }
  }
  for (const auto& e : r.HookErrors) d_.logf("⚠️  {}: {}", m_.Share, e);
}

void MountLoop::reportPush(const syncer::PushResult& p, const std::string& pulled) {
  if (!p.Snapshot.empty() && p.Snapshot != pulled)
    d_.logf("📤 {}: pushed {} ({} files, {} blobs uploaded)", m_.Share, shortID(p.Snapshot), p.Files, p.Uploaded);
  // Each path once while it stays blocked, not on every sync.
  std::set<std::string> now(p.Blocked.begin(), p.Blocked.end());
  std::vector<std::string> fresh;
  {
    std::lock_guard lk(mu_);
    auto& known = record_.blockedLogged;
    for (const auto& b : now)
      if (!known.contains(b)) fresh.push_back(b);
    known = std::move(now);
  }
  for (const auto& b : fresh) d_.logf("🔐 {}: {} blocked from upload (it looks like a secret)", m_.Share, b);
}

void MountLoop::recordUnreadable(const std::vector<manifest::Unreadable>& u) {
  if (u.empty()) return;
  // The sync went through; what it had to leave out shows as the mount's
  // last error until a sync reads everything again.
  std::string msg = u.front().error.message() + " (left out of the sync";
  if (u.size() > 1) msg += fmt::format(", with {} more unreadable", u.size() - 1);
  msg += ")";
  d_.logf("⚠️  {}: {}", m_.Share, msg);
  recordErr(Error(std::move(msg)));
}

void MountLoop::recordSkipped(const syncer::PullResult& r) {
  // A write that failed (a full disk, say) shows as the mount's last error
  // until a sync writes it; a disk fault before any clash.
  if (r.SkipCauses.empty()) return;
  auto shown = std::find_if(r.SkipCauses.begin(), r.SkipCauses.end(),
                            [](const auto& c) { return diskFault(c.second) != DiskFault::None; });
  if (shown == r.SkipCauses.end()) shown = r.SkipCauses.begin();
  const auto& [path, why] = *shown;
  std::string msg = fmt::format("{} not written: {}", path, why.message());
  if (r.SkipCauses.size() > 1) msg += fmt::format(" (and {} more)", r.SkipCauses.size() - 1);
  recordErr(Error(std::move(msg)));
}

}  // namespace varnix::daemon
