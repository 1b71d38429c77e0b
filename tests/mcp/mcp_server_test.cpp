// The JSON-RPC side of the server, driven over pipes: handshake, listing,
// errors, notifications, cancellation and the end of input.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp.hpp"

namespace varnix::mcp {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Path of the fake child program the server is built with, fixed at build time by a macro; the
// tests script that child through MCP_FAKE_* environment variables set around a call.
const std::string kFake = MCP_FAKE_CHILD;

// A server serving on a pair of pipes in a thread of its own.
class Session {
 public:
  // Wires two pipes: the test writes into in[1] and the server reads in[0], the server writes into
  // out[1] and the test reads out[0]. The flags and timeout go straight to Server, so each test
  // picks which tools exist.
  Session(bool writes = false, bool destructive = false, Duration timeout = 60s)
      : server_(kFake, writes, destructive, timeout) {
    int in[2], out[2];
    // A session cannot work without both pipes, so the run stops rather than hanging.
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    toServer_ = in[1];
    fromServer_ = out[0];
    serverIn_ = in[0];
    serverOut_ = out[1];
    thread_ = std::thread([this] {
      // serve blocks until its input reaches end of file; closing the write end afterwards is what
      // lets readLine see end of file once the server has returned.
      served_ = server_.serve(serverIn_, serverOut_);
      ::close(serverOut_);
    });
  }
  // Input is closed before the join so serve sees end of file and returns; joining first would
  // wait forever.
  ~Session() {
    closeInput();
    thread_.join();
    ::close(serverIn_);
    ::close(fromServer_);
  }

  void send(const std::string& line) {
    std::string s = line + "\n";
    // The assertion fails the test on a failed or short write.
    ASSERT_EQ(::write(toServer_, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  void closeInput() {
    // Setting the descriptor to -1 makes this safe to repeat, as when a test closes input and the
    // destructor then calls it again.
    if (toServer_ >= 0) ::close(toServer_);
    toServer_ = -1;
  }

  // The next line the server writes, or "" when none comes within limit.
  std::string readLine(std::chrono::milliseconds limit = 20s) {
    // The limit covers the whole wait: a deadline is fixed once and the remaining time is
    // recomputed before each poll.
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
      // Bytes past the first newline stay in buf_, so a chunk holding two replies yields them on
      // two successive calls.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Timeout, poll failure and end of file all give the same empty string.
      if (left.count() <= 0) return "";
      pollfd p{fromServer_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[65536];
      ssize_t n = ::read(fromServer_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  // Gives null when no line arrives, and also for an empty line; a line that is not JSON makes
  // parse throw.
  json next(std::chrono::milliseconds limit = 20s) {
    std::string line = readLine(limit);
    if (line.empty()) return nullptr;
    return json::parse(line);
  }
  // Assumes the next line written answers this request; an earlier message that drew a reply would
  // shift every later reply.
  json request(const std::string& line) {
    send(line);
    return next();
  }
  void join() { thread_.join(); }

 private:
  Server server_;
  int toServer_ = -1, fromServer_ = -1, serverIn_ = -1, serverOut_ = -1;
  std::string buf_;
  std::thread thread_;
  Result<void> served_;
};

// Each known version is echoed back; the unknown 1999-01-01 is answered with 2025-11-25. One
// session takes all five initialize calls.
TEST(McpServer, InitializeNegotiatesVersion) {
  Session s;
  struct Case {
    std::string asked, want;
  } cases[] = {
      {"2025-11-25", "2025-11-25"}, {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"},
      {"2024-11-05", "2024-11-05"}, {"1999-01-01", "2025-11-25"},
  };
  for (const auto& c : cases) {
    auto r = s.request(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + c.asked +
                       R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})");
    EXPECT_EQ(r["id"], 1);
    EXPECT_EQ(r["result"]["protocolVersion"], c.want);
    EXPECT_TRUE(r["result"]["capabilities"]["tools"].is_object());
    EXPECT_EQ(r["result"]["serverInfo"], (json{{"name", "varnix"}, {"version", "v2.2.0"}}));
    EXPECT_FALSE(r.contains("error"));
  }
}

TEST(McpServer, IdsAndErrors) {
  Session s;
  // Integer 0 and string ids come back as given; one of result or error.
  auto ping = s.request(R"({"jsonrpc":"2.0","id":0,"method":"ping"})");
  // Comparing the whole dump checks that the reply holds exactly these three members; the key
  // order comes from nlohmann's sorted objects, not from the server.
  EXPECT_EQ(ping.dump(), R"({"id":0,"jsonrpc":"2.0","result":{}})");
  auto pingStr = s.request(R"({"jsonrpc":"2.0","id":"a<1>","method":"ping"})");
  EXPECT_EQ(pingStr["id"], "a<1>");
  EXPECT_TRUE(pingStr.contains("result"));

  // The expected id is null when the line could not be parsed or its id is neither an integer nor
  // a string. Codes are the JSON-RPC ones: -32700 parse error, -32600 invalid request, -32601
  // method not found, -32602 invalid params.
  struct Case {
    std::string line;
    json id;
    int code;
  } cases[] = {
      {"{not json", nullptr, -32700},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} trailing)", nullptr, -32700},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", nullptr, -32600},
      {R"("hello")", nullptr, -32600},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3, -32600},
      {R"({"id":4,"method":"ping"})", 4, -32600},
      {R"({"jsonrpc":"2.0","id":5,"method":7})", 5, -32600},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, -32600},
      {R"({"jsonrpc":"2.0","id":6})", 6, -32600},
      {R"({"jsonrpc":"2.0","id":7,"method":"resources/list"})", 7, -32601},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"varnix_pause"}})", 8, -32602},
      {R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"status"}})", 9, -32602},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})", 10, -32602},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/list","params":[1]})", 11, -32602},
  };
  // Each bad line must draw an error without a result, and the session keeps answering afterwards.
  for (const auto& c : cases) {
    auto r = s.request(c.line);
    EXPECT_EQ(r["id"], c.id) << c.line;
    EXPECT_EQ(r["error"]["code"], c.code) << c.line;
    EXPECT_TRUE(r["error"]["message"].is_string()) << c.line;
    EXPECT_FALSE(r.contains("result")) << c.line;
  }
  // The message quotes the tool's name.
  auto unknown = s.request(R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"varnix_pause"}})");
  EXPECT_EQ(unknown["error"]["message"], "unknown tool \"varnix_pause\"");

  // Notifications, known or not, and responses from the peer get no reply:
  // the next line answers the ping that follows them.
  s.send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  s.send(R"({"jsonrpc":"2.0","method":"no/such/notification","params":{}})");
  s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":99}})");
  s.send(R"({"jsonrpc":"2.0","id":"x","result":{}})");
  // Blank and whitespace-only lines get no reply either.
  s.send("");
  s.send("   ");
  // Had any of the six lines above drawn a reply, this read would get it instead and the id check
  // would fail.
  auto after = s.request(R"({"jsonrpc":"2.0","id":13,"method":"ping"})");
  EXPECT_EQ(after["id"], 13);
}

