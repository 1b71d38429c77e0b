/*
 * Runs the engine's composite operations on one mount. Sync repeats pull then push until the push
 * lands or the attempts run out. Restore first captures local files that neither the target nor
 * the head holds. It then applies the target while guarding against later edits, writes the
 * captured bytes back as conflict copies, and pushes on top of the current head. Deploy applies a
 * snapshot with no guard, replacing and deleting freely.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <unordered_map>

#include "common/fsys.hpp"
#include "common/json.hpp"
#include "syncer/internal.hpp"
#include "transport/client.hpp"

namespace varnix::syncer {
namespace {

// A push that meets a moved head leads to another pull and push; after this many rounds Sync gives
// up with an error.
constexpr int maxSyncAttempts = 5;

// True only when idx holds an entry at e's path with the same content.
bool hasEqual(const Index& idx, const manifest::Entry& e) {
  auto it = idx.find(e.Path);
  return it != idx.end() && manifest::SameContent(*it->second, e);
}

}  // namespace

Index indexByPath(const std::vector<manifest::Entry>& entries) {
  Index idx;
  idx.reserve(entries.size());
  // A later entry with the same path replaces an earlier one; the keys view the entries' own
  // paths.
  for (const auto& e : entries) idx[e.Path] = &e;
  return idx;
}

Result<SyncResult> Sync(const MountSpec& mount, std::string_view base, const Options& opt) {
  std::string current(base);
  Options next = opt;
  for (int attempt = 0; attempt < maxSyncAttempts; ++attempt) {
    auto pulled = Pull(mount, current, next);
    if (!pulled) return fail(pulled.error());
    if (pulled->Vetoed) {
      // Nothing was looked at: the skipped paths of earlier pulls stay skipped.
      for (const auto& p : next.carry.Retry) pulled->Skipped.push_back(p);
      return SyncResult{std::move(*pulled), current, {}};
    }
    // Every earlier skipped path was looked at again; what is still skipped
    // keeps its remote version in the push.
    next.carry.Retry = pulled->Skipped;
    // A mount that holds just the snapshot it stands on has nothing to tell
    // the hub, except on its first sync: a two-way mount learns there at
    // once whether this device may push to the share.
    auto pushed = pushMount(mount, pulled->Snapshot, next, !current.empty() || pulled->Snapshot == current);
    if (!pushed) return fail(pushed.error());
    // The pull's writes already landed, so the pulled snapshot is what the mount now stands on.
    if (pushed->Vetoed) {
      std::string b = pulled->Snapshot;
      return SyncResult{std::move(*pulled), std::move(b), {}};
    }
    if (pushed->Conflict) {
      // Another device moved the head after this pull: merge it in and retry.
      current = pulled->Snapshot;
      continue;
    }
    std::string b = pushed->Snapshot;
    auto unreadable = std::move(pushed->Unreadable);
    return SyncResult{std::move(*pulled), std::move(b), std::move(unreadable), std::move(*pushed)};
  }
  // Reached only after five pushes in a row met a moved head.
  return fail(Error("sync: too many conflict retries"));
}

Result<Uncommitted> captureUncommitted(const MountSpec& mount, std::string_view target, std::string_view onlyPath,
                                       std::stop_token stop) {
  auto& client = mount.client;
  const fs::path& root = mount.root;
  const fsys::Ops& fs = mount.fs;
  std::string_view subpath = mount.subpath;
  auto targetAll = fetchManifest(client, target, stop);
  if (!targetAll) return fail(targetAll.error());
  std::vector<manifest::Entry> targetEntries = filterStrip(std::move(*targetAll), subpath);
  auto head = client.Head(mount.share);
  if (!head) return fail(head.error());
  std::vector<manifest::Entry> headEntries;
  // An empty head means the share has no snapshot yet, so nothing counts as held there.
  if (!head->empty()) {
    auto h = fetchManifest(client, *head, stop);
    if (!h) return fail(h.error());
    headEntries = filterStrip(std::move(*h), subpath);
  }
  auto built = manifest::Build(root, mount.matcher, mount.guard, stop, {}, nullptr, nullptr, fs);
  if (!built) return fail(built.error());

  Index T = indexByPath(targetEntries), H = indexByPath(headEntries);
  Uncommitted captured;
  for (const auto& e : built->manifest.Entries) {
    if (!onlyPath.empty() && e.Path != onlyPath) continue;
    // A file equal to the target's or the head's version can be restored from the hub, so its
    // bytes are not kept.
    if (hasEqual(T, e) || hasEqual(H, e)) continue;
    auto full = safeJoin(root, e.Path);
    if (!full) continue;
    // Without following a final link.
    auto bytes = readFile(full->string(), fs, O_NOFOLLOW);
    // Paths that do not join safely under root, or cannot be read, are silently not captured.
    if (!bytes) continue;
    captured.files.emplace(e.Path, std::move(*bytes));
  }
  // Kept so the restore can tell which local content it saw before writing.
  captured.scanned = std::move(built->manifest.Entries);
  return captured;
}

Result<int64_t> applySnapshot(const MountSpec& mount, std::string_view snapshot, std::string_view onlyPath,
                              std::stop_token stop, const Seen* seen) {
  auto& client = mount.client;
  const fs::path& root = mount.root;
  const fsys::Ops& fs = mount.fs;
  std::string_view subpath = mount.subpath;
  auto all = fetchManifest(client, snapshot, stop);
  if (!all) return fail(all.error());
  std::vector<manifest::Entry> entries = filterStrip(std::move(*all), subpath);
  Index idx = indexByPath(entries);
  Index scanned = seen ? indexByPath(seen->scanned) : Index{};
  std::string_view host = seen ? seen->host : "";
  int64_t stamp = seen ? seen->stamp : 0;
  std::vector<std::string> conflicts;  // copies of local writes made after the scan; they travel with the next push
  // Without seen, any content is overwritten; with it, a path the scan lacked must still be
  // absent, and a scanned one must still match the scan.
  auto expectAt = [&](std::string_view path) {
    if (!seen) return Expect::any();
    auto it = scanned.find(path);
    return it == scanned.end() ? Expect::absent() : Expect::file(*it->second);
  };

  // A single-path restore writes just that entry and deletes nothing; it reports 1.
  if (!onlyPath.empty()) {
    auto it = idx.find(onlyPath);
    if (it == idx.end()) return fail(errorf("path {} not in snapshot {}", quote(onlyPath), snapshot));
    auto w = writeEntry(client, fs, root, *it->second, expectAt(onlyPath), host, stamp, conflicts, stop);
    if (!w) return fail(w.error().error);
    return 1;
  }

  for (const auto& e : entries) {
    auto w = writeEntry(client, fs, root, e, expectAt(e.Path), host, stamp, conflicts, stop);
    // The first failed write ends the apply; entries written before it stay on disk.
    if (!w) return fail(w.error().error);
  }
  // A fresh scan after the writes finds local files the snapshot lacks.
  auto built = manifest::Build(root, mount.matcher, mount.guard, stop, {}, nullptr, nullptr, fs);
  if (!built) return fail(built.error());
  // Conflict copies this apply made are not snapshot paths, yet must survive the deletion pass.
  std::set<std::string_view> kept(conflicts.begin(), conflicts.end());
  for (const auto& e : built->manifest.Entries) {
    if (idx.contains(e.Path) || kept.contains(e.Path)) continue;
    if (!seen) {
      if (auto d = deleteFile(fs, root, e.Path); !d) return fail(d.error());
      continue;
    }
    // A file edited after this scan stays for the next push.
    if (auto d = removeFile(fs, root, e.Path, Expect::file(e), host, stamp, conflicts); !d) return fail(d.error());
  }
  // The count is the snapshot's entries in the mount, whatever each write did.
  return static_cast<int64_t>(entries.size());
}

Result<PushResult> Restore(const MountSpec& mount, std::string_view target, std::string_view onlyPath,
                           const Options& opt) {
  auto captured = captureUncommitted(mount, target, onlyPath, opt.stop);
  if (!captured) return fail(captured.error());
  // Local writes that land after the capture's scan are not lost either.
  Seen seen{captured->scanned, mount.host, opt.stamp};
  if (auto n = applySnapshot(mount, target, onlyPath, opt.stop, &seen); !n) return fail(n.error());
  // Written after the apply, so its deletion pass never removes these copies.
  for (const auto& [path, bytes] : captured->files)
    if (auto c = writeConflictCopy(mount.fs, mount.root, path, bytes, mount.host, opt.stamp); !c)
      return fail(c.error());
  // The restored tree is pushed onto the current head, so the restore becomes a new snapshot
  // rather than moving the head back.
  auto head = mount.client.Head(mount.share);
  if (!head) return fail(head.error());
  return Push(mount, *head, {.runner = opt.runner, .stop = opt.stop});
}

Result<DeployResult> Deploy(const MountSpec& mount, std::string_view snapshot, const Options& opt) {
  // No Seen: local edits are overwritten and files the snapshot lacks are deleted outright.
  auto n = applySnapshot(mount, snapshot, "", opt.stop);
  if (!n) return fail(n.error());
  return DeployResult{std::string(snapshot), *n};
}

}  // namespace varnix::syncer
