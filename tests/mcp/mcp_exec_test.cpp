// Tool execution: captures, limits, data, timeouts, cancellation and the
// single execution slot, with a stand-in child program.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "mcp/mcp.hpp"
#include "support/support.hpp"

namespace varnix::mcp {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kFake = MCP_FAKE_CHILD;
// This suffix appears only when a child was actually started; calls that time out or are canceled
// while queued get the bare message.
const std::string kRollback = "; completed side effects are not rolled back; inspect state before retrying";

using testsupport::TempDir;

// Polls every 5 ms until the path exists or the limit passes, and returns false on timeout so that
// callers can ASSERT on it.
bool waitForFile(const std::string& path, std::chrono::seconds limit = 20s) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A missing or unparsable file leaves the result 0, which alive() treats as not running.
pid_t readPid(const std::string& path) {
  std::ifstream f(path);
  pid_t pid = 0;
  f >> pid;
  return pid;
}

// Signal 0 tests whether the process exists without sending anything; the pid > 0 guard avoids
// kill(0, ...), which would address the whole process group.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// The deadline is absolute, set from now, and a default stop token never requests a stop.
Context ctxFor(Duration timeout, std::stop_token stop = {}) { return Context{stop, Clock::now() + timeout}; }

CommandResult run(std::vector<std::string> script, Duration timeout = 60s) {
  script.insert(script.begin(), "do");
  return runCommand(ctxFor(timeout), kFake, script);
}

TEST(McpRun, SuccessParsesData) {
  auto r = run({"print", R"({"b":1,"a":"<x>"})", "printerr", "note"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Error, "");
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.Stdout, R"({"b":1,"a":"<x>"})");
  EXPECT_EQ(r.Stderr, "note");
  ASSERT_TRUE(r.Data.has_value());
  EXPECT_EQ((*r.Data)["a"], "<x>");
  EXPECT_EQ(recordJSON(r),
            R"({"stdout":"{\"b\":1,\"a\":\"\u003cx\u003e\"}","stderr":"note","exit_code":0,"truncated":false,)"
            R"("data":{"a":"\u003cx\u003e","b":1}})");
}

// A nonzero exit sets Error to "exit status N" and still parses Data; toolResult marks isError and
// adds one text item whose JSON equals structuredContent.
TEST(McpRun, FailingExitKeepsData) {
  auto r = run({"print", R"([{"name":"hub","ok":false}])", "exit", "1"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Error, "exit status 1");
  ASSERT_TRUE(r.Data.has_value());
  EXPECT_EQ((*r.Data)[0]["ok"], false);
  auto res = nlohmann::json::parse(toolResult(r));
  EXPECT_EQ(res["isError"], true);
  EXPECT_EQ(res["structuredContent"]["exit_code"], 1);
  EXPECT_EQ(res["structuredContent"]["error"], "exit status 1");
  EXPECT_EQ(res["content"].size(), 1u);
  EXPECT_EQ(res["content"][0]["type"], "text");
  EXPECT_EQ(nlohmann::json::parse(res["content"][0]["text"].get<std::string>()), res["structuredContent"]);
}

// Data is set only when stdout holds exactly one non-null JSON value, with surrounding whitespace
// allowed. Numbers in data compare as doubles (42 is expected as 42.0), and a zero exit leaves
// "error" out of the record.
TEST(McpRun, DataOnlyForOneCompleteValue) {
  struct Case {
    std::string out;
    std::optional<std::string> data;  // compact JSON of the expected data
  } cases[] = {
      {"", std::nullopt},         {"null", std::nullopt},   {" null\n", std::nullopt},
      {"42", "42.0"},             {"\"s\"", "\"s\""},       {" \n[1, true]\n", "[1.0,true]"},
      {"{} {}", std::nullopt},    {"{", std::nullopt},      {"hello", std::nullopt},
      {"{\"a\":1}x", std::nullopt}, {"false", "false"},
  };
  for (const auto& c : cases) {
    auto r = run({"print", c.out});
    EXPECT_EQ(r.Data.has_value(), c.data.has_value()) << c.out;
    if (r.Data && c.data) {
      EXPECT_EQ(*r.Data, nlohmann::json::parse(*c.data)) << c.out;
    }
    auto rec = nlohmann::json::parse(recordJSON(r));
    EXPECT_EQ(rec.contains("data"), c.data.has_value()) << c.out;
    EXPECT_FALSE(rec.contains("error")) << c.out;
  }
}

TEST(McpRun, RecordNumbersAreDoublesAndMembersSorted) {
  auto r = run({"print", R"({"z":[1.5,2,1e21,1e-7,123456789012345678901,-0.0,0.000001,0.25,-12.5e3,1e20],)"
                         R"("a":{"y":"&","x":null}})"});
  ASSERT_TRUE(r.Data.has_value());
  std::string rec = recordJSON(r);
  EXPECT_NE(rec.find(R"("data":{"a":{"x":null,"y":"\u0026"},"z":[1.5,2,1e+21,1e-7,123456789012345680000,-0,0.000001,0.25,-12500,100000000000000000000]})"),
            std::string::npos)
      << rec;
}

// 2 << 20 asks for 2 MiB, and stdout stops at 1048576 bytes with Truncated set; the cut-off text
// yields no Data, but truncation alone sets no Error.
TEST(McpRun, StdoutCappedAt1MiB) {
  auto r = run({"out", std::to_string(2 << 20)});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Stdout.size(), 1048576u);
  EXPECT_FALSE(r.Data.has_value());
  EXPECT_EQ(r.Error, "");
}

// Exactly 1 << 20 bytes, written as a complete quoted string, is not truncated and still parses as
// Data.
TEST(McpRun, StdoutExactlyAtLimitIsComplete) {
  auto r = run({"out", std::to_string(1 << 20)});
  EXPECT_FALSE(r.Truncated);
  EXPECT_EQ(r.Stdout.size(), 1048576u);
  EXPECT_TRUE(r.Data.has_value());
}

// 70000 bytes exceed the 65536-byte stderr cap; Truncated is set, but Data from the complete
// stdout is kept.
TEST(McpRun, StderrCappedAt64KiBDataStays) {
  auto r = run({"print", "[1]", "err", "70000"});
  EXPECT_TRUE(r.Truncated);
  EXPECT_EQ(r.Stderr.size(), 65536u);
  ASSERT_TRUE(r.Data.has_value());
  EXPECT_EQ(r.Data->dump(), "[1]");
}

// Invalid bytes are removed here, whereas commandArgs replaced \xff with U+FFFD (see
// EdgesThatPass).
TEST(McpRun, InvalidUTF8Dropped) {
  auto r = run({"badutf8"});
  EXPECT_EQ(r.Stdout, "ab");
  EXPECT_EQ(r.Stderr, "cd");
}

TEST(McpRun, ArgumentsReachChildVerbatimWithoutShell) {
  std::vector<std::string> args = {"do", "args", "$(touch /tmp/x)", "; rm -rf ~", "`id`", "a b", "*", "--help", ""};
  auto r = runCommand(ctxFor(60s), kFake, args);
  ASSERT_TRUE(r.Data.has_value()) << r.Stdout;
  EXPECT_EQ(r.Data->get<std::vector<std::string>>(), args);
}

TEST(McpRun, StdinIsEmpty) {
  auto r = run({"stdin"});
  EXPECT_EQ(r.Stdout, "0");
}

// A start failure reports exit code -1 with a nonempty Error and no output.
TEST(McpRun, StartFailure) {
  auto r = runCommand(ctxFor(60s), "/nonexistent/varnix", {"status"});
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_NE(r.Error, "");
  EXPECT_EQ(r.Stdout, "");
  EXPECT_FALSE(r.Data.has_value());
}

// The pid file is written before the sleep, so the child can be checked after the 1 s deadline
// kills it; output written before the kill ("partial") is kept.
TEST(McpRun, TimeoutKillsChild) {
  TempDir tmp;
  auto start = Clock::now();
  auto r = run({"pidfile", tmp / "pid", "print", "partial", "sleep", "30000"}, 1s);
  EXPECT_LT(Clock::now() - start, 15s);
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "context deadline exceeded" + kRollback);
  EXPECT_EQ(r.Stdout, "partial");
  EXPECT_FALSE(alive(readPid(tmp / "pid")));
}

