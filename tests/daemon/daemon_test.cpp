#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "common/disk_fault.hpp"
#include "common/files.hpp"
#include "control/control.hpp"
#include "daemon/daemon.hpp"
#include "daemon/mount_loop.hpp"
#include "support/fault_fs.hpp"
#include "support/manual_clock.hpp"
#include "support/support.hpp"
#include "transport/client.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnix::daemon {
namespace {

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

TEST(Backoff, NextBackoff) {
  struct {
    Duration in, want;
  } cases[] = {{0s, 1s}, {-3s, 1s}, {1s, 2s}, {2s, 4s}, {8s, 16s}, {16s, 30s}, {30s, 30s}, {29s, 30s}};
  for (auto& c : cases) EXPECT_EQ(nextBackoff(c.in), c.want) << formatDuration(c.in);
}

TEST(Backoff, TransientFailures) {
  auto hubSaid = [](int status, std::string_view words) {
    // As the hub client reports an answer of the hub.
    return Error(fmt::format("varnix: {} (status {})", words, status)).withCode(status).withKind(
        status >= 500 ? ErrorKind::Unavailable : ErrorKind::None);
  };
  struct {
    Error e;
    bool transient;
  } cases[] = {
      {Error("connect: connection refused", ErrorKind::Unavailable), true},
      {Error("timeout awaiting response headers", ErrorKind::Timeout), true},
      {hubSaid(507, "hub storage is full"), true},
      {hubSaid(503, "hub storage I/O error"), true},
      {hubSaid(403, "forbidden"), false},
      {wrapf(sysError("write", "/m/a", ENOSPC), "a not written"), true},
      {wrapf(sysError("create", "/m/.varnix-tmp-1", EROFS), "a not written"), true},
      {wrapf(sysError("sync", "/m/a", EIO), "a not written"), true},
      {wrapf(sysError("rename", "/m/a", EISDIR), "a not written"), false},
      {Error("ignore /m: bad pattern"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(transientFailure(c.e), c.transient) << c.e.message();
}

TEST(Backoff, Jittered) {
  EXPECT_EQ(jittered(0s), 0s);
  EXPECT_EQ(jittered(-1s), 0s);
  EXPECT_EQ(jittered(1ns), 1ns);
  EXPECT_EQ(jittered(3ns), 3ns);  // half is 1, quarter 0: only 3 itself
  Duration lo = 10s, hi = 0s;
  for (int i = 0; i < 2000; i++) {
    Duration d = jittered(4s);
    ASSERT_GE(d, 3s);
    ASSERT_LT(d, 5s);
    lo = std::min(lo, d);
    hi = std::max(hi, d);
  }
  // The whole range is used, not one point of it.
  EXPECT_LT(lo, 3200ms);
  EXPECT_GT(hi, 4800ms);
}

TEST(RequestSlot, ManyNudgesLeaveOneRequest) {
  RequestSlot s;
  for (int i = 0; i < 10; i++) s.nudge();
  EXPECT_TRUE(s.take({}));
  std::stop_source src;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(100ms);
    src.request_stop();
  });
  EXPECT_FALSE(s.take(src.get_token()));
}

// The loop learns whether a wake-up was only the hub announcing heads (its
// own push among them), only a check of the head, or anything else too.
TEST(RequestSlot, TellsAnnouncementsAndChecksFromOtherRequests) {
  RequestSlot s;
  RequestSlot::Wake w{{"stale"}, true};
  s.nudgeHead("h1");
  s.nudgeHead("h2");
  ASSERT_TRUE(s.take({}, {}, &w));
  EXPECT_EQ(w.heads, (std::vector<std::string>{"h1", "h2"}));
  EXPECT_FALSE(w.pollOnly);
  s.nudgeHead("h3");
  s.nudge();
  ASSERT_TRUE(s.take({}, {}, &w));
  EXPECT_TRUE(w.heads.empty());
  EXPECT_FALSE(w.pollOnly);
  s.nudgePoll();
  s.nudgePoll();
  ASSERT_TRUE(s.take({}, {}, &w));
  EXPECT_TRUE(w.heads.empty());
  EXPECT_TRUE(w.pollOnly);
  // A check beside an announcement learns no more than the announcement.
  s.nudgePoll();
  s.nudgeHead("h4");
  ASSERT_TRUE(s.take({}, {}, &w));
  EXPECT_EQ(w.heads, (std::vector<std::string>{"h4"}));
  EXPECT_FALSE(w.pollOnly);
  // A retry time that comes with nothing posted is a wake-up of its own.
  testsupport::ManualClock clock;
  RequestSlot timed(clock);
  timed.nudgeHead("h5");
  ASSERT_TRUE(timed.take({}, {}, &w));
  std::jthread mover([&] {
    while (!clock.advanceWhenIdle(1)) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(timed.take({}, clock.now() + 10s, &w));
  EXPECT_TRUE(w.heads.empty());
  EXPECT_FALSE(w.pollOnly);
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = fs::temp_directory_path() /
           ("vxd-" + std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    dir = (root / "cfg").string();
    fs::create_directories(dir);
    // No rescan during a test unless it asks for one.
    settings("[sync]\nrescan_seconds = 3600\n");
  }
  void TearDown() override {
    if (runner.joinable()) {
      stop.request_stop();
      runner.join();
    }
    fs::remove_all(root);
  }

  void settings(const std::string& text) { std::ofstream(fs::path(dir) / "config.toml") << text; }

  config::Mount mount(const std::string& share, bool pinned = false) {
    config::Mount m;
    m.Share = share;
    m.Local = (root / share).string();
    m.Hub = hubURL;
    m.Pinned = pinned;
    fs::create_directories(m.Local);
    return m;
  }

  // The fixture owns the daemon, so that it outlives the thread running it
  // (TearDown stops and joins that thread first).
  Daemon* make(std::vector<config::Mount> mounts, timing::Clock* clock = nullptr, const fsys::Ops* disk = nullptr) {
    config::Daemon cfg;
    cfg.Hub = hubURL;
    cfg.Bearer = bearer;
    cfg.Mounts = std::move(mounts);
    auto d = Daemon::New(dir, "host", [this](std::string_view l) { addLog(l); }, cfg, clock, disk);
    EXPECT_TRUE(d) << d.error().message();
    if (!d) return nullptr;
    daemons.push_back(std::move(*d));
    return daemons.back().get();
  }

  void start(Daemon& d) {
    runner = std::jthread([&d, st = stop.get_token()] { d.Run(st); });
  }

  // Starts d (made with the manual clock, so that nothing but syncOnce
  // moves it) paused, with a sync that runs what syncOnce hands it; waits
  // until its `mounts` loops run and their event streams, which nothing
  // answers, have logged their one reconnect, and clears the log.
  void scripted(Daemon& d, std::size_t mounts) {
    d.setSyncForTesting([this](MountLoop& loop, std::stop_token) -> Result<void> {
      std::function<void(MountLoop&)> job;
      std::lock_guard lk(jobMu);
      if (auto j = jobs.extract(loop.mount().Local); !j.empty()) job = std::move(j.mapped());
      if (job) {
        job(loop);
        jobsDone++;
        jobCv.notify_all();
      }
      return {};
    });
    d.Pause();
    start(d);
    ASSERT_TRUE(eventually([&] {
      auto lines = logLines();
      return d.state().Mounts.size() == mounts &&
             std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("events "); }) ==
                 static_cast<std::ptrdiff_t>(mounts);
    }));
    clearLogs();
  }
  // Runs job as the next sync of m's loop and waits for it; nothing else
  // syncs meanwhile.
  void syncOnce(Daemon& d, const config::Mount& m, std::function<void(MountLoop&)> job) {
    std::unique_lock lk(jobMu);
    jobs[m.Local] = std::move(job);
    const int before = jobsDone;
    lk.unlock();
    d.Resume();
    lk.lock();
    EXPECT_TRUE(jobCv.wait_for(lk, 10s, [&] { return jobsDone > before; }));
    lk.unlock();
    d.Pause();
  }

  void addLog(std::string_view l) {
    std::lock_guard lk(logMu);
    logs.emplace_back(l);
  }
  void clearLogs() {
    std::lock_guard lk(logMu);
    logs.clear();
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu);
    return logs;
  }
  bool logged(std::string_view needle) {
    for (auto& l : logLines())
      if (l.find(needle) != std::string::npos) return true;
    return false;
  }

  fs::path root;
  std::string dir;
  // Nothing listens here: event streams fail and retry quietly.
  std::string hubURL = "http://127.0.0.1:9";
  std::string bearer = "b";
  // For the tests that drive time or the disk themselves; outlive the daemons.
  testsupport::ManualClock clock;
  testsupport::FaultFs disk;
  std::vector<std::unique_ptr<Daemon>> daemons;
  std::stop_source stop;
  std::jthread runner;
  std::mutex logMu;
  std::vector<std::string> logs;
  // What scripted syncs run, by mount directory.
  std::mutex jobMu;
  std::condition_variable jobCv;
  std::map<std::string, std::function<void(MountLoop&)>> jobs;
  int jobsDone = 0;
};

TEST_F(DaemonTest, SettingsShapeTheDaemon) {
  struct {
    std::string toml;
    Duration rescan;
    int64_t bytes;
    bool compress, defaults;
  } cases[] = {
      {"", 60s, 0, false, false},
      {"[sync]\nrescan_seconds = 0\n", 60s, 0, false, false},
      {"[sync]\nrescan_seconds = -1\n[transfer]\nmax_kbps = -5\n", 60s, 0, false, false},
      {"[sync]\nrescan_seconds = 5\nignore_defaults = true\n[transfer]\nmax_kbps = 100\ncompress = true\n", 5s,
       102400, true, true},
  };
  for (auto& c : cases) {
    settings(c.toml);
    auto d = make({});
    ASSERT_TRUE(d);
    EXPECT_EQ(d->rescanInterval(), c.rescan) << c.toml;
    EXPECT_EQ(d->maxBytesPerSec(), c.bytes) << c.toml;
    EXPECT_EQ(d->compress(), c.compress);
    EXPECT_EQ(d->ignoreDefaults(), c.defaults);
  }
}

TEST_F(DaemonTest, BadSettingsOrStateRefuseToBuild) {
  settings("[sync\n");
  EXPECT_FALSE(Daemon::New(dir, "h", nullptr, {}));
  settings("");
  std::ofstream(fs::path(dir) / "state.json") << "{not json";
  EXPECT_FALSE(Daemon::New(dir, "h", nullptr, {}));
}

TEST_F(DaemonTest, BasesAreKeptPerMountAndSavedOnChange) {
  auto a = mount("docs");
  auto b = a;
  b.Local = (root / "docs2").string();
  fs::create_directories(b.Local);
  auto d = make({a, b}, &clock);
  ASSERT_TRUE(d);
  scripted(*d, 2);
  const std::string statePath = (fs::path(dir) / "state.json").string();
  syncOnce(*d, a, [](MountLoop& l) { l.setBase("s1"); });
  syncOnce(*d, b, [](MountLoop& l) { l.setBase("s2"); });
  std::map<std::string, std::string> bases;
  for (const auto& ms : d->state().Mounts) bases[ms.Local] = ms.BaseSnapshot;
  EXPECT_EQ(bases, (std::map<std::string, std::string>{{a.Local, "s1"}, {b.Local, "s2"}}));
  auto saved = config::LoadState(dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(config::mountKey("docs", "", a.Local)), "s1");
  EXPECT_EQ(saved->at(config::mountKey("docs", "", b.Local)), "s2");
  // The same value again writes nothing: the file is not replaced.
  auto inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(statePath.c_str(), &st), 0);
    return st.st_ino;
  };
  const auto before = inode();
  syncOnce(*d, a, [](MountLoop& l) { l.setBase("s1"); });
  EXPECT_EQ(inode(), before);
  syncOnce(*d, a, [](MountLoop& l) { l.setBase("s3"); });
  EXPECT_NE(inode(), before);
  EXPECT_EQ(config::LoadState(dir)->at(config::mountKey("docs", "", a.Local)), "s3");
}

