// Running one tool's command line as a child of our own executable and
// turning what it left behind into the record the peer receives.
#include <algorithm>

#include "mcp/mcp.hpp"
#include "mcp/text.hpp"
#include "common/json.hpp"
#include "common/process.hpp"

namespace varnix::mcp {
namespace {

using Clock = std::chrono::steady_clock;

// Reasons a call ended early, in the wording Context::err returns. runCommand appends kNoRollback
// to either one, because the child may already have done part of its work before it was stopped.
constexpr const char* kDeadline = "context deadline exceeded";
constexpr const char* kCanceled = "context canceled";
constexpr const char* kNoRollback = "; completed side effects are not rolled back; inspect state before retrying";

// Object members come out sorted by name (the map keeps them so) and every
// number as a double, whatever the child printed.
nlohmann::ordered_json recordData(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      nlohmann::ordered_json o = nlohmann::ordered_json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = recordData(it.value());
      return o;
    }
    case nlohmann::json::value_t::array: {
      nlohmann::ordered_json a = nlohmann::ordered_json::array();
      for (const auto& e : v) a.push_back(recordData(e));
      return a;
    }
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      // Integer and unsigned values are converted as well, so any integer beyond 2^53 is rounded
      // to the nearest representable double.
      return nlohmann::ordered_json(v.get<double>());
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>();
    default:
      // Null and discarded values, along with any other type, become null.
      return nullptr;
  }
}

}  // namespace

// Cancellation is checked before the deadline, so a call that was both cancelled and has expired
// reports "context canceled".
std::string Context::err() const {
  if (stop.stop_requested()) return kCanceled;
  if (Clock::now() >= deadline) return kDeadline;
  return {};
}

CommandResult runCommand(const Context& ctx, const std::string& exe, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.program = exe;
  o.args = args;
  o.inheritStdin = false;
  o.out = ProcessOutput::capture(StdoutLimit);
  o.err = ProcessOutput::capture(StderrLimit);
  o.stop = ctx.stop;
  // The time left until the deadline is clamped at zero, so a deadline that has already passed
  // gives a zero timeout rather than a negative one.
  o.timeout = std::max(std::chrono::nanoseconds(0), std::chrono::nanoseconds(ctx.deadline - Clock::now()));
  o.outputWait = std::chrono::seconds(1);

  CommandResult r;
  auto run = runProcess(o);
  std::string ended;
  // runProcess itself failed, so there is no output to record. The context is still read so that,
  // at the final step, its reason replaces the process error.
  if (!run) {
    r.ExitCode = -1;
    r.Error = run.error().message();
    ended = ctx.err();
  } else {
    const ProcessResult& p = *run;
    // Invalid UTF-8 sequences are replaced with the empty string, which means they are dropped.
    r.Stdout = text::replaceInvalidUTF8(p.out, "");
    r.Stderr = text::replaceInvalidUTF8(p.err, "");
    r.Truncated = p.outTruncated || p.errTruncated;
    // A child killed by a signal reports exit code -1, and its status text becomes the error.
    r.ExitCode = p.signal != 0 ? -1 : p.exitCode;
    if (p.signal != 0 || p.exitCode != 0) r.Error = p.statusText();
    else if (p.outputIncomplete) r.Error = "output streams still open 1s after the command ended";
    // The process's own timeout and cancel flags take precedence. Otherwise the context is read
    // again after the child has ended.
    ended = p.timedOut ? kDeadline : p.canceled ? kCanceled : ctx.err();
    // Truncated stdout is never parsed. Complete stdout that parses to non-null JSON becomes Data;
    // in every other case Data stays empty.
    if (!p.outTruncated) {
      auto data = text::parseJSON(p.out);
      if (data && !data->is_null()) r.Data = std::move(*data);
    }
  }
  // An early end overrides any earlier error, for example "context deadline exceeded; completed
  // side effects are not rolled back; inspect state before retrying".
  if (!ended.empty()) r.Error = ended + kNoRollback;
  return r;
}

// The record is built by hand so its keys keep a fixed order: stdout, stderr, exit_code and
// truncated, then data and error only when they are present.
std::string recordJSON(const CommandResult& r) {
  std::string out = "{\"stdout\":";
  appendJSONString(out, r.Stdout);
  out += ",\"stderr\":";
  appendJSONString(out, r.Stderr);
  out += ",\"exit_code\":" + std::to_string(r.ExitCode);
  out += r.Truncated ? ",\"truncated\":true" : ",\"truncated\":false";
  if (r.Data) {
    out += ",\"data\":";
    text::appendJSON(out, recordData(*r.Data));
  }
  if (!r.Error.empty()) {
    out += ",\"error\":";
    appendJSONString(out, r.Error);
  }
  out += '}';
  return out;
}

// The record text appears twice: escaped as a JSON string inside the text item, and verbatim as
// structuredContent. isError is true exactly when Error is non-empty.
std::string toolResult(const CommandResult& r) {
  std::string record = recordJSON(r);
  std::string out = "{\"content\":[{\"type\":\"text\",\"text\":";
  appendJSONString(out, record);
  out += "}],\"structuredContent\":";
  out += record;
  out += r.Error.empty() ? ",\"isError\":false}" : ",\"isError\":true}";
  return out;
}

}  // namespace varnix::mcp
