// What a command handler receives, and the handler of every command.
//
// A handler is a free function `Result<void> runX(Invocation&)`. The command
// layer (command.hpp) has already selected the command, parsed its flags and
// checked its argument count when the handler runs; the entry point prints a
// returned error as one "error: ..." line and exits 1.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"
#include "common/error.hpp"

namespace varnix::cli {

enum class FlagKind { Bool, Int, Duration, Strings };

// One parsed flag: its kind, its value (the default until given) and whether
// the command line set it.
struct FlagValue {
  FlagKind kind = FlagKind::Bool;
  bool b = false;
  int64_t i = 0;
  Duration d{0};
  std::vector<std::string> list;
  bool changed = false;
};

struct Invocation {
  Invocation(std::istream& in, int inFd, std::ostream& out, int outFd, std::ostream& err, int errFd)
      : in(in), inFd(inFd), out(out), outFd(outFd), err(err), errFd(errFd) {}

  // Positional arguments after flag parsing ("--" and flags removed).
  std::vector<std::string> args;
  // The command path as help shows it, e.g. "varnix invite revoke".
  std::string path;
  // argv[0] as the process was started (empty in tests that do not set it).
  std::string argv0;

  // Standard streams of the command and the descriptors behind them; a
  // descriptor is -1 when the stream is not an operating-system file (tests).
  std::istream& in;
  int inFd;
  std::ostream& out;
  int outFd;
  std::ostream& err;
  int errFd;

  // The command's flags by name (without "--"). Asking for a flag the
  // command does not declare, or with the wrong kind, is a programming error
  // and aborts with a message naming it.
  std::map<std::string, FlagValue, std::less<>> flags;

  bool flagBool(std::string_view name) const;
  int64_t flagInt(std::string_view name) const;
  Duration flagDuration(std::string_view name) const;
  const std::vector<std::string>& flagStrings(std::string_view name) const;
  // True when the flag was given on the command line.
  bool changed(std::string_view name) const;
};

// True when the command's standard output is a character device.
bool outputIsTTY(const Invocation& inv);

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

// The first-run offer of the setup wizard, called by the entry point only
// when the program was started without arguments and the configuration
// directory resolved to configDir. `inv` carries the process's standard
// streams (no args, no flags). Gives true when the wizard ran (the process
// then exits 0 without running the command tree), false when no offer was
// made or it was declined; an error is printed by the entry point.
Result<bool> maybeOfferSetup(const std::string& configDir, Invocation& inv);

// The version string fixed at build time.
inline constexpr std::string_view kVersion = "v2.2.0";

}  // namespace varnix::cli
