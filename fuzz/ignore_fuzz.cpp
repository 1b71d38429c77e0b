// Ignore patterns: the input's lines are patterns, its last line a path.
// Match and MatchBoth agree; whatever lies below an ignored directory is
// ignored; folding case on ASCII text is the same as lower-casing both
// sides (apart from the root .varnix directory, whose name is matched
// exactly in every matcher); a pattern without glob characters ignores the
// path it spells.
#include <algorithm>

#include "fuzz.hpp"
#include "ignore/ignore.hpp"

using namespace varnix;

namespace {

bool ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool underVarnixDir(std::string_view p) {
  p = trimSlashes(p);
  constexpr std::string_view v = ".varnix";
  return p.starts_with(v) && (p.size() == v.size() || p[v.size()] == '/');
}

// A name made of plain characters only: it spells one path and no more.
bool plain(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in = fuzz::text(data, size);
  std::vector<std::string> patterns;
  std::size_t start = 0;
  for (std::size_t nl; (nl = in.find('\n', start)) != std::string_view::npos; start = nl + 1)
    patterns.emplace_back(in.substr(start, nl - start));
  std::string path(in.substr(start));

  auto m = ignore::Compile(patterns);
  if (!m) return 0;

  for (bool isDir : {false, true}) {
    auto both = m->MatchBoth(path);
    FUZZ_CHECK(m->Match(path, isDir) == (isDir ? both.asDir : both.asFile));
  }
  if (!trimSlashes(path).empty() && m->Match(path, true)) {
    FUZZ_CHECK(m->Match(path + "/x", false));
    FUZZ_CHECK(m->Match(path + "/x", true));
  }

  bool allASCII = ascii(path) && std::all_of(patterns.begin(), patterns.end(), [](auto& p) { return ascii(p); });
  if (allASCII && underVarnixDir(path) == underVarnixDir(lower(path))) {
    auto folded = ignore::CompileFold(patterns);
    std::vector<std::string> lowered;
    for (const auto& p : patterns) lowered.push_back(lower(p));
    auto plainLower = ignore::Compile(lowered);
    FUZZ_CHECK(folded.has_value() && plainLower.has_value());
    for (bool isDir : {false, true})
      FUZZ_CHECK(folded->Match(path, isDir) == plainLower->Match(lower(path), isDir));
  }

  // Each plain name, as a pattern of its own, ignores itself anywhere.
  for (const auto& p : patterns) {
    if (!plain(p) || p.front() == '#') continue;
    auto one = ignore::Compile({p});
    FUZZ_CHECK(one.has_value());
    FUZZ_CHECK(one->Match(p, false) && one->Match("dir/" + p, true));
  }
  return 0;
}
