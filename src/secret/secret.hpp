// The secret guard: keeps files that look like credentials out of every
// snapshot. Always on; users extend (or relax, with "!" lines) the built-in
// list but cannot remove it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "ignore/ignore.hpp"

namespace varnix::secret {

// The built-in patterns, in order; extra patterns follow them.
inline const std::vector<std::string> builtinPatterns = {
    ".env",  ".env.*", "*.env",   ".envrc",   "!.env.example", "*.pem",    "*.key",     "*.p12",      "*.pfx",
    "*.kdbx", "*.ppk", "id_rsa*", "id_dsa*", "id_ecdsa*",      "id_ed25519*", "secrets/", "**/.aws/credentials",
    "**/.ssh/id_*",
};

class Guard {
 public:
  // A guard with only the built-in patterns.
  Guard();

  // True when the path (relative to the tree root, "/"-separated) is a
  // secret, tested both as a file and as a directory, case ignored.
  bool Blocked(std::string_view path) const;
  // Blocked split for a walk, as the ignore matcher splits Match: every
  // path below a directory for which BlocksBelow holds is blocked, and
  // BlockedOwn tests a path without its ancestors.
  bool BlocksBelow(std::string_view dir) const { return m_.DirIgnored(dir); }
  bool BlockedOwn(std::string_view path) const {
    auto a = m_.MatchOwn(path);
    return a.asFile || a.asDir;
  }


 private:
  explicit Guard(ignore::Matcher m) : m_(std::move(m)) {}
  friend Result<Guard> New(const std::vector<std::string>& extraPatterns);
  ignore::Matcher m_;
};

// The built-in list followed by extraPatterns, compiled case-insensitively;
// the compile error of a bad extra pattern otherwise.
Result<Guard> New(const std::vector<std::string>& extraPatterns);

// The guard of a command that pushes or pulls: built-in patterns plus the
// extra secret patterns of config.toml in configDir. Settings that cannot be
// loaded contribute what was decoded of them (nothing when the file is
// missing or unreadable); only the guard's own compile error is returned.
Result<Guard> loadGuard(const std::string& configDir);

}  // namespace varnix::secret