TEST_F(DaemonTest, SaveFailureIsLoggedAndKept) {
  auto a = mount("docs");
  auto d = make({a}, &clock);
  ASSERT_TRUE(d);
  scripted(*d, 1);
  // A directory where the state file belongs makes the rename fail.
  fs::create_directories(fs::path(dir) / "state.json");
  syncOnce(*d, a, [](MountLoop& l) { l.setBase("s1"); });
  ASSERT_FALSE(logLines().empty());
  EXPECT_TRUE(logLines().back().starts_with("save state: ")) << logLines().back();
  // Kept through the next sync, which cannot read state.json either.
  std::string seen;
  syncOnce(*d, a, [&](MountLoop& l) { seen = l.base(); });
  EXPECT_EQ(seen, "s1");
  EXPECT_EQ(d->state().Mounts.at(0).BaseSnapshot, "s1");
}

TEST_F(DaemonTest, ReportLines) {
  auto m = mount("web");
  auto d = make({m}, &clock);
  ASSERT_TRUE(d);
  scripted(*d, 1);
  auto report = [&](syncer::PullResult r) { syncOnce(*d, m, [&](MountLoop& l) { l.report(r); }); };
  report({});
  EXPECT_TRUE(logLines().empty());

  syncer::PullResult two;
  two.Written = {"a", "b"};
  report(two);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"📥 web: 2 written, 0 deleted, 0 conflicts, 0 skipped"}));

  clearLogs();
  syncer::PullResult mixed;
  mixed.Deleted = {"x"};
  mixed.Conflicts = {"a.conflict-h-1.txt"};
  mixed.Skipped = {"dir/f"};
  mixed.HookErrors = {"hook post-pull: exit status 3"};
  report(mixed);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "📥 web: 0 written, 1 deleted, 1 conflicts, 1 skipped",
                            "   💥 conflict copy: a.conflict-h-1.txt",
                            "   \u26a0\ufe0f  skipped (filesystem clash): dir/f",
                            "\u26a0\ufe0f  web: hook post-pull: exit status 3",
                        }));
}

