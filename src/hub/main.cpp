// varnix-hub: the hub server and its administration commands.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "common/heap.hpp"
#include "hub/commands.hpp"

int main(int argc, char** argv) {
  varnix::heap::KeepFreed();
  // A closed pipe on stdout must give a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return varnix::hub::runMain(args, std::cout, std::cerr);
}
