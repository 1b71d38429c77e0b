// The varnix command tree: every command in registration order with its
// argument rule, flags and handler, plus help and completion.
#include "cli/tree.hpp"

#include "cli/handlers.hpp"
#include "cmdline/command.hpp"
#include "common/json.hpp"

namespace varnix::cli {

using cmdline::Command;

namespace {

using namespace std::chrono_literals;

// Leaving run empty is how the group commands here, such as hook and completion, are made.
std::unique_ptr<Command> cmd(std::string use, std::string shortHelp, Command::Run run = nullptr) {
  return std::make_unique<Command>(std::move(use), std::move(shortHelp), std::move(run));
}

// Adds completion with one subcommand per shell, each printing completionScript for it, plus the
// hidden __complete command that prints completeWords candidates for the words it is given.
void addCompletion(Command& root) {
  auto& c = root.add(cmd("completion", "generate the shell completion script (bash, zsh, fish, powershell)"));
  c.longHelp =
      "Generate the completion script of varnix for the given shell.\n"
      "\n"
      "  bash:        source <(varnix completion bash)\n"
      "  zsh:         varnix completion zsh > \"${fpath[1]}/_varnix\"\n"
      "  fish:        varnix completion fish | source\n"
      "  powershell:  varnix completion powershell | Out-String | Invoke-Expression";
  for (const char* shell : {"bash", "zsh", "fish", "powershell"}) {
    // The name is copied into a std::string for the concatenations and captured by value, so each
    // shell's handler keeps its own name.
    std::string sh = shell;
    c.add(cmd(sh, "generate the completion script for " + sh, [sh](Invocation& inv) -> Result<void> {
       inv.out << cmdline::completionScript(sh, "varnix", !inv.flagBool("no-descriptions"));
       return {};
     }))
        .noArgs()
        .boolFlag("no-descriptions", "leave out the descriptions of completions");
  }
  auto& hidden = root.add(cmd("__complete", "completion candidates for the words that follow"));
  hidden.hidden = true;
  // rawArgs makes execute pass the words through without flag parsing or subcommand selection, so
  // words such as --help or a command name reach completeWords untouched.
  hidden.rawArgs = true;
  // The handler captures a pointer to the root Command; it stays valid as long as the tree that
  // buildTree returns.
  Command* r = &root;
  hidden.run = [r](Invocation& inv) -> Result<void> {
    inv.out << cmdline::completeWords(*r, inv.args);
    return {};
  };
}

}  // namespace

std::unique_ptr<Command> buildTree() {
  auto root = cmd("varnix", "📦 varnix — live-synced dev directories across machines");
  root->longHelp = "varnix keeps your dev directories live-synced across machines.";
  // r refers to the Command on the heap, which stays where it is when root is moved out at the
  // end, so the help handler that captures r by reference stays valid.
  Command& r = *root;

  r.add(cmd("join <hub> <token>", "🎟️  enroll this device against a hub", runJoin)).exactArgs(2);
  r.add(cmd("publish <localdir> <share>", "📂 create a share from a local folder and push it", runPublish)).exactArgs(2);
  // Argument rules count words after flags are removed, so "--exclude a --exclude b" keeps the
  // count at two.
  r.add(cmd("mount <share[/subpath]> <localdir>", "🔗 mount a hub share (or sub-path) into a local directory (clone + sync)", runMount))
      .exactArgs(2)
      .boolFlag("ro", "mount read-only (pull only, never push)")
      .stringsFlag("exclude", "device-local ignore pattern (gitignore syntax; repeatable) layered on .varnixignore");
  // The parser itself accepts any 64-bit integer for limit; 100 is the value when it is not given.
  r.add(cmd("log <share>", "🕓 show a share's snapshot history", runLog))
      .exactArgs(1)
      .boolFlag("json", "emit machine-readable JSON")
      .intFlag("limit", 100, "maximum snapshots (1-100)")
      .boolFlag("stat", "count the files each snapshot added, changed and deleted")
      .stringFlag("path", "", "only snapshots that changed this file or directory");
  r.add(cmd("unmount <share>", "⏏️  stop syncing a share's mount(s) — files stay on disk", runUnmount)).exactArgs(1);
  // The path is optional: two or three words are accepted.
  r.add(cmd("restore <share> <snapshot> [path]", "↩️  restore a share (or one path) to an older snapshot", runRestore)).rangeArgs(2, 3);
  // The reference is kept so that longHelp can be set after the chained calls.
  auto& deploy = r.add(cmd("deploy <share> <snapshot>", "🚀 pin a mount to a specific snapshot (apply without pushing — blue/green)", runDeploy)).exactArgs(2);
  deploy.longHelp =
      "deploy rewrites a mount's local directory to a specific snapshot WITHOUT pushing a\nnew head — it pins the mount at that version (history untouched), so the daemon\nwon't live-advance it. Ideal for blue/green deploys of /var/www boxes. Re-mount to\nresume live sync. Snapshot ids come from 'varnix log <share>'.";
  auto& hook = r.add(cmd("hook", "🪝 manage a mount's lifecycle hooks"));
  // The adjacent string literals in the short help join into one.
  hook.add(cmd("edit <share> <event>", "✏️  create/edit a hook script (events: " "pre-push, post-push, pre-pull, post-pull, on-conflict)", runHookEdit))
      .exactArgs(2);
  hook.add(cmd("list <share>", "📋 list installed + available hooks for a share's mount", runHookList)).exactArgs(1);
  r.add(cmd("ignore <pattern>", "🙈 append a pattern to ./.varnixignore (run from inside a mount)", runIgnore)).exactArgs(1);
  auto& conflicts = r.add(cmd("conflicts", "💥 list conflict copies across all mounts", runConflicts))
                        .boolFlag("json", "emit machine-readable JSON")
                        .boolFlag("rm", "delete every conflict copy (review first!)");
  // resolve is a child of conflicts, reached as "varnix conflicts resolve"; selection skips
  // "--json" before it because json is a boolean of conflicts, so "conflicts --json resolve" also
  // reaches resolve.
  auto& resolve = conflicts
                      .add(cmd("resolve [path...]", "🧹 settle conflict copies: keep the file or its newest copy",
                               runConflictsResolve))
                      .stringFlag("keep", "", "which version wins: local (the file) or copy (its newest conflict copy)")
                      .boolFlag("dry-run", "say what would happen; change nothing")
                      .boolFlag("json", "emit machine-readable JSON");
  resolve.longHelp =
      "resolve settles each file that has conflict copies, in every mount or in the given\n"
      "files and directories. --keep local keeps the file and removes its copies; --keep copy\n"
      "puts the newest copy in the file's place (keeping the file's permissions) and removes\n"
      "the rest. A version that the share's history does not hold (not pushed yet) is never\n"
      "removed or replaced: it is kept and reported.";
  r.add(cmd("members <share>", "👥 show who can access a share (M8a roles)", runMembers)).exactArgs(1);
  // invite runs by itself and also has a revoke child: a first word of "revoke" always selects the
  // child, so no share of that name can be the first argument of invite.
  auto& invite = r.add(cmd("invite <share> <principal> <viewer|editor|admin|owner>", "✉️  mint an invite token granting a principal a role on a share (M8a)", runInvite))
                     .exactArgs(3)
                     .boolFlag("reshare", "grant the +s bit (lets them delegate)");
  invite.add(cmd("revoke <token>", "🗑️  revoke a pending invite token before it's redeemed", runInviteRevoke)).exactArgs(1);
  r.add(cmd("start", "▶️  run the sync daemon (foreground)", runStart));
  r.add(cmd("stop", "⏹️  stop the running sync daemon", runStop));
  // A zero default is left out of the help text, because flagDefaultText omits zero durations.
  r.add(cmd("pause", "⏸️  pause syncing on the running daemon", runPause)).durationFlag("for", 0s, "auto-resume after this duration (e.g. 2h, 30m); 0 = until 'varnix resume'");
  r.add(cmd("resume", "▶️  resume syncing on the running daemon", runResume));
  r.add(cmd("status", "📊 show device + sync status", runStatus)).boolFlag("json", "emit machine-readable JSON (prefers live daemon state)");
  r.add(cmd("doctor", "🩺 diagnose this device's varnix setup (config, hub, mounts, watcher)", runDoctor)).boolFlag("json", "emit machine-readable JSON (exit code still non-zero on failure)");
  r.add(cmd("setup", "🧭 step-by-step first-time setup wizard", runSetup));
  r.add(cmd("version", "print version", runVersion));
  // noArgs returns the Command, so longHelp is assigned on it directly.
  r.add(cmd("open", "🌐 print a single-use link that signs a browser in to the hub's web pages", runOpen))
          .noArgs()
          .longHelp =
      "open asks the hub for a sign-in link to its web pages for this device's principal\n"
      "and prints it. The link works once, within five minutes; the browser that follows\n"
      "it sees the shares, snapshots, files and devices that principal may read.";
  // The 120s default appears in help as "(default ...)", since flagDefaultText shows non-zero
  // durations.
  r.add(cmd("mcp", "serve MCP tools over stdin/stdout (inspection only by default)", runMcp))
      .noArgs()
      .boolFlag("allow-writes", "expose pause, resume, publish, and mount")
      .boolFlag("allow-destructive", "also expose restore, deploy, and unmount (requires --allow-writes)")
      .durationFlag("command-timeout", 120s, "positive timeout for each tool command, including queue time");
  // Only the share is required; the handler sorts the further words into snapshots and paths.
  auto& diff = r.add(cmd("diff <share> [from] [to] [path...]", "🔍 list the paths that differ between two snapshots", runDiff))
                   .minimumArgs(1)
                   .boolFlag("stat", "add old and new sizes and a total line")
                   .boolFlag("json", "emit machine-readable JSON");
  diff.longHelp =
      "diff compares two snapshots of a share from their manifests (nothing is written, no\n"
      "snapshot is made) and prints one line per path that differs: A added, M changed, D\n"
      "deleted, a tab, then the path. Without snapshots it compares the head with its parent;\n"
      "with one, that snapshot with the head. Snapshots are ids or their first 8 or more hex\n"
      "digits, as 'varnix log <share>' shows them; the words after them are files or\n"
      "directories to compare alone (write a path that looks like an id as ./path).";
  auto& show = r.add(cmd("show <share> <snapshot> <path>", "📄 print a file as it was at a snapshot", runShow))
                   .exactArgs(3)
                   .boolFlag("json", "emit the file's entry (mode, size, chunk hashes) as JSON instead of its bytes");
  show.longHelp =
      "show writes the bytes of one file of a share, as it was at a snapshot, to standard\n"
      "output (for | less, > old.txt or diff <(varnix show ...) file). Each chunk is checked\n"
      "against its hash as it arrives; nothing is written to a mount.";

  // help resolves its words against the whole tree through runHelp, using the reference captured
  // from r.
  r.add(cmd("help [command]", "help about any command", [&r](Invocation& inv) { return cmdline::runHelp(r, inv); }))
      .longHelp = "Help shows the help of any command: varnix help [path to command].";
  // Added last so that completion sees the tree; its order among siblings does not matter to help,
  // which sorts by name.
  addCompletion(r);
  return root;
}

// Prints "varnix " and kVersion on one line.
Result<void> runVersion(Invocation& inv) {
  inv.out << "varnix " << kVersion << "\n";
  return {};
}

}  // namespace varnix::cli
