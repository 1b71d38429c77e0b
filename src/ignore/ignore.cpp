#include "ignore/ignore.hpp"

#include <re2/re2.h>
#include <re2/set.h>

#include <cstdint>

#include "common/json.hpp"

namespace varnix::ignore {

struct Matcher::Impl {
  std::vector<rule> rules;
  bool anyDirOnly = false;
  // All rules in one automaton: one pass over a path tells every rule that
  // matches it, whatever the number of rules.
  std::unique_ptr<RE2::Set> set;
  // The same rules one by one, for paths where the set's automaton runs out
  // of its memory budget.
  std::vector<std::unique_ptr<RE2>> each;
};

namespace {

RE2::Options reOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  // "**" stands for any run of characters, line feeds included: a file name
  // with a line feed must not hide the paths below it from the rules.
  o.set_dot_nl(true);
  return o;
}

bool isRegexMeta(char c) {
  switch (c) {
    case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
    case '[': case ']': case '{': case '}': case '^': case '$':
      return true;
    default:
      return false;
  }
}

// The engine matches UTF-8 text only; a byte that is not part of a valid
// sequence counts as one character (U+FFFD), so "?" and "*" still match it
// and such a name cannot slip past the rules. Returns false when path is
// valid as it is.
bool sanitizeUTF8(std::string_view path, std::string& out) {
  size_t i = 0;
  while (i < path.size() && static_cast<unsigned char>(path[i]) < 0x80) ++i;
  if (i == path.size()) return false;
  bool changed = false;
  std::string tmp(path.substr(0, i));
  while (i < path.size()) {
    uint32_t cp;
    size_t n = utf8Len(path, i, &cp);
    if (n == 0) {
      tmp += "\xEF\xBF\xBD";
      changed = true;
      ++i;
    } else {
      tmp.append(path.substr(i, n));
      i += n;
    }
  }
  if (changed) out = std::move(tmp);
  return changed;
}

// Evaluates the rules against one (valid UTF-8) path: the last matching rule
// decides for a file and for a directory.
Matcher::Answers evalRules(const Matcher::Impl& m, std::string_view path) {
  Matcher::Answers a;
  if (m.rules.empty()) return a;
  thread_local std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  hits.clear();
  bool ok = m.set->Match(path, &hits, &info);
  int lastAny = -1, lastFile = -1;
  if (ok || info.kind == RE2::Set::kNoError) {
    for (int h : hits) {
      if (h > lastAny) lastAny = h;
      if (!m.rules[h].dirOnly && h > lastFile) lastFile = h;
    }
  } else {
    for (int i = static_cast<int>(m.rules.size()) - 1; i >= 0 && (lastAny < 0 || lastFile < 0); --i) {
      if (m.rules[i].dirOnly && lastAny >= 0) continue;
      if (!RE2::FullMatch(path, *m.each[i])) continue;
      if (lastAny < 0) lastAny = i;
      if (!m.rules[i].dirOnly && lastFile < 0) lastFile = i;
    }
  }
  a.asDir = lastAny >= 0 && !m.rules[lastAny].negate;
  a.asFile = lastFile >= 0 && !m.rules[lastFile].negate;
  return a;
}

std::string_view trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

bool isVarnixDir(std::string_view p) {
  constexpr std::string_view v = ".varnix";
  return p.starts_with(v) && (p.size() == v.size() || p[v.size()] == '/');
}

}  // namespace

std::string globToRegex(std::string_view p) {
  std::string out;
  out.reserve(p.size() * 2);
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        out += ".*";
        ++i;
        if (i + 1 < p.size() && p[i + 1] == '/') ++i;
      } else {
        out += "[^/]*";
      }
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '\0') {
      out += "\\x00";
    } else {
      if (isRegexMeta(c)) out += '\\';
      out += c;
    }
  }
  return out;
}

