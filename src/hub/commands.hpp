// The varnix-hub command tree: serve, and the administration commands that
// work on a hub's data directory (also beside a serving hub).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmdline/command.hpp"

namespace varnix::hub {

// The root command with every subcommand registered.
std::unique_ptr<cmdline::Command> buildTree();

// The whole process: argv as given to main (argv[0] first). Prints an error
// as "error: <message>" on err; gives the exit status: 0, 1 for a failure,
// 2 for a command line that cannot be taken as typed.
int runMain(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace varnix::hub
