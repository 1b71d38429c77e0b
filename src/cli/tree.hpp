// The varnix command tree and the process entry point.
#pragma once

#include <istream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "cmdline/command.hpp"

namespace varnix::cli {

// The root command with every subcommand registered.
std::unique_ptr<cmdline::Command> buildTree();

// The whole process: argv as given to main (argv[0] first). Offers the setup
// wizard on a bare start, runs the command tree, prints any error as
// "error: <message>" on err. Gives the exit status.
int runMain(const std::vector<std::string>& argv, std::istream& in, int inFd, std::ostream& out, int outFd,
            std::ostream& err, int errFd);

}  // namespace varnix::cli
