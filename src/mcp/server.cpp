// JSON-RPC 2.0 over the standard streams: one message per line, requests
// answered in any order, tool calls run on their own threads and admitted
// to the single execution slot one at a time.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "common/version.hpp"
#include "mcp/mcp.hpp"
#include "mcp/text.hpp"
#include "common/json.hpp"

namespace varnix::mcp {
namespace {

using Clock = std::chrono::steady_clock;
using ojson = nlohmann::ordered_json;

// Protocol revisions we speak, newest first.
constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// Longest request line we accept; the largest valid tool call is far below.
constexpr size_t kMaxLine = 16 << 20;

// Standard JSON-RPC 2.0 error codes used in error replies.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

// Serialises a request id to compact JSON text so it can be pasted into replies and compared as a
// string in cancel. The string id "7" and the number 7 give different texts.
std::string idText(const nlohmann::json& id) {
  std::string s;
  text::appendJSON(s, ojson(id));
  return s;
}

}  // namespace

// State shared by the reading thread and every call thread: the exposed tools, the single
// execution slot, the output stream and the list of live calls, each guarded by its own mutex.
struct Server::Impl {
  std::string exe;
  Duration timeout;
  std::vector<const ToolSpec*> tools;
  std::string toolList;  // the tools/list result, built once

  // The execution slot.
  std::mutex slotMu;
  std::condition_variable_any slotCv;
  // True while a child runs; it is set and cleared only in Server::call, under slotMu.
  bool busy = false;

  // The output stream; writes are whole lines under the lock.
  std::mutex outMu;
  int outFd = -1;
  // Set once a write fails; every later line is then dropped without error until serve resets it.
  bool outBroken = false;

  // One tools/call in flight. The calls list owns it, and its thread uses it through a raw
  // pointer, so reap and waitAll join the thread before the entry is destroyed.
  struct Call {
    std::string id;  // the request id as JSON text
    std::stop_source stop;
    bool canceled = false;  // the peer cancelled it: no reply
    bool done = false;
    std::jthread thread;
  };
  std::mutex callsMu;
  std::list<std::unique_ptr<Call>> calls;

