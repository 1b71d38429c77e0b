// The daemon's commands through the real varnix binary: stop, pause, resume,
// status, conflicts and doctor without a running daemon.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cli/status.hpp"
#include "cli_fixture.hpp"

namespace varnix::cli {
namespace {

// Each case sets "now" to the fixed instant plus ago. The age is rounded to the nearest second
// (59.6 s gives 1m, 59.4 s gives 59s) and then cut to its largest unit, so 3599 s is 59m and 7199
// s is 1h. A last-sync time of 0 means never synced, and a clock behind the last sync shows a
// negative age.
TEST(SyncAge, Table) {
  // Whole seconds since the epoch, equal to the last-sync value of the synced cases, so ago alone
  // sets the age.
  auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  struct {
    int64_t last;
    Duration ago;
    std::string want;
  } cases[] = {
      {0, 0s, "not synced yet"},
      {1'700'000'000, 0s, "synced 0s ago"},
      {1'700'000'000, 90s, "synced 1m ago"},
      {1'700'000'000, 59600ms, "synced 1m ago"},
      {1'700'000'000, 59400ms, "synced 59s ago"},
      {1'700'000'000, -5s, "synced -5s ago"},
      {1'700'000'000, 3599s, "synced 59m ago"},
      {1'700'000'000, 3600s, "synced 1h ago"},
      {1'700'000'000, 7199s, "synced 1h ago"},
  };
  // The cast brings ago to the clock's own tick before it is added to the time point. The streamed
  // text names the failing case.
  for (auto& c : cases)
    EXPECT_EQ(syncAge(c.last, at + std::chrono::duration_cast<std::chrono::system_clock::duration>(c.ago)), c.want)
        << formatDuration(c.ago);
}

// d is reduced to whole units: 12345600 ns at 1 ms is 12ms, 1234400 µs is 1.234s, and 3600.4 s at
// 1 s loses the fraction to give 1h0m0s. From a minute up, every lower unit is printed even when
// it is zero (5m0s).
TEST(DoctorDuration, Table) {
  struct {
    Duration d, unit;
    std::string want;
  } cases[] = {
      {0s, 1ms, "0s"},          {12345600ns, 1ms, "12ms"},   {999ms, 1ms, "999ms"},
      {1500ms, 1ms, "1.5s"},    {1234400us, 1ms, "1.234s"},  {30400ms, 1s, "30s"},
      {45s, 1ms, "45s"},        {5min, 1s, "5m0s"},          {3723s, 1s, "1h2m3s"},
      {3600s + 400ms, 1s, "1h0m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(doctorDuration(c.d, c.unit), c.want) << c.d.count();
}

// Leading blanks are skipped and only the first word counts. That word must be all digits and
// positive, so empty, blank, "0", "-4" and "12abc" all yield no pid.
TEST(Pidfile, ParseTable) {
  struct {
    std::string text;
    std::optional<pid_t> want;
  } cases[] = {
      {"123", 123},     {" 123 \n", 123},  {"123 second words", 123}, {"", std::nullopt},
      {"abc", std::nullopt}, {"0", std::nullopt}, {"-4", std::nullopt},     {"12abc", std::nullopt},
      {"\n\t", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parsePidfile(c.text), c.want) << c.text;
}

// Each unusable pidfile makes stop exit 1, delete the file and say so. That covers a file naming
// an exited process and text that is not a positive pid. A further stop with no file gives the
// plain message.
TEST_F(CliTest, StopWithStalePidfiles) {
  // The pid of a process that has ended.
  pid_t dead = ::fork();
  // The child leaves at once, and waitpid reaps it so its pid names no process, not even a zombie
  // that a liveness check would still find.
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  fs::create_directories(dir);
  // The explicit std::string elements give the initializer list a single element type.
  for (std::string text : {std::to_string(dead), std::string("abc"), std::string("0"), std::string("-4")}) {
    // The temporary stream is flushed and closed at the end of the statement, before the binary
    // reads the file.
    std::ofstream(pidPath(dir)) << text;
    auto o = varnix({"stop"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "error: no running daemon (removed stale pidfile)\n") << text;
    EXPECT_FALSE(fs::exists(pidPath(dir)));
  }
  auto o = varnix({"stop"});
  EXPECT_EQ(o.err, "error: no running daemon\n");
}

// A pidfile whose first word is this test's own live pid counts as running, so writePid refuses to
// replace it. Once removed, writePid writes a fresh file with mode 0600 holding only the pid.
TEST_F(CliTest, PidfileOfALiveProcessWithExtraWords) {
  fs::create_directories(dir);
  std::ofstream(pidPath(dir)) << ::getpid() << " started-by-test\n";
  auto [pid, alive] = runningPid(dir);
  EXPECT_TRUE(alive);
  EXPECT_EQ(pid, ::getpid());
  auto w = writePid(dir);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "daemon already running (pid " + std::to_string(::getpid()) + ") — run: varnix stop");
  struct stat st {};
  ::unlink(pidPath(dir).c_str());
  ASSERT_TRUE(writePid(dir));
  ASSERT_EQ(::stat(pidPath(dir).c_str(), &st), 0);
  // Only permission bits are compared; the file-type bits are masked off.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(pidText(), std::to_string(::getpid()));
}

// Pause, timed pause and resume all need the running daemon, so each fails with code 1 and the
// same hint.
TEST_F(CliTest, PauseAndResumeWithoutDaemon) {
  for (auto args : {std::vector<std::string>{"pause"}, {"pause", "--for", "10m"}, {"resume"}}) {
    auto o = varnix(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "error: daemon not running — run: varnix start\n");
  }
}

// Before joining, the JSON still carries every key, with mounts as null rather than an array. The
// text form only points at join, and both exit 0.
TEST_F(CliTest, StatusNotJoined) {
  auto o = varnix({"status", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "{\n  \"joined\": false,\n  \"live\": false,\n  \"paused\": false,\n  \"mounts\": null\n}\n");
  o = varnix({"status"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "not joined yet — run: varnix join <hub> <token>\n");
}

// Once joined, status falls back to disk. live is false, mounts is an empty array instead of null,
// and device is 16 characters. The text form shows the identity fingerprint and one line per
// mount.
TEST_F(CliTest, StatusFromDisk) {
  joined({});
  auto o = varnix({"status", "--json"});
  ASSERT_EQ(o.code, 0);
  auto j = nlohmann::ordered_json::parse(o.out);
  EXPECT_EQ(j["live"], false);
  EXPECT_TRUE(j["mounts"].is_array());
  EXPECT_TRUE(j["mounts"].empty());
  EXPECT_EQ(j["hub"], "http://127.0.0.1:9");
  EXPECT_EQ(j["device"].get<std::string>().size(), 16u);

  auto web = mount("web");
  auto docs = mount("docs", true);
  // A subpath takes the place of the trailing slash after the share name (docs/guide against
  // web/). It appears in the JSON only when set.
  docs.Subpath = "guide";
  joined({web, docs});
  o = varnix({"status"});
  auto id = identity::Load(dir);
  std::string fp = identity::Fingerprint(*id);
  EXPECT_EQ(o.out, "⚠️  daemon not running — showing last-known disk state (run: varnix start)\n"
                   "device:  " + fp + "\nhub:     http://127.0.0.1:9\nmounts:  2\n"
                   "  - web/ -> " + web.Local + " [rw]\n"
                   "  - docs/guide -> " + docs.Local + " [ro]\n");
  o = varnix({"status", "--json"});
  j = nlohmann::ordered_json::parse(o.out);
  // ordered_json keeps insertion order, so comparing both dumps also checks the order of the keys.
  EXPECT_EQ(j["mounts"][1].dump(),
            nlohmann::ordered_json::parse(R"({"share":"docs","subpath":"guide","local":")" + docs.Local +
                                          R"(","readonly":true,"pinned":false})")
                .dump());
  EXPECT_FALSE(j["mounts"][0].contains("subpath"));
}

// Files carrying ".conflict-" in their name are found in subdirectories too. A directory with that
// marker is searched but not reported itself. Results come sorted by path.
TEST_F(CliTest, Conflicts) {
  auto web = mount("web");
  auto docs = mount("docs");
  fs::create_directories(fs::path(web.Local) / "sub");
  fs::create_directories(fs::path(web.Local) / "d.conflict-dir");
  for (auto p : {"a.txt", "a.conflict-host-1.txt", "sub/b.conflict-x", "d.conflict-dir/plain.txt",
                 "d.conflict-dir/c.conflict-y"})
    std::ofstream(fs::path(web.Local) / p) << "x";
  // The docs mount holds no copies, so every entry names web.
  joined({web, docs});

  auto o = varnix({"conflicts", "--json"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(nlohmann::json::parse(o.out),
            nlohmann::json::parse(R"([{"share":"web","path":"a.conflict-host-1.txt"},)"
                                  R"({"share":"web","path":"d.conflict-dir/c.conflict-y"},)"
                                  R"({"share":"web","path":"sub/b.conflict-x"}])"));
  o = varnix({"conflicts"});
  EXPECT_EQ(o.out,
            "  💥 web/a.conflict-host-1.txt\n  💥 web/d.conflict-dir/c.conflict-y\n  💥 web/sub/b.conflict-x\n"
            "3 conflict copy(ies) — review, then delete the loser(s) (or `varnix conflicts --rm`)\n");
  // With --rm the removal text is printed even though --json is passed.
  o = varnix({"conflicts", "--rm", "--json"});
  EXPECT_EQ(o.out,
            "  🗑️  removed web/a.conflict-host-1.txt\n  🗑️  removed web/d.conflict-dir/c.conflict-y\n"
            "  🗑️  removed web/sub/b.conflict-x\nremoved 3 conflict copy(ies)\n");
  // Only the copies are deleted; the original and the plain file inside the marker-named directory
  // stay.
  EXPECT_TRUE(fs::exists(fs::path(web.Local) / "a.txt"));
  EXPECT_TRUE(fs::exists(fs::path(web.Local) / "d.conflict-dir/plain.txt"));
  o = varnix({"conflicts", "--json"});
  EXPECT_EQ(o.out, "[]\n");
  o = varnix({"conflicts"});
  EXPECT_EQ(o.out, "✅ no conflict copies\n");
}

// Without an identity the report ends after that check, and the JSON holds that one check. Both
// forms exit 1, with the error on stderr.
TEST_F(CliTest, DoctorWithoutIdentity) {
  auto o = varnix({"doctor"});
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.ends_with("config: " + dir + "\n\n❌ identity — not joined — run: varnix join <hub> <token>\n"))
      << o.out;
  EXPECT_TRUE(o.out.starts_with("varnix v2.2.0 · linux/")) << o.out;
  EXPECT_EQ(o.err, "error: device is not joined\n");
  o = varnix({"doctor", "--json"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(nlohmann::json::parse(o.out),
            nlohmann::json::parse(
                R"([{"name":"identity","status":"fail","detail":"not joined — run: varnix join <hub> <token>"}])"));
}

// One saved mount's directory is deleted and the other's path is a plain file. The run gets an
// empty directory as its search path, so bash cannot be found.
TEST_F(CliTest, DoctorWithoutHubNorBashAndBrokenMount) {
  ASSERT_TRUE(identity::LoadOrCreate(dir));
  config::Daemon d;
  auto gone = mount("gone");
  fs::remove_all(gone.Local);
  auto file = mount("file");
  fs::remove_all(file.Local);
  std::ofstream(file.Local) << "not a directory";
  d.Mounts = {gone, file};
  ASSERT_TRUE(config::SaveDaemon(dir, d));
  fs::create_directories(root / "emptybin");
  std::string path = (root / "emptybin").string();
  auto o = varnix({"doctor"}, &path);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "error: doctor found problems (see ❌ above)\n");
  // The header ends at the first blank line; the checks follow it.
  std::string body = o.out.substr(o.out.find("\n\n") + 2);
  // The hub and bearer checks fail with no detail, while a missing bash only warns. The watcher
  // detail depends on the host, so only its start is matched.
  EXPECT_TRUE(body.starts_with("✅ identity — device keypair present\n❌ hub configured\n❌ bearer token\n"
                               "⚠️  bash — not found — lifecycle hooks won't run\n✅ file watcher — "))
      << body;
  // The mount count passes, then each broken mount fails with one message whether its path is
  // missing or is a file.
  EXPECT_TRUE(body.ends_with("✅ mounts — 2 configured\n❌ mount gone -> " + gone.Local +
                             " — local dir missing or not writable\n❌ mount file -> " + file.Local +
                             " — local dir missing or not writable\n\n"))
      << body;
}

// Binding to port 0 lets the kernel pick a free loopback port. Closing the socket leaves that port
// with no listener.
TEST_F(CliTest, DoctorUnreachableHub) {
  // A port that was just free: nothing listens.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The trailing slash is kept and shows up unchanged as the hub detail.
  std::string hub = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  joined({}, hub);
  auto o = varnix({"doctor", "--json"});
  EXPECT_EQ(o.code, 1);
  auto j = nlohmann::json::parse(o.out);
  std::vector<std::string> names;
  for (auto& c : j) names.push_back(c["name"]);
  // With a hub configured, a reachability check appears between bearer token and bash. Zero mounts
  // is a warning, not a failure.
  EXPECT_EQ(names, (std::vector<std::string>{"identity", "hub configured", "bearer token", "hub reachable", "bash",
                                             "file watcher", "mounts"}));
  EXPECT_EQ(j[1]["detail"], hub);
  EXPECT_EQ(j[3]["status"], "fail");
  EXPECT_EQ(j[6]["status"], "warn");
  EXPECT_EQ(j[6]["detail"], "0 configured");
}

// A hub stand-in whose clock is an hour ahead: answers every request with
// 401 and a Date header of its own.
class SkewedHub {
 public:
  // Listens on a kernel-chosen loopback port and serves one connection at a time on its own
  // thread. It reads up to the blank line ending the headers, or to EOF, then sends the 401 and
  // closes.
  SkewedHub() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The loop ends when accept fails, which the destructor's shutdown of the listening socket
    // brings about.
    thread_ = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        // Only the headers are awaited; any body is left unread.
        while (got.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        std::time_t t = std::time(nullptr) + 3600;
        std::tm tm{};
        ::gmtime_r(&t, &tm);
        char date[64];
        // gmtime_r gives UTC, so the header is right whatever the local time zone.
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
        std::string res = std::string("HTTP/1.1 401 Unauthorized\r\nDate: ") + date +
                          "\r\nContent-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
        (void)!::write(c, res.data(), res.size());
        ::close(c);
      }
    });
  }
  // shutdown wakes the thread blocked in accept. The jthread member is joined after this body
  // runs.
  ~SkewedHub() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
  std::jthread thread_;
};

// A reachable hub that rejects the bearer still gives its Date, from which doctor warns of the
// offset. The hub's clock has whole-second resolution and the request takes time, so the measured
// gap may be a second either side of an hour.
TEST_F(CliTest, DoctorSkewedClock) {
  SkewedHub hub;
  joined({mount("web")}, hub.url());
  auto o = varnix({"doctor"});
  EXPECT_NE(o.out.find("✅ hub reachable — " + hub.url() + "/metrics\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("❌ bearer accepted — "), std::string::npos) << o.out;
  bool skew = o.out.find("⚠️  clock skew — device clock is 1h0m0s off the hub — fix NTP; join/snapshot ordering "
                         "may misbehave\n") != std::string::npos ||
              o.out.find("⚠️  clock skew — device clock is 59m59s off the hub") != std::string::npos ||
              o.out.find("⚠️  clock skew — device clock is 1h0m1s off the hub") != std::string::npos;
  EXPECT_TRUE(skew) << o.out;
  // The refused bearer is enough to make doctor exit 1.
  EXPECT_EQ(o.code, 1);
}

}  // namespace
}  // namespace varnix::cli
