// The sync engine: push a mount as a new snapshot, pull the share's head
// into a mount with a three-way merge, sync (pull then push, retried on
// conflict), restore an older snapshot as a new head, and deploy a snapshot.
// Every operation is a stateless function; the caller keeps the mount's
// base snapshot and stores what comes back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fsys.hpp"
#include "hooks/hooks.hpp"
#include "manifest/build.hpp"
#include "manifest/manifest.hpp"
#include "manifest/statcache.hpp"

namespace varnix::ignore {
class Matcher;
}
namespace varnix::secret {
class Guard;
}
namespace varnix::transport {
class Client;
}

namespace varnix::syncer {

struct PushResult {
  std::string Snapshot;              // the snapshot the hub reported for the push
  std::string Head;                  // the share's head as the hub reported it
  std::vector<std::string> Blocked;  // paths the secret guard kept out, sorted
  // Local files and directories that could not be read: left out of this
  // push, with the share's entries for them kept.
  std::vector<manifest::Unreadable> Unreadable;
  int64_t Uploaded = 0;              // blobs the hub lacked and that were uploaded
  int64_t Files = 0;                 // files in the mount's own manifest
  bool Conflict = false;             // the hub did not take the push on top of the parent
  bool Vetoed = false;               // the pre-push hook failed; nothing was sent
};

struct PullResult {
  std::string Snapshot;                 // what the mount now stands on
  std::vector<std::string> Written;     // paths written from the remote side
  std::vector<std::string> Deleted;     // paths deleted because the remote deleted them
  std::vector<std::string> Conflicts;   // conflict copies made
  std::vector<std::string> Skipped;     // paths left as they were (a local write, rename or delete failed,
                                        // or a file changed while it was about to be deleted)
  std::map<std::string, Error> SkipCauses;  // why, for each skipped path whose write, rename or delete failed
  bool Vetoed = false;                  // the pre-pull hook failed; nothing changed
  std::vector<std::string> HookErrors;  // error texts of a failed on-conflict or post-pull hook
};

// How far a long push or pull has got, for a progress display. A total is 0
// while it is not known.
struct Progress {
  std::string_view Stage;  // "scanning", "uploading" or "downloading"
  int64_t Files = 0;
  int64_t TotalFiles = 0;
  int64_t Bytes = 0;
  int64_t TotalBytes = 0;
};

// Called after each step, possibly from transfer threads but never twice at
// once; it must return quickly.
using ProgressFn = std::function<void(const Progress&)>;

struct SyncResult {
  PullResult Pull;   // the pull of the last attempt
  std::string Base;  // the mount's new base
  std::vector<manifest::Unreadable> Unreadable;  // of the last push
  // The last push; its Snapshot differs from Pull.Snapshot when it made one.
  std::optional<PushResult> Push;
};

// The local tree (by digest) that a mount's snapshot was last pushed or
// confirmed from: while the head stays at that snapshot and the tree stays
// the same, a sync has nothing to send and nothing to fetch.
struct LastTree {
  chunk::Digest tree{};
  std::string snapshot;
  bool operator==(const LastTree&) const = default;
};

// The last tree kept in a file between runs, so that a mount run again or a
// daemon started again with nothing changed sends nothing and reads no
// manifest. Only a cache: a file that is missing or damaged reads as empty.
LastTree LoadLastTree(const std::string& file);
// Writes last to file atomically (not flushed: losing it costs one splice).
Result<void> SaveLastTree(const std::string& file, const LastTree& last);

// The last snapshot manifest a mount's syncs fetched or made, decoded: the
// next sync usually starts from it, and it is large for a large mount.
struct ManifestMemo {
  std::string id;
  std::shared_ptr<const std::vector<manifest::Entry>> entries;
  // The file id's manifest was read from, or when entries is not set yet,
  // may be read from: on first use, and checked then, so that a sync that
  // needs no manifest reads none. Such a memo need not be saved again.
  std::string file;
};

// The manifest of a mount's base kept in a file between runs, so that the
// first pull after a start fetches only what changed since. Only a cache:
// a file that is missing, damaged or of another snapshot reads as an empty
// memo.
ManifestMemo LoadManifest(const std::string& file, std::string_view base);
// Writes memo's manifest to file atomically (not flushed: losing it costs
// one whole download). Nothing to do when saved (the id last written, kept
// by the caller) is already memo's, or when memo came from a file.
Result<void> SaveManifest(const std::string& file, const ManifestMemo& memo, std::string& saved);

// What one sync of a mount hands to the next.
struct Carry {
  // Paths whose remote version a pull could not write (its Skipped list).
  // The next pull compares them with the head whatever the base says, and
  // a push keeps the share's entries for them, so that a local file the
  // pull could not replace never deletes or overwrites the remote edit.
  std::vector<std::string> Retry{};
  // The mount's stat cache, when it has one: files unchanged since they
  // were read are not read again.
  manifest::StatCache* Stat = nullptr;
  // Kept up to date by pushes when set.
  LastTree* Last = nullptr;
  // Kept up to date by pulls and pushes when set.
  ManifestMemo* Manifests = nullptr;
  // The mount's last scan and the directories changed since, when the
  // caller follows changes: builds then list only those. Used only with
  // Stat, whose entries a partial build takes for the rest.
  manifest::Scan* Scan = nullptr;
};

// What a long-lived caller (the daemon) keeps of one mount between syncs.
struct MountMemory {
  manifest::StatCache stat;
  LastTree last;
  ManifestMemo manifests;
  manifest::Scan scan;

