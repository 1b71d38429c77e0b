/*
 * Supports the history commands. loadHistory fetches a share's head and snapshot list, and
 * History::resolve maps a typed id or prefix onto that list. fetchSnapshot brings a snapshot's
 * entries, as a delta when the caller passes entries it already holds. PathFilter puts typed paths
 * into manifest form and uses within to decide which entry paths a command covers. holds relies on
 * binary search, so entry lists must be sorted by Path. countChanges walks two manifests with
 * manifest::Compare and counts each filtered path once.
 */
#include "cli/history.hpp"

#include <algorithm>

#include "cli/snapshot_ref.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "syncer/internal.hpp"

namespace varnix::cli {

Result<std::string> History::resolve(std::string_view typed) const {
  std::vector<std::string> ids;
  ids.reserve(snapshots.size());
  // Only the ids are handed to matchSnapshot, which does the prefix matching and the error for an
  // unknown or ambiguous id.
  for (const auto& s : snapshots) ids.push_back(s.id);
  return matchSnapshot(share, typed, ids);
}

const proto::SnapshotInfo* History::find(std::string_view id) const {
  for (const auto& s : snapshots)
    if (s.id == id) return &s;
  return nullptr;
}

Result<History> loadHistory(transport::Client& client, std::string_view share) {
  History h{std::string(share), {}, {}};
  auto head = client.Head(share);
  if (!head) return fail(head.error());
  h.head = std::move(*head);
  auto log = client.Log(share);
  if (!log) return fail(log.error());
  // A log that carries no snapshot list leaves snapshots empty instead of failing.
  if (log->snapshots) h.snapshots = std::move(*log->snapshots);
  return h;
}

Result<Entries> fetchSnapshot(transport::Client& client, std::string_view share, std::string_view id,
                              std::string_view from, const Entries& fromEntries) {
  // An empty id gives an empty shared list, so a share with no head compares as having no files.
  if (id.empty()) return std::make_shared<const std::vector<manifest::Entry>>();
  auto got = syncer::fetchAfter(client, share, id, from, fromEntries, {}, syncer::Carry{});
  if (!got) return fail(wrapf(got.error(), "read snapshot {} of share {}", shortID(id), quote(share)));
  return *got;
}

bool within(std::string_view path, std::string_view p) {
  if (p.empty() || path == p) return true;
  // The slash check keeps siblings out: with p "docs", "docs/a" is within but "docs2/a" is not.
  return path.size() > p.size() && path.starts_with(p) && path[p.size()] == '/';
}

std::string manifestPath(std::string_view p) {
  while (p.starts_with("./")) p.remove_prefix(2);
  while (p.ends_with('/')) p.remove_suffix(1);
  // For example, "./docs/" becomes "docs", and both "." and "./" become "".
  if (p == ".") p = {};
  return std::string(p);
}

PathFilter::PathFilter(const std::vector<std::string>& typed) {
  for (const auto& t : typed) {
    std::string p = manifestPath(t);
    // The share's root: every path.
    if (p.empty()) {
      // Clearing and returning drops the paths gathered so far and skips any later ones, so a
      // single root argument makes all() true.
      paths_.clear();
      return;
    }
    paths_.push_back(std::move(p));
  }
}

bool PathFilter::matches(std::string_view path) const {
  return all() || std::any_of(paths_.begin(), paths_.end(), [&](const std::string& p) { return within(path, p); });
}

namespace {

// Whether the sorted entries hold the file p or a file below p.
bool holds(const std::vector<manifest::Entry>& entries, const std::string& p) {
  auto at = [&](const std::string& key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const manifest::Entry& e, const std::string& k) { return e.Path < k; });
  };
  // Between p and p + "/" sort names such as p.txt, so look for each.
  if (auto it = at(p); it != entries.end() && it->Path == p) return true;
  // Example: with p "a" and entries "a.txt" and "a/b", the first search lands on "a.txt", because
  // '.' sorts before '/'; this second search starts at "a/" and finds "a/b".
  auto it = at(p + "/");
  return it != entries.end() && it->Path.starts_with(p + "/");
}

}  // namespace

std::optional<std::string> PathFilter::unknownIn(const std::vector<const std::vector<manifest::Entry>*>& lists) const {
  for (const auto& p : paths_)
    if (std::none_of(lists.begin(), lists.end(), [&](const auto* l) { return holds(*l, p); })) return p;
  return std::nullopt;
}

ChangeCounts countChanges(const std::vector<manifest::Entry>& from, const std::vector<manifest::Entry>& to,
                          const PathFilter& filter) {
  ChangeCounts c;
  manifest::Compare(from, to, [&](const manifest::Entry* old, const manifest::Entry* now) {
    // An added entry has no old record and a deleted entry has no new one, so the path is taken
    // from whichever side exists.
    if (!filter.matches(old != nullptr ? old->Path : now->Path)) return;
    if (old == nullptr) ++c.added;
    else if (now == nullptr) ++c.deleted;
    else ++c.changed;
  });
  return c;
}

}  // namespace varnix::cli