// Read-only sessions list 5 tools, writes add 4 (9), destructive adds 3 more (12); in each case
// varnix_status is first.
TEST(McpServer, ToolsListPerFlags) {
  struct Case {
    bool w, d;
    size_t count;
  } cases[] = {{false, false, 5}, {true, false, 9}, {true, true, 12}};
  for (const auto& c : cases) {
    // A fresh server per case, since the flags are fixed when the Server is built.
    Session s(c.w, c.d);
    auto r = s.request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})");
    const auto& tools = r["result"]["tools"];
    ASSERT_EQ(tools.size(), c.count);
    EXPECT_EQ(tools[0]["name"], "varnix_status");
    for (const auto& t : tools) {
      // Every tool must give all four hints as booleans and an output schema that forbids extra
      // properties.
      for (const char* hint : {"readOnlyHint", "destructiveHint", "idempotentHint", "openWorldHint"})
        EXPECT_TRUE(t["annotations"][hint].is_boolean()) << t["name"] << " " << hint;
      EXPECT_EQ(t["outputSchema"]["additionalProperties"], false);
      EXPECT_FALSE(t.contains("title"));
    }
  }
}

TEST(McpServer, ToolCallResult) {
  Session s;
  ::setenv("MCP_FAKE_log", R"(print [{"id":"<a>"}];exit 1)", 1);
  // The script makes the fake child print a JSON array and exit with status 1; the variable is
  // removed right after the reply.
  auto r = s.request(
      R"({"jsonrpc":"2.0","id":"h","method":"tools/call","params":{"name":"varnix_history","arguments":{"share":"web"}}})");
  ::unsetenv("MCP_FAKE_log");
  const auto& res = r["result"];
  // A nonzero exit is a tool error inside result, not a JSON-RPC error: isError, exit_code and
  // error report it and stdout is still parsed into data.
  EXPECT_EQ(res["isError"], true);
  EXPECT_EQ(res["structuredContent"]["exit_code"], 1);
  EXPECT_EQ(res["structuredContent"]["error"], "exit status 1");
  EXPECT_EQ(res["structuredContent"]["data"], json::parse(R"([{"id":"<a>"}])"));
  // The text content is the same structured object written as JSON.
  EXPECT_EQ(json::parse(res["content"][0]["text"].get<std::string>()), res["structuredContent"]);

  auto bad = s.request(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"varnix_history","arguments":{"share":"web","limit":0}}})");
  // limit 0 is refused with empty output fields, exit_code -1 and an error naming the range 1 to
  // 100.
  EXPECT_EQ(bad["result"]["isError"], true);
  EXPECT_EQ(bad["result"]["structuredContent"],
            json::parse(R"({"stdout":"","stderr":"","exit_code":-1,"truncated":false,)"
                        R"("error":"limit must be between 1 and 100"})"));

  auto ok = s.request(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"varnix_status"}})");
  EXPECT_EQ(ok["result"]["isError"], false);
  // With no script set, data is expected to be the argument list, which pins the command line this
  // tool builds.
  EXPECT_EQ(ok["result"]["structuredContent"]["data"], json::parse(R"(["status","--json","--"])"));
  EXPECT_FALSE(ok["result"]["structuredContent"].contains("error"));

  auto nullArgs = s.request(
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"varnix_status","arguments":null}})");
  // A null arguments member is a tool error in the result, unlike a missing name, which is a
  // -32602 error.
  EXPECT_EQ(nullArgs["result"]["structuredContent"]["error"], "arguments must be an object");
}

