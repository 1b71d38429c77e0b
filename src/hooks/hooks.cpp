/*
 * Finds and runs a mount's hook script for one event. Run looks in the hooks directory for
 * "<event>.ps1" and then "<event>". It writes the changed-file list to a temporary file and starts
 * the script under pwsh or bash, with the mount as working directory and the event's details in
 * the environment. The process outcome becomes success, a timeout error, a cancel error or the
 * script's exit status. The list file is unlinked when Run returns, on every path.
 */
#include "hooks/hooks.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/duration.hpp"
#include "common/process.hpp"

namespace varnix::hooks {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Used by New, and by Run whenever Timeout is zero or negative.
constexpr std::chrono::nanoseconds defaultTimeout = 60s;
// After the script ends or is killed, its output streams get this long to close.
constexpr std::chrono::nanoseconds outputWait = 2s;

struct Script {
  std::string path;
  std::string interpreter;
};

// A .ps1 script wins when both forms exist. Executable tests only for a non-directory, so a file
// without execute bits is still picked, since the interpreter is what runs it.
std::optional<Script> find(const std::string& mountDir, std::string_view event) {
  std::string dir = Dir(mountDir);
  std::string ps1 = (fs::path(dir) / (std::string(event) + ".ps1")).string();
  if (Executable(ps1)) return Script{ps1, "pwsh"};
  std::string sh = (fs::path(dir) / std::string(event)).string();
  if (Executable(sh)) return Script{sh, "bash"};
  return std::nullopt;
}

// The changed-files list in a fresh temporary file, removed on destruction.
struct ChangesFile {
  std::string path;
  // path stays empty until mkstemp succeeds, so a failed creation unlinks nothing.
  ~ChangesFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// Falls back to /tmp when the system temp directory cannot be found. Each path ends with a
// newline, so an empty list gives an empty file. If mkstemp fails, Run returns that error and the
// hook does not run.
Result<void> writeChanges(ChangesFile& f, const std::vector<std::string>& files) {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string tmpl = (tmp / "varnix-changes-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return fail(sysError("open", tmpl, errno));
  f.path = tmpl;
  std::string body;
  for (const auto& p : files) {
    body += p;
    body += '\n';
  }
  // A short write leaves the script a shorter list; it is not a reason to skip the hook.
  std::string_view rest = body;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // EINTR retries the same write; any other error or a zero-byte write stops the loop, leaving a
    // truncated list.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return {};
}

}  // namespace

Runner New(std::string mountDir, std::string share, std::string host, std::string remote) {
  Runner r;
  r.MountDir = std::move(mountDir);
  r.Share = std::move(share);
  r.Host = std::move(host);
  r.Remote = std::move(remote);
  r.Timeout = defaultTimeout;
  return r;
}

std::string Dir(std::string_view mountDir) { return (fs::path(mountDir) / ".varnix" / "hooks").string(); }

bool IsEvent(std::string_view name) {
  return std::find(AllEvents.begin(), AllEvents.end(), name) != AllEvents.end();
}

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Sample(std::string_view event) {
  std::string e(event);
  return "#!/usr/bin/env bash\n# varnix " + e + " hook — runs on every " + e + ".\n" +
         "# Injected environment:\n"
         "#   VARNIX_EVENT          the event name (" +
         e +
         ")\n"
         "#   VARNIX_MOUNT          this mount's local root\n"
         "#   VARNIX_SHARE          the share name\n"
         "#   VARNIX_HOST           this device's hostname\n"
         "#   VARNIX_REMOTE         the hub URL\n"
         "#   VARNIX_SNAPSHOT       the snapshot id involved\n"
         "#   VARNIX_CHANGED_FILES  path to a newline-delimited list of changed files\n"
         "#\n"
         "# A non-zero exit from a pre-* hook VETOES that sync step.\n"
         "set -euo pipefail\n\n"
         "echo \"varnix " +
         e + ": $VARNIX_SHARE @ $VARNIX_SNAPSHOT\"\n";
}

Result<void> Runner::Run(std::string_view event, const std::vector<std::string>& changedFiles,
                         std::string_view snapshot) const {
  auto script = find(MountDir, event);
  if (!script) return {};

  ChangesFile changes;
  if (auto w = writeChanges(changes, changedFiles); !w) return fail(w.error());

  // For example, a Timeout of 0 or of -5s becomes 60s; 10s stays 10s.
  auto limit = Timeout > std::chrono::nanoseconds::zero() ? Timeout : defaultTimeout;
  ProcessOptions opts;
  opts.program = script->interpreter;
  opts.args = {script->path};
  opts.dir = MountDir;
  opts.env = environWith({
      "VARNIX_EVENT=" + std::string(event),
      "VARNIX_MOUNT=" + MountDir,
      "VARNIX_SHARE=" + Share,
      "VARNIX_HOST=" + Host,
      "VARNIX_REMOTE=" + Remote,
      "VARNIX_SNAPSHOT=" + std::string(snapshot),
      "VARNIX_CHANGED_FILES=" + changes.path,
  });
  // An unset writer lets the script write straight to the daemon's own stdout or stderr.
  opts.out = Stdout ? ProcessOutput::to(Stdout) : ProcessOutput::inherit();
  opts.err = Stderr ? ProcessOutput::to(Stderr) : ProcessOutput::inherit();
  opts.timeout = limit;
  opts.stop = Stop;
  opts.outputWait = outputWait;

  auto res = runProcess(opts);
  if (!res) return fail(wrapf(res.error(), "hook {}", event));
  // Checked before canceled and exitCode, so a script killed at its limit reports the timeout
  // rather than its kill status.
  if (res->timedOut)
    return fail(Error(fmt::format("hook {} timed out after {}", event, formatDuration(limit)), ErrorKind::Timeout));
  if (res->canceled) return fail(wrapf(Error("canceled", ErrorKind::Canceled), "hook {}", event));
  if (res->exitCode != 0) return fail(wrapf(Error(res->statusText()), "hook {}", event));
  return {};
}

Result<void> Run(const Runner* runner, std::string_view event, const std::vector<std::string>& changedFiles,
                 std::string_view snapshot) {
  // A mount without a runner behaves as one with no scripts: success, nothing run.
  if (runner == nullptr) return {};
  return runner->Run(event, changedFiles, snapshot);
}

}  // namespace varnix::hooks
