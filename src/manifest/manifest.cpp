// What makes a list of entries a manifest: paths in the one canonical form,
// each once, none a directory of another, in byte order. The encoding and
// every reader of outside manifests hold entries to these rules.
#include "manifest/manifest.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/json.hpp"

namespace varnix::manifest {

void SortByPath(std::vector<Entry>& entries, size_t mid) {
  auto less = [](const Entry& a, const Entry& b) { return a.Path < b.Path; };
  auto split = entries.begin() + static_cast<std::ptrdiff_t>(std::min(mid, entries.size()));
  if (std::is_sorted(entries.begin(), split, less) && std::is_sorted(split, entries.end(), less)) {
    std::inplace_merge(entries.begin(), split, entries.end(), less);
    return;
  }
  std::sort(entries.begin(), entries.end(), less);
}

bool CanonicalPath(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    auto slash = path.find('/');
    std::string_view e = path.substr(0, slash);
    if (e.empty() || e == "." || e == ".." || e.find('\0') != std::string_view::npos) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

Result<void> CheckPaths(const std::vector<Entry>& entries) {
  std::vector<std::string_view> paths;
  paths.reserve(entries.size());
  for (const auto& e : entries) paths.push_back(e.Path);
  return CheckPaths(std::move(paths));
}

Result<void> CheckPaths(std::vector<std::string_view> paths) {
  auto refuse = [](std::string_view path, std::string_view why) {
    return fail(Error(fmt::format("manifest: path {} {}", quote(path), why), ErrorKind::Invalid));
  };
  bool sorted = true;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!CanonicalPath(paths[i])) return refuse(paths[i], "is not canonical (relative, single \"/\" separators, no \".\" or \"..\")");
    if (i > 0 && !(paths[i - 1] < paths[i])) {
      if (paths[i - 1] == paths[i]) return refuse(paths[i], "appears twice");
      sorted = false;
    }
  }
  if (!sorted) {
    // Written manifests are sorted; any other order is checked the long way.
    std::sort(paths.begin(), paths.end());
    auto dup = std::adjacent_find(paths.begin(), paths.end());
    if (dup != paths.end()) return refuse(*dup, "appears twice");
  }
  // No entry may be a directory of another ("a" beside "a/b"): no tree
  // holds both. In sorted order every path between "a" and "a/b" starts
  // with "a", so a stack of the earlier paths that begin the current one
  // finds such a pair in one pass: the longest of them is the only one
  // that can be its directory without an earlier pair.
  std::vector<std::string_view> prefixes;
  for (std::string_view p : paths) {
    while (!prefixes.empty() && !p.starts_with(prefixes.back())) prefixes.pop_back();
    if (!prefixes.empty() && p.size() > prefixes.back().size() && p[prefixes.back().size()] == '/')
      return refuse(prefixes.back(), fmt::format("is a file and also the directory of {}", quote(p)));
    prefixes.push_back(p);
  }
  return {};
}

}  // namespace varnix::manifest