TEST(McpRun, CancelKillsChild) {
  TempDir tmp;
  std::stop_source stop;
  auto fut = std::async(std::launch::async, [&] {
    return runCommand(ctxFor(60s, stop.get_token()), kFake, {"do", "pidfile", tmp / "pid", "sleep", "30000"});
  });
  // Waiting for the pid file ensures the child is running before the stop is requested.
  ASSERT_TRUE(waitForFile(tmp / "pid"));
  stop.request_stop();
  ASSERT_EQ(fut.wait_for(15s), std::future_status::ready);
  auto r = fut.get();
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Error, "context canceled" + kRollback);
  EXPECT_FALSE(alive(readPid(tmp / "pid")));
}

// The holder forks a grandchild in a new session that inherits the output pipes, so end of file
// never arrives; the run gives up about a second after the exit, sets a nonempty Error, and keeps
// exit code 0.
TEST(McpRun, OutputWaitBoundedAfterExit) {
  // The child exits at once but leaves a detached process holding its output
  // pipes; the run still ends about a second later.
  TempDir tmp;
  auto start = Clock::now();
  auto r = run({"print", "[]", "holder", tmp / "holder"});
  auto took = Clock::now() - start;
  pid_t holder = readPid(tmp / "holder");
  EXPECT_TRUE(alive(holder));
  // The holder sleeps 30 s and would outlive the test, so it is killed here.
  if (holder > 0) ::kill(holder, SIGKILL);
  EXPECT_LT(took, 15s);
  EXPECT_GE(took, 900ms);
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Stdout, "[]");
  EXPECT_NE(r.Error, "");
}

