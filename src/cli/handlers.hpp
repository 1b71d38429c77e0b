// The handler of every command.
//
// A handler is a free function `Result<void> runX(Invocation&)`. The command
// layer (command.hpp) has already selected the command, parsed its flags and
// checked its argument count when the handler runs; the entry point prints a
// returned error as one "error: ..." line (followed, on a terminal, by a
// hint when it is a hub's refusal) and exits 1.
#pragma once

#include <string>

#include "cmdline/invocation.hpp"
#include "common/error.hpp"
#include "common/version.hpp"

namespace varnix::cli {

using cmdline::Invocation;

Result<void> runJoin(Invocation&);
Result<void> runPublish(Invocation&);
Result<void> runMount(Invocation&);
Result<void> runLog(Invocation&);
Result<void> runUnmount(Invocation&);
Result<void> runRestore(Invocation&);
Result<void> runDeploy(Invocation&);
Result<void> runHookEdit(Invocation&);
Result<void> runHookList(Invocation&);
Result<void> runIgnore(Invocation&);
Result<void> runConflicts(Invocation&);
Result<void> runConflictsResolve(Invocation&);
Result<void> runMembers(Invocation&);
Result<void> runInvite(Invocation&);
Result<void> runInviteRevoke(Invocation&);
Result<void> runStart(Invocation&);
Result<void> runStop(Invocation&);
Result<void> runPause(Invocation&);
Result<void> runResume(Invocation&);
Result<void> runStatus(Invocation&);
Result<void> runDoctor(Invocation&);
Result<void> runSetup(Invocation&);
Result<void> runMcp(Invocation&);
Result<void> runVersion(Invocation&);
Result<void> runDiff(Invocation&);
Result<void> runShow(Invocation&);
Result<void> runOpen(Invocation&);

// The first-run offer of the setup wizard, called by the entry point only
// when the program was started without arguments and the configuration
// directory resolved to configDir. `inv` carries the process's standard
// streams (no args, no flags). Gives true when the wizard ran (the process
// then exits 0 without running the command tree), false when no offer was
// made or it was declined; an error is printed by the entry point.
Result<bool> maybeOfferSetup(const std::string& configDir, Invocation& inv);

using varnix::kVersion;

}  // namespace varnix::cli