// Files a disk fault kept out are one line per fault with a count, given
// once while the fault lasts; clashes keep a line each.
TEST_F(DaemonTest, DiskFaultsAreReportedOncePerFault) {
  auto m = mount("web");
  auto d = make({m}, &clock);
  ASSERT_TRUE(d);
  scripted(*d, 1);
  auto report = [&](syncer::PullResult r) {
    syncOnce(*d, m, [&](MountLoop& l) {
      l.report(r);
      l.recordSkipped(r);
    });
  };
  syncer::PullResult full;
  full.Written = {"w"};
  full.Skipped = {"a/b.txt", "dir", "a/c.txt", "z.txt"};
  full.SkipCauses.emplace("a/b.txt", sysError("write", "/m/a/b.txt", ENOSPC));
  full.SkipCauses.emplace("a/c.txt", sysError("write", "/m/a/c.txt", ENOSPC));
  full.SkipCauses.emplace("dir", sysError("rename", "/m/dir", EISDIR));
  full.SkipCauses.emplace("z.txt", sysError("create", "/m/.varnix-tmp-1", EROFS));
  report(full);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "📥 web: 1 written, 0 deleted, 0 conflicts, 4 skipped",
                            "   \u26a0\ufe0f  skipped (filesystem clash): dir",
                            "      rename /m/dir: is a directory",
                            "   \u26a0\ufe0f  not written (disk full): a/b.txt and 1 more",
                            "      write /m/a/b.txt: no space left on device",
                            "   \u26a0\ufe0f  not written (read-only file system): z.txt",
                            "      create /m/.varnix-tmp-1: read-only file system",
                        }));
  EXPECT_EQ(d->state().Mounts.at(0).LastErr,
            "a/b.txt not written: write /m/a/b.txt: no space left on device (and 3 more)");

  // A retry that meets the same faults adds nothing; one with news says
  // only what is new.
  clearLogs();
  syncer::PullResult again = full;
  again.Written.clear();
  again.Skipped = {"a/b.txt", "a/c.txt", "z.txt"};
  again.SkipCauses.erase("dir");
  report(again);
  EXPECT_TRUE(logLines().empty());
  again.Skipped.push_back("q.txt");
  again.SkipCauses.emplace("q.txt", sysError("sync", "/m/q.txt", EIO));
  report(again);
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "📥 web: 0 written, 0 deleted, 0 conflicts, 4 skipped",
                            "   \u26a0\ufe0f  not written (I/O error): q.txt",
                            "      sync /m/q.txt: input/output error",
                        }));
  // Once a pull gets by without it, a fault that comes back is news again.
  clearLogs();
  report({});
  report(again);
  EXPECT_EQ(logLines().size(), 7u);
}

