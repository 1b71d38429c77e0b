// Finding the conflict copies in a mount, shared by the conflicts command
// and its resolve subcommand so that both see the same files.
#pragma once

#include <string>
#include <vector>

namespace varnix::cli {

struct Conflict {
  std::string share;
  std::string path;  // relative to the mount, "/"-separated
  std::string abs;
};

// Every non-directory below dir whose name contains ".conflict-", depth
// first, names in byte order, symbolic links not followed; rel is dir's
// path relative to the mount ("" for its root). Unreadable entries and a
// missing dir are passed over.
void findConflicts(const std::string& share, const std::string& dir, const std::string& rel,
                   std::vector<Conflict>& out);

}  // namespace varnix::cli
