// `varnix mcp`: checks its flags and serves the MCP tools on the process's
// standard input and output until the peer closes its side.
#include "cli/handlers.hpp"
#include "mcp/mcp.hpp"
#include "common/process.hpp"

namespace varnix::cli {

Result<void> runMcp(Invocation& inv) {
  bool allowWrites = inv.flagBool("allow-writes");
  bool allowDestructive = inv.flagBool("allow-destructive");
  Duration timeout = inv.flagDuration("command-timeout");
  if (auto ok = mcp::checkFlags(allowWrites, allowDestructive, timeout); !ok) return ok;
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  if (inv.inFd < 0 || inv.outFd < 0) return failf("mcp serves only on the process's standard input and output");
  inv.out.flush();
  auto server = mcp::newServer(*exe, allowWrites, allowDestructive, timeout);
  return server->serve(inv.inFd, inv.outFd);
}

}  // namespace varnix::cli