TEST_F(DaemonTest, OutcomesShowInTheLiveState) {
  auto m = mount("web");
  auto d = make({m}, &clock);
  ASSERT_TRUE(d);
  scripted(*d, 1);
  syncOnce(*d, m, [](MountLoop& l) {
    l.setBase("abc");
    l.recordErr(Error("sync web: boom"));
  });
  auto s = d->state();
  ASSERT_EQ(s.Mounts.size(), 1u);
  EXPECT_EQ(s.Mounts[0].LastErr, "sync web: boom");
  EXPECT_EQ(s.Mounts[0].LastSyncUnix, 0);
  EXPECT_EQ(s.Mounts[0].BaseSnapshot, "abc");
  syncOnce(*d, m, [](MountLoop& l) { l.recordSync(); });
  s = d->state();
  EXPECT_EQ(s.Mounts[0].LastErr, "");
  EXPECT_NEAR(static_cast<double>(s.Mounts[0].LastSyncUnix), static_cast<double>(std::time(nullptr)), 5);
  stop.request_stop();
  runner.join();
  EXPECT_TRUE(d->state().Mounts.empty());
}

TEST_F(DaemonTest, ChangesDuringASyncCauseExactlyOneMore) {
  auto m = mount("web");
  // Time stands still: no event-stream retries or head checks join in.
  auto d = make({m}, &clock);
  ASSERT_TRUE(d);
  std::atomic<int> syncs{0};
  std::atomic<bool> release{false};
  d->setSyncForTesting([&](MountLoop&, std::stop_token st) -> Result<void> {
    syncs++;
    while (!release && !st.stop_requested()) std::this_thread::sleep_for(10ms);
    return {};
  });
  start(*d);
  ASSERT_TRUE(eventually([&] { return syncs == 1; }));
  // Separate changes, each its own watcher signal (past its 300 ms quiet
  // time), while the first sync runs.
  for (int i = 0; i < 4; i++) {
    std::ofstream(fs::path(m.Local) / ("f" + std::to_string(i))) << i;
    std::this_thread::sleep_for(350ms);
  }
  release = true;
  ASSERT_TRUE(eventually([&] { return syncs == 2; }));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(syncs, 2);
}

