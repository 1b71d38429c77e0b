#include <algorithm>
#include <optional>

#include "syncer/internal.hpp"
#include "transport/client.hpp"

namespace varnix::syncer {
namespace {

// One path and what the base, the mount and the remote side hold there.
struct Row {
  std::string_view path;
  const manifest::Entry* b = nullptr;
  const manifest::Entry* l = nullptr;
  const manifest::Entry* r = nullptr;
};

// A list's entries in path order, the last of any that share a path (as
// an index by path would keep it). Lists arrive so ordered as a rule: then
// the list itself is used, once one pass found its paths strictly rising.
class Ordered {
 public:
  explicit Ordered(const std::vector<manifest::Entry>& entries) : entries_(entries) {
    for (size_t i = 1; i < entries.size(); ++i)
      if (!(entries[i - 1].Path < entries[i].Path)) {
        index();
        break;
      }
  }
  size_t size() const { return indexed_ ? sorted_.size() : entries_.size(); }
  const manifest::Entry* operator[](size_t i) const { return indexed_ ? sorted_[i] : &entries_[i]; }
  // The entry at path, or null.
  const manifest::Entry* find(std::string_view path) const {
    size_t lo = 0, hi = size();
    while (lo < hi) {
      size_t mid = lo + (hi - lo) / 2;
      if ((*this)[mid]->Path < path) lo = mid + 1;
      else hi = mid;
    }
    return lo < size() && (*this)[lo]->Path == path ? (*this)[lo] : nullptr;
  }

 private:
  void index() {
    std::vector<const manifest::Entry*> all;
    all.reserve(entries_.size());
    for (const auto& e : entries_) all.push_back(&e);
    auto less = [](const manifest::Entry* a, const manifest::Entry* b) { return a->Path < b->Path; };
    std::stable_sort(all.begin(), all.end(), less);
    for (size_t i = 0; i < all.size(); ++i)
      if (i + 1 == all.size() || all[i + 1]->Path != all[i]->Path) sorted_.push_back(all[i]);
    indexed_ = true;
  }

