/*
 * Drives the command-line layer end to end through runMain with string streams, checking exact
 * messages and exit codes. The tests cover argument-count and unknown-command errors, flag-parsing
 * failures, and flag values reaching handlers. Handlers are checked by replacing the run callbacks
 * of the real tree from buildTree and calling execute directly. Help and version output are
 * compared text for text, and completion output is split into candidate names and a closing
 * directive line. The first test points XDG_CONFIG_HOME at a fresh temporary directory, so
 * handlers find no joined device.
 */
#include <stdlib.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "cmdline/command.hpp"
#include "cli/tree.hpp"

namespace varnix::cli {
namespace {

using cmdline::completeWords;
using cmdline::execute;
using cmdline::Invocation;

// The exit code and everything written to standard output and standard error.
struct Outcome {
  int code;
  std::string out, err;
};

// Prepends the program name as the first argument; input becomes the command's standard input.
Outcome run(std::vector<std::string> args, std::string input = "") {
  args.insert(args.begin(), "varnix");
  std::istringstream in(input);
  std::ostringstream out, err;
  int code = runMain(args, in, -1, out, -1, err, -1);
  return {code, out.str(), err.str()};
}

// Every case must exit with code 1, print nothing on standard output and write exactly the
// expected standard error.
TEST(CLI, LayerMessagesAndSelection) {
  // Handlers that read the configuration see a fresh, unjoined device.
  std::string xdg = (std::filesystem::temp_directory_path() / "varnix-cli-XXXXXX").string();
  // mkdtemp replaces the trailing X characters in place, so xdg then names the created directory.
  ASSERT_NE(::mkdtemp(xdg.data()), nullptr);
  ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1);
  // The suggestion lists are alphabetical and ignore case, as the stats, mou and PUBLSH cases
  // show. The last four cases pass every parsing check and fail only in the handler, because the
  // fresh configuration directory holds no enrollment.
  struct Case {
    std::vector<std::string> args;
    std::string err;  // exact standard error
  } cases[] = {
      {{"invite", "revoke", "alice", "viewer"}, "error: accepts 1 arg(s), received 2\n"},
      {{"restore", "docs"}, "error: accepts between 2 and 3 arg(s), received 1\n"},
      {{"restore", "a", "b", "c", "d"}, "error: accepts between 2 and 3 arg(s), received 4\n"},
      {{"join", "http://hub"}, "error: accepts 2 arg(s), received 1\n"},
      {{"log"}, "error: accepts 1 arg(s), received 0\n"},
      {{"hook", "edit", "docs"}, "error: accepts 2 arg(s), received 1\n"},
      {{"mcp", "now"}, "error: unknown command \"now\" for \"varnix mcp\"\n"},
      {{"mcp", "--allow-writes", "now"}, "error: unknown command \"now\" for \"varnix mcp\"\n"},
      {{"frobnicate"}, "error: unknown command \"frobnicate\" for \"varnix\"\n"},
      {{"stats"}, "error: unknown command \"stats\" for \"varnix\"\n\nDid you mean this?\n\tstart\n\tstatus\n"},
      {{"mout"}, "error: unknown command \"mout\" for \"varnix\"\n\nDid you mean this?\n\tmount\n"},
      {{"mou"}, "error: unknown command \"mou\" for \"varnix\"\n\nDid you mean this?\n\tlog\n\tmcp\n\tmount\n"},
      {{"PUBLSH"}, "error: unknown command \"PUBLSH\" for \"varnix\"\n\nDid you mean this?\n\tpublish\n"},
      {{"status", "--jsn"}, "error: unknown flag: --jsn\n"},
      {{"--json"}, "error: unknown flag: --json\n"},
      {{"status", "-x"}, "error: unknown shorthand flag: 'x' in -x\n"},
      {{"log", "docs", "--limit"}, "error: flag needs an argument: --limit\n"},
      {{"log", "docs", "--limit", "ten"},
       "error: invalid argument \"ten\" for \"--limit\" flag: parsing \"ten\": invalid syntax\n"},
      {{"log", "docs", "--limit=99999999999999999999"},
       "error: invalid argument \"99999999999999999999\" for \"--limit\" flag: parsing \"99999999999999999999\": value out "
       "of range\n"},
      {{"pause", "--for", "soon"}, "error: invalid argument \"soon\" for \"--for\" flag: invalid duration \"soon\": want a number with a unit "
                                     "(h, m, s, ms, us, ns), such as 30s, 5m or 1h30m\n"},
      {{"mcp", "--command-timeout=5"},
       "error: invalid argument \"5\" for \"--command-timeout\" flag: duration \"5\" has no unit: want a number with a "
       "unit (h, m, s, ms, us, ns), such as 30s, 5m or 1h30m\n"},
      {{"mount", "--ro=maybe", "a", "b"},
       "error: invalid argument \"maybe\" for \"--ro\" flag: parsing \"maybe\": invalid syntax\n"},
      {{"status", "---x"}, "error: bad flag syntax: ---x\n"},
      // Handlers that are not written yet still fail cleanly, after the
      // layer's own checks passed.
      {{"start", "extra", "args"}, "error: not joined — run: varnix join <hub> <token>\n"},
      {{"mount", "docs", "/tmp/d", "--ro", "--exclude", "a,b"}, "error: not joined — run: varnix join <hub> <token>\n"},
      {{"invite", "revoke", "tok"}, "error: not joined — run: varnix join <hub> <token>\n"},
      {{"restore", "--", "docs", "--weird-snapshot"}, "error: not joined — run: varnix join <hub> <token>\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    std::string joined;
    // The arguments are joined into one string to label a failing case.
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(r.code, 1) << joined;
    EXPECT_EQ(r.err, c.err) << joined;
    EXPECT_EQ(r.out, "") << joined;
  }
  // XDG_CONFIG_HOME is left set to the removed directory.
  std::filesystem::remove_all(xdg);
}

// Parses the flags of the named command path with a handler that records
// what it received.
struct Seen {
  std::vector<std::string> args;
  bool ro = false;
  std::vector<std::string> exclude;
  int64_t limit = 0;
  // Zero until a handler stores the parsed value, so the default of 120 seconds is visible only
  // through flagDuration.
  Duration timeout{0};
  bool timeoutChanged = false;
};

TEST(CLI, FlagsAndArguments) {
  auto root = buildTree();
  Seen seen;
  // Replacing run keeps the tree's own flag definitions and argument rules, so only parsing is
  // under test.
  root->child("mount")->run = [&](Invocation& inv) -> Result<void> {
    seen.args = inv.args;
    seen.ro = inv.flagBool("ro");
    seen.exclude = inv.flagStrings("exclude");
    return {};
  };
  root->child("log")->run = [&](Invocation& inv) -> Result<void> {
    seen.args = inv.args;
    seen.limit = inv.flagInt("limit");
    return {};
  };
  root->child("mcp")->run = [&](Invocation& inv) -> Result<void> {
    seen.timeout = inv.flagDuration("command-timeout");
    seen.timeoutChanged = inv.changed("command-timeout");
    return {};
  };
  std::istringstream in;
  std::ostringstream out, err;
  // seen is reset on every call so one case's values cannot leak into the next. execute returns
  // errors rather than printing them.
  auto exec = [&](std::vector<std::string> args) {
    seen = {};
    Invocation inv(in, -1, out, -1, err, -1);
    return execute(*root, args, inv);
  };

  // Flags may sit between positionals. A repeated --exclude accumulates its values, and commas are
  // not split: "*.log,*.tmp" stays one value.
  ASSERT_TRUE(exec({"mount", "docs/sub", "--exclude", "*.log,*.tmp", "/tmp/d", "--ro", "--exclude=node_modules"}));
  EXPECT_EQ(seen.args, (std::vector<std::string>{"docs/sub", "/tmp/d"}));
  EXPECT_TRUE(seen.ro);
  EXPECT_EQ(seen.exclude, (std::vector<std::string>{"*.log,*.tmp", "node_modules"}));

  ASSERT_TRUE(exec({"mount", "a", "b"}));
  EXPECT_FALSE(seen.ro);
  EXPECT_TRUE(seen.exclude.empty());

  // A flag's value may start with a dash; "--" ends the flags.
  ASSERT_TRUE(exec({"mount", "--exclude", "-x", "--", "--ro", "b"}));
  EXPECT_EQ(seen.exclude, (std::vector<std::string>{"-x"}));
  EXPECT_EQ(seen.args, (std::vector<std::string>{"--ro", "b"}));
  EXPECT_FALSE(seen.ro);

  ASSERT_TRUE(exec({"log", "docs"}));
  // With no --limit given, the flag's default of 100 applies.
  EXPECT_EQ(seen.limit, 100);
  // Flags may come before the subcommand's name.
  ASSERT_TRUE(exec({"--limit", "7", "log", "docs"}));
  EXPECT_EQ(seen.limit, 7);
  EXPECT_EQ(seen.args, (std::vector<std::string>{"docs"}));
  // A negative number is taken as the flag's value, not as a shorthand flag; the 1-100 range shown
  // in help is not enforced by parsing.
  ASSERT_TRUE(exec({"log", "--limit", "-3", "docs"}));
  EXPECT_EQ(seen.limit, -3);

  // Without the flag, the default applies and changed reports false. "1h30m" parses to 90 minutes
  // and marks the flag changed.
  ASSERT_TRUE(exec({"mcp"}));
  EXPECT_EQ(seen.timeout, std::chrono::seconds(120));
  EXPECT_FALSE(seen.timeoutChanged);
  ASSERT_TRUE(exec({"mcp", "--command-timeout=1h30m"}));
  EXPECT_EQ(seen.timeout, std::chrono::minutes(90));
  EXPECT_TRUE(seen.timeoutChanged);
}

TEST(CLI, HelpAndVersion) {
  Outcome bare = run({});
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.err, "");
  EXPECT_TRUE(bare.out.starts_with("varnix keeps your dev directories live-synced across machines.\n\nUsage:\n"))
      << bare.out;

