/*
 * Builds a mount's ignore Matcher: reads root/.varnixignore, splits it on line feeds, appends the
 * caller's patterns after the file's lines, and compiles them case-sensitively, so later patterns
 * override earlier ones.
 */
#include "ignore/load.hpp"

#include <cerrno>

#include "common/files.hpp"

namespace varnix::ignore {
Result<Matcher> LoadIgnoreWith(const std::filesystem::path& root, const std::vector<std::string>& extraPatterns) {
  auto content = readFile((root / IgnoreFileName).string());
  if (!content && content.error().code() != ENOENT) return fail(std::move(content.error()));
  std::vector<std::string> lines;
  if (content) {
    std::string_view rest = *content;
    // Text "a\nb\n" gives "a", "b" and a final empty line, which compilePattern turns into no
    // rule.
    for (;;) {
      size_t nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  lines.insert(lines.end(), extraPatterns.begin(), extraPatterns.end());
  return Compile(lines);
}

Result<Matcher> LoadMountIgnores(const std::filesystem::path& root, const std::vector<std::string>& exclude,
                                 bool defaults) {
  if (!defaults) return LoadIgnoreWith(root, exclude);
  std::vector<std::string> patterns = exclude;
  // Defaults come last, so they win over a negated line in the file or the exclude list.
  patterns.insert(patterns.end(), DefaultIgnores.begin(), DefaultIgnores.end());
  return LoadIgnoreWith(root, patterns);
}

}  // namespace varnix::ignore
