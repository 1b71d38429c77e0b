// diff and show: a share's history read from its manifests, without a mount.
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command_env.hpp"
#include "cli/handlers.hpp"
#include "cli/history.hpp"
#include "cli/snapshot_ref.hpp"
#include "common/json.hpp"
#include "common/names.hpp"
#include "syncer/internal.hpp"

namespace varnix::cli {
namespace {

// One row of a diff. old is null for an added file and now is null for a deleted one. Both point
// at entries handed out by manifest::Compare over the two manifests runDiff holds, so a Change
// must not be kept after those manifests are gone.
struct Change {
  char status;  // 'A', 'M' or 'D'
  const manifest::Entry* old;
  const manifest::Entry* now;
  // Takes the old entry's path whenever there is one, so a 'D' or 'M' row reads old and only an
  // 'A' row reads now. At least one of the two must be non-null.
  const std::string& path() const { return old != nullptr ? old->Path : now->Path; }
};

// FROM and TO are the leading words after the share that look like
// snapshot ids (at most two); the rest are paths.
struct DiffArgs {
  std::vector<std::string> snapshots;
  std::vector<std::string> paths;
};

// args[0] is the share, so the scan starts at 1. It stops at the first word that is not
// snapshot-shaped or once two ids are taken. If the words after the share are w1, w2 and w3 and
// all three look like ids, snapshots is {w1, w2} and w3 becomes a path.
DiffArgs splitDiffArgs(const std::vector<std::string>& args) {
  DiffArgs d;
  size_t i = 1;
  for (; i < args.size() && d.snapshots.size() < 2 && snapshotShaped(args[i]); ++i) d.snapshots.push_back(args[i]);
  d.paths.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return d;
}

// The two snapshots compared: as typed, else the head's parent and the head.
Result<std::pair<std::string, std::string>> pickPair(const History& h, const std::vector<std::string>& typed) {
  // An empty head means the share's log has no snapshot, so there is nothing to compare.
  if (h.head.empty()) return failf("share {} has no snapshots yet", quote(h.share));
  // With one typed id the pair is (typed, head). With two it is (first, second).
  std::string from, to = h.head;
  if (!typed.empty()) {
    auto f = h.resolve(typed[0]);
    if (!f) return fail(f.error());
    from = *f;
  }
  if (typed.size() > 1) {
    auto t = h.resolve(typed[1]);
    if (!t) return fail(t.error());
    to = *t;
  }
  // With nothing typed, from is the head's parent. That may be empty for a share's first snapshot,
  // which runDiff prints as "(none)".
  if (typed.empty()) {
    const auto* rec = h.find(h.head);
    if (rec == nullptr) return failf("head {} of share {} is not in its history", shortID(h.head), quote(h.share));
    from = rec->parent;
  }
  return std::pair{from, to};
}

std::string sizeText(const manifest::Entry* e) { return e != nullptr ? std::to_string(e->Size) : "-"; }

nlohmann::ordered_json sizeJSON(const manifest::Entry* e) {
  return e != nullptr ? nlohmann::ordered_json(e->Size) : nlohmann::ordered_json(nullptr);
}

void printDiff(Invocation& inv, const History& h, const std::string& from, const std::string& to,
               const std::vector<Change>& changes) {
  // The byte totals add old sizes and new sizes separately, so a modified file counts on both
  // sides. A 10-byte file grown to 30 adds 10 to oldBytes and 30 to newBytes.
  ChangeCounts n;
  int64_t oldBytes = 0, newBytes = 0;
  for (const auto& c : changes) {
    (c.status == 'A' ? n.added : c.status == 'D' ? n.deleted : n.changed)++;
    if (c.old != nullptr) oldBytes += c.old->Size;
    if (c.now != nullptr) newBytes += c.now->Size;
  }
  if (inv.flagBool("json")) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : changes)
      list.push_back({{"status", std::string(1, c.status)},
                      {"path", c.path()},
                      {"old_size", sizeJSON(c.old)},
                      {"new_size", sizeJSON(c.now)}});
    // JSON output always carries the counts and sizes, whether or not --stat was given.
    writeJSON(inv.out, nlohmann::ordered_json{{"share", h.share},
                                              {"from", from},
                                              {"to", to},
                                              {"changes", std::move(list)},
                                              {"added", n.added},
                                              {"changed", n.changed},
                                              {"deleted", n.deleted},
                                              {"old_bytes", oldBytes},
                                              {"new_bytes", newBytes}});
    return;
  }
  std::string text;
  if (!inv.flagBool("stat")) {
    // Plain output is one "status<TAB>path" line per change.
    for (const auto& c : changes) text += fmt::format("{}\t{}\n", c.status, c.path());
    inv.out << text;
    return;
  }
  // The column widths start at 1, the width of "-", and grow to the longest size text. With sizes
  // 5 and 1200 on the old side, wOld is 4 and both right-align under it.
  size_t wOld = 1, wNew = 1;
  for (const auto& c : changes) {
    wOld = std::max(wOld, sizeText(c.old).size());
    wNew = std::max(wNew, sizeText(c.now).size());
  }
  for (const auto& c : changes)
    text += fmt::format("{}  {:>{}} -> {:>{}}  {}\n", c.status, sizeText(c.old), wOld, sizeText(c.now), wNew,
                        c.path());
  // The summary uses "file" only for exactly one change, for example "1 file: 1 added, 0 changed,
  // 0 deleted (0 -> 42 bytes)".
  text += fmt::format("{} {}: {} added, {} changed, {} deleted ({} -> {} bytes)\n", changes.size(),
                      changes.size() == 1 ? "file" : "files", n.added, n.changed, n.deleted, oldBytes, newBytes);
  inv.out << text;
}