  for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"--help"}, {"-h"}}) {
    Outcome r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, bare.out);
  }

  // Commands are listed alphabetically, with their short help.
  std::vector<std::string> names;
  // Command names are read from the "Available Commands:" block: each line is indented by two
  // spaces, the name runs to the next space, and a blank line ends the block.
  std::istringstream lines(bare.out);
  bool inList = false;
  for (std::string line; std::getline(lines, line);) {
    if (line == "Available Commands:") inList = true;
    else if (line.empty()) inList = false;
    else if (inList) names.push_back(line.substr(2, line.find(' ', 2) - 2));
  }
  // The hidden completion command is absent from this list.
  EXPECT_EQ(names, (std::vector<std::string>{"completion", "conflicts", "deploy", "diff", "doctor", "help", "hook",
                                             "ignore", "invite", "join", "log", "mcp", "members", "mount", "open",
                                             "pause", "publish", "restore", "resume", "setup", "show", "start",
                                             "status", "stop", "unmount", "version"}));
  // The name is padded to a fixed column before its short help.
  EXPECT_NE(bare.out.find("\n  join        🎟️  enroll this device against a hub\n"), std::string::npos);

  Outcome log = run({"log", "--help"});
  EXPECT_EQ(log.code, 0);
  EXPECT_EQ(log.out,
            "🕓 show a share's snapshot history\n\nUsage:\n  varnix log <share> [flags]\n\nFlags:\n"
            "  -h, --help          help for log\n"
            "      --json          emit machine-readable JSON\n"
            "      --limit int     maximum snapshots (1-100) (default 100)\n"
            "      --path string   only snapshots that changed this file or directory\n"
            "      --stat          count the files each snapshot added, changed and deleted\n");
  // Help wins over a missing argument, wherever the flag stands.
  EXPECT_EQ(run({"join", "-h"}).code, 0);
  // "help" with a command path prints the same text as that command's --help.
  EXPECT_EQ(run({"help", "invite", "revoke"}).out, run({"invite", "revoke", "--help"}).out);
  EXPECT_NE(run({"help", "deploy"}).out.find("deploy rewrites a mount's local directory"), std::string::npos);
  EXPECT_NE(run({"mcp", "--help"}).out.find("--command-timeout duration   positive timeout for each tool command, "
                                            "including queue time (default 2m0s)"),
            std::string::npos);

  // An unknown help topic still exits with 0 and is followed by the root help.
  Outcome unknown = run({"help", "nope"});
  EXPECT_EQ(unknown.code, 0);
  EXPECT_TRUE(unknown.out.starts_with("Unknown help topic \"nope\".\n\nvarnix keeps")) << unknown.out;

  Outcome hook = run({"hook"});
  EXPECT_EQ(hook.code, 0);
  EXPECT_NE(hook.out.find("  edit        ✏️  create/edit a hook script (events: pre-push, post-push, pre-pull, "
                          "post-pull, on-conflict)\n"),
            std::string::npos);

  Outcome v = run({"version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out, "varnix v2.2.0\n");
  EXPECT_EQ(v.err, "");
  // Extra arguments to version are ignored.
  EXPECT_EQ(run({"version", "extra"}).out, "varnix v2.2.0\n");
}

// Each output line is a candidate, optionally followed by a tab and a description; only the part
// before the tab is kept. The last line is a directive such as ":4", which is kept as it stands.
std::vector<std::string> candidates(std::vector<std::string> words) {
  auto root = buildTree();
  std::string out = completeWords(*root, words);
  std::vector<std::string> got;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) got.push_back(line.substr(0, line.find('\t')));
  return got;
}

