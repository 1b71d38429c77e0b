// Runs the varnix binary as a user would: with its own configuration
// directory, output captured to files, signals sent from outside.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace varnix::testsupport {

struct Output {
  int code = -1;  // exit status, -1 when killed by a signal
  std::string out, err;
};

// Reads the file whole as bytes; a missing file gives an empty string.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Environment of the parent with XDG_CONFIG_HOME (and optionally PATH) replaced.
inline std::vector<std::string> envWith(const std::string& xdg, const std::string* path = nullptr) {
  std::vector<std::string> env;
  // Inherited XDG_CONFIG_HOME, and PATH when path is given, are skipped so the values appended
  // below are the only ones.
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("XDG_CONFIG_HOME=")) continue;
    if (path && v.starts_with("PATH=")) continue;
    env.emplace_back(v);
  }
  env.push_back("XDG_CONFIG_HOME=" + xdg);
  if (path) env.push_back("PATH=" + *path);
  return env;
}

class Proc {
 public:
  // cwd: the working directory of the process (empty: this one's).
  Proc(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
       const std::filesystem::path& outDir, const std::string& tag, const std::string& cwd = "")
      : outPath_(outDir / (tag + ".out")), errPath_(outDir / (tag + ".err")) {
    // File actions run in the child in the order added, so the chdir takes effect before the opens
    // below.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // Standard input is /dev/null, so a child that reads it sees end of file at once.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // Output files are truncated, so each spawn starts with empty captures that out() and err()
    // can read at any time.
    posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // A failed spawn leaves pid_ at -1, which the destructor skips.
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Proc() {
    // done_ is set only after wait reaps the child; otherwise the child is killed and reaped here
    // so it never outlives the object.
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int s) { ::kill(pid_, s); }
  std::string out() const { return slurp(outPath_); }
  std::string err() const { return slurp(errPath_); }

  // Waits up to limit for the process to end; false when it is still running.
  bool wait(std::chrono::milliseconds limit, Output* o) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      // WNOHANG makes waitpid return 0 while the child runs, so this polls every 20 ms until the
      // child is reaped or the limit passes.
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        done_ = true;
        o->code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        o->out = out();
        o->err = err();
        return true;
      }
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  std::filesystem::path outPath_, errPath_;
};

// Runs to completion (60 s at most).
inline Output run(const std::string& program, const std::vector<std::string>& args,
                  const std::vector<std::string>& env, const std::filesystem::path& outDir,
                  const std::string& cwd = "") {
  // Each call gets its own tag (run0, run1, ...) so captures in one outDir don't overwrite each
  // other.
  static int n = 0;
  Proc p(program, args, env, outDir, "run" + std::to_string(n++), cwd);
  Output o;
  // -2 marks a time-out, apart from -1 for a signal; the destructor then kills and reaps the child
  // since done_ stays false.
  if (!p.wait(std::chrono::seconds(60), &o)) o.code = -2;
  return o;
}

template <class F>
bool eventually(F pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // A last check after the deadline, so a condition met during the final sleep still counts.
  return pred();
}

}  // namespace varnix::testsupport