  void writeLine(std::string line) {
    line += '\n';
    std::lock_guard lk(outMu);
    if (outBroken || outFd < 0) return;
    // A peer that went away must not kill the process with SIGPIPE: block it
    // on this thread for the write and swallow the one the write raised.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    size_t off = 0;
    while (off < line.size()) {
      ssize_t n = ::write(outFd, line.data() + off, line.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EPIPE) {
        timespec zero{0, 0};
        // A zero-timeout sigtimedwait consumes the pending SIGPIPE, so it is not delivered when
        // the old mask is restored.
        sigtimedwait(&pipeSet, nullptr, &zero);
      }
      // Any failure other than EINTR, including a write of zero bytes, marks the stream broken and
      // abandons the rest of the line.
      outBroken = true;
      break;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void reply(const std::string& id, const std::string& result) {
    writeLine("{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"result\":" + result + "}");
  }

  void replyError(const std::string& id, int code, std::string_view message) {
    std::string s = "{\"jsonrpc\":\"2.0\",\"id\":" + id + ",\"error\":{\"code\":" + std::to_string(code) +
                    ",\"message\":";
    appendJSONString(s, message);
    s += "}}";
    writeLine(std::move(s));
  }

  // Only the exposed tools are searched. A catalogue tool hidden by the write or destructive flags
  // is therefore reported as unknown.
  const ToolSpec* exposed(std::string_view registered) const {
    for (auto* t : tools)
      if (registered.size() == t->name.size() + 7 && registered.substr(0, 7) == "varnix_" &&
          registered.substr(7) == t->name)
        return t;
    return nullptr;
  }

  // Joins the threads of finished calls.
  void reap() {
    std::list<std::unique_ptr<Call>> finished;
    {
      std::lock_guard lk(callsMu);
      for (auto it = calls.begin(); it != calls.end();) {
        if ((*it)->done) {
          finished.push_back(std::move(*it));
          it = calls.erase(it);
        } else {
          ++it;
        }
      }
    }
    // A call marked done has already released callsMu, so each join waits only for its thread to
    // return.
    for (auto& c : finished) c->thread.join();
  }

  void waitAll() {
    std::list<std::unique_ptr<Call>> all;
    {
      std::lock_guard lk(callsMu);
      all.swap(calls);
    }
    // Joins calls that are finished or still running. The join happens outside callsMu because a
    // running call takes that mutex to read canceled and set done.
    for (auto& c : all) c->thread.join();
  }

  void cancel(const nlohmann::json& requestId) {
    // handleLine accepts only string or integer ids, so other ids cannot match any call. Matching
    // is by JSON text, so the string "1" does not cancel request 1.
    if (!requestId.is_string() && !requestId.is_number_integer()) return;
    std::string id = idText(requestId);
    std::lock_guard lk(callsMu);
    for (auto& c : calls)
      if (c->id == id && !c->done) {
        c->canceled = true;
        // The stop request ends the call's wait for the slot or kills its child, and the canceled
        // flag suppresses the reply.
        c->stop.request_stop();
      }
  }

  void startCall(Server& server, std::string id, const ToolSpec* tool, std::string raw) {
    // Finished calls are joined whenever a new call starts, so their threads are released no later
    // than the next tools/call or shutdown.
    reap();
    auto call = std::make_unique<Call>();
    // c stays valid after the move because the Call lives on the heap; only the unique_ptr moves
    // into the list.
    Call* c = call.get();
    c->id = id;
    std::lock_guard lk(callsMu);
    calls.push_back(std::move(call));
    // The thread uses this and server by reference, so both must outlive it; the waitAll calls in
    // serve and in the destructor ensure this.
    c->thread = std::jthread([this, &server, c, tool, raw = std::move(raw)] {
      CommandResult r = server.call(*tool, raw, c->stop.get_token());
      bool canceled;
      {
        std::lock_guard lk(callsMu);
        // canceled is read under callsMu because cancel sets it on the reading thread.
        canceled = c->canceled;
      }
      // A request the peer cancelled gets no reply.
      if (!canceled) reply(c->id, toolResult(r));
      std::lock_guard lk(callsMu);
      // done is set only after the reply is written, so a thread that reap joins has finished
      // writing.
      c->done = true;
    });
  }

  void handleRequest(Server& server, const std::string& id, const std::string& method,
                     const nlohmann::json& params) {
    if (method == "initialize") {
      std::string_view version = kProtocolVersions[0];
      // A missing or unknown revision falls back to kProtocolVersions[0]; a known one is echoed
      // back.
      if (params.contains("protocolVersion") && params["protocolVersion"].is_string()) {
        const auto& asked = params["protocolVersion"].get_ref<const std::string&>();
        for (auto v : kProtocolVersions)
          if (asked == v) version = v;
      }
      ojson result{{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", {{"name", "varnix"}, {"version", kVersion}}}};
      std::string s;
      text::appendJSON(s, result);
      reply(id, s);
    } else if (method == "ping") {
      reply(id, "{}");
    } else if (method == "tools/list") {
      reply(id, toolList);
    } else if (method == "tools/call") {
      if (!params.contains("name") || !params["name"].is_string())
        return replyError(id, kInvalidParams, "invalid params: tool name missing");
      const std::string& name = params["name"].get_ref<const std::string&>();
      const ToolSpec* tool = exposed(name);
      if (tool == nullptr) return replyError(id, kInvalidParams, "unknown tool " + quote(name));
      std::string raw;
      // The arguments are re-serialised and left for commandArgs to validate; when absent, raw
      // stays empty, which commandArgs reads as {}.
      if (params.contains("arguments")) raw = params["arguments"].dump();
      // The reply comes later from the call's thread, so the reading loop goes straight on to the
      // next line.
      startCall(server, id, tool, std::move(raw));
    } else {
      replyError(id, kMethodNotFound, "method not found: " + method);
    }
  }

  void handleLine(Server& server, std::string_view line) {
    auto parsed = text::parseJSON(line);
    // No id can be read from an unparseable line, so the error carries id null.
    if (!parsed) return replyError("null", kParseError, "parse error");
    const nlohmann::json& msg = *parsed;
    if (!msg.is_object()) return replyError("null", kInvalidRequest, "invalid request");

    bool hasId = msg.contains("id");
    bool idValid = hasId && (msg["id"].is_string() || msg["id"].is_number_integer());
    std::string id = idValid ? idText(msg["id"]) : "null";
    bool versionOK = msg.contains("jsonrpc") && msg["jsonrpc"] == "2.0";

    if (!msg.contains("method")) {
      // A response to a request of ours; we send none, so there is nothing to match.
      if (versionOK && hasId && (msg.contains("result") || msg.contains("error"))) return;
      return replyError(id, kInvalidRequest, "invalid request");
    }
    // A method request whose id is neither a string nor an integer, such as 1.5 or an object, is
    // rejected with id null.
    if (!versionOK || !msg["method"].is_string() || (hasId && !idValid))
      return replyError(id, kInvalidRequest, "invalid request");
    const std::string& method = msg["method"].get_ref<const std::string&>();
    static const nlohmann::json empty = nlohmann::json::object();
    const nlohmann::json* params = &empty;
    if (msg.contains("params")) params = &msg["params"];

    if (!hasId) {
      // Notifications are never answered.
      if (method == "notifications/cancelled" && params->is_object() && params->contains("requestId"))
        cancel((*params)["requestId"]);
      return;
    }
    // Requests whose params are not an object, such as an array, are rejected before any method is
    // looked at.
    if (!params->is_object()) return replyError(id, kInvalidParams, "invalid params");
    handleRequest(server, id, method, *params);
  }
};

Server::Server(std::string executable, bool allowWrites, bool allowDestructive, Duration commandTimeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->exe = std::move(executable);
  impl_->timeout = commandTimeout;
  impl_->tools = exposedTools(allowWrites, allowDestructive);
  // The tools/list result never changes for this server, so it is serialised once here.
  ojson list = ojson::array();
  for (auto* t : impl_->tools) list.push_back(toolDescriptor(*t));
  impl_->toolList = "{\"tools\":";
  text::appendJSON(impl_->toolList, list);
  impl_->toolList += "}";
}

Server::~Server() {
  if (!impl_) return;
  {
    std::lock_guard lk(impl_->callsMu);
    // Stopping every live call first ends waits for the slot and kills running children, so
    // waitAll does not block for a full timeout.
    for (auto& c : impl_->calls) c->stop.request_stop();
  }
  impl_->waitAll();
}

const std::vector<const ToolSpec*>& Server::tools() const { return impl_->tools; }

CommandResult Server::call(const ToolSpec& tool, std::string_view rawArgs, std::stop_token stop) {
  CommandResult r;
  auto args = commandArgs(rawArgs, tool);
  if (!args) {
    // Validation failures return without taking the slot and leave ExitCode at -1.
    r.Error = args.error().message();
    return r;
  }
  // The deadline covers both queueing and running. For example, with a 60s timeout and 20s spent
  // waiting for the slot, the child gets about 40s.
  Context ctx{stop, Clock::now() + impl_->timeout};
  {
    std::unique_lock lk(impl_->slotMu);
    bool free = impl_->slotCv.wait_until(lk, stop, ctx.deadline, [&] { return !impl_->busy; });
    std::string ended = ctx.err();
    if (!free || !ended.empty()) {
      // If the wait failed but the context still looks live, the deadline message is used.
      r.Error = ended.empty() ? "context deadline exceeded" : ended;
      return r;
    }
    impl_->busy = true;
  }
  r = runCommand(ctx, impl_->exe, *args);
  {
    std::lock_guard lk(impl_->slotMu);
    impl_->busy = false;
  }
  // Every waiter re-checks; one of them may have ended meanwhile.
  impl_->slotCv.notify_all();
  return r;
}

Result<void> Server::serve(int inFd, int outFd) {
  {
    std::lock_guard lk(impl_->outMu);
    impl_->outFd = outFd;
    impl_->outBroken = false;
  }
  std::string buf;
  bool overlong = false;
  Result<void> status;
  char chunk[65536];
  auto line = [&](std::string_view l) {
    // A trailing CR is stripped so CRLF input works, and lines made only of spaces, tabs and CRs
    // are ignored.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.find_first_not_of(" \t\r") == std::string_view::npos) return;
    impl_->handleLine(*this, l);
  };
  for (;;) {
    ssize_t n = ::read(inFd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      status = fail(sysError("read", "stdin", errno));
      break;
    }
    if (n == 0) {
      // At end of input, a final line without a newline is still handled, or reported as a parse
      // error if it was overlong.
      if (overlong) impl_->replyError("null", kParseError, "parse error");
      else if (!buf.empty()) line(buf);
      break;
    }
    std::string_view got(chunk, static_cast<size_t>(n));
    while (!got.empty()) {
      size_t nl = got.find('\n');
      std::string_view part = got.substr(0, nl);
      if (!overlong) {
        // Once a line would exceed kMaxLine, its bytes are dropped up to the next newline and its
        // memory is released. A single parse error with id null answers the whole line.
        if (buf.size() + part.size() > kMaxLine) {
          overlong = true;
          buf.clear();
          buf.shrink_to_fit();
        } else {
          buf.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      got.remove_prefix(nl + 1);
      if (overlong) impl_->replyError("null", kParseError, "parse error");
      else line(buf);
      buf.clear();
      overlong = false;
    }
  }
  // The peer closed its side: let the calls in flight finish and answer.
  impl_->waitAll();
  return status;
}

std::unique_ptr<Server> newServer(std::string executable, bool allowWrites, bool allowDestructive,
                                        Duration commandTimeout) {
  return std::make_unique<Server>(std::move(executable), allowWrites, allowDestructive, commandTimeout);
}

}  // namespace varnix::mcp
