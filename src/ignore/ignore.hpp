// Ignore rules in gitignore-like syntax: which paths of a tree take no part
// in synchronisation. Also the engine of the secret guard (case-folded).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace varnix::ignore {

// Patterns that most trees want ignored; callers opt in.
inline const std::vector<std::string> DefaultIgnores = {
    ".git/", "node_modules/", ".venv/", "__pycache__/", "target/", "dist/", "build/", ".next/", ".DS_Store",
};

// One pattern line after parsing: the whole-path expression and its flags.
struct rule {
  std::string re;        // anchored at both ends
  bool negate = false;   // the line began with "!": a match un-ignores
  bool dirOnly = false;  // the line ended with "/": only directories
};

// An ordered list of rules; later rules win. Immutable and cheap to copy;
// safe to use from any number of threads at once. A default-constructed
// Matcher has no rules (it ignores only the .varnix directory).
class Matcher {
 public:
  Matcher();

  // True when path (relative, "/"-separated) is ignored. isDir tells whether
  // it names a directory. An ignored ancestor directory ignores the path.
  bool Match(std::string_view path, bool isDir) const;

  // Match(path, false) and Match(path, true) in one pass.
  struct Answers {
    bool asFile = false;
    bool asDir = false;
  };
  Answers MatchBoth(std::string_view path) const;

  // A walk of a tree splits Match in two, so that the ancestors of many
  // paths are tested once: DirIgnored(dir) is whether dir or a directory
  // above it is ignored as a directory, MatchOwn(path) what the rules say
  // of path alone. Match(path, isDir) is DirIgnored of path's parent or
  // MatchOwn(path)'s answer for isDir.
  bool DirIgnored(std::string_view dir) const;
  Answers MatchOwn(std::string_view path) const;

  const std::vector<rule>& rules() const;

  struct Impl;

 private:
  explicit Matcher(std::shared_ptr<const Impl> impl);
  friend Result<Matcher> compile(const std::vector<std::string>& patterns, bool caseInsensitive);
  std::shared_ptr<const Impl> impl_;
};

// Case-sensitive and case-insensitive matchers from pattern lines. Blank
// lines and "#" comments yield no rule. The first line whose expression the
// regular-expression engine rejects ends the call with that error.
Result<Matcher> Compile(const std::vector<std::string>& patterns);
Result<Matcher> CompileFold(const std::vector<std::string>& patterns);
Result<Matcher> compile(const std::vector<std::string>& patterns, bool caseInsensitive);

// One line to its rule; no rule for blank lines and comments.
std::optional<rule> compilePattern(std::string_view line, bool caseInsensitive);
// The whole-path expression for a pattern (flags already removed).
std::string buildRegex(std::string_view pattern, bool anchored);
// Glob characters to expression text.
std::string globToRegex(std::string_view pattern);

}  // namespace varnix::ignore