TEST_F(DaemonTest, PausedDaemonDropsRequestsAndResumeNudgesEveryMount) {
  auto d = make({mount("a"), mount("b"), mount("c")});
  ASSERT_TRUE(d);
  std::mutex mu;
  std::map<std::string, int> syncs;
  d->setSyncForTesting([&](MountLoop& loop, std::stop_token) -> Result<void> {
    std::lock_guard lk(mu);
    syncs[loop.mount().Share]++;
    return {};
  });
  auto count = [&] {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& [k, v] : syncs) n += v;
    return n;
  };
  d->Pause();
  start(*d);
  ASSERT_TRUE(eventually([&] { return d->state().Mounts.size() == 3; }));
  std::ofstream(root / "a" / "x") << "change";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(count(), 0);
  EXPECT_TRUE(d->state().Paused);

  d->Resume();
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  std::lock_guard lk(mu);
  EXPECT_EQ(syncs, (std::map<std::string, int>{{"a", 1}, {"b", 1}, {"c", 1}}));
}

TEST_F(DaemonTest, TimedPauseResumesByItselfAndPlainPauseCancelsIt) {
  auto m = mount("web");
  auto d = make({m});
  ASSERT_TRUE(d);
  std::atomic<int> syncs{0};
  d->setSyncForTesting([&](MountLoop&, std::stop_token) -> Result<void> {
    syncs++;
    return {};
  });
  start(*d);
  ASSERT_TRUE(eventually([&] { return syncs == 1; }));

  d->PauseFor(300ms);
  EXPECT_TRUE(d->paused());
  ASSERT_TRUE(eventually([&] { return !d->paused(); }));
  ASSERT_TRUE(eventually([&] { return syncs == 2; }));  // the resume nudged the mount

  d->PauseFor(300ms);
  d->Pause();  // until resumed
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(d->paused());
  EXPECT_EQ(syncs, 2);
}

TEST_F(DaemonTest, PinnedMountIsOnlyAnnounced) {
  // A listener that counts connections stands in for the mount's hub.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  hubURL = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  auto m = mount("web", true);
  std::ofstream(fs::path(dir) / "state.json")
      << config::encodeState({{config::mountKey("web", "", m.Local), "snap123"}});
  auto d = make({m});
  ASSERT_TRUE(d);
  std::atomic<int> syncs{0};
  d->setSyncForTesting([&](MountLoop&, std::stop_token) -> Result<void> {
    syncs++;
    return {};
  });
  start(*d);
  ASSERT_TRUE(eventually([&] { return !logLines().empty(); }));
  std::ofstream(fs::path(m.Local) / "edit") << "x";
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"📌 web pinned to snap123 — not live-syncing"}));
  EXPECT_EQ(syncs, 0);
  EXPECT_TRUE(d->state().Mounts.empty());
  EXPECT_LT(::accept(fd, nullptr, nullptr), 0);  // nobody connected
  ::close(fd);
}

// With the mount's lock held nobody else writes there: whatever temporary
// files lie in the mount at start belong to writers that are gone, however
// young. Those of a mount nested inside belong to that mount's writers.
TEST_F(DaemonTest, TemporaryFilesOfDeadWritersAreRemovedAtStart) {
  auto m = mount("web");
  auto inner = m;
  inner.Share = "inner";
  inner.Local = (fs::path(m.Local) / "inner").string();
  fs::create_directories(fs::path(m.Local) / "sub");
  fs::create_directories(inner.Local);
  auto old = fs::path(m.Local) / "sub" / ".varnix-tmp-456";
  auto young = fs::path(m.Local) / ".varnix-tmp-789";
  auto nested = fs::path(inner.Local) / ".varnix-tmp-1";
  auto other = fs::path(m.Local) / "keep.txt";
  for (auto& p : {old, young, nested, other}) std::ofstream(p) << "x";
  fs::last_write_time(old, fs::file_time_type::clock::now() - 11min);
  config::Daemon cfg;
  cfg.Hub = hubURL;
  cfg.Bearer = "b";
  cfg.Mounts = {m, inner};
  ASSERT_TRUE(config::SaveDaemon(dir, cfg));
  auto d = make({m});
  ASSERT_TRUE(d);
  std::atomic<int> syncs{0};
  d->setSyncForTesting([&](MountLoop&, std::stop_token) -> Result<void> {
    syncs++;
    return {};
  });
  start(*d);
  ASSERT_TRUE(eventually([&] { return syncs == 1; }));
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(young));
  EXPECT_TRUE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(logged("🧹 web: removed 2 stale temporary file(s)"));
}

