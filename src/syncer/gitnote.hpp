// What a conflict copy inside a synced git repository means to git, for the
// people who find one: git reads a copied ref as a branch of its own.
#pragma once

#include <string>
#include <string_view>

namespace varnix::syncer {

// One line for a conflict copy (mount-relative path) that lies inside a
// ".git" directory: what git makes of it and how to fold it back in. Empty
// for any other path.
std::string gitConflictNote(std::string_view copyPath);

}  // namespace varnix::syncer
