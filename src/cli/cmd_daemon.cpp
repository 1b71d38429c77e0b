// stop, pause and resume: they reach the daemon that start runs by signal
// or over its control channel.
#include <sys/stat.h>
#include <unistd.h>

#include "cli/handlers.hpp"
#include "cli/pidfile.hpp"
#include "common/process.hpp"
#include "config/config.hpp"
#include "control/control.hpp"

namespace varnix::cli {

namespace {

// "daemon not running — run: varnix start" for a daemon that is not there;
// any other error unchanged.
Error daemonHint(const Error& e) {
  if (e.is(control::ErrNotRunning)) return Error("daemon not running — run: varnix start");
  return e;
}

}  // namespace

Result<void> runStop(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  auto [pid, alive] = runningPid(*dir);
  if (alive) {
    if (auto r = askToEnd(pid); !r) return fail(wrapf(r.error(), "signaling daemon (pid {})", pid));
    inv.out << "⏹️  sent stop to daemon (pid " << pid << ")\n";
    return {};
  }
  struct stat st {};
  if (::stat(pidPath(*dir).c_str(), &st) == 0) {
    removePid(*dir);
    return failf("no running daemon (removed stale pidfile)");
  }
  return failf("no running daemon");
}

Result<void> runPause(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  Duration d = inv.flagDuration("for");
  if (d <= Duration::zero()) {
    if (auto r = control::Pause(*dir); !r) return fail(daemonHint(r.error()));
    inv.out << "⏸️  paused — run: varnix resume to continue\n";
    return {};
  }
  if (auto r = control::PauseFor(*dir, d); !r) return fail(daemonHint(r.error()));
  inv.out << "⏸️  paused — auto-resumes in " << formatDuration(d) << " (or run: varnix resume)\n";
  return {};
}

Result<void> runResume(Invocation& inv) {
  auto dir = config::Dir();
  if (!dir) return fail(dir.error());
  if (auto r = control::Resume(*dir); !r) return fail(daemonHint(r.error()));
  inv.out << "▶️  resumed — catching up all mounts\n";
  return {};
}

}  // namespace varnix::cli