// A command beside the daemon holds the mount's lock for all its work: the
// daemon's sync waits for it and then starts from the base it left.
TEST_F(DaemonTest, SyncWaitsForACommandHoldingTheMountAndTakesItsBase) {
  auto m = mount("web");
  auto k = config::mountKey(m.Share, m.Subpath, m.Local);
  auto held = config::LockMount(dir, k);
  ASSERT_TRUE(held) << held.error().message();
  auto d = make({m});
  ASSERT_TRUE(d);
  std::atomic<int> syncs{0};
  std::string seen;
  d->setSyncForTesting([&](MountLoop& loop, std::stop_token) -> Result<void> {
    seen = loop.base();
    if (syncs == 1) loop.setBase("from-daemon");
    syncs++;
    return {};
  });
  start(*d);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(syncs, 0);
  // What the command leaves: its base for this mount, and another key of
  // state.json that the daemon's own save must keep.
  ASSERT_TRUE(config::UpdateState(dir, [&](config::StateMap& s) {
    s[k] = "from-command";
    s["other"] = "kept";
  }));
  *held = FileLock();
  ASSERT_TRUE(eventually([&] { return syncs == 1; }));
  EXPECT_EQ(seen, "from-command");
  d->Resume();  // one more sync, which moves the base
  ASSERT_TRUE(eventually([&] { return syncs == 2; }));
  auto saved = config::LoadState(dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at(k), "from-daemon");
  EXPECT_EQ(saved->at("other"), "kept");
}

TEST_F(DaemonTest, ControlChannelReachesTheRunningDaemon) {
  auto m = mount("web");
  auto d = make({m});
  ASSERT_TRUE(d);
  std::atomic<int> syncs{0};
  d->setSyncForTesting([&](MountLoop& loop, std::stop_token) -> Result<void> {
    syncs++;
    loop.recordSync();
    return {};
  });
  start(*d);
  ASSERT_TRUE(eventually([&] { return syncs == 1; }));
  auto s = control::DialState(dir);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->Mounts.size(), 1u);
  EXPECT_EQ(s->Mounts[0].Local, m.Local);
  EXPECT_GT(s->Mounts[0].LastSyncUnix, 0);
  ASSERT_TRUE(control::Pause(dir));
  EXPECT_TRUE(d->paused());
  ASSERT_TRUE(control::Resume(dir));
  EXPECT_FALSE(d->paused());
  ASSERT_TRUE(eventually([&] { return syncs == 2; }));

  stop.request_stop();
  runner.join();
  EXPECT_FALSE(fs::exists(control::SockPath(dir)));
  EXPECT_TRUE(d->state().Mounts.empty());
}

// `mount` and `unmount` rewrite daemon.toml while the daemon runs: a new
// mount starts syncing and a removed one stops, the others carry on.
TEST_F(DaemonTest, FollowsMountsAddedAndRemoved) {
  auto a = mount("a"), b = mount("b");
  std::mutex mu;
  std::map<std::string, int> syncs;
  auto count = [&](const std::string& s) {
    std::lock_guard lk(mu);
    return syncs[s];
  };
  config::Daemon cfg;
  cfg.Hub = hubURL;
  cfg.Bearer = "b";
  cfg.Mounts = {a};
  ASSERT_TRUE(config::SaveDaemon(dir, cfg));
  auto d = make({a});
  ASSERT_TRUE(d);
  d->setSyncForTesting([&](MountLoop& loop, std::stop_token) -> Result<void> {
    std::lock_guard lk(mu);
    syncs[loop.mount().Share]++;
    return {};
  });
  start(*d);
  ASSERT_TRUE(eventually([&] { return count("a") == 1; }));

  cfg.Mounts = {a, b};
  ASSERT_TRUE(config::SaveDaemon(dir, cfg));
  ASSERT_TRUE(eventually([&] { return count("b") == 1 && d->state().Mounts.size() == 2; }));
  EXPECT_TRUE(logged("🔗 b -> " + b.Local + ": mounted, syncing"));

  cfg.Mounts = {b};
  ASSERT_TRUE(config::SaveDaemon(dir, cfg));
  ASSERT_TRUE(eventually([&] { return d->state().Mounts.size() == 1; }));
  EXPECT_EQ(d->state().Mounts[0].Share, "b");
  EXPECT_TRUE(logged("⏏️  a -> " + a.Local + ": no longer mounted, stopped syncing"));
  int before = count("a");
  std::ofstream(fs::path(a.Local) / "edit") << "after the unmount";
  std::ofstream(fs::path(b.Local) / "edit") << "still mounted";
  ASSERT_TRUE(eventually([&] { return count("b") == 2; }));
  EXPECT_EQ(count("a"), before);

  // A broken daemon.toml changes nothing.
  std::ofstream(fs::path(dir) / "daemon.toml") << "not [ toml";
  ASSERT_TRUE(eventually([&] { return logged("keeping the mounts as they are"); }));
  EXPECT_EQ(d->state().Mounts.size(), 1u);
}

