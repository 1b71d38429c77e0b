/*
 * Starts a program with fork and execve, taking standard input from a pipe or a pseudo-terminal
 * and standard error from a pipe or a raw pseudo-terminal. It then feeds the input and gathers the
 * output in one poll loop until both outputs close or two minutes pass. Device::run aims
 * runProgram at the varnix binary with the device's own XDG_CONFIG_HOME. The remaining functions
 * are small file and text helpers.
 */
#include "harness.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace e2e {
namespace {

// Drops every inherited variable named in unset or in env, then appends env, so a caller's entry
// replaces the inherited one; e.g. inherited PATH=/usr/bin with env {"PATH=/x"} leaves only
// PATH=/x, at the end.
std::vector<std::string> childEnv(const RunOptions& opts) {
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    std::string name = nameOf(entry);
    bool drop = false;
    for (const auto& u : opts.unset) drop = drop || u == name;
    for (const auto& x : opts.env) drop = drop || nameOf(x) == name;
    if (!drop) env.push_back(entry);
  }
  for (const auto& x : opts.env) env.push_back(x);
  return env;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

Outcome runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& opts) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  int master = -1, slave = -1;
  // O_CLOEXEC keeps these ends out of the exec'd program except the copies dup2 puts on 0 to 2, so
  // closing the parent's write ends is what brings end of file.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  if (opts.pty) {
    if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    // Raw mode: no echo, and the child's first read sees everything typed so far.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(inPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  int errMaster = -1, errSlave = -1;
  if (opts.errPty) {
    if (::openpty(&errMaster, &errSlave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
    termios t{};
    ::tcgetattr(errSlave, &t);
    ::cfmakeraw(&t);  // bytes arrive exactly as written
    ::tcsetattr(errSlave, TCSANOW, &t);
    ::fcntl(errMaster, F_SETFD, FD_CLOEXEC);
    ::fcntl(errSlave, F_SETFD, FD_CLOEXEC);
  }

  // argv and envp are built before fork, pointing into local strings that live until runProgram
  // returns, so the child only has to dup2, chdir and exec.
  std::vector<std::string> env = childEnv(opts);
  std::vector<char*> envp, argv;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string prog = program;
  argv.push_back(prog.data());
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (opts.pty) {
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
    } else {
      ::dup2(inPipe[0], 0);
    }
    ::dup2(outPipe[1], 1);
    ::dup2(opts.errPty ? errSlave : errPipe[1], 2);
    // A failed chdir exits 126 and a failed execve 127, which show up as Outcome::code.
    if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
    ::execve(prog.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (opts.errPty) {
    // The terminal ends (EIO) once the child is gone; the pipe is unused.
    ::close(errSlave);
    ::close(errPipe[0]);
    errPipe[0] = errMaster;
  }
  int inFd = -1;
  if (opts.pty) {
    ::close(slave);
    inFd = master;
  } else {
    ::close(inPipe[0]);
    inFd = inPipe[1];
  }
  setNonBlocking(outPipe[0]);
  setNonBlocking(errPipe[0]);
  setNonBlocking(inFd);

  Outcome res;
  std::size_t written = 0;
  bool inOpen = true;
  // With a pipe and no input, standard input closes at once so the child sees end of file; a pty
  // stays open.
  if (!opts.pty && opts.input.empty()) {
    ::close(inFd);
    inOpen = false;
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buf[65536];
  while (outFd >= 0 || errFd >= 0) {
    pollfd fds[3];
    int n = 0;
    int idxOut = -1, idxErr = -1, idxIn = -1;
    if (outFd >= 0) fds[idxOut = n++] = {outFd, POLLIN, 0};
    if (errFd >= 0) fds[idxErr = n++] = {errFd, POLLIN, 0};
    if (inOpen && written < opts.input.size()) fds[idxIn = n++] = {inFd, POLLOUT, 0};
    // poll waits at most one second, so the two-minute deadline is checked at least that often.
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      ::kill(pid, SIGKILL);
      res.err += "\n[harness: killed after time-out]";
      break;
    }
    int r = ::poll(fds, n, std::min(left, 1000));
    if (r < 0 && errno != EINTR) break;
    auto drain = [&](int& fd, std::string& into, int idx) {
      // POLLHUP and POLLERR also trigger a read, which then returns 0 or an error and closes the
      // end.
      if (idx < 0 || (fds[idx].revents & (POLLIN | POLLHUP | POLLERR)) == 0) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        into.append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ::close(fd);
        fd = -1;
      }
    };
    drain(outFd, res.out, idxOut);
    drain(errFd, res.err, idxErr);
    if (idxIn >= 0 && (fds[idxIn].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(inFd, opts.input.data() + written, opts.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      else if (errno != EAGAIN && errno != EINTR) written = opts.input.size();
      // A pty master is not closed here, since that would hang up the child's terminal; it is
      // closed after waitpid.
      if (written == opts.input.size() && !opts.pty) {
        ::close(inFd);
        inOpen = false;
      }
    }
  }
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (inOpen) ::close(inFd);
  res.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return res;
}

Device::Device() = default;

Outcome Device::run(const std::vector<std::string>& args, RunOptions opts) const {
  // opts is a copy, so these additions stay out of the caller's options; XDG_CONFIG_HOME goes
  // through env so it replaces any inherited value.
  opts.env.push_back("XDG_CONFIG_HOME=" + xdg_.path().string());
  for (const char* v : {"VISUAL", "EDITOR", "VARNIX_HINTS"}) {
    bool given = false;
    // rfind with position 0 is a prefix test: VISUAL, EDITOR and VARNIX_HINTS are removed from the
    // environment unless opts.env sets them.
    for (const auto& e : opts.env) given = given || e.rfind(std::string(v) + "=", 0) == 0;
    if (!given) opts.unset.push_back(v);
  }
  return runProgram(varnix::testsupport::varnixBinary(), args, opts);
}

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// Splits on '\n' without keeping a trailing empty line: "a\n\nb\n" gives {"a", "", "b"}, and ""
// gives no lines.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> v;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      v.push_back(s.substr(start));
      break;
    }
    v.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

}  // namespace e2e
