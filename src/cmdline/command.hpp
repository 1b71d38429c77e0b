// The command-line layer: a tree of subcommands with long flags, argument
// rules, generated help and shell completion.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmdline/invocation.hpp"
#include "common/error.hpp"

namespace varnix::cmdline {

enum class ArgRule {
  Arbitrary,  // any number of arguments; extra ones are ignored by the handler
  Exact,      // exactly minArgs
  Range,      // minArgs to maxArgs
  Minimum,    // minArgs or more
  None,       // no arguments at all: one is an unknown command
};

struct FlagSpec {
  std::string name;  // without "--"
  FlagValue def;     // kind and default value
  std::string help;
};

class Command {
 public:
  using Run = std::function<Result<void>(Invocation&)>;

  Command(std::string use, std::string shortHelp, Run run = nullptr)
      : use(std::move(use)), shortHelp(std::move(shortHelp)), run(std::move(run)) {}

  std::string use;  // "mount <share[/subpath]> <localdir>": name, then argument words
  std::string shortHelp;
  std::string longHelp;
  ArgRule rule = ArgRule::Arbitrary;
  int minArgs = 0, maxArgs = 0;
  std::vector<FlagSpec> flags;  // "help" is implicit on every command
  Run run;                      // null for a group: running it prints its help
  bool hidden = false;          // left out of help, suggestions and completion
  bool rawArgs = false;         // every argument is positional (no flag parsing, no help flag)
  Command* parent = nullptr;
  std::vector<std::unique_ptr<Command>> children;  // registration order

  std::string name() const;
  // "varnix invite revoke"
  std::string path() const;
  Command& add(std::unique_ptr<Command> c);
  Command* child(std::string_view name) const;
  const FlagSpec* flag(std::string_view name) const;

  Command& exactArgs(int n);
  Command& rangeArgs(int lo, int hi);
  Command& minimumArgs(int n);
  Command& noArgs();
  Command& boolFlag(std::string name, std::string help);
  Command& intFlag(std::string name, int64_t def, std::string help);
  Command& durationFlag(std::string name, Duration def, std::string help);
  Command& stringsFlag(std::string name, std::string help);
  Command& stringFlag(std::string name, std::string def, std::string help);

  // Subcommands shown in help and offered by completion, sorted by name.
  std::vector<const Command*> visibleChildren() const;
  bool runnable() const { return static_cast<bool>(run); }
};

// Selects the command for args (the arguments after the program name) the
// way the command line does: a first non-flag argument equal to a
// subcommand's name selects that subcommand, repeatedly. Gives the command
// and the arguments left for it.
struct Selection {
  Command* cmd;
  std::vector<std::string> args;
};
Selection selectCommand(Command& root, const std::vector<std::string>& args);

// Parses flags and runs the selected command with inv's streams. Help goes
// to inv.out. Errors are returned, never printed.
Result<void> execute(Command& root, const std::vector<std::string>& args, Invocation& inv);

// An error for a command line that cannot be taken as typed (unknown
// command or flag, a value that does not parse, a wrong number of
// arguments). The layer gives its own such errors this identity; handlers
// may too.
Error usageError(std::string message);
bool isUsageError(const Error& e);

// The help text of a command.
std::string helpText(const Command& c);

// The handler of a "help [command]" command under root: the help of the
// command that the arguments name, or of root.
Result<void> runHelp(Command& root, Invocation& inv);

// How help shows a flag's kind ("" for a boolean) and its default ("" when
// there is nothing to show).
std::string flagTypeName(FlagKind k);
std::string flagDefaultText(const FlagValue& v);

// Registered names within edit distance 2 of typed, or starting with it.
std::vector<std::string> suggestionsFor(const Command& c, std::string_view typed);

// Completion candidates for words (the words after the program name, the
// last one being the word under the cursor), one "candidate\tdescription"
// per line, then ":<directive>" (0: the shell may fall back to file names,
// 4: no file names).
std::string completeWords(Command& root, std::vector<std::string> words);

// The completion script for shell, or an empty string for an unknown shell.
std::string completionScript(std::string_view shell, std::string_view program, bool descriptions);

}  // namespace varnix::cmdline
