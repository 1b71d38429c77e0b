/*
 * Manages the daemon's pidfile in a given directory. writePid claims it by exclusive creation and
 * writes this process's pid; runningPid reads it back through parsePidfile and checks with
 * processAlive that the named process still exists; removePid deletes it. When creation finds the
 * file already there, writePid asks runningPid about its owner: a live one is an error, and a
 * stale file is unlinked before the exclusive create is tried again.
 */
#include "cli/pidfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <string>

#include "common/files.hpp"
#include "common/process.hpp"

namespace varnix::cli {

std::string pidPath(const std::string& dir) { return joinPath(dir, "daemon.pid"); }

std::optional<pid_t> parsePidfile(std::string_view text) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0;
  while (b < text.size() && space(text[b])) b++;
  size_t e = b;
  while (e < text.size() && !space(text[e])) e++;
  std::string_view field = text.substr(b, e - b);
  if (field.empty()) return std::nullopt;
  // A leading plus is accepted here because from_chars alone refuses it; a lone "+" leaves an
  // empty field, which the check below rejects.
  if (field.front() == '+') field.remove_prefix(1);
  long long v = 0;
  auto [p, ec] = std::from_chars(field.data(), field.data() + field.size(), v);
  // The whole field must be digits: "12abc" stops from_chars early, so p is not at the end and the
  // text counts as no pid.
  if (ec != std::errc() || p != field.data() + field.size() || field.empty()) return std::nullopt;
  // Bounded to 1..INT32_MAX so the cast to pid_t cannot wrap and a pid of 0 or below is never
  // returned.
  if (v <= 0 || v > static_cast<long long>(INT32_MAX)) return std::nullopt;
  return static_cast<pid_t>(v);
}

std::pair<pid_t, bool> runningPid(const std::string& dir) {
  auto text = readFile(pidPath(dir));
  if (!text) return {0, false};
  auto pid = parsePidfile(*text);
  if (!pid) return {0, false};
  if (!processAlive(*pid)) return {0, false};
  return {*pid, true};
}

Result<void> writePid(const std::string& dir) {
  if (auto r = mkdirAll(dir, 0700); !r) return r;
  const std::string path = pidPath(dir);
  for (;;) {
    // O_EXCL makes creation fail with EEXIST when any pidfile exists, which sends the loop to the
    // staleness check below.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      std::string pid = std::to_string(::getpid());
      ssize_t w = ::write(fd, pid.data(), pid.size());
      // errno is saved right after write because close may overwrite it.
      int werr = errno;
      int c = ::close(fd);
      int cerr = errno;
      // A short write with no error from write is reported as EIO, since errno then says nothing
      // useful.
      if (w != static_cast<ssize_t>(pid.size())) return fail(sysError("write", path, w < 0 ? werr : EIO));
      if (c != 0) return fail(sysError("close", path, cerr));
      return {};
    }
    if (errno != EEXIST) return fail(sysError("open", path, errno));
    // A pidfile that cannot be read or parsed counts as not alive, so it is removed as stale.
    auto [running, alive] = runningPid(dir);
    if (alive) return failf("daemon already running (pid {}) — run: varnix stop", running);
    // Stale: the process that wrote it is gone.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(sysError("remove", path, errno));
  }
}

// Errors, including a missing file, are ignored.
void removePid(const std::string& dir) { ::unlink(pidPath(dir).c_str()); }

}  // namespace varnix::cli