  // The caches of a mount whose base is base, as the last run left them in
  // the files fileOf names for each kind ("statcache", "manifests",
  // "trees"): the stat cache, the base's manifest (read when first needed)
  // and the tree the base came from. What is missing or damaged reads as
  // empty (and is told to log).
  static MountMemory Load(const std::function<std::string(std::string_view kind)>& fileOf, std::string_view base,
                          const fsys::Ops& fs, const std::function<void(std::string_view)>& log = {});
  // Writes back what changed since they were loaded or last saved: the
  // manifest only when it is base's. Only caches: each failure goes to log
  // and costs the next run some work.
  void Save(std::string_view base, const std::function<void(std::string_view)>& log = {});

  // A carry that uses and updates all of it.
  Carry carry() {
    Carry c;
    c.Stat = &stat;
    c.Last = &last;
    c.Manifests = &manifests;
    c.Scan = &scan;
    return c;
  }

 private:
  std::string manifestFile_, treeFile_;  // none: nothing is saved but the stat cache
  std::string savedManifest_;            // the id last written to manifestFile_
  LastTree savedLast_;                   // as last read from or written to treeFile_
};

// Where an operation works. `root` is the mount's local directory;
// `subpath` the mounted sub-path of the share in manifest form, empty for a
// whole-share mount; `matcher` and `guard` may be null (nothing ignored,
// nothing blocked); `host` names conflict copies; `fs` is the file system
// every read and change of the mount goes through. Paths in results are
// mount-relative with "/" separators.
struct MountSpec {
  transport::Client& client;
  std::filesystem::path root{};
  std::string_view share{};
  std::string_view subpath{};
  const ignore::Matcher* matcher = nullptr;
  const secret::Guard* guard = nullptr;
  std::string_view host{};
  const fsys::Ops& fs = fsys::posix();
};

// How one operation runs. `stamp` (nanoseconds since the Unix epoch, taken
// once by the caller) names conflict copies; `runner` may be null (no
// hooks). A stop request ends an operation early with an error; `progress`,
// when set, follows the scan and the transfers.
struct Options {
  int64_t stamp = 0;
  const hooks::Runner* runner = nullptr;
  std::stop_token stop{};
  ProgressFn progress{};
  Carry carry{};
};

// Makes the mount's current contents a new snapshot on top of `parent`
// (empty for a share without snapshots). Only bytes that hash to what the
// manifest names are uploaded; a file that changes while it is read for
// upload ends the push with an error (the change itself triggers the next
// sync).
Result<PushResult> Push(const MountSpec& mount, std::string_view parent, const Options& opt = {});

// Brings the mount up to the share's head, merging three ways against
// `base`. No local write is lost: content the merge did not expect is kept
// as a conflict copy.
Result<PullResult> Pull(const MountSpec& mount, std::string_view base, const Options& opt = {});

// Pull, then push on top of what was pulled; retried up to 5 times when
// another device moved the head in between ("sync: too many conflict
// retries" after that). The result's Pull.Skipped is the Retry of the next
// sync's Carry.
Result<SyncResult> Sync(const MountSpec& mount, std::string_view base, const Options& opt = {});

// Brings the mount (or only `onlyPath`) back to `target`, keeps unpushed
// local work as conflict copies, and pushes the result on top of the
// current head. The caller stores the result's Snapshot as the new base.
// Neither progress nor carry is used.
Result<PushResult> Restore(const MountSpec& mount, std::string_view target, std::string_view onlyPath,
                           const Options& opt = {});

struct DeployResult {
  std::string Snapshot;
  int64_t Written = 0;
};

// Makes the mount hold exactly `snapshot` (local edits are replaced, local
// files the snapshot lacks are deleted unless ignored or blocked); nothing
// is pushed. Only the options' stop is used.
Result<DeployResult> Deploy(const MountSpec& mount, std::string_view snapshot, const Options& opt = {});

// The entries of the snapshot `id`, fetched and verified.
Result<std::vector<manifest::Entry>> fetchManifest(transport::Client& client, std::string_view id,
                                                   std::stop_token stop = {});

}  // namespace varnix::syncer