// --- the server's call path: validation, slot, queue time ---

struct EnvVar {
  // setenv is process-wide, so the server's children inherit the value, and the destructor removes
  // it at the end of the scope.
  std::string name;
  EnvVar(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~EnvVar() { ::unsetenv(name.c_str()); }
};

// A call that fails validation returns before it waits for the slot, which a long status call
// holds here, and the members script never runs.
TEST(McpCall, ValidationErrorIsImmediateEvenWhileSlotBusy) {
  TempDir tmp;
  EnvVar status("MCP_FAKE_status", "pidfile " + (tmp / "pid").string() + ";sleep 30000");
  EnvVar members("MCP_FAKE_members", "touch " + (tmp / "members-ran").string());
  Server server(kFake, false, false, 60s);
  std::stop_source longStop;
  auto longCall = std::async(std::launch::async,
                             [&] { return server.call(*findTool("status"), "", longStop.get_token()); });
  ASSERT_TRUE(waitForFile(tmp / "pid"));

  auto r = server.call(*findTool("members"), "{}", {});
  EXPECT_EQ(r.Error, "share is required");
  EXPECT_EQ(r.ExitCode, -1);
  EXPECT_EQ(r.Stdout, "");
  EXPECT_FALSE(r.Truncated);
  EXPECT_FALSE(r.Data.has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp / "members-ran"));

  longStop.request_stop();
  EXPECT_EQ(longCall.get().Error, "context canceled" + kRollback);
}

