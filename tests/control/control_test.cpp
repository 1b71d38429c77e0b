/*
 * Tests the local control channel. Serve listens on a Unix socket in a directory and passes
 * requests to a Handler, while DialState, Pause, PauseFor and Resume are client calls that speak
 * HTTP/1.1 over that socket. ControlTest gives each test a fresh, short directory and a Handler
 * whose callbacks record what they were asked. Raw sockets and ScriptedServer give the client
 * answers Serve does not send, and rawRequest sends requests the client does not build. A missing
 * socket, a stale socket and a silent socket must be told apart: only the first two count as
 * ErrNotRunning.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "control/control.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace varnix::control {
namespace {

// Binds a stream socket at path and listens only when asked. Without listen, the file exists but
// connections are refused, which is how a stale socket is made. Returns -1 if bind fails, as it
// does when the file already exists.
int unixSocket(const std::string& path, bool listenOn) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path is short (108 bytes on Linux). The copy keeps a terminating NUL and cuts longer
  // paths, which is why the test directories use short names.
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (listenOn) ::listen(fd, 16);
  return fd;
}

// Sends raw bytes to the socket and returns the answer's status line.
std::string rawRequest(const std::string& path, const std::string& req) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[4096];
  // Reads only up to the first CRLF, since only the status line is compared. A closed or failed
  // read ends the loop early, and whatever arrived is returned.
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

// A scripted daemon stand-in: answers every request with a fixed response
// and remembers the request lines, for answers a real daemon never gives.
class ScriptedServer {
 public:
  // The listening socket is bound before the thread starts, so a client can connect as soon as the
  // constructor returns.
  ScriptedServer(const std::string& path, std::string response) : response_(std::move(response)) {
    fd_ = unixSocket(path, true);
    thread_ = std::jthread([this] { serve(); });
  }
  // Shutting down and closing the listening socket makes the blocked accept fail, so serve returns
  // and the jthread member can join when it is destroyed.
  ~ScriptedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  // Reads each connection up to the end of the headers and saves its request line. It then writes
  // the fixed response and closes the connection without reading any body.
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string got;
      char buf[4096];
      while (got.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lk(mu_);
        lines_.push_back(got.substr(0, got.find("\r\n")));
      }
      (void)!::write(c, response_.data(), response_.size());
      ::close(c);
    }
  }
  int fd_;
  std::string response_;
  // Guards lines_, which the serving thread appends to while the test may be reading it.
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last, so it is joined before the mutex and lines_ it uses are destroyed.
  std::jthread thread_;
};

class ControlTest : public ::testing::Test {
 protected:
  // The name joins the pid and a counter shared by all tests, so neither parallel test processes
  // nor successive tests share a directory. Anything left from an earlier run is removed first.
  void SetUp() override {
    // Socket paths are short, so stay near the root of the temporary directory.
    dir = (fs::temp_directory_path() / ("vxc-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter++)))
              .string();
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // state is read on every /state request, so a test can set it before dialing. The switches only
  // append to calls, and pauseFor writes its duration formatted, for example 90 minutes as
  // 1h30m0s.
  Handler recorder() {
    Handler h;
    h.state = [this] { return state; };
    h.pause = [this] { calls.push_back("pause"); };
    h.pauseFor = [this](Duration d) { calls.push_back("pause " + formatDuration(d)); };
    h.resume = [this] { calls.push_back("resume"); };
    return h;
  }

  static inline int counter = 0;
  std::string dir;
  State state;
  std::vector<std::string> calls;
};

// A directory with no socket and a directory that does not exist both count as not running, for
// every client call.
TEST_F(ControlTest, NoDaemonIsNotRunning) {
  for (const std::string& d : {dir, dir + "/missing"}) {
    auto s = DialState(d);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().is(ErrNotRunning)) << s.error().message();
    EXPECT_EQ(s.error().message(), "varnix daemon not running (no control socket)");
    EXPECT_TRUE(Pause(d).error().is(ErrNotRunning));
    EXPECT_TRUE(PauseFor(d, 90min).error().is(ErrNotRunning));
    EXPECT_TRUE(Resume(d).error().is(ErrNotRunning));
  }
}

TEST_F(ControlTest, StaleSocketIsNotRunningAndServeReplacesIt) {
  int fd = unixSocket(SockPath(dir), false);
  ASSERT_GE(fd, 0);
  ::close(fd);  // the file stays, nobody accepts on it
  ASSERT_TRUE(fs::exists(SockPath(dir)));
  // A socket file nobody accepts on refuses the connection and is reported like a missing socket.
  // Serve then replaces the leftover file instead of failing.
  EXPECT_TRUE(DialState(dir).error().is(ErrNotRunning));

  std::stop_source src;
  auto srv = Serve(src.get_token(), dir, recorder());
  ASSERT_TRUE(srv) << srv.error().message();
  EXPECT_TRUE(DialState(dir));
}

TEST_F(ControlTest, ServeRefusesASocketInUse) {
  std::stop_source src;
  auto first = Serve(src.get_token(), dir, recorder());
  ASSERT_TRUE(first);
  // A second Serve on a socket that answers is refused, and the first server keeps answering.
  auto second = Serve(src.get_token(), dir, recorder());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message().find("another daemon"), std::string::npos);
  EXPECT_TRUE(DialState(dir));
}

TEST_F(ControlTest, StateRoundTripAndSwitches) {
  state.Paused = true;
  // Fields in order: share, subpath, local, readonly, pinned, base snapshot, last sync time, last
  // error.
  state.Mounts.push_back({"web", "", "/srv/web", false, false, std::string(64, 'a'), 1700000000, ""});
  state.Mounts.push_back({"docs", "guide", "/d", true, false, "", 0, "sync docs: boom"});
  std::stop_source src;
  auto srv = Serve(src.get_token(), dir, recorder());
  ASSERT_TRUE(srv) << srv.error().message();

  struct stat st {};
  // lstat looks at the socket file itself, which Serve creates with mode 0600.
  ASSERT_EQ(::lstat(SockPath(dir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto got = DialState(dir);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->Paused);
  ASSERT_EQ(got->Mounts.size(), 2u);
  EXPECT_EQ(got->Mounts[0].Share, "web");
  EXPECT_EQ(got->Mounts[0].BaseSnapshot, std::string(64, 'a'));
  EXPECT_EQ(got->Mounts[0].LastSyncUnix, 1700000000);
  EXPECT_EQ(got->Mounts[0].LastErr, "");
  EXPECT_EQ(got->Mounts[1].Subpath, "guide");
  EXPECT_TRUE(got->Mounts[1].ReadOnly);
  EXPECT_EQ(got->Mounts[1].LastErr, "sync docs: boom");

  ASSERT_TRUE(Pause(dir));
  ASSERT_TRUE(PauseFor(dir, 90min));
  ASSERT_TRUE(Resume(dir));
  EXPECT_EQ(calls, (std::vector<std::string>{"pause", "pause 1h30m0s", "resume"}));

  // Cancelling stops the server; the socket goes with it.
  src.request_stop();
  // Released after the stop request; by then the socket file is gone, so the next dial reports not
  // running.
  srv->reset();
  EXPECT_FALSE(fs::exists(SockPath(dir)));
  EXPECT_TRUE(DialState(dir).error().is(ErrNotRunning));
}

TEST_F(ControlTest, StateEncoding) {
  State s;
  s.Mounts.push_back({"web", "", "/srv/<web>", false, true, "", 0, ""});
  s.Mounts.push_back({"a", "b", "/c", true, false, "id", 5, "bad"});
  // Keys come in a fixed order and angle brackets are escaped. last_err is dropped when empty,
  // while the other fields are written even when zero or empty.
  EXPECT_EQ(encodeJSON(toJSON(s)),
            R"({"paused":false,"mounts":[{"share":"web","subpath":"","local":"/srv/\u003cweb\u003e","readonly":false,)"
            R"("pinned":true,"base_snapshot":"","last_sync_unix":0},{"share":"a","subpath":"b","local":"/c",)"
            R"("readonly":true,"pinned":false,"base_snapshot":"id","last_sync_unix":5,"last_err":"bad"}]})");
  auto back = parseState(encodeJSON(toJSON(s)));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Mounts[0].Local, "/srv/<web>");
  EXPECT_TRUE(back->Mounts[0].Pinned);
  // A truncated body fails to parse.
  EXPECT_FALSE(parseState("{\"paused\": 3"));
}

TEST_F(ControlTest, ServerRefusesWhatItDoesNotKnow) {
  std::stop_source src;
  auto srv = Serve(src.get_token(), dir, recorder());
  ASSERT_TRUE(srv);
  const std::string sock = SockPath(dir);
  // Wraps the given request line in a complete request and skips the client, so malformed queries
  // reach the server.
  auto req = [&](const std::string& line) {
    return rawRequest(sock, line + " HTTP/1.1\r\nHost: unix\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  };
  EXPECT_EQ(req("POST /pause?for=soon"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(req("POST /pause?for=%zz"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(req("GET /pause"), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(req("POST /state"), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_EQ(req("GET /nope"), "HTTP/1.1 404 Not Found");
  // The duration must be valid after percent-decoding. %zz is not a valid escape and 1h+30m is not
  // a duration; only 2m30s reaches the handler.
  EXPECT_EQ(req("POST /pause?for=1h%2B30m"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(req("POST /pause?for=2m30s"), "HTTP/1.1 200 OK");
  EXPECT_EQ(calls, (std::vector<std::string>{"pause 2m30s"}));
}

// Non-2xx answers become errors that name the request path and status text, and they are not
// ErrNotRunning. The saved lines show the client uses GET for state and POST for the switches.
TEST_F(ControlTest, ErrorStatusesAreReportedWithTheStatusLine) {
  ScriptedServer fake(SockPath(dir),
                      "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 4\r\nConnection: close\r\n\r\noops");
  auto s = DialState(dir);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(ErrNotRunning));
  EXPECT_EQ(s.error().message(), "control /state: 500 Internal Server Error");
  EXPECT_EQ(PauseFor(dir, 90min).error().message(), "control /pause?for=1h30m0s: 500 Internal Server Error");
  EXPECT_EQ(Resume(dir).error().message(), "control /resume: 500 Internal Server Error");
  auto lines = fake.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "GET /state HTTP/1.1");
  EXPECT_EQ(lines[1], "POST /pause?for=1h30m0s HTTP/1.1");
  EXPECT_EQ(lines[2], "POST /resume HTTP/1.1");
}

// A 200 answer with a cut-off body is a decode error, which is not the same as not running.
TEST_F(ControlTest, MalformedStateIsADecodeError) {
  ScriptedServer fake(SockPath(dir),
                      "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nConnection: close\r\n\r\n{\"paused\"");
  auto s = DialState(dir);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(ErrNotRunning));
}

// The connection succeeds through the listen backlog, so this is not ErrNotRunning. The client
// gives up with a Timeout, and the 4900ms lower bound checks that it really waited.
TEST_F(ControlTest, SilentDaemonTimesOutWithoutBeingNotRunning) {
  // Accepts (through the backlog) but never answers.
  int fd = unixSocket(SockPath(dir), true);
  ASSERT_GE(fd, 0);
  auto start = std::chrono::steady_clock::now();
  auto s = DialState(dir);
  ::close(fd);
  ASSERT_FALSE(s);
  EXPECT_FALSE(s.error().is(ErrNotRunning)) << s.error().message();
  EXPECT_TRUE(s.error().isKind(ErrorKind::Timeout)) << s.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4900ms);
}

}  // namespace
}  // namespace varnix::control
