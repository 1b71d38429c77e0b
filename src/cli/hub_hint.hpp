// What a hub's refusal means for the user, said in the user's terms: the
// hub speaks of bearers, blobs and status codes, the user of devices,
// shares, snapshots and tokens.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "common/error.hpp"

namespace varnix::cli {

// One line on what went wrong and what to do, for an error that carries a
// hub's answer (or a hub that did not answer); none for any other error.
std::optional<std::string> hubHint(const Error& e);

// Ends a failed command: the one line "error: <message>", and after it the
// error's hint ("hint: ...") only where a person reads it, when standard
// error (errFd) is a terminal or VARNIX_HINTS=1 asks for it (VARNIX_HINTS=0:
// never). Scripts, and the MCP server that reads a command's standard error
// through a pipe, get the one line.
void printFailure(std::ostream& err, int errFd, const Error& e);

}  // namespace varnix::cli
