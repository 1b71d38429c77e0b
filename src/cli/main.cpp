#include <csignal>
#include <iostream>

#include "cli/tree.hpp"
#include "common/heap.hpp"

int main(int argc, char** argv) {
  varnix::heap::KeepFreed();
  // A closed pipe on stdout must give a write error, not kill the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return varnix::cli::runMain(args, std::cin, 0, std::cout, 1, std::cerr, 2);
}
