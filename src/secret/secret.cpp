/*
 * Decides whether a path is blocked by builtinPatterns plus optional extra patterns from settings,
 * all compiled with ignore::CompileFold into one matcher that Blocked queries as both file and
 * directory.
 */
#include "secret/secret.hpp"

#include <cstdlib>

#include "config/config.hpp"

namespace varnix::secret {
namespace {

const ignore::Matcher& builtinMatcher() {
  // Compiled once, on first use, as a function-local static.
  static const ignore::Matcher m = [] {
    auto r = ignore::CompileFold(builtinPatterns);
    // The built-in list is fixed and compiles; never run without it.
    if (!r) std::abort();
    return std::move(*r);
  }();
  return m;
}

}  // namespace

Guard::Guard() : m_(builtinMatcher()) {}

bool Guard::Blocked(std::string_view path) const {
  auto a = m_.MatchBoth(path);
  return a.asFile || a.asDir;
}

Result<Guard> New(const std::vector<std::string>& extraPatterns) {
  // Without extras the built-in matcher is reused; otherwise built-ins come first, then extras.
  if (extraPatterns.empty()) return Guard();
  std::vector<std::string> all = builtinPatterns;
  all.insert(all.end(), extraPatterns.begin(), extraPatterns.end());
  auto m = ignore::CompileFold(all);
  if (!m) return fail(std::move(m.error()));
  return Guard(std::move(*m));
}

Result<Guard> loadGuard(const std::string& configDir) {
  config::Settings partial;
  auto s = config::LoadSettings(configDir, &partial);
  // On a load failure its error is dropped and the patterns left in partial are used.
  return New(s ? s->Secrets.ExtraPatterns : partial.Secrets.ExtraPatterns);
}

}  // namespace varnix::secret