TEST(McpCall, MappedCommandLineReachesChild) {
  Server server(kFake, true, true, 60s);
  auto r = server.call(*findTool("mount"), R"({"share":"web/src","local_dir":"/tmp/a b","read_only":true})", {});
  ASSERT_TRUE(r.Data.has_value()) << r.Stdout << r.Error;
  EXPECT_EQ(r.Data->dump(), R"(["mount","--ro","--","web/src","/tmp/a b"])");
}

// Timeline: with a 1500 ms timeout, the first child is killed at about 1.5 s, and its holder keeps
// the slot for about a second longer. The second call has been queued since shortly after start
// with its own 1.5 s deadline, so that deadline expires before the slot frees.
TEST(McpCall, TimeoutWhileQueuedStartsNothing) {
  // The first call's child leaves a detached process holding its output, so
  // the slot stays taken for a second after that child is killed at its
  // deadline; the second call, queued meanwhile, runs out of time first.
  TempDir tmp;
  EnvVar status("MCP_FAKE_status", "holder " + (tmp / "holder").string() + ";pidfile " + (tmp / "pid").string() + ";sleep 30000");
  EnvVar doctor("MCP_FAKE_doctor", "touch " + (tmp / "doctor-ran").string());
  Server server(kFake, false, false, 1500ms);
  auto first = std::async(std::launch::async, [&] { return server.call(*findTool("status"), "", {}); });
  ASSERT_TRUE(waitForFile(tmp / "pid"));
  auto second = server.call(*findTool("doctor"), "", {});
  auto r1 = first.get();
  pid_t holder = readPid(tmp / "holder");
  if (holder > 0) ::kill(holder, SIGKILL);

  EXPECT_EQ(r1.Error, "context deadline exceeded" + kRollback);
  // There is no rollback suffix, because the queued call never started a child.
  EXPECT_EQ(second.Error, "context deadline exceeded");
  EXPECT_EQ(second.ExitCode, -1);
  EXPECT_EQ(second.Stdout, "");
  EXPECT_FALSE(second.Truncated);
  EXPECT_FALSE(std::filesystem::exists(tmp / "doctor-ran"));
}

TEST(McpCall, CancelWhileQueuedStartsNothing) {
  TempDir tmp;
  EnvVar status("MCP_FAKE_status", "pidfile " + (tmp / "pid").string() + ";sleep 30000");
  EnvVar doctor("MCP_FAKE_doctor", "touch " + (tmp / "doctor-ran").string());
  Server server(kFake, false, false, 60s);
  std::stop_source firstStop, secondStop;
  auto first = std::async(std::launch::async, [&] { return server.call(*findTool("status"), "", firstStop.get_token()); });
  ASSERT_TRUE(waitForFile(tmp / "pid"));
  auto second =
      std::async(std::launch::async, [&] { return server.call(*findTool("doctor"), "", secondStop.get_token()); });
  // Still pending after 300 ms shows that the second call is waiting for the slot, not running.
  EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);  // it waits for the slot
  secondStop.request_stop();
  ASSERT_EQ(second.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(second.get().Error, "context canceled");
  EXPECT_FALSE(std::filesystem::exists(tmp / "doctor-ran"));
  // Canceling the queued call leaves the running child untouched.
  EXPECT_TRUE(alive(readPid(tmp / "pid")));
  firstStop.request_stop();
  EXPECT_EQ(first.get().Error, "context canceled" + kRollback);
}

TEST(McpCall, OneChildAtATime) {
  TempDir tmp;
  // The exclusive step creates the lock file with O_EXCL, holds it for 200 ms, then removes it,
  // and exits 7 with "overlap" if the file already exists; so four clean exits show that the calls
  // never overlapped.
  EnvVar status("MCP_FAKE_status", "exclusive " + (tmp / "lock").string() + ";print {}");
  Server server(kFake, false, false, 60s);
  std::vector<std::future<CommandResult>> calls;
  for (int i = 0; i < 4; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return server.call(*findTool("status"), "{}", {}); }));
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
    EXPECT_EQ(r.Error, "");
  }
}

}  // namespace
}  // namespace varnix::mcp
