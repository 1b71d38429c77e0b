// Runs the real varnix binary as a user would: a device is a configuration
// directory of its own, and each command's output, error output and exit
// status are captured.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/support.hpp"

namespace e2e {

using varnix::testsupport::TempDir;

struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> env;  // NAME=value entries replacing inherited ones
  std::vector<std::string> unset;  // variables removed from the environment
  std::string cwd;
  std::string input;  // standard input (a pipe); ignored with pty
  bool pty = false;   // standard input is a pseudo-terminal fed with input
  bool errPty = false;  // standard error is a pseudo-terminal (raw), read into Outcome::err
};

// Runs program with args to its end (killing it after two minutes).
Outcome runProgram(const std::string& program, const std::vector<std::string>& args,
                   const RunOptions& opts = {});

// One simulated machine: its own XDG_CONFIG_HOME.
class Device {
 public:
  Device();
  // The varnix configuration directory.
  std::filesystem::path configDir() const { return xdg_.path() / "varnix"; }
  std::filesystem::path root() const { return xdg_.path(); }
  Outcome run(const std::vector<std::string>& args, RunOptions opts = {}) const;

 private:
  TempDir xdg_;
};

std::string readFile(const std::filesystem::path& p);
void writeFile(const std::filesystem::path& p, const std::string& data);
std::vector<std::string> lines(const std::string& s);

}  // namespace e2e