// What a manifest holds at a path: nothing, that file, or files below it.
enum class Found { None, File, Directory };

// Finds path in an encoded manifest without building its entries, which
// is most of the cost of a large one; any other form is decoded whole.
Result<std::pair<Found, manifest::Entry>> findInManifest(std::string_view encoded, const std::string& path) {
  std::pair<Found, manifest::Entry> out{Found::None, {}};
  // The trailing slash keeps a sibling out of the directory test. For path "a/b", "a/bc/x" does
  // not make it a directory, but "a/b/x" does.
  const std::string dir = path + "/";
  auto see = [&](std::string_view p, uint32_t mode, int64_t size, std::span<const chunk::Digest> chunks) {
    // An exact match always sets File, even after a directory entry was seen. Directory is only
    // set while nothing has been found, so it never overrides a file.
    if (p == path) {
      out.first = Found::File;
      out.second = manifest::Entry{std::string(p), mode, size, {chunks.begin(), chunks.end()}};
    } else if (out.first == Found::None && p.starts_with(dir)) {
      out.first = Found::Directory;
    }
  };
  bool canonical = manifest::VisitCanonical(
      encoded, [&](const manifest::EntryView& e) { see(e.Path, e.Mode, e.Size, e.Chunks); });
  if (canonical) return out;
  // The result is reset so that nothing seen during the canonical attempt carries into the full
  // decode.
  out = {Found::None, {}};
  auto m = manifest::Unmarshal(encoded);
  if (!m) return fail(m.error());
  for (const auto& e : m->Entries) see(e.Path, e.Mode, e.Size, e.Chunks);
  return out;
}

}  // namespace

