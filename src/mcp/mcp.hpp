// The MCP tool server behind `varnix mcp`: a fixed catalogue of tools, each
// call validated and mapped to a command line of this program, run as a
// child process of our own executable, one at a time, under a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace varnix::mcp {

// One catalogue entry; the registered tool name is "varnix_" + name.
struct ToolSpec {
  std::string_view name;
  std::string_view description;
  std::vector<std::string_view> fields;    // accepted arguments, in schema order
  std::vector<std::string_view> required;  // arguments that must be present
  bool write = false;                      // changes state; hidden unless writes are allowed
  bool destructive = false;
  bool idempotent = false;
  bool openWorld = false;  // talks to the hub
};

// The twelve tools in registration order.
const std::vector<ToolSpec>& catalogue();

// The catalogue entry named name (without the "varnix_" prefix), or null.
const ToolSpec* findTool(std::string_view name);

// The tools a server with these flags registers, in catalogue order.
std::vector<const ToolSpec*> exposedTools(bool allowWrites, bool allowDestructive);

// The property schema of one argument of a tool.
nlohmann::ordered_json fieldSchema(std::string_view field, std::string_view tool);
// The whole input schema of a tool, and the output schema all tools share.
nlohmann::ordered_json inputSchema(const ToolSpec& tool);
nlohmann::ordered_json outputSchema();
// A tool as tools/list describes it: name, description, schemas, annotations.
nlohmann::ordered_json toolDescriptor(const ToolSpec& tool);

// True when s is a non-empty relative path with "/" separators whose
// components are neither empty nor "." or "..", that does not begin with
// "-" and holds no backslash, colon or control character.
bool relativePath(std::string_view s);

// Validates a call's raw JSON arguments (empty text means {}) for tool and
// returns the child's argument list after the program path. The error's
// message is what the peer sees.
Result<std::vector<std::string>> commandArgs(std::string_view raw, const ToolSpec& tool);

// The outcome of one tool call, as the peer receives it.
struct CommandResult {
  std::string Stdout;
  std::string Stderr;
  int64_t ExitCode = -1;
  bool Truncated = false;
  std::optional<nlohmann::json> Data;
  std::string Error;
};

inline constexpr std::size_t StdoutLimit = 1 << 20;
inline constexpr std::size_t StderrLimit = 64 << 10;

// A call's context: it ends when the peer cancels the request or when the
// deadline passes.
struct Context {
  std::stop_token stop;
  std::chrono::steady_clock::time_point deadline;

  // "context deadline exceeded", "context canceled", or empty while live.
  std::string err() const;
};

// Runs exe with args (no shell, null stdin), capturing 1 MiB of standard
// output and 64 KiB of standard error, killing the child when ctx ends.
CommandResult runCommand(const Context& ctx, const std::string& exe,
                               const std::vector<std::string>& args);

// The record as compact JSON text: keys in record order, data's object
// members sorted and its numbers as doubles, HTML-safe strings.
std::string recordJSON(const CommandResult& r);

// The tools/call result for a record: one text item holding the record,
// the record again as structured content, and the error flag.
std::string toolResult(const CommandResult& r);

// The flag checks of the mcp command, in the order they are reported.
Result<void> checkFlags(bool allowWrites, bool allowDestructive, Duration commandTimeout);

// The JSON-RPC 2.0 server: one message per line on the input, one reply per
// request on the output, nothing else written there.
class Server {
 public:
  Server(std::string executable, bool allowWrites, bool allowDestructive, Duration commandTimeout);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves until the input ends, then waits for the calls in flight and
  // returns. Fails only when reading the input fails.
  Result<void> serve(int inFd, int outFd);

  // One tool call from validation to record; stop is the peer's
  // cancellation of the request.
  CommandResult call(const ToolSpec& tool, std::string_view rawArgs, std::stop_token stop);

  const std::vector<const ToolSpec*>& tools() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> newServer(std::string executable, bool allowWrites, bool allowDestructive,
                                        Duration commandTimeout);

}  // namespace varnix::mcp