// Signal 0 only probes that the process exists; pid > 0 is needed because kill with 0 or a
// negative pid addresses process groups.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(McpServer, CancelledCallIsKilledAndUnanswered) {
  // mkdtemp fills in the XXXXXX in place, so the template must be a writable array.
  char tmpl[] = "/tmp/mcp-srv-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string pidfile = dir + "/pid";
  ::setenv("MCP_FAKE_status", ("pidfile " + pidfile + ";sleep 30000").c_str(), 1);
  {
    // The session lives in its own block so the server has shut down before the variable is unset
    // and the directory removed.
    Session s;
    s.send(R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"varnix_status"}})");
    // Waits up to 20 seconds, in 5 ms steps, for the scripted child to write its pid before
    // sleeping.
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(pidfile) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    pid_t pid = 0;
    std::ifstream(pidfile) >> pid;
    // pid stays 0 if no file appeared or it held no number, and alive(0) is false, so the test
    // stops here.
    ASSERT_TRUE(alive(pid));
    s.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":41,"reason":"t"}})");
    // The ping's reply coming next shows the cancel notification was handled and drew no reply.
    auto r = s.request(R"({"jsonrpc":"2.0","id":42,"method":"ping"})");
    EXPECT_EQ(r["id"], 42);
    // The child goes away promptly, and the slot is free for the next call.
    until = std::chrono::steady_clock::now() + 20s;
    while (alive(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(alive(pid));
    ::setenv("MCP_FAKE_status", "print {}", 1);
    // The reply must be to 43; a late reply to 41 would come first and fail the id check.
    auto next = s.request(R"({"jsonrpc":"2.0","id":43,"method":"tools/call","params":{"name":"varnix_status"}})");
    EXPECT_EQ(next["id"], 43) << "the cancelled call must not be answered";
    EXPECT_EQ(next["result"]["isError"], false);
  }
  ::unsetenv("MCP_FAKE_status");
  std::filesystem::remove_all(dir);
}

// The child sleeps before printing, so the call is still running when input is closed; the server
// must finish it and reply before serve returns.
TEST(McpServer, EndOfInputAnswersCallsInFlightThenReturns) {
  ::setenv("MCP_FAKE_status", "sleep 300;print [1]", 1);
  Session s;
  s.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"varnix_status"}})");
  s.closeInput();
  // The reply still arrives after closeInput because the output pipe stays open until serve
  // returns.
  auto r = s.next();
  ::unsetenv("MCP_FAKE_status");
  EXPECT_EQ(r["id"], 1);
  EXPECT_EQ(r["result"]["structuredContent"]["data"], json::parse("[1]"));
  // The server has returned and closed its output.
  EXPECT_EQ(s.readLine(20s), "");
}

}  // namespace
}  // namespace varnix::mcp
