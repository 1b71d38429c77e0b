// Commands whose handlers have not been written yet. Each fails with a
// clear message; whoever implements one removes its definition here and
// adds a file of its own to the varnix_cli sources.
#include "cli/handlers.hpp"

namespace varnix::cli {
namespace {

Result<void> notYet(const char* command) { return failf("{} is not available yet", command); }

}  // namespace

Result<void> runPublish(Invocation&) { return notYet("publish"); }
Result<void> runMount(Invocation&) { return notYet("mount"); }
Result<void> runRestore(Invocation&) { return notYet("restore"); }
Result<void> runDeploy(Invocation&) { return notYet("deploy"); }
Result<void> runIgnore(Invocation&) { return notYet("ignore"); }
Result<void> runConflicts(Invocation&) { return notYet("conflicts"); }
Result<void> runStart(Invocation&) { return notYet("start"); }
Result<void> runStop(Invocation&) { return notYet("stop"); }
Result<void> runPause(Invocation&) { return notYet("pause"); }
Result<void> runResume(Invocation&) { return notYet("resume"); }
Result<void> runStatus(Invocation&) { return notYet("status"); }
Result<void> runDoctor(Invocation&) { return notYet("doctor"); }
Result<void> runMcp(Invocation&) { return notYet("mcp"); }

}  // namespace varnix::cli
