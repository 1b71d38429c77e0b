#include <algorithm>

#include "manifest/manifest.hpp"

namespace varnix::manifest {

bool SameContent(const Entry& a, const Entry& b) {
  return a.Size == b.Size && a.Mode == b.Mode && a.Chunks == b.Chunks;
}

namespace {

// The entries ordered by path. Manifests arrive sorted, so this is usually a
// copy of pointers and one pass of checking.
std::vector<const Entry*> byPath(const std::vector<Entry>& entries) {
  std::vector<const Entry*> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(&e);
  auto less = [](const Entry* a, const Entry* b) { return a->Path < b->Path; };
  if (!std::is_sorted(out.begin(), out.end(), less)) std::sort(out.begin(), out.end(), less);
  return out;
}

}  // namespace

DiffResult Diff(const std::vector<Entry>& oldEntries, const std::vector<Entry>& newEntries) {
  const auto a = byPath(oldEntries);
  const auto b = byPath(newEntries);
  DiffResult d;
  size_t i = 0, j = 0;
  // A merge of the two ordered lists yields each result list in order.
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i]->Path < b[j]->Path)) {
      d.removed.push_back(a[i++]->Path);
    } else if (i == a.size() || b[j]->Path < a[i]->Path) {
      d.added.push_back(b[j++]->Path);
    } else {
      if (!SameContent(*a[i], *b[j])) d.changed.push_back(b[j]->Path);
      ++i;
      ++j;
    }
  }
  return d;
}

}  // namespace varnix::manifest
