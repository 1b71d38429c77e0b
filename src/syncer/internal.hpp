// Pieces of the sync engine shared by its translation units and tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"
#include "manifest/manifest.hpp"
#include "syncer/files.hpp"
#include "syncer/syncer.hpp"

namespace varnix::syncer {

// Entries by path; the entries must outlive the index.
using Index = std::unordered_map<std::string_view, const manifest::Entry*>;
Index indexByPath(const std::vector<manifest::Entry>& entries);

// Adds up one stage's progress from any thread and reports every step.
class Meter {
 public:
  Meter(const ProgressFn& fn, std::string_view stage, int64_t totalFiles = 0, int64_t totalBytes = 0)
      : fn_(fn), p_{stage, 0, totalFiles, 0, totalBytes} {}
  void add(int64_t files, int64_t bytes) {
    if (!fn_) return;
    std::lock_guard lock(mu_);
    p_.Files += files;
    p_.Bytes += bytes;
    fn_(p_);
  }

 private:
  const ProgressFn& fn_;
  std::mutex mu_;
  Progress p_;
};

// At most this many blob transfers run at once.
inline constexpr int maxInFlight = 8;

// "<path> changed while it was being pushed; ..."
Error changedDuringPush(std::string_view path);

// The entries of snapshot id, from the carry's memo when it holds them;
// a fetched manifest replaces what the memo held.
Result<std::shared_ptr<const std::vector<manifest::Entry>>> fetchMemo(transport::Client& client, std::string_view id,
                                                                      std::stop_token stop, const Carry& carry);

// fetchMemo for a snapshot that builds on `base`, whose entries the caller
// holds (may be null): a hub that offers deltas sends what changed, which
// is taken only when the result is the snapshot, checked by its id; any
// failure fetches the whole manifest.
Result<std::shared_ptr<const std::vector<manifest::Entry>>> fetchAfter(
    transport::Client& client, std::string_view share, std::string_view id, std::string_view base,
    const std::shared_ptr<const std::vector<manifest::Entry>>& baseEntries, std::stop_token stop, const Carry& carry);

// Mount paths where a push keeps the parent's entry whatever the local tree
// holds: files and directories that could not be read, and paths a pull
// could not write.
struct KeepParent {
  std::set<std::string, std::less<>> paths;
  std::vector<std::string> dirs;  // everything below each
  bool covers(std::string_view path) const;
};

// The full manifest a push proposes: the parent's entries outside the mount
// (and inside it where this device ignores them or `keep` covers them),
// plus the local entries prefixed with the sub-path, sorted by path. With
// `fresh`, it receives a copy of each local entry that the parent does not
// hold, with the same chunks, at the same path: only their chunks can be
// missing at the hub. With `parentOut`, it receives the parent's entries.
using Entries = std::shared_ptr<const std::vector<manifest::Entry>>;
Result<std::vector<manifest::Entry>> splice(transport::Client& client, std::vector<manifest::Entry> local,
                                            std::string_view subpath, std::string_view parent,
                                            const ignore::Matcher* matcher, const std::vector<std::string>& blocked,
                                            std::stop_token stop, const KeepParent& keep = {},
                                            std::vector<manifest::Entry>* fresh = nullptr, const Carry& carry = {},
                                            Entries* parentOut = nullptr);

// Push; with skipUnchanged, a mount whose manifest is the parent's sends
// nothing (not even to learn whether this device may push).
Result<PushResult> pushMount(const MountSpec& mount, std::string_view parent, const Options& opt, bool skipUnchanged);

// Gives the bytes of one blob to upload; the view stays valid until the next call.
using BlobFn = std::function<Result<std::string_view>(const chunk::Digest& hash)>;

// Uploads the missing blobs in the given order, at most 8 at a time; after
// the first failure no new upload starts, and that failure is returned once
// the started ones ended. `source` is called once per worker for its own
// BlobFn.
Result<void> uploadBlobs(transport::Client& client, const std::vector<chunk::Digest>& missing,
                         const std::function<BlobFn()>& source, std::stop_token stop);

// The bytes of a chunk this device already holds, checked against its
// hash, or nothing; called from several threads at once.
using LocalChunkFn = std::function<std::optional<std::string>(const chunk::Digest& hash)>;

// Downloads the chunks of one file in order, at most 8 requests at a time
// (each for a window of chunks where the hub sends many per request), and
// hands their bytes to `write` in order. Every chunk is checked against its hash
// on arrival; memory stays bounded whatever the file's size. Chunks that
// `local` (when set) gives are not downloaded.
Result<void> fetchChunks(transport::Client& client, const std::vector<chunk::Digest>& hashes,
                         const std::function<Result<void>(std::string_view)>& write, std::stop_token stop,
                         const LocalChunkFn& local = {});

// The chunks of the file that the stat cache describes at e's path, for
// reuse when the file is replaced by a version that shares most of them;
// null when the cache does not describe e.
LocalChunkFn localChunks(const fsys::Ops& fs, const fs::path& root, const manifest::StatCache* cache,
                         const manifest::Entry& e);

// The pieces the stat cache holds for e, when they are e's chunks.
const manifest::StatCache::File* cachedPieces(const manifest::StatCache* cache, const manifest::Entry& e);

// Downloads and writes one entry below root, as `expect` allows. A
// PlaceError tells a download failure from a local clash. `meter`, when
// given, counts the bytes written.
tl::expected<void, PlaceError> writeEntry(transport::Client& client, const fsys::Ops& fs, const fs::path& root,
                                          const manifest::Entry& entry, const Expect& expect, std::string_view host,
                                          int64_t stamp, std::vector<std::string>& conflicts, std::stop_token stop,
                                          Meter* meter = nullptr, const LocalChunkFn& local = {});

// One file a pull writes: the remote entry, what the pull saw at its path,
// and the local entry it replaces when its chunks may be reused.
struct WriteJob {
  const manifest::Entry* entry = nullptr;
  Expect expect;
  const manifest::Entry* replaces = nullptr;
};

// What became of one: written, or not for a clash with the local file
// system; conflict copies made on the way either way.
struct WriteOutcome {
  bool written = false;
  std::optional<Error> clash;
  std::vector<std::string> conflicts;
};

// Writes the files of jobs below root (as writeEntry writes one) with a
// fixed set of workers for all of them: small files are downloaded many to
// a request and written as groups, whose files are flushed to disk many
// groups at a time before they are put in place; the others are written one
// at a time beside them. A download failure
// stops every worker and is returned; a clash only skips its file. On
// success everything written is on disk. Outcomes are in the jobs' order.
Result<std::vector<WriteOutcome>> writeEntries(transport::Client& client, const fsys::Ops& fs, const fs::path& root,
                                               const std::vector<WriteJob>& jobs, std::string_view host,
                                               int64_t stamp, std::stop_token stop, Meter* meter,
                                               const manifest::StatCache* stat);

// Removes one file of the mount; a missing file counts as removed.
Result<void> deleteFile(const fsys::Ops& fs, const fs::path& root, std::string_view path);

struct Uncommitted {
  // The local files that a restore to target would overwrite or delete and
  // that neither the target nor the share's head holds, with their bytes.
  std::map<std::string, std::string> files;
  // The mount as the capture scanned it.
  std::vector<manifest::Entry> scanned;
};

Result<Uncommitted> captureUncommitted(const MountSpec& mount, std::string_view target, std::string_view onlyPath,
                                       std::stop_token stop);

// What a restore saw in the mount before it writes: then only content that
// still matches it is replaced or deleted, and anything written since is
// kept (as a conflict copy named after host and stamp when its path is
// needed).
struct Seen {
  const std::vector<manifest::Entry>& scanned;
  std::string_view host;
  int64_t stamp = 0;
};

// Writes the snapshot (or only onlyPath of it) into the mount and deletes
// local files it lacks; returns the number of entries written. Without
// `seen` whatever is in the mount is replaced.
Result<int64_t> applySnapshot(const MountSpec& mount, std::string_view snapshot, std::string_view onlyPath,
                              std::stop_token stop, const Seen* seen = nullptr);

}  // namespace varnix::syncer