TEST(CLI, CompletionCandidates) {
  // A prefix offers every subcommand that starts with it, followed by the directive.
  EXPECT_EQ(candidates({"st"}), (std::vector<std::string>{"start", "status", "stop", ":4"}));
  EXPECT_EQ(candidates({"log", "--"}),
            (std::vector<std::string>{"--help", "--json", "--limit", "--path", "--stat", ":4"}));
  EXPECT_EQ(candidates({"mount", "--e"}), (std::vector<std::string>{"--exclude", ":4"}));
  EXPECT_EQ(candidates({"hook", ""}), (std::vector<std::string>{"edit", "list", ":4"}));
  EXPECT_EQ(candidates({"completion", "p"}), (std::vector<std::string>{"powershell", ":4"}));
  EXPECT_EQ(candidates({"invite", "r"}), (std::vector<std::string>{"revoke", ":4"}));
  EXPECT_EQ(candidates({"help", "ver"}), (std::vector<std::string>{"version", ":4"}));
  // Positional arguments: file names are fine for a local directory, and
  // nothing is offered once the arguments are complete or for a flag value.
  EXPECT_EQ(candidates({"publish", ""}), (std::vector<std::string>{":0"}));
  // Per the comment above, publish's local-directory argument ends in ":0", where file names are
  // fine, while completed arguments and flag values give only ":4".
  EXPECT_EQ(candidates({"log", "docs", ""}), (std::vector<std::string>{":4"}));
  EXPECT_EQ(candidates({"pause", "--for", ""}), (std::vector<std::string>{":4"}));
  // A lone "=" after the flag still counts as a flag-value position.
  EXPECT_EQ(candidates({"pause", "--for", "=", ""}), (std::vector<std::string>{":4"}));
  // The hidden completion command never offers itself.
  EXPECT_EQ(candidates({"__"}), (std::vector<std::string>{":4"}));
}

}  // namespace
}  // namespace varnix::cli
