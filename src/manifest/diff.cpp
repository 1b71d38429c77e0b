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

void Compare(const std::vector<Entry>& oldEntries, const std::vector<Entry>& newEntries,
             const std::function<void(const Entry* old, const Entry* now)>& visit) {
  const auto a = byPath(oldEntries);
  const auto b = byPath(newEntries);
  size_t i = 0, j = 0;
  // A merge of the two ordered lists meets the paths in order.
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i]->Path < b[j]->Path)) {
      visit(a[i++], nullptr);
    } else if (i == a.size() || b[j]->Path < a[i]->Path) {
      visit(nullptr, b[j++]);
    } else {
      if (!SameContent(*a[i], *b[j])) visit(a[i], b[j]);
      ++i;
      ++j;
    }
  }
}

DiffResult Diff(const std::vector<Entry>& oldEntries, const std::vector<Entry>& newEntries) {
  DiffResult d;
  Compare(oldEntries, newEntries, [&](const Entry* old, const Entry* now) {
    if (old == nullptr) d.added.push_back(now->Path);
    else if (now == nullptr) d.removed.push_back(old->Path);
    else d.changed.push_back(now->Path);
  });
  return d;
}

}  // namespace varnix::manifest
