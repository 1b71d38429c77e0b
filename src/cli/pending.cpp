// Commands whose handlers have not been written yet. Each fails with a
// clear message; whoever implements one removes its definition here and
// adds a file of its own to the varnix_cli sources.
#include "cli/handlers.hpp"

namespace varnix::cli {
namespace {

Result<void> notYet(const char* command) { return failf("{} is not available yet", command); }

}  // namespace

#ifndef VARNIX_HAVE_DAEMON  // start needs the daemon, which needs the sync engine
Result<void> runStart(Invocation&) { return notYet("start"); }
#endif

}  // namespace varnix::cli