std::string buildRegex(std::string_view pattern, bool anchored) {
  std::string re = "^";
  if (!anchored) re += "(?:.*/)?";
  re += globToRegex(pattern);
  re += '$';
  return re;
}

std::optional<rule> compilePattern(std::string_view line, bool caseInsensitive) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
    line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return std::nullopt;
  rule r;
  if (line.front() == '!') {
    r.negate = true;
    line.remove_prefix(1);
  }
  if (!line.empty() && line.back() == '/') {
    r.dirOnly = true;
    line.remove_suffix(1);
  }
  const bool anchored = line.find('/') != std::string_view::npos;
  if (!line.empty() && line.front() == '/') line.remove_prefix(1);
  r.re = buildRegex(line, anchored);
  if (caseInsensitive) r.re.insert(0, "(?i)");
  return r;
}

Result<Matcher> compile(const std::vector<std::string>& patterns, bool caseInsensitive) {
  auto impl = std::make_shared<Matcher::Impl>();
  const RE2::Options opts = reOptions();
  impl->set = std::make_unique<RE2::Set>(opts, RE2::ANCHOR_BOTH);
  for (const auto& line : patterns) {
    auto r = compilePattern(line, caseInsensitive);
    if (!r) continue;
    auto re = std::make_unique<RE2>(r->re, opts);
    if (!re->ok()) return failf("error parsing regexp: {}: `{}`", re->error(), re->error_arg());
    std::string err;
    if (impl->set->Add(r->re, &err) < 0) return failf("error parsing regexp: {}", err);
    impl->anyDirOnly = impl->anyDirOnly || r->dirOnly;
    impl->rules.push_back(std::move(*r));
    impl->each.push_back(std::move(re));
  }
  if (!impl->rules.empty() && !impl->set->Compile()) return failf("error compiling ignore rules: out of memory");
  return Matcher(std::move(impl));
}

Result<Matcher> Compile(const std::vector<std::string>& patterns) { return compile(patterns, false); }
Result<Matcher> CompileFold(const std::vector<std::string>& patterns) { return compile(patterns, true); }

namespace {
const std::shared_ptr<const Matcher::Impl>& emptyImpl() {
  static const std::shared_ptr<const Matcher::Impl> e = std::make_shared<Matcher::Impl>();
  return e;
}
}  // namespace

Matcher::Matcher() : impl_(emptyImpl()) {}
Matcher::Matcher(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}

const std::vector<rule>& Matcher::rules() const { return impl_->rules; }

Matcher::Answers Matcher::MatchBoth(std::string_view path) const {
  Answers a = MatchOwn(path);
  if (a.asFile && a.asDir) return a;
  // An ignored ancestor directory settles the answer, whatever the rules
  // say about the path itself.
  path = trimSlashes(path);
  if (auto slash = path.rfind('/'); slash != std::string_view::npos && DirIgnored(path.substr(0, slash)))
    return {true, true};
  return a;
}

bool Matcher::Match(std::string_view path, bool isDir) const {
  Answers a = MatchBoth(path);
  return isDir ? a.asDir : a.asFile;
}

Matcher::Answers Matcher::MatchOwn(std::string_view path) const {
  path = trimSlashes(path);
  if (isVarnixDir(path)) return {true, true};
  if (impl_->rules.empty()) return {};
  std::string fixed;
  if (sanitizeUTF8(path, fixed)) path = fixed;
  return evalRules(*impl_, path);
}

bool Matcher::DirIgnored(std::string_view dir) const {
  dir = trimSlashes(dir);
  if (dir.empty()) return false;
  if (isVarnixDir(dir)) return true;
  if (impl_->rules.empty()) return false;
  std::string fixed;
  if (sanitizeUTF8(dir, fixed)) dir = fixed;
  for (size_t i = dir.find('/');; i = dir.find('/', i + 1)) {
    if (evalRules(*impl_, dir.substr(0, i)).asDir) return true;
    if (i == std::string_view::npos) return false;
  }
}

}  // namespace varnix::ignore