// Flow: split the arguments into snapshots and paths, load the share's history, pick the pair,
// fetch both manifests, reject a filter path found in neither, then compare them and print the
// changes that pass the filter.
Result<void> runDiff(Invocation& inv) {
  auto env = openJoined();
  if (!env) return fail(env.error());
  auto args = splitDiffArgs(inv.args);
  PathFilter filter(args.paths);
  auto h = loadHistory(*env->client, inv.args[0]);
  if (!h) return fail(h.error());
  auto pair = pickPair(*h, args.snapshots);
  if (!pair) return fail(pair.error());
  const auto& [from, to] = *pair;

  // The second manifest comes as what changed since the first where the
  // hub offers that: only two are ever held.
  auto a = fetchSnapshot(*env->client, h->share, from);
  if (!a) return fail(a.error());
  // from and the first manifest are passed as the base, so the second one can be fetched relative
  // to the first.
  auto b = fetchSnapshot(*env->client, h->share, to, from, *a);
  if (!b) return fail(b.error());
  // A filter path that matches nothing in either snapshot is an error rather than an empty diff.
  if (auto p = filter.unknownIn({a->get(), b->get()}))
    return failf("path {} is in neither snapshot {} nor {} of share {}", quote(*p),
                 from.empty() ? "(none)" : shortID(from), shortID(to), quote(h->share));

  std::vector<Change> changes;
  manifest::Compare(**a, **b, [&](const manifest::Entry* old, const manifest::Entry* now) {
    // A null old side means added, a null new side means deleted, and any other row is modified.
    Change c{old == nullptr ? 'A' : now == nullptr ? 'D' : 'M', old, now};
    if (filter.matches(c.path())) changes.push_back(c);
  });
  printDiff(inv, *h, from, to, changes);
  return {};
}

// show takes the share, a snapshot reference and a path. It resolves the reference against the
// share's log alone, without loading any manifest of the history.
Result<void> runShow(Invocation& inv) {
  auto env = openJoined();
  if (!env) return fail(env.error());
  const std::string& share = inv.args[0];
  auto log = env->client->Log(share);
  if (!log) return fail(log.error());
  // A log with no snapshot list is treated as an empty one. The head is left empty because only
  // resolve is used.
  History h{share, {}, log->snapshots.value_or(std::vector<proto::SnapshotInfo>{})};
  auto id = h.resolve(inv.args[1]);
  if (!id) return fail(id.error());
  std::string path = manifestPath(inv.args[2]);

  auto blob = env->client->GetBlob(*id);
  if (!blob) return fail(wrapf(blob.error(), "read snapshot {} of share {}", shortID(*id), quote(share)));
  auto found = findInManifest(*blob, path);
  if (!found) return fail(wrapf(found.error(), "read snapshot {} of share {}", shortID(*id), quote(share)));
  // The found entry was built from copies of the visited data, so the encoded manifest can be
  // released before the possibly long streaming below.
  blob->clear();
  blob->shrink_to_fit();
  // A directory is reported before the not-found case, since the path does exist below the
  // snapshot.
  if (found->first == Found::Directory)
    return failf("path {} is a directory in snapshot {}", quote(path), *id);
  if (found->first == Found::None) return failf("path {} not in snapshot {}", quote(path), *id);
  const manifest::Entry& e = found->second;

  // JSON output gives only the file's metadata and chunk hashes, never its contents.
  if (inv.flagBool("json")) {
    auto chunks = nlohmann::ordered_json::array();
    for (const auto& c : e.Chunks) chunks.push_back(chunk::hexOf(c));
    writeJSON(inv.out, nlohmann::ordered_json{{"share", share},
                                              {"snapshot", *id},
                                              {"path", e.Path},
                                              {"mode", e.Mode},
                                              {"size", e.Size},
                                              {"chunks", std::move(chunks)}});
    return {};
  }
  // Chunk by chunk, each checked against its hash on arrival: memory stays
  // bounded whatever the file's size.
  auto r = syncer::fetchChunks(*env->client, e.Chunks, [&](std::string_view data) -> Result<void> {
    inv.out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // A failed write to standard output stops the fetch instead of downloading the remaining
    // chunks.
    if (!inv.out) return failf("write standard output");
    return {};
  }, {});
  if (!r) return fail(wrapf(r.error(), "show {} at snapshot {}", path, shortID(*id)));
  // Buffered output can fail only when it is flushed, so the stream is checked once more after the
  // flush.
  inv.out.flush();
  if (!inv.out) return failf("write standard output");
  return {};
}

}  // namespace varnix::cli
