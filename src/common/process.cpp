/*
 * Starts external programs with posix_spawn and supervises them until they end, alongside helpers
 * for PATH lookup, environment building, signals and the host name. runProcess resolves the
 * program with lookPath and makes a non-blocking pipe for each captured or sunk output stream. It
 * then polls those pipes together with a pidfd that turns readable at exit and an eventfd that a
 * stop request writes to. A timeout or stop kills the child, or its whole group with ownGroup;
 * after exit the pipes get outputWait to close before output is marked incomplete.
 */
#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

// The inherited environment, copied by environWith and passed to children when opts.env is not
// set.
extern char** environ;

namespace varnix {
namespace {

using Clock = std::chrono::steady_clock;

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset(int f = -1) {
    if (fd >= 0) ::close(fd);
    fd = f;
  }
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to an executable file counts; directories are rejected because
  // access can report them as X_OK.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// One output stream of the child that the parent reads.
struct Reader {
  const ProcessOutput* spec = nullptr;
  Fd fd;
  std::string* buf = nullptr;
  bool* truncated = nullptr;

  bool open() const { return fd.fd >= 0; }

  // Reads what is there; closes the pipe at end of file.
  void drain() {
    std::array<char, 65536> chunk;
    // The pipe is non-blocking, so the loop reads until EAGAIN and then returns to poll.
    for (;;) {
      ssize_t n = ::read(fd.fd, chunk.data(), chunk.size());
      if (n > 0) {
        std::string_view got(chunk.data(), static_cast<std::size_t>(n));
        if (spec->kind == ProcessOutput::Kind::Sink) {
          if (spec->sink) spec->sink(got);
        } else {
          // Captured bytes past limit are read and dropped rather than left in the pipe, so the
          // child does not block on it; with limit 100, 90 bytes held and 30 read, 10 are kept and
          // truncated is set.
          std::size_t room = spec->limit > buf->size() ? spec->limit - buf->size() : 0;
          if (got.size() > room) *truncated = true;
          buf->append(got.substr(0, room));
        }
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      fd.reset();  // end of file or a read error: nothing more will come
      return;
    }
  }
};

}  // namespace

std::string ProcessResult::statusText() const {
  if (signal != 0) {
    std::string name = ::strsignal(signal);
    // The description with its first letter lowered, so "Killed" gives "signal: killed".
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    return "signal: " + name;
  }
  return fmt::format("exit status {}", exitCode);
}

Result<std::string> lookPath(std::string_view name) {
  std::string n(name);
  auto notFound = [&] {
    return fail(Error(fmt::format("exec: \"{}\": executable file not found in $PATH", n), ErrorKind::NotExist));
  };
  if (n.empty()) return notFound();
  // A name containing a slash is used as given, relative or absolute, without searching PATH.
  if (n.find('/') != std::string::npos) {
    if (isExecutableFile(n)) return n;
    return fail(Error(fmt::format("exec: \"{}\": not an executable file", n), ErrorKind::NotExist));
  }
  const char* path = std::getenv("PATH");
  // An unset PATH is treated as empty, which is one empty element, so only ./name is tried.
  std::string_view dirs = path ? path : "";
  while (true) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    // An empty element means the current directory.
    std::string candidate = dir.empty() ? "./" + n : std::string(dir) + "/" + n;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return notFound();
}

Result<std::string> executablePath() {
  std::array<char, PATH_MAX> buf;
  // readlink adds no terminating NUL, so the returned length bounds the string.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Signal 0 delivers nothing; it only checks that the process exists and may be signalled.
bool processAlive(int pid) { return ::kill(pid, 0) == 0; }

Result<void> askToEnd(int pid) {
  if (::kill(pid, SIGTERM) != 0) return fail(sysError("kill", "", errno));
  return {};
}

// Inherited entries come first in their order, minus any whose key (the text before the first "=")
// appears in extra; extra follows, keeping the last entry of each key. With HOME=/h, PATH=/bin and
// extra A=1, PATH=/x, A=2, the result is HOME=/h, PATH=/x, A=2.
std::vector<std::string> environWith(const std::vector<std::string>& extra) {
  std::set<std::string, std::less<>> overridden;
  for (const auto& e : extra) overridden.insert(e.substr(0, e.find('=')));
  std::vector<std::string> env;
  for (char** p = environ; p && *p; ++p) {
    std::string_view e(*p);
    if (!overridden.contains(e.substr(0, e.find('=')))) env.emplace_back(e);
  }
  // A later duplicate inside `extra` wins as well.
  for (std::size_t i = 0; i < extra.size(); ++i) {
    std::string_view key = std::string_view(extra[i]).substr(0, extra[i].find('='));
    bool later = false;
    for (std::size_t j = i + 1; j < extra.size() && !later; ++j)
      later = std::string_view(extra[j]).substr(0, extra[j].find('=')) == key;
    if (!later) env.push_back(extra[i]);
  }
  return env;
}

Result<ProcessResult> runProcess(const ProcessOptions& opts) {
  auto resolved = lookPath(opts.program);
  if (!resolved) return fail(resolved.error());
  const std::string& prog = *resolved;

  // Checked before spawning, so a missing or non-directory path fails with a chdir error that
  // names it.
  if (!opts.dir.empty()) {
    struct stat st {};
    if (::stat(opts.dir.c_str(), &st) != 0) return fail(sysError("chdir", opts.dir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(sysError("chdir", opts.dir, ENOTDIR));
  }

  ProcessResult res;
  Reader readers[2];
  const ProcessOutput* specs[2] = {&opts.out, &opts.err};
  int childEnds[2] = {-1, -1};
  Fd childEndOwners[2];
  for (int i = 0; i < 2; ++i) {
    readers[i].spec = specs[i];
    readers[i].buf = i == 0 ? &res.out : &res.err;
    readers[i].truncated = i == 0 ? &res.outTruncated : &res.errTruncated;
    auto k = specs[i]->kind;
    if (k == ProcessOutput::Kind::Capture || k == ProcessOutput::Kind::Sink) {
      int p[2];
      // Close-on-exec keeps both ends out of other spawned children; the child's copy made by dup2
      // does not carry the flag.
      if (::pipe2(p, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
      readers[i].fd.reset(p[0]);
      childEndOwners[i].reset(p[1]);
      childEnds[i] = p[1];
      ::fcntl(p[0], F_SETFL, ::fcntl(p[0], F_GETFL) | O_NONBLOCK);
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* fa;
    posix_spawnattr_t* attr;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(fa);
      posix_spawnattr_destroy(attr);
    }
  } cleanup{&fa, &attr};

  if (!opts.inheritStdin) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  for (int i = 0; i < 2; ++i) {
    int target = i + 1;
    // A kind that is neither Null nor piped adds no action, so the child writes to the parent's
    // stream.
    if (specs[i]->kind == ProcessOutput::Kind::Null)
      posix_spawn_file_actions_addopen(&fa, target, "/dev/null", O_WRONLY, 0);
    else if (childEnds[i] >= 0)
      posix_spawn_file_actions_adddup2(&fa, childEnds[i], target);
  }
  // Nothing but the three standard streams reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.dir.c_str());

  // The child starts with nothing blocked and every signal at its default action, whatever the
  // parent blocks or ignores; SIGKILL and SIGSTOP are left out because their actions cannot be
  // changed.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 makes the child lead a new group whose id is its pid, so kill(-pid) also reaches
  // descendants that stay in it.
  if (opts.ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  // argv[0] is the name as given, while the resolved prog is what runs.
  argv.push_back(const_cast<char*>(opts.program.c_str()));
  for (const auto& a : opts.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  // opts.env replaces the environment entirely; envp points into its strings, which must stay
  // alive until posix_spawn returns.
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), envArg);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return fail(sysError("fork/exec", prog, rc));
  // The parent's copies of the write ends must close, or the pipes would never reach end of file.
  for (auto& owner : childEndOwners) owner.reset();

  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // On failure the child is killed and reaped so no zombie is left.
  if (pidfd.fd < 0) {
    int e = errno;
    ::kill(opts.ownGroup ? -pid : pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(sysError("pidfd_open", "", e));
  }
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) {
    int e = errno;
    ::kill(opts.ownGroup ? -pid : pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(sysError("eventfd", "", e));
  }
  // Declared after wake, so it is destroyed first and unregistered before the eventfd closes; if
  // stop was already requested, the callback runs during emplace and the first poll sees it.
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (opts.stop.stop_possible()) {
    int wfd = wake.fd;
    onStop.emplace(opts.stop, std::function<void()>([wfd] {
                     uint64_t one = 1;
                     [[maybe_unused]] auto n = ::write(wfd, &one, sizeof one);
                   }));
  }

  const auto start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (opts.timeout) deadline = start + *opts.timeout;
  bool exited = false, killed = false;
  Clock::time_point outputDeadline{};

  auto killChild = [&] {
    if (killed || exited) return;
    killed = true;
    // Not reaped yet, so neither the id nor the group can have been reused.
    if (opts.ownGroup) ::kill(-pid, SIGKILL);
    else ::kill(pid, SIGKILL);
  };

  for (;;) {
    // Done only when the child is reaped and both pipes have closed or were never opened.
    if (exited && !readers[0].open() && !readers[1].open()) break;
    auto now = Clock::now();
    // After a timeout kill the loop keeps waiting for the exit, with no further deadline.
    if (!exited && deadline && now >= *deadline && !killed) {
      res.timedOut = true;
      killChild();
    }
    // Descendants holding a write end could keep a pipe open indefinitely, so reading stops
    // outputWait after the exit.
    if (exited && now >= outputDeadline) {
      res.outputIncomplete = true;
      break;
    }

    std::array<pollfd, 4> pfds{};
    int idx[4] = {-1, -1, -1, -1};  // 0,1 readers, 2 pidfd, 3 wake
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i)
      if (readers[i].open()) {
        pfds[n] = {readers[i].fd.fd, POLLIN, 0};
        idx[n++] = i;
      }
    // The eventfd is never read, so once written it stays readable; leaving it out after a kill
    // stops poll from returning at once on every round.
    if (!exited) {
      pfds[n] = {pidfd.fd, POLLIN, 0};
      idx[n++] = 2;
      if (!killed) {
        pfds[n] = {wake.fd, POLLIN, 0};
        idx[n++] = 3;
      }
    }

    int waitMs = -1;
    std::optional<Clock::time_point> until;
    if (exited) until = outputDeadline;
    else if (deadline && !killed) until = *deadline;
    if (until) {
      // Rounded up so poll does not wake just before the deadline and spin; clamped to poll's int
      // range.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
      waitMs = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

    int pr = ::poll(pfds.data(), n, waitMs);
    // Any failure other than EINTR kills and reaps the child before reporting.
    if (pr < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      if (!exited) {
        killChild();
        ::waitpid(pid, nullptr, 0);
      }
      return fail(sysError("poll", "", e));
    }
    for (nfds_t k = 0; k < n; ++k) {
      // POLLHUP and POLLERR land here too; drain then sees end of file or an error and closes the
      // pipe.
      if (pfds[k].revents == 0) continue;
      switch (idx[k]) {
        case 0:
        case 1:
          readers[idx[k]].drain();
          break;
        case 2: {
          int status = 0;
          pid_t w;
          // WNOHANG because the pidfd was readable; status is used only when this child was
          // actually reaped.
          do w = ::waitpid(pid, &status, WNOHANG);
          while (w < 0 && errno == EINTR);
          if (w == pid) {
            exited = true;
            if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
            else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
            outputDeadline = Clock::now() + opts.outputWait;
          }
          break;
        }
        case 3:
          // A stop arriving after exit changes nothing; canceled marks a kill caused by the stop
          // request.
          if (!exited) {
            res.canceled = true;
            killChild();
          }
          break;
      }
    }
  }
  return res;
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {0};
  // One byte is held back so the zeroed buffer stays terminated even if the name is cut; an error
  // gives an empty string.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace varnix