  const std::vector<manifest::Entry>& entries_;
  bool indexed_ = false;
  std::vector<const manifest::Entry*> sorted_;
};

// One side changed against the base: present on one side only, or present
// on both with different content.
bool changed(const manifest::Entry* base, const manifest::Entry* side) {
  if (base == nullptr || side == nullptr) return (base == nullptr) != (side == nullptr);
  return !manifest::SameContent(*base, *side);
}

// The entries of a share manifest that a mount at subpath sees: the shared
// list itself for a whole-share mount, else a filtered copy in `own`.
const std::vector<manifest::Entry>& inMount(const std::shared_ptr<const std::vector<manifest::Entry>>& all,
                                            std::string_view subpath, std::vector<manifest::Entry>& own) {
  if (subpath.empty()) return *all;
  own = filterStrip(*all, subpath);
  return own;
}

void append(std::vector<std::string>& to, std::vector<std::string>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

}  // namespace

Result<PullResult> Pull(const MountSpec& mount, std::string_view base, const Options& opt) {
  const auto& [client, root, share, subpath, matcher, guard, host, fs] = mount;
  const auto& [stamp, runner, stop, progress, carry] = opt;
  auto head = client.Head(share);
  if (!head) return fail(head.error());
  PullResult res;
  if (head->empty() || (*head == base && carry.Retry.empty())) {
    res.Snapshot = std::string(base);
    return res;
  }

  // The base first: a memo usually holds it, and fetching the head then
  // leaves the head in the memo for the push that follows.
  std::shared_ptr<const std::vector<manifest::Entry>> baseAll, remoteAll;
  if (!base.empty()) {
    auto b = fetchMemo(client, base, stop, carry);
    if (!b) return fail(b.error());
    baseAll = std::move(*b);
  }
  auto h = fetchAfter(client, share, *head, base, baseAll, stop, carry);
  if (!h) return fail(h.error());
  remoteAll = std::move(*h);
  std::vector<manifest::Entry> remoteOwn, baseOwn;
  const std::vector<manifest::Entry>& remote = inMount(remoteAll, subpath, remoteOwn);
  const std::vector<manifest::Entry>& baseEntries = baseAll ? inMount(baseAll, subpath, baseOwn) : baseOwn;
  // A pull that ends early may have written files it did not get to note:
  // then the next build walks everything.
  struct Unnoted {
    manifest::Scan* scan;
    bool done = false;
    ~Unnoted() {
      if (scan != nullptr && !done) scan->full = true;
    }
  } unnoted{carry.Scan};
  Meter scanning(progress, "scanning");
  auto built = manifest::Build(
      root, matcher, guard, stop, [&](int64_t size) { scanning.add(1, size); }, carry.Stat, carry.Scan, fs);
  if (!built) return fail(built.error());
  const std::vector<manifest::Entry>& local = built->manifest.Entries;

  // What the remote changed against the base, with what each side holds
  // there, from one walk of the two ordered lists.
  const Ordered baseOrdered(baseEntries), remoteOrdered(remote), localOrdered(local);
  std::vector<Row> rows;
  manifest::DiffResult diff;
  for (size_t i = 0, j = 0; i < baseOrdered.size() || j < remoteOrdered.size();) {
    const manifest::Entry* b = i < baseOrdered.size() ? baseOrdered[i] : nullptr;
    const manifest::Entry* r = j < remoteOrdered.size() ? remoteOrdered[j] : nullptr;
    const int order = b == nullptr ? 1 : r == nullptr ? -1 : b->Path.compare(r->Path);
    if (order < 0) {
      diff.removed.push_back(b->Path);
      rows.push_back(Row{b->Path, b, nullptr, nullptr});
      ++i;
    } else if (order > 0) {
      diff.added.push_back(r->Path);
      rows.push_back(Row{r->Path, nullptr, nullptr, r});
      ++j;
    } else {
      if (!manifest::SameContent(*b, *r)) {
        diff.changed.push_back(r->Path);
        rows.push_back(Row{r->Path, b, nullptr, r});
      }
      ++i;
      ++j;
    }
  }
  std::vector<std::string> incoming;
  incoming.reserve(diff.added.size() + diff.changed.size() + diff.removed.size());
  for (auto* list : {&diff.added, &diff.changed, &diff.removed}) append(incoming, *list);
  if (!hooks::Run(runner, "pre-pull", incoming, *head)) {
    res.Snapshot = std::string(base);
    res.Vetoed = true;
    return res;
  }

  // Only the paths the remote changed need a look, and those an earlier
  // pull could not write: they have no trustworthy base, since the mount
  // never held the base's version of them.
  auto byPath = [](const Row& a, const Row& b) { return a.path < b.path; };
  const size_t changes = rows.size();  // in path order
  for (const auto& p : carry.Retry) {
    auto at = std::lower_bound(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(changes), Row{p}, byPath);
    if (at != rows.begin() + static_cast<std::ptrdiff_t>(changes) && at->path == p) at->b = nullptr;
    else rows.push_back(Row{p, nullptr, nullptr, remoteOrdered.find(p)});
  }
  if (rows.size() > changes) {
    std::sort(rows.begin() + static_cast<std::ptrdiff_t>(changes), rows.end(), byPath);
    rows.erase(std::unique(rows.begin() + static_cast<std::ptrdiff_t>(changes), rows.end(),
                           [](const Row& a, const Row& b) { return a.path == b.path; }),
               rows.end());
    std::inplace_merge(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(changes), rows.end(), byPath);
  }
  for (auto& row : rows) row.l = localOrdered.find(row.path);

  int64_t toFetch = 0, toFetchBytes = 0;  // at most this much is written
  for (const auto& row : rows)
    if (row.r != nullptr && changed(row.b, row.r)) {
      ++toFetch;
      toFetchBytes += row.r->Size;
    }
  Meter downloading(progress, "downloading", toFetch, toFetchBytes);

  std::vector<std::string> extra;  // conflict copies made while removing a file
  // Writes are gathered and made together once every decision is taken;
  // chunks the replaced local file `replaces` already holds are copied from
  // it rather than downloaded. A conflict copy made before a write is
  // reported after it, even when the write clashed: it holds local work.
  std::vector<WriteJob> writes;
  std::vector<std::optional<std::string>> copies;
  auto write = [&](const manifest::Entry& r, Expect expect, const manifest::Entry* replaces = nullptr,
                   std::optional<std::string> copy = std::nullopt) {
    writes.push_back(WriteJob{&r, std::move(expect), replaces});
    copies.push_back(std::move(copy));
  };

  for (const auto& [path, b, l, r] : rows) {
    if (!changed(b, r)) continue;  // the remote did not touch it: local changes wait for the next push
    const bool localChanged = changed(b, l);
    std::string p(path);

    if (r == nullptr) {
      if (localChanged) continue;  // edited here, deleted there: the next push brings it back
      // Removed only if it still holds what the scan saw; an edit made since stays.
      auto removed = removeFile(fs, root, p, Expect::file(*l), host, stamp, extra);
      append(res.Conflicts, extra);
      if (removed && *removed == Removed::Deleted) {
        res.Deleted.push_back(p);
        continue;
      }
      if (!removed) res.SkipCauses.emplace(p, removed.error());
      res.Skipped.push_back(std::move(p));
      continue;
    }

    if (!localChanged) {
      // Replaced only if it still is the file the scan saw (or still absent);
      // anything else found there is kept as a conflict copy.
      write(*r, l != nullptr ? Expect::file(*l) : Expect::absent(), l);
      continue;
    }

    if (l != nullptr && manifest::SameContent(*l, *r)) continue;  // both sides made the same change

    // Changed on both sides, or deleted here and changed there: the remote
    // version goes to the path, and whatever is on disk there (the local
    // edit, or something ignored, blocked, special or new) is kept as a
    // conflict copy. A file that is gone by now counts as deleted here; the
    // write still keeps anything that appears at the path meanwhile.
    std::optional<std::string> copy;
    auto there = l != nullptr ? Result<bool>(true) : existsAt(fs, root, p);
    if (there && *there) {
      auto moved = preserveAsConflict(fs, root, p, host, stamp);
      if (moved) {
        copy = std::move(*moved);
      } else if (!moved.error().isKind(ErrorKind::NotExist)) {
        res.SkipCauses.emplace(p, moved.error());
        res.Skipped.push_back(std::move(p));
        continue;
      }
    }
    write(*r, Expect::absent(), nullptr, std::move(copy));
  }

  auto written = writeEntries(client, fs, root, writes, host, stamp, stop, &downloading, carry.Stat);
  if (!written) return fail(written.error());
  for (std::size_t i = 0; i < writes.size(); ++i) {
    auto& w = (*written)[i];
    const std::string& p = writes[i].entry->Path;
    append(res.Conflicts, w.conflicts);
    if (w.written) {
      res.Written.push_back(p);
    } else if (w.clash) {
      res.Skipped.push_back(p);
      res.SkipCauses.emplace(p, std::move(*w.clash));
    }
    if (copies[i]) res.Conflicts.push_back(std::move(*copies[i]));
  }

  // What this pull wrote or removed is a change the next build must see.
  if (carry.Scan != nullptr)
    for (const auto* list : {&res.Written, &res.Deleted, &res.Conflicts, &res.Skipped})
      for (const auto& p : *list) carry.Scan->touch(p);
  unnoted.done = true;

  if (!res.Conflicts.empty())
    if (auto h = hooks::Run(runner, "on-conflict", res.Conflicts, *head); !h)
      res.HookErrors.push_back(h.error().message());
  std::vector<std::string> touched = res.Written;
  touched.insert(touched.end(), res.Deleted.begin(), res.Deleted.end());
  if (auto h = hooks::Run(runner, "post-pull", touched, *head); !h) res.HookErrors.push_back(h.error().message());
  res.Snapshot = *head;
  return res;
}

}  // namespace varnix::syncer
