// What a command handler receives: its arguments, parsed flags and
// standard streams. Shared by every program built on the command layer.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/duration.hpp"

namespace varnix::cmdline {

// Strings repeats and keeps every value; String keeps the last one given.
enum class FlagKind { Bool, Int, Duration, Strings, String };

// One parsed flag: its kind, its value (the default until given) and whether
// the command line set it.
struct FlagValue {
  FlagKind kind = FlagKind::Bool;
  bool b = false;
  int64_t i = 0;
  Duration d{0};
  std::vector<std::string> list;
  std::string s;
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
  const std::string& flagString(std::string_view name) const;
  // True when the flag was given on the command line.
  bool changed(std::string_view name) const;
};

// True when the command's standard output is a character device.
bool outputIsTTY(const Invocation& inv);

}  // namespace varnix::cmdline
