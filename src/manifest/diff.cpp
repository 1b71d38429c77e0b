#include <algorithm>
#include <unordered_map>

#include "manifest/manifest.hpp"

namespace varnix::manifest {

bool SameContent(const Entry& a, const Entry& b) {
  return a.Size == b.Size && a.Mode == b.Mode && a.Chunks == b.Chunks;
}

namespace {
std::unordered_map<std::string_view, const Entry*> index(const std::vector<Entry>& entries) {
  std::unordered_map<std::string_view, const Entry*> m;
  m.reserve(entries.size());
  for (const auto& e : entries) m.emplace(e.Path, &e);
  return m;
}
}  // namespace

DiffResult Diff(const std::vector<Entry>& oldEntries, const std::vector<Entry>& newEntries) {
  const auto oldIdx = index(oldEntries);
  const auto newIdx = index(newEntries);
  DiffResult d;
  for (const auto& [path, e] : newIdx) {
    auto it = oldIdx.find(path);
    if (it == oldIdx.end()) {
      d.added.emplace_back(path);
    } else if (!SameContent(*it->second, *e)) {
      d.changed.emplace_back(path);
    }
  }
  for (const auto& [path, e] : oldIdx)
    if (!newIdx.contains(path)) d.removed.emplace_back(path);
  std::sort(d.added.begin(), d.added.end());
  std::sort(d.changed.begin(), d.changed.end());
  std::sort(d.removed.begin(), d.removed.end());
  return d;
}

}  // namespace varnix::manifest
