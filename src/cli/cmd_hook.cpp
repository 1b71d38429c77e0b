/*
 * hook list and hook edit both act on the hooks directory of the first configured mount of a
 * share. list marks an event as installed when an executable named after the event, or the event
 * plus ".ps1", exists there. edit checks the event name, creates a sample script when none exists,
 * makes it executable, and opens it in $VISUAL or else $EDITOR.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/handlers.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "hooks/hooks.hpp"

namespace varnix::cli {
namespace {

// Joins all event names with ", " for the unknown-event message.
std::string eventList() {
  std::string s;
  for (const auto& e : hooks::AllEvents) {
    if (!s.empty()) s += ", ";
    s += e;
  }
  return s;
}

// The first mount of share in configuration order.
Result<std::optional<config::Mount>> hookMount(const std::string& share) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  auto d = config::LoadDaemon(*dir);
  if (!d) return fail(d.error());
  return config::findMount(*d, share);
}

// An unset variable and an empty one both give "", so an empty $VISUAL falls through to $EDITOR.
std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<void> runHookList(Invocation& inv) {
  const std::string& share = inv.args[0];
  auto m = hookMount(share);
  if (!m) return fail(m.error());
  if (!*m) return failf("no mount for share {}", quote(share));
  std::filesystem::path dir = hooks::Dir((*m)->Local);
  inv.out << "hooks dir: " << dir.string() << "\n";
  for (const auto& e : hooks::AllEvents) {
    std::string name(e);
    bool installed = hooks::Executable((dir / name).string()) ||
                     hooks::Executable((dir / (name + ".ps1")).string());
    inv.out << "  " << (installed ? "✅" : "·") << " " << name << "\n";
  }
  return {};
}

Result<void> runHookEdit(Invocation& inv) {
  const std::string& share = inv.args[0];
  const std::string& event = inv.args[1];
  // The event is checked before any configuration is read, so a typo fails even when the share has
  // no mount.
  if (!hooks::IsEvent(event))
    return failf("unknown event {} (events: {})", quote(event), eventList());
  auto m = hookMount(share);
  if (!m) return fail(m.error());
  if (!*m) return failf("no mount for share {} — mount it first", quote(share));

  std::filesystem::path dir = hooks::Dir((*m)->Local);
  if (auto r = mkdirAll(dir.string(), 0755); !r) return fail(r.error());
  std::string script = (dir / event).string();

  struct stat st;
  // A sample is written only when stat reports ENOENT. An existing script is never overwritten,
  // and other stat errors skip creation.
  if (::stat(script.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto r = writeFileAtomic(script, hooks::Sample(event), 0755); !r) return fail(r.error());
    inv.out << "🆕 created " << script << "\n";
  }
  ::chmod(script.c_str(), 0755);

  // $VISUAL is tried before $EDITOR. When neither is set, only the script path is printed.
  std::string editor = envValue("VISUAL");
  if (editor.empty()) editor = envValue("EDITOR");
  if (editor.empty()) {
    inv.out << "✏️  edit it: " << script << " (set $EDITOR to open automatically)\n";
    return {};
  }
  // Pending output is flushed before the editor takes over the terminal.
  inv.out.flush();
  // The whole value names the program: no shell, no splitting into words.
  ProcessOptions opts;
  opts.program = editor;
  opts.args = {script};
  // Standard input is inherited so an interactive editor can read the keyboard.
  opts.inheritStdin = true;
  opts.ownGroup = false;
  auto run = runProcess(opts);
  if (!run) return fail(run.error());
  // An editor that exits unsuccessfully fails the command with its status text.
  if (!run->success()) return failf("{}", run->statusText());
  return {};
}

}  // namespace varnix::cli