// Runs the daemon on a manual clock: each time all of its `waits` waits are
// in place (everything idle), time jumps to the earliest deadline; until done()
// or `limit` of the clock's time has passed.
template <class F>
void driveClock(testsupport::ManualClock& clock, size_t waits, Duration limit, F done) {
  auto end = clock.now() + limit;
  auto realEnd = std::chrono::steady_clock::now() + 20s;
  while (!done() && clock.now() < end && std::chrono::steady_clock::now() < realEnd) {
    clock.advanceWhenIdle(waits);
    std::this_thread::sleep_for(1ms);
  }
}

// A sync that fails because the hub is unreachable or failing is tried again
// on its own, sooner first and then less often; a refusal waits.
TEST_F(DaemonTest, TransientSyncFailuresAreRetriedWithGrowingDelays) {
  auto m1 = mount("flaky"), m2 = mount("refused");
  auto d = make({m1, m2}, &clock);
  ASSERT_TRUE(d);
  std::mutex mu;
  std::map<std::string, std::vector<timing::TimePoint>> at;
  d->setSyncForTesting([&](MountLoop& loop, std::stop_token) -> Result<void> {
    std::lock_guard lk(mu);
    at[loop.mount().Share].push_back(clock.now());
    if (loop.mount().Share == "flaky") return fail(Error("connection refused", ErrorKind::Unavailable));
    return fail(Error("varnix: forbidden (status 403)"));
  });
  auto count = [&](const std::string& s) {
    std::lock_guard lk(mu);
    return at[s].size();
  };
  start(*d);
  ASSERT_TRUE(eventually([&] { return count("flaky") == 1 && count("refused") == 1; }));
  // Two mount loops, two event streams backing off, two rescan tickers and
  // the look at daemon.toml.
  driveClock(clock, 7, 5min, [&] { return count("flaky") >= 8; });
  EXPECT_EQ(count("refused"), 1u);
  std::lock_guard lk(mu);
  const auto& t = at["flaky"];
  ASSERT_GE(t.size(), 8u);
  // 0.5 s doubling up to 30 s, each within a quarter either way.
  for (size_t i = 1; i < 8; i++) {
    Duration want = std::min<Duration>(500ms * (1 << (i - 1)), 30s);
    EXPECT_GE(t[i] - t[i - 1], want * 3 / 4) << i;
    EXPECT_LT(t[i] - t[i - 1], want * 5 / 4) << i;
  }
}

// While the event stream is down, announcements are missed: the head is
// checked every 2 s during the first minute of the outage, then only at
// reconnects and rescans.
TEST_F(DaemonTest, HeadIsCheckedWhileTheEventStreamIsDown) {
  auto m = mount("web");
  auto d = make({m}, &clock);
  ASSERT_TRUE(d);
  std::mutex mu;
  std::vector<timing::TimePoint> at;
  d->setSyncForTesting([&](MountLoop&, std::stop_token) -> Result<void> {
    std::lock_guard lk(mu);
    at.push_back(clock.now());
    return {};
  });
  auto t0 = clock.now();
  start(*d);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return at.size() == 1;
  }));
  // The mount loop, the event stream backing off, the rescan ticker and the
  // look at daemon.toml.
  driveClock(clock, 4, 3min, [] { return false; });
  std::lock_guard lk(mu);
  ASSERT_GE(at.size(), 2u);
  Duration widest{0};
  for (size_t i = 1; i < at.size(); i++) {
    EXPECT_LT(at[i] - t0, 60s) << i;
    if (at[i] - t0 > 8s) widest = std::max<Duration>(widest, at[i] - at[i - 1]);
  }
  // Two seconds apart, or up to twice that around a reconnect attempt.
  EXPECT_LE(widest, 4s);
  EXPECT_GE(at.back() - t0, 56s);
  EXPECT_LE(at.size(), 35u);
}

