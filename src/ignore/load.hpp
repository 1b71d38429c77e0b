// A mount's ignore matcher from its .varnixignore file and extra patterns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "ignore/ignore.hpp"

namespace varnix::ignore {

// The name of the per-tree ignore file at a mount's root.
inline constexpr const char* IgnoreFileName = ".varnixignore";

// Compiles (case-sensitively) the lines of root/.varnixignore followed by
// extraPatterns. A missing file contributes no lines; any other read error
// and any compile error are returned.
Result<Matcher> LoadIgnoreWith(const std::filesystem::path& root, const std::vector<std::string>& extraPatterns);

// A mount's matcher as everything that syncs or rewrites the mount builds
// it (the daemon and the mount, restore and deploy commands alike): the
// lines of root/.varnixignore, then the mount's exclude patterns, then,
// with `defaults` (the ignore_defaults setting), DefaultIgnores.
Result<Matcher> LoadMountIgnores(const std::filesystem::path& root, const std::vector<std::string>& exclude,
                                 bool defaults);

}  // namespace varnix::ignore
