#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "chunk/chunk.hpp"
#include "chunk/digest_table.hpp"
#include "common/files.hpp"
#include "common/fsys.hpp"
#include "common/json.hpp"
#include "ignore/ignore.hpp"
#include "manifest/delta.hpp"
#include "secret/secret.hpp"
#include "syncer/internal.hpp"
#include "transport/client.hpp"

namespace varnix::syncer {
namespace {

using chunk::Digest;
using chunk::DigestTable;

// One distinct chunk of the mount and where its bytes can be read again.
struct Located {
  Digest hash;
  uint32_t file;  // index into the mount's paths
  uint32_t size;
  int64_t offset;
};

std::size_t chunkCount(const std::vector<manifest::Entry>& entries) {
  std::size_t n = 0;
  for (const auto& e : entries) n += e.Chunks.size();
  return n;
}

// Learns where each distinct chunk of the local manifest lies, first use
// first: from the stat cache, or else by re-chunking every file that has
// more than one chunk. Only hashes and positions are kept, never bytes. A
// file whose chunks differ from the manifest's was edited after the scan;
// one edited after the cache saw it fails its hash check on upload.
Result<DigestTable<Located>> locateChunks(const fsys::Ops& fs, const fs::path& root,
                                          const std::vector<manifest::Entry>& entries,
                                          const manifest::StatCache* cache, std::stop_token stop) {
  DigestTable<Located> t(chunkCount(entries));
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (stop.stop_requested()) return fail(Error("push canceled", ErrorKind::Canceled));
    const auto& e = entries[i];
    if (e.Chunks.empty()) continue;
    if (e.Chunks.size() == 1 && e.Size > 0 && static_cast<std::size_t>(e.Size) <= chunk::MaxSize) {
      // A file of one chunk is that chunk: nothing to read. Its bytes are
      // checked against the hash when they are uploaded.
      t.insert(Located{e.Chunks[0], i, static_cast<uint32_t>(e.Size), 0});
      continue;
    }
    if (const auto* f = cachedPieces(cache, e)) {
      int64_t off = 0;
      for (const auto& p : f->pieces) {
        t.insert(Located{p.hash, i, p.size, off});
        off += p.size;
      }
      continue;
    }
    fs::path full = root / e.Path;
    int fd = fs.openat(AT_FDCWD, full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) return fail(sysError("open", full.string(), errno));
    std::size_t k = 0;
    bool differs = false;
    auto split = chunk::SplitReaderEach(chunk::FileReader(fd, full.string(), fs), [&](chunk::Chunk&& c) {
      Digest d;
      if (differs || k >= e.Chunks.size() || !chunk::parseDigest(c.Hash, d) || e.Chunks[k] != d) {
        differs = true;
        return;
      }
      ++k;
      t.insert(Located{d, i, static_cast<uint32_t>(c.Size), c.Offset});
    });
    ::close(fd);
    if (!split) return fail(wrapf(split.error(), "chunk {}", e.Path));
    if (differs || k != e.Chunks.size()) return fail(changedDuringPush(e.Path));
  }
  return t;
}

bool under(std::string_view path, std::string_view subpath) {
  return path == subpath ||
         (path.size() > subpath.size() && path.starts_with(subpath) && path[subpath.size()] == '/');
}

std::string strip(std::string_view path, std::string_view subpath) {
  if (path == subpath) return std::string(path);
  return std::string(path.substr(subpath.size() + 1));
}

std::string prefixPath(std::string_view path, std::string_view subpath) {
  if (subpath.empty()) return std::string(path);
  return std::string(subpath) + "/" + std::string(path);
}

// The distinct chunks of the proposed manifest in first-use order, with
// their sizes where this device knows them (0 for chunks only the parent
// holds): a file of one chunk is that chunk, the others' are located or in
// the stat cache.
std::vector<transport::DigestRef> chunkRefs(const std::vector<manifest::Entry>& entries,
                                            const DigestTable<Located>& located, const manifest::StatCache* cache,
                                            std::string_view subpath) {
  DigestTable<transport::DigestRef> refs(chunkCount(entries));
  manifest::Entry own;
  for (const auto& e : entries) {
    if (e.Chunks.size() == 1 && e.Size > 0 && static_cast<std::size_t>(e.Size) <= chunk::MaxSize) {
      refs.insert(transport::DigestRef{e.Chunks[0], e.Size});
      continue;
    }
    const manifest::StatCache::File* f = nullptr;
    if (e.Chunks.size() > 1 && (subpath.empty() || under(e.Path, subpath))) {
      // The cache knows the file by its path in the mount.
      const manifest::Entry* at = &e;
      if (!subpath.empty()) {
        own.Path = strip(e.Path, subpath);
        own.Chunks = e.Chunks;
        at = &own;
      }
      f = cachedPieces(cache, *at);
    }
    for (std::size_t k = 0; k < e.Chunks.size(); ++k) {
      const Located* l = located.find(e.Chunks[k]);
      int64_t size = f != nullptr ? f->pieces[k].size : l != nullptr ? l->size : 0;
      if (!refs.insert(transport::DigestRef{e.Chunks[k], size}) && size > 0)
        if (auto* r = refs.find(e.Chunks[k]); r->size == 0) r->size = size;
    }
  }
  return refs.release();
}

// Reads one chunk back from its file and checks that it still has the bytes
// the manifest names.
class ChunkSource {
 public:
  ChunkSource(const fsys::Ops& fs, const fs::path& root, const std::vector<std::string>& paths)
      : fs_(fs), root_(root), paths_(paths) {}
  ~ChunkSource() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> read(const Located& loc, std::string& buf) {
    const std::string& path = paths_[loc.file];
    fs::path full = root_ / path;
    if (file_ != loc.file || fd_ < 0) {
      if (fd_ >= 0) ::close(fd_);
      file_ = loc.file;
      fd_ = fs_.openat(AT_FDCWD, full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (fd_ < 0) {
        if (errno == ENOENT) return fail(changedDuringPush(path));
        return fail(sysError("open", full.string(), errno));
      }
    }
    buf.resize(loc.size);
    std::size_t got = 0;
    while (got < loc.size) {
      ssize_t n = fs_.pread(fd_, buf.data() + got, loc.size - got, loc.offset + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("read", full.string(), errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    Digest d;
    if (got != loc.size || !chunk::parseDigest(chunk::Hash(std::string_view(buf)), d) || d != loc.hash)
      return fail(changedDuringPush(path));
    return {};
  }

 private:
  const fsys::Ops& fs_;
  const fs::path& root_;
  const std::vector<std::string>& paths_;
  uint32_t file_ = UINT32_MAX;
  int fd_ = -1;
};

// Everything of the local side that a push's manifest depends on, hashed:
// equal digests on the same parent give the same manifest.
Digest treeDigest(const manifest::BuildResult& built, std::string_view subpath, const ignore::Matcher* matcher,
                  const Carry& carry) {
  // Gathered into large pieces: the hash is several times faster on those
  // than on the few bytes of each field.
  chunk::Hasher h;
  std::string buf;
  buf.reserve(1 << 16);
  auto put = [&](const void* p, std::size_t n) {
    buf.append(static_cast<const char*>(p), n);
    if (buf.size() >= (1 << 16) - 256) {
      h.update(buf);
      buf.clear();
    }
  };
  auto field = [&](std::string_view s) {
    uint64_t n = s.size();
    put(&n, sizeof n);
    put(s.data(), s.size());
  };
  field(subpath);
  // The rules decide which of the parent's entries a push keeps, so a tree
  // seen under other rules is another tree.
  if (matcher != nullptr)
    for (const auto& r : matcher->rules()) {
      field(r.re);
      const char flags[2] = {r.negate, r.dirOnly};
      put(flags, sizeof flags);
    }
  field("entries");
  for (const auto& e : built.manifest.Entries) {
    field(e.Path);
    put(&e.Mode, sizeof e.Mode);
    put(&e.Size, sizeof e.Size);
    for (const auto& c : e.Chunks) put(c.data(), c.size());
  }
  field("blocked");
  for (const auto& b : built.blocked) field(b);
  field("unreadable");
  for (const auto& u : built.unreadable) field(u.dir ? u.path + "/" : u.path);
  field("retry");
  for (const auto& r : carry.Retry) field(r);
  h.update(buf);
  Digest d{};
  chunk::parseDigest(h.hex(), d);
  return d;
}


}  // namespace

const manifest::StatCache::File* cachedPieces(const manifest::StatCache* cache, const manifest::Entry& e) {
  if (cache == nullptr) return nullptr;
  const auto* f = cache->find(e.Path);
  if (f == nullptr || f->pieces.size() != e.Chunks.size()) return nullptr;
  for (size_t k = 0; k < e.Chunks.size(); ++k)
    if (e.Chunks[k] != f->pieces[k].hash) return nullptr;
  return f;
}

Error changedDuringPush(std::string_view path) {
  return Error(fmt::format("{} changed while it was being pushed; the next sync takes the new version", path));
}

Result<std::vector<manifest::Entry>> fetchManifest(transport::Client& client, std::string_view id,
                                                   std::stop_token stop) {
  auto blob = client.GetBlob(id, stop);
  if (!blob) return fail(blob.error());
  auto m = manifest::Unmarshal(*blob);
  if (!m) return fail(m.error());
  return std::move(m->Entries);
}

ManifestMemo LoadManifest(const std::string& file, std::string_view base) {
  if (base.empty()) return {};
  auto data = readFile(file);
  if (!data || chunk::Hash(std::string_view(*data)) != base) return {};
  auto m = manifest::Unmarshal(*data);
  if (!m) return {};
  return ManifestMemo{std::string(base), std::make_shared<const std::vector<manifest::Entry>>(std::move(m->Entries)), {}};
}

namespace {

// A memo of base's manifest in file, read only when a sync first needs it.
ManifestMemo manifestOnFile(const std::string& file, std::string_view base) {
  if (base.empty()) return {};
  return ManifestMemo{std::string(base), nullptr, file};
}

}  // namespace

LastTree LoadLastTree(const std::string& file) {
  // "<snapshot id> <tree digest>\n", both in hex; a file of any other size
  // is not read.
  constexpr std::size_t kSize = 2 * chunk::HashHexLen + 2;
  std::error_code ec;
  if (fs::file_size(file, ec) != kSize || ec) return {};
  auto data = readFile(file);
  if (!data || data->size() != kSize || (*data)[chunk::HashHexLen] != ' ' || data->back() != '\n')
    return {};
  LastTree last{{}, data->substr(0, chunk::HashHexLen)};
  Digest check;
  if (!chunk::parseDigest(last.snapshot, check) ||
      !chunk::parseDigest(std::string_view(*data).substr(chunk::HashHexLen + 1, chunk::HashHexLen), last.tree))
    return {};
  return last;
}

Result<void> SaveLastTree(const std::string& file, const LastTree& last) {
  if (last.snapshot.empty()) return {};
  std::string text = last.snapshot + ' ' + chunk::hexOf(last.tree) + '\n';
  if (auto r = mkdirAll(dirName(file), 0700); !r) return fail(wrapf(r.error(), "tree cache"));
  if (auto r = writeFileAtomic(file, text, 0600, ".tmp-*", false); !r) return fail(wrapf(r.error(), "tree cache"));
  return {};
}

MountMemory MountMemory::Load(const std::function<std::string(std::string_view kind)>& fileOf,
                              std::string_view base, const fsys::Ops& fs,
                              const std::function<void(std::string_view)>& log) {
  MountMemory m;
  m.stat = manifest::StatCache::Load(fileOf("statcache"), log, fs);
  m.manifestFile_ = fileOf("manifests");
  m.treeFile_ = fileOf("trees");
  m.manifests = manifestOnFile(m.manifestFile_, base);
  m.last = m.savedLast_ = LoadLastTree(m.treeFile_);
  return m;
}

void MountMemory::Save(std::string_view base, const std::function<void(std::string_view)>& log) {
  auto told = [&](const Result<void>& r) {
    if (!r && log) log(r.error().message());
  };
  told(stat.Save());
  if (manifestFile_.empty()) return;
  if (manifests.id == base) told(SaveManifest(manifestFile_, manifests, savedManifest_));
  if (last != savedLast_) {
    told(SaveLastTree(treeFile_, last));
    savedLast_ = last;
  }
}

Result<void> SaveManifest(const std::string& file, const ManifestMemo& memo, std::string& saved) {
  if (!memo.entries || memo.id.empty() || memo.id == saved || !memo.file.empty()) return {};
  manifest::Manifest m{*memo.entries};
  auto encoded = m.Marshal();
  if (!encoded) return fail(encoded.error());
  // Written only for the snapshot it is: a memo of a push the hub took
  // under another id is not that snapshot.
  if (chunk::Hash(std::string_view(*encoded)) != memo.id) return {};
  if (auto r = mkdirAll(dirName(file), 0700); !r) return fail(wrapf(r.error(), "manifest cache"));
  if (auto r = writeFileAtomic(file, *encoded, 0600, ".tmp-*", false); !r)
    return fail(wrapf(r.error(), "manifest cache"));
  saved = memo.id;
  return {};
}

bool KeepParent::covers(std::string_view path) const {
  if (paths.contains(path)) return true;
  for (const auto& d : dirs)
    if (under(path, d)) return true;
  return false;
}

namespace {

// The memo's entries when it holds id's manifest, read from its file on
// first use.
std::shared_ptr<const std::vector<manifest::Entry>> memoHolds(ManifestMemo* memo, std::string_view id) {
  if (memo == nullptr || memo->id != id) return nullptr;
  if (!memo->entries && !memo->file.empty()) {
    if (auto read = LoadManifest(memo->file, id); read.entries) memo->entries = std::move(read.entries);
    else *memo = {};
  }
  return memo->entries;
}

}  // namespace

Result<std::shared_ptr<const std::vector<manifest::Entry>>> fetchMemo(transport::Client& client, std::string_view id,
                                                                      std::stop_token stop, const Carry& carry) {
  ManifestMemo* memo = carry.Manifests;
  if (auto held = memoHolds(memo, id)) return held;
  auto fetched = fetchManifest(client, id, stop);
  if (!fetched) return fail(fetched.error());
  auto entries = std::make_shared<const std::vector<manifest::Entry>>(std::move(*fetched));
  if (memo != nullptr) *memo = ManifestMemo{std::string(id), entries, {}};
  return entries;
}

namespace {

std::optional<std::vector<manifest::Entry>> applyHubDelta(transport::Client& client, std::string_view share,
                                                          std::string_view id, std::string_view base,
                                                          const std::vector<manifest::Entry>& baseEntries,
                                                          std::stop_token stop) {
  auto text = client.Delta(share, base, id, stop);
  if (!text) return std::nullopt;
  auto d = manifest::DecodeDelta(*text);
  if (!d) return std::nullopt;
  auto entries = manifest::ApplyDelta(baseEntries, *d);
  if (!entries) return std::nullopt;
  manifest::Manifest m{std::move(*entries)};
  auto encoded = m.Marshal();
  if (!encoded || chunk::Hash(std::string_view(*encoded)) != id) return std::nullopt;
  return std::move(m.Entries);
}

}  // namespace

Result<std::shared_ptr<const std::vector<manifest::Entry>>> fetchAfter(
    transport::Client& client, std::string_view share, std::string_view id, std::string_view base,
    const std::shared_ptr<const std::vector<manifest::Entry>>& baseEntries, std::stop_token stop, const Carry& carry) {
  ManifestMemo* memo = carry.Manifests;
  if (auto held = memoHolds(memo, id)) return held;
  if (baseEntries && !base.empty() && base != id && client.ManifestDeltas())
    if (auto got = applyHubDelta(client, share, id, base, *baseEntries, stop)) {
      auto entries = std::make_shared<const std::vector<manifest::Entry>>(std::move(*got));
      if (memo != nullptr) *memo = ManifestMemo{std::string(id), entries, {}};
      return entries;
    }
  return fetchMemo(client, id, stop, carry);
}

Result<std::vector<manifest::Entry>> splice(transport::Client& client, std::vector<manifest::Entry> local,
                                            std::string_view subpath, std::string_view parent,
                                            const ignore::Matcher* matcher, const std::vector<std::string>& blocked,
                                            std::stop_token stop, const KeepParent& keep,
                                            std::vector<manifest::Entry>* fresh, const Carry& carry,
                                            Entries* parentOut) {
  std::vector<manifest::Entry> out;
  const bool keeping = !keep.paths.empty() || !keep.dirs.empty();
  if (keeping) std::erase_if(local, [&](const manifest::Entry& e) { return keep.covers(e.Path); });
  // The local entries in path order (the scan gives them so), each marked
  // once the parent holds it with the same chunks.
  std::vector<const manifest::Entry*> mine;
  mine.reserve(local.size());
  for (const auto& e : local) mine.push_back(&e);
  auto byPath = [](const manifest::Entry* a, const manifest::Entry* b) { return a->Path < b->Path; };
  if (!std::is_sorted(mine.begin(), mine.end(), byPath)) std::sort(mine.begin(), mine.end(), byPath);
  std::vector<char> held(local.size());
  if (!parent.empty()) {
    auto parentEntries = fetchMemo(client, parent, stop, carry);
    if (!parentEntries) return fail(parentEntries.error());
    if (parentOut != nullptr) *parentOut = *parentEntries;
    std::vector<std::string_view> blockedPaths(blocked.begin(), blocked.end());
    if (!std::is_sorted(blockedPaths.begin(), blockedPaths.end())) std::sort(blockedPaths.begin(), blockedPaths.end());
    out.reserve((*parentEntries)->size() + local.size());
    // The parent's entries inside the mount come in path order too, so a
    // cursor walks the local entries alongside them; it searches afresh
    // only where a path sorts before the one before it.
    std::size_t at = 0;
    std::string stripped, last;
    for (const auto& pe : **parentEntries) {
      if (!subpath.empty() && !under(pe.Path, subpath)) {
        out.push_back(pe);
        continue;
      }
      std::string_view rel = pe.Path;
      if (!subpath.empty()) rel = stripped = strip(pe.Path, subpath);
      if (rel < last)
        at = static_cast<std::size_t>(
            std::lower_bound(mine.begin(), mine.end(), rel,
                             [](const manifest::Entry* e, std::string_view p) { return e->Path < p; }) -
            mine.begin());
      last = rel;
      while (at < mine.size() && std::string_view(mine[at]->Path) < rel) ++at;
      const bool here = at < mine.size() && mine[at]->Path == rel;
      if (here && mine[at]->Chunks == pe.Chunks) held[static_cast<std::size_t>(mine[at] - local.data())] = 1;
      // Inside the mount the local tree decides, except for paths this
      // device ignores and paths it could not read or write: those stay
      // in the share as they were.
      if ((keeping && keep.covers(rel)) ||
          (!here && matcher != nullptr && !std::binary_search(blockedPaths.begin(), blockedPaths.end(), rel) &&
           matcher->Match(rel, false)))
        out.push_back(pe);
    }
  }
  if (fresh != nullptr)
    for (std::size_t i = 0; i < local.size(); ++i)
      if (!held[i]) fresh->push_back(local[i]);
  // Two sorted runs: what the parent keeps, then the local tree.
  const size_t kept = out.size();
  for (auto& e : local) {
    if (!subpath.empty()) e.Path = prefixPath(e.Path, subpath);
    out.push_back(std::move(e));
  }
  manifest::SortByPath(out, kept);
  return out;
}

Result<PushResult> Push(const MountSpec& mount, std::string_view parent, const Options& opt) {
  return pushMount(mount, parent, opt, false);
}

Result<PushResult> pushMount(const MountSpec& mount, std::string_view parent, const Options& opt, bool skipUnchanged) {
  const auto& [client, root, share, subpath, matcher, guard, host, fs] = mount;
  const auto& [stamp, runner, stop, progress, carry] = opt;
  Meter scanning(progress, "scanning");
  // Without a cache of its own, the push keeps what the scan learnt of each
  // file's chunks for this push only: the uploads then read them back
  // without cutting every file a second time.
  manifest::StatCache scratch;
  manifest::StatCache* stat = carry.Stat != nullptr ? carry.Stat : &scratch;
  auto built = manifest::Build(
      root, matcher, guard, stop, [&](int64_t size) { scanning.add(1, size); }, stat,
      carry.Stat != nullptr ? carry.Scan : nullptr, fs);
  if (!built) return fail(built.error());
  std::vector<manifest::Entry>& local = built->manifest.Entries;
  const int64_t files = static_cast<int64_t>(local.size());
  const Digest tree = treeDigest(*built, subpath, matcher, carry);
  auto unchanged = [&](std::string id) {
    // Nothing changed: the hub would record nothing, so nothing is sent.
    if (carry.Last != nullptr) *carry.Last = LastTree{tree, id};
    PushResult same;
    same.Snapshot = same.Head = std::move(id);
    same.Blocked = std::move(built->blocked);
    same.Unreadable = std::move(built->unreadable);
    same.Files = files;
    return same;
  };
  if (skipUnchanged && carry.Last != nullptr && carry.Last->snapshot == parent && carry.Last->tree == tree)
    return unchanged(std::string(parent));

  std::vector<std::string> paths;
  paths.reserve(local.size());
  for (const auto& e : local) paths.push_back(e.Path);

  if (!hooks::Run(runner, "pre-push", paths, parent)) {
    PushResult vetoed;
    vetoed.Vetoed = true;
    return vetoed;
  }

  KeepParent keep;
  keep.paths.insert(carry.Retry.begin(), carry.Retry.end());
  for (const auto& u : built->unreadable)
    if (u.dir) keep.dirs.push_back(u.path);
    else keep.paths.insert(u.path);
  std::vector<manifest::Entry> fresh;
  Entries parentEntries;
  auto spliced = splice(client, std::move(local), subpath, parent, matcher, built->blocked, stop, keep, &fresh, carry,
                        &parentEntries);
  if (!spliced) return fail(spliced.error());
  manifest::Manifest m{std::move(*spliced)};
  // The parent over again (as after a pull, or a change undone): its id is
  // known without encoding the manifest.
  if (skipUnchanged && parentEntries && m.Entries == *parentEntries) return unchanged(std::string(parent));
  auto encoded = m.Marshal();
  if (!encoded) return fail(encoded.error());
  std::string id = chunk::Hash(std::string_view(*encoded));
  if (skipUnchanged && id == parent) return unchanged(std::move(id));
  // What the manifest changes in the parent's, for a hub that takes that
  // instead: made while both are at hand, kept only when it is smaller.
  std::string delta;
  if (parentEntries) {
    delta = manifest::EncodeDelta(manifest::MakeDelta(*parentEntries, m.Entries));
    if (delta.size() >= encoded->size()) delta.clear();
  }
  Digest idDigest;
  chunk::parseDigest(id, idDigest);
  // Only the chunks of files the parent does not hold as they are can be
  // missing at the hub; where those lie is all the uploads need.
  auto table = locateChunks(fs, root, fresh, stat, stop);
  if (!table) return fail(table.error());
  std::vector<std::string> freshPaths;
  freshPaths.reserve(fresh.size());
  for (const auto& e : fresh) freshPaths.push_back(e.Path);
  // The hub took the parent only with every chunk it names, so the chunks
  // its entry at a fresh file's path names are neither asked about nor
  // named again by a delta: a one-byte edit of a large file asks after its
  // few new chunks, not its whole list. Only fresh files can name chunks
  // new to the share, so a delta names theirs and no others.
  const bool mayDelta = !delta.empty();
  chunk::DigestTable<Digest> named;
  std::vector<transport::DigestRef> newRefs;
  if (parentEntries && (mayDelta || !table->records().empty())) {
    for (auto& e : fresh) {
      if (!subpath.empty()) e.Path = prefixPath(e.Path, subpath);
      auto at = std::lower_bound(
          parentEntries->begin(), parentEntries->end(), e.Path,
          [](const manifest::Entry& pe, const std::string& path) { return pe.Path < path; });
      if (at != parentEntries->end() && at->Path == e.Path)
        for (const auto& c : at->Chunks) named.insert(c);
    }
    if (mayDelta)
      for (const auto& r : chunkRefs(fresh, *table, stat, subpath))
        if (named.find(r.hash) == nullptr) newRefs.push_back(r);
  }
  std::vector<manifest::Entry>().swap(fresh);
  parentEntries.reset();
  // Every chunk reference, for a push of the whole manifest: made only when
  // one is sent. The entries are kept for it when a delta may be refused,
  // and for the memo (the next sync starts from this snapshot); else they
  // are freed before the uploads.
  std::optional<std::vector<transport::DigestRef>> refs;
  if (!mayDelta) refs = chunkRefs(m.Entries, *table, stat, subpath);
  std::shared_ptr<const std::vector<manifest::Entry>> proposed;
  if (carry.Manifests != nullptr || mayDelta)
    proposed = std::make_shared<const std::vector<manifest::Entry>>(std::move(m.Entries));
  std::vector<manifest::Entry>().swap(m.Entries);
  auto allRefs = [&]() -> const std::vector<transport::DigestRef>& {
    if (!refs) refs = chunkRefs(*proposed, *table, stat, subpath);
    return *refs;
  };

  std::vector<Digest> missing;
  bool manifestMissing = false;
  {
    std::vector<Digest> all;
    all.reserve(table->records().size() + 1);
    for (const auto& l : table->records())
      if (named.find(l.hash) == nullptr) all.push_back(l.hash);
    all.push_back(idDigest);
    named.release();
    auto have = client.HaveDigests(all);
    if (!have) return fail(have.error());
    missing = std::move(*have);
  }
  // Pushed by delta, the manifest is made by the hub: it is uploaded only
  // if the hub refuses the delta.
  const bool byDelta = !delta.empty() && client.ManifestDeltas();
  const int64_t missingCount = static_cast<int64_t>(missing.size());
  if (byDelta) manifestMissing = std::erase(missing, idDigest) > 0;

  int64_t missingBytes = 0;
  if (progress)
    for (const auto& h : missing) {
      const Located* l = table->find(h);
      missingBytes += h == idDigest ? static_cast<int64_t>(encoded->size()) : l != nullptr ? l->size : 0;
    }
  // A blob counts as sent once it is read for its upload.
  Meter uploading(progress, "uploading", 0, missingBytes);

  auto sourceFor = [&]() -> BlobFn {
    // Each upload worker reads through its own open file and buffer.
    auto src = std::make_shared<ChunkSource>(fs, root, freshPaths);
    auto buf = std::make_shared<std::string>();
    return [&, src, buf](const Digest& hash) -> Result<std::string_view> {
      if (hash == idDigest) {
        uploading.add(0, static_cast<int64_t>(encoded->size()));
        return std::string_view(*encoded);
      }
      const Located* l = table->find(hash);
      if (l == nullptr)
        return fail(errorf("the hub asked for blob {}, which this push does not hold", chunk::hexOf(hash)));
      if (auto r = src->read(*l, *buf); !r) return fail(r.error());
      uploading.add(0, static_cast<int64_t>(buf->size()));
      return std::string_view(*buf);
    };
  };
  if (auto up = uploadBlobs(client, missing, sourceFor, stop); !up) return fail(up.error());

  Result<proto::PushResponse> pushed = tl::unexpected(Error("no push sent"));
  if (byDelta) {
    pushed = client.PushDelta(share, parent, id, newRefs, delta);
    // A hub that answered but did not take the delta (it does not rebuild
    // the manifest, or the hub cannot now) is sent the whole manifest.
    const int status = pushed ? 0 : pushed.error().code();
    if (status >= 400 && status <= 599) {
      if (manifestMissing)
        if (auto up = client.PutBlob(id, *encoded, stop); !up) return fail(up.error());
      pushed = client.PushDigests(share, parent, id, allRefs());
    }
  } else {
    pushed = client.PushDigests(share, parent, id, allRefs());
  }
  std::string().swap(*encoded);
  table->release();  // frees the chunk locations
  refs.reset();
  if (!pushed) return fail(pushed.error());

  PushResult res;
  if (!pushed->conflict) {
    (void)hooks::Run(runner, "post-push", paths, pushed->snapshot);
    if (carry.Last != nullptr) *carry.Last = LastTree{tree, pushed->snapshot};
    if (carry.Manifests != nullptr && pushed->snapshot == id) *carry.Manifests = ManifestMemo{id, std::move(proposed), {}};
  }
  res.Snapshot = pushed->snapshot;
  res.Head = pushed->head;
  res.Blocked = std::move(built->blocked);
  res.Unreadable = std::move(built->unreadable);
  res.Uploaded = missingCount;
  res.Files = files;
  res.Conflict = pushed->conflict;
  return res;
}

}  // namespace varnix::syncer