TEST_F(DaemonTest, EventStreamFailuresAreRetriedWithBackoff) {
  auto m = mount("web");
  auto d = make({m});
  ASSERT_TRUE(d);
  d->setSyncForTesting([](MountLoop&, std::stop_token) -> Result<void> { return {}; });
  start(*d);
  ASSERT_TRUE(eventually([&] { return logged("events web reconnecting in ~"); }));
  auto lines = logLines();
  std::string first;
  for (auto& l : lines)
    if (l.starts_with("events web reconnecting in ~")) {
      first = l;
      break;
    }
  // About one second (0.75 s to 1.25 s), shown to the millisecond.
  std::string delay = first.substr(std::string("events web reconnecting in ~").size());
  delay = delay.substr(0, delay.find(':'));
  auto parsed = parseDuration(delay);
  ASSERT_TRUE(parsed) << first;
  EXPECT_GE(*parsed, 750ms);
  EXPECT_LT(*parsed, 1250ms);
  EXPECT_EQ(parsed->count() % 1000000, 0) << first;
}

// A pull onto a disk that turned read-only leaves the files out and says
// why once, however often it is retried; once the disk takes writes again,
// the next retry brings the files in, with no rescan, no change in the
// mount and no new snapshot to wake a sync.
TEST_F(DaemonTest, ADiskThatRecoversIsCaughtUpByARetry) {
  auto hub = testsupport::Hub::start();
  ASSERT_TRUE(hub) << hub.error().message();
  ASSERT_TRUE((*hub)->createLegacyShare("web"));
  auto enrol = [&]() -> std::string {
    auto token = (*hub)->token();
    if (!token) return "";
    auto joined = testsupport::joinHub((*hub)->url(), *token);
    return joined ? joined->bearer : "";
  };
  // Another device publishes three files.
  testsupport::TempDir src;
  const std::vector<std::string> names = {"a.txt", "b.txt", "c.txt"};
  for (const auto& n : names) std::ofstream(src / n) << "content of " << n;
  auto other = transport::Client::New((*hub)->url());
  other->SetBearer(enrol());
  auto pushed = syncer::Push({.client = *other, .root = src.path(), .share = "web"}, "");
  ASSERT_TRUE(pushed) << pushed.error().message();

  // No rescan within the test's time.
  settings("[sync]\nrescan_seconds = 100000000\n");
  hubURL = (*hub)->url();
  bearer = enrol();
  ASSERT_FALSE(bearer.empty());
  auto m = mount("web");
  auto d = make({m}, &clock, &disk.ops());
  ASSERT_TRUE(d);
  auto count = [&](std::string_view needle) {
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(needle) != l.npos; });
  };
  auto arrived = [&] {
    for (const auto& n : names)
      if (!fs::exists(fs::path(m.Local) / n)) return false;
    return true;
  };
  {
    auto readOnly = disk.arm({{testsupport::FaultFs::Call::Create, EROFS}});
    start(*d);
    // The mount loop, the rescan ticker and the look at daemon.toml; the
    // event stream waits on the hub. Eight syncs meet the fault: the retry
    // delay has grown to its cap.
    driveClock(clock, 3, 5min, [&] { return disk.failures() >= 8 * 3; });
    ASSERT_GE(disk.failures(), 8 * 3);
    std::lock_guard lk(logMu);
    EXPECT_EQ(count("📥 web: 0 written, 0 deleted, 0 conflicts, 3 skipped"), 1) << fmt::format("{}", fmt::join(logs, "\n"));
    EXPECT_EQ(count("   ⚠️  not written (read-only file system): a.txt and 2 more"), 1);
    EXPECT_EQ(count("read-only file system"), 2);  // that line and its cause
    EXPECT_EQ(count("filesystem clash"), 0);
  }
  auto s = d->state();
  ASSERT_EQ(s.Mounts.size(), 1u);
  EXPECT_NE(s.Mounts[0].LastErr.find("read-only file system"), std::string::npos) << s.Mounts[0].LastErr;
  EXPECT_FALSE(arrived());

  // The disk takes writes again: at most one capped retry delay later (with
  // its jitter), the files are there.
  const auto recovered = clock.now();
  driveClock(clock, 3, 5min, arrived);
  ASSERT_TRUE(arrived());
  EXPECT_LE(clock.now() - recovered, std::chrono::milliseconds(30s) * 5 / 4);
  for (const auto& n : names) EXPECT_EQ(readFile((fs::path(m.Local) / n).string()).value_or(""), "content of " + n);
  EXPECT_TRUE(eventually([&] { return d->state().Mounts[0].LastErr.empty(); }));
  EXPECT_TRUE(eventually([&] { return logged("📥 web: 3 written, 0 deleted, 0 conflicts, 0 skipped"); }));
}

}  // namespace
}  // namespace varnix::daemon
