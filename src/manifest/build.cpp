#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <thread>

#include "chunk/chunk.hpp"
#include "ignore/ignore.hpp"
#include "common/files.hpp"
#include "common/fsys.hpp"
#include "manifest/build.hpp"
#include "manifest/statcache.hpp"
#include "secret/secret.hpp"

namespace varnix::manifest {
namespace {

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Chunks an open regular file into entry.Chunks, and into `pieces` when
// given (for the stat cache).
Result<void> chunkInto(const fsys::Ops& fs, int fd, const std::string& fullPath, int64_t size, Entry& e,
                       std::vector<StatCache::Piece>* pieces = nullptr) {
  if (size > static_cast<int64_t>(chunk::MaxSize)) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Close to the usual number of chunks; the list grows past it if needed.
    e.Chunks.reserve(static_cast<size_t>(size / static_cast<int64_t>(chunk::NormalSize)) + 1);
  }
  auto r = chunk::SplitReaderEach(chunk::FileReader(fd, fullPath, fs), [&](chunk::Chunk&& c) {
    chunk::parseDigest(c.Hash, e.Chunks.emplace_back());
    if (pieces != nullptr) pieces->push_back({e.Chunks.back(), static_cast<uint32_t>(c.Size)});
  });
  if (!r) {
    e.Chunks.clear();
    return fail(std::move(r.error()));
  }
  return {};
}

int64_t nowNs() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

struct DirEntry {
  std::string name;
  unsigned char type;
};

// Files of one directory waiting to be described, with the directory open
// (without following links) for as long as any of its batches waits.
struct Batch {
  std::shared_ptr<Fd> dir;
  std::string rel;  // the directory in manifest form, "" at the root
  std::vector<std::string> names;
};

using Item = StatCache::Item;

// What one describing thread found. With a cache, items[i] is the record
// entries[i] was described from (null for a file read anew).
struct Found {
  std::vector<Entry> entries;
  std::vector<const Item*> items;
  std::vector<Unreadable> unreadable;
};

// Few files per batch keep both cores busy even in a tree of one directory.
constexpr size_t kBatchFiles = 256;
// Batches listed ahead of the describing threads; bounds the memory (and
// open directories) of a walk that outruns them.
constexpr size_t kMaxQueued = 64;

// Lists the tree on the calling thread and describes its files (stat, the
// cache, or a read to chunk them) on a few threads at once, so that a cold
// build uses every core. The result is sorted afterwards, so the order in
// which files are described does not matter.
class Walker {
 public:
  Walker(std::string root, const ignore::Matcher* m, const secret::Guard* g, std::stop_token stop,
         const std::function<void(int64_t)>& onFile, StatCache* cache, const fsys::Ops& fs)
      : root_(std::move(root)),
        matcher_(m),
        guard_(g),
        stop_(std::move(stop)),
        onFile_(onFile),
        cache_(cache),
        fs_(fs) {}

  // Runs `walkAll` (walk and scan calls) with the describing threads
  // going; the results are in entries, blocked and unreadable.
  Result<void> run(const std::function<Result<void>()>& walkAll);

  // Walks the sub-tree at rel (manifest form, "" the root).
  Result<void> walk(const std::string& rel);
  // Queues the files of one directory and lists its subdirectories to
  // enter; false when it could not be listed (gone, or left out as
  // unreadable).
  Result<bool> scan(const std::string& rel, std::vector<std::string>& subdirs);

  std::vector<Entry> entries;
  std::vector<const Item*> items;  // as in Found
  std::vector<std::string> blocked;
  std::vector<Unreadable> unreadable;
  std::vector<std::string> listed;  // directories listed, manifest form
  std::vector<std::string> temps;   // temporary files seen, manifest form

 private:
  void enqueue(Batch&& b);
  void work(Found& out);
  void describe(const Batch& b, const std::string& name, Found& out);
  void counted(int64_t size) {
    if (!onFile_) return;
    std::lock_guard lk(onFileMu_);
    onFile_(size);
  }

  std::string full(const std::string& rel) const {
    if (rel.empty()) return root_;
    return root_.ends_with('/') ? root_ + rel : root_ + "/" + rel;
  }

  std::string root_;
  const ignore::Matcher* matcher_;
  const secret::Guard* guard_;
  std::stop_token stop_;
  const std::function<void(int64_t)>& onFile_;
  std::mutex onFileMu_;
  StatCache* cache_;
  const fsys::Ops& fs_;

  std::mutex qMu_;
  std::condition_variable qCv_;
  std::deque<Batch> queue_;
  bool closed_ = false;
};

Result<void> Walker::run(const std::function<Result<void>()>& walkAll) {
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
  std::vector<Found> found(n);
  Result<void> walked;
  {
    std::vector<std::jthread> workers;
    for (unsigned i = 0; i < n; ++i) workers.emplace_back([this, &f = found[i]] { work(f); });
    walked = walkAll();
    {
      std::lock_guard lk(qMu_);
      closed_ = true;
    }
    qCv_.notify_all();
  }  // joins the workers
  if (!walked) return walked;
  if (stop_.stop_requested()) return fail(Error("build canceled", ErrorKind::Canceled));
  for (auto& f : found) {
    if (entries.empty()) entries = std::move(f.entries);
    else entries.insert(entries.end(), std::make_move_iterator(f.entries.begin()), std::make_move_iterator(f.entries.end()));
    items.insert(items.end(), f.items.begin(), f.items.end());
    unreadable.insert(unreadable.end(), std::make_move_iterator(f.unreadable.begin()),
                      std::make_move_iterator(f.unreadable.end()));
  }
  return {};
}

void Walker::enqueue(Batch&& b) {
  std::unique_lock lk(qMu_);
  qCv_.wait(lk, [&] { return queue_.size() < kMaxQueued; });
  queue_.push_back(std::move(b));
  lk.unlock();
  qCv_.notify_all();
}

void Walker::work(Found& out) {
  for (;;) {
    Batch b;
    {
      std::unique_lock lk(qMu_);
      qCv_.wait(lk, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return;
      b = std::move(queue_.front());
      queue_.pop_front();
    }
    qCv_.notify_all();
    for (const auto& name : b.names) {
      if (stop_.stop_requested()) break;  // the walk reports the cancellation
      describe(b, name, out);
    }
  }
}

void Walker::describe(const Batch& b, const std::string& name, Found& out) {
  const int dfd = b.dir->fd;
  const std::string relPath = b.rel.empty() ? name : b.rel + "/" + name;
  if (cache_ != nullptr) {
    // Described from the cache when stat says the file is as it was read.
    struct stat st;
    if (fs_.fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      if (const Item* it = cache_->reuse(relPath, StatCache::Key::of(st))) {
        const StatCache::File* f = &it->second.file;
        Entry e;
        e.Path = relPath;
        e.Mode = static_cast<uint32_t>(st.st_mode & 0777);
        e.Size = static_cast<int64_t>(st.st_size);
        e.Chunks.reserve(f->pieces.size());
        for (const auto& p : f->pieces) e.Chunks.push_back(p.hash);
        counted(e.Size);
        out.entries.push_back(std::move(e));
        out.items.push_back(it);
        return;
      }
  }
  const std::string filePath = full(relPath);
  // Not following links and not blocking on a pipe: the entry may have been
  // replaced since it was listed.
  Fd f(fs_.openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (f.fd < 0) {
    // Gone since the listing, or replaced by a link: nothing to describe.
    if (errno != ENOENT && errno != ELOOP) out.unreadable.push_back({relPath, false, sysError("open", filePath, errno)});
    return;
  }
  struct stat st;
  if (fs_.fstat(f.fd, &st) != 0) {
    out.unreadable.push_back({relPath, false, sysError("stat", filePath, errno)});
    return;
  }
  if (!S_ISREG(st.st_mode)) return;
  Entry e;
  e.Path = relPath;
  e.Mode = static_cast<uint32_t>(st.st_mode & 0777);
  e.Size = static_cast<int64_t>(st.st_size);
  StatCache::File cached;
  cached.key = StatCache::Key::of(st);
  cached.hashedAtNs = nowNs();
  if (auto r = chunkInto(fs_, f.fd, filePath, e.Size, e, cache_ != nullptr ? &cached.pieces : nullptr); !r) {
    out.unreadable.push_back({relPath, false, wrapf(std::move(r.error()), "chunk {}", relPath)});
    return;
  }
  if (cache_ != nullptr) {
    cache_->put(relPath, std::move(cached));
    out.items.push_back(nullptr);
  }
  counted(e.Size);
  out.entries.push_back(std::move(e));
}

Result<void> Walker::walk(const std::string& rel) {
  // Subdirectories are entered after this directory is listed, so a deep
  // tree holds few directory descriptors at a time.
  std::vector<std::string> subdirs;
  if (auto r = scan(rel, subdirs); !r) return fail(std::move(r.error()));
  for (const auto& s : subdirs)
    if (auto r = walk(s); !r) return r;
  return {};
}

Result<bool> Walker::scan(const std::string& rel, std::vector<std::string>& subdirs) {
  if (stop_.stop_requested()) return fail(Error("build canceled", ErrorKind::Canceled));
  const std::string dirPath = full(rel);
  // The root may be reached through a symbolic link; nothing below it is
  // followed.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW);
  // Below the root, a directory that cannot be listed is left out rather
  // than failing the whole mount; one that vanished is simply gone.
  auto leaveOut = [&](Error e) -> Result<bool> {
    if (rel.empty()) return fail(std::move(e));
    if (!e.isKind(ErrorKind::NotExist)) unreadable.push_back({rel, true, std::move(e)});
    return false;
  };
  auto dirFd = std::make_shared<Fd>(fs_.openat(AT_FDCWD, dirPath.c_str(), flags, 0));
  const int dfd = dirFd->fd;
  if (dfd < 0) return leaveOut(sysError("open", dirPath, errno));
  // Listed through a duplicate, so that closing the listing leaves the
  // descriptor the batches use open.
  int listFd = ::dup(dfd);
  DIR* dir = listFd < 0 ? nullptr : fs_.fdopendir(listFd);
  if (dir == nullptr) {
    Error e = sysError("open", dirPath, errno);
    if (listFd >= 0) ::close(listFd);
    return leaveOut(std::move(e));
  }
  std::vector<DirEntry> names;
  {
    struct DirCloser {
      DIR* d;
      ~DirCloser() { ::closedir(d); }
    } closer{dir};
    for (;;) {
      errno = 0;
      dirent* de = fs_.readdir(dir);
      if (de == nullptr) {
        if (errno != 0) return leaveOut(sysError("readdirent", dirPath, errno));
        break;
      }
      std::string_view n = de->d_name;
      if (n == "." || n == "..") continue;
      names.push_back({std::string(n), de->d_type});
    }
  }
  std::sort(names.begin(), names.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  // What the rules say of this directory and those above it holds for
  // every entry in it: tested once here, not again for each of them.
  const bool dirIgnored = matcher_ != nullptr && matcher_->DirIgnored(rel);
  const bool dirBlocked = guard_ != nullptr && guard_->BlocksBelow(rel);
  Batch batch{dirFd, rel, {}};
  for (const auto& d : names) {
    if (stop_.stop_requested()) return fail(Error("build canceled", ErrorKind::Canceled));
    const std::string relPath = rel.empty() ? d.name : rel + "/" + d.name;
    unsigned char type = d.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fs_.fstatat(dfd, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) unreadable.push_back({relPath, false, sysError("lstat", full(relPath), errno)});
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (matcher_ == nullptr ? relPath == ".varnix" : dirIgnored || matcher_->MatchOwn(relPath).asDir) continue;
      subdirs.push_back(relPath);
      continue;
    }
    if (type != DT_REG) continue;
    if (std::string_view(d.name).starts_with(TempPrefix)) {
      temps.push_back(relPath);
      continue;
    }
    if (matcher_ != nullptr && (dirIgnored || matcher_->MatchOwn(relPath).asFile)) continue;
    if (guard_ != nullptr && (dirBlocked || guard_->BlockedOwn(relPath))) {
      blocked.push_back(relPath);
      continue;
    }
    batch.names.push_back(d.name);
    if (batch.names.size() == kBatchFiles) {
      enqueue(std::move(batch));
      batch = Batch{dirFd, rel, {}};
    }
  }
  if (!batch.names.empty()) enqueue(std::move(batch));
  listed.push_back(rel);
  return true;
}

std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

bool under(std::string_view path, std::string_view dir) {
  return dir.empty() || (path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/');
}

using DirSet = std::set<std::string, std::less<>>;

// Whether path lies below one of the directories `roots` (or is one).
bool belowAny(std::string_view path, const DirSet& roots) {
  if (roots.empty()) return false;
  for (std::string_view p = path;; p = parentOf(p)) {
    if (roots.contains(p)) return true;
    if (p.empty()) return false;
  }
}

// A build's result and, with a cache, the record of each entry (in the
// same order; null for a file read anew until the scan has ended).
struct Built {
  BuildResult result;
  std::vector<const Item*> items;
};

Built collected(Walker& w) {
  Built out;
  out.result.manifest.Entries = std::move(w.entries);
  out.result.blocked = std::move(w.blocked);
  out.result.unreadable = std::move(w.unreadable);
  out.items = std::move(w.items);
  return out;
}

// Puts the entries (with their records) in path order.
void sortEntries(Built& out) {
  auto& entries = out.result.manifest.Entries;
  auto less = [](const Entry& a, const Entry& b) { return a.Path < b.Path; };
  if (out.items.empty()) {
    std::sort(entries.begin(), entries.end(), less);
    return;
  }
  // The records follow their entries: both are put in one order.
  // Sorted through a compact array of the paths: comparing through the
  // entries themselves misses the cache on every step.
  std::vector<std::pair<std::string_view, uint32_t>> keys;
  keys.reserve(entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) keys.emplace_back(entries[i].Path, i);
  std::sort(keys.begin(), keys.end());
  std::vector<uint32_t> order;
  order.reserve(keys.size());
  for (const auto& k : keys) order.push_back(k.second);
  std::vector<std::pair<std::string_view, uint32_t>>().swap(keys);
  std::vector<Entry> e;
  std::vector<const Item*> items;
  e.reserve(entries.size());
  items.reserve(entries.size());
  for (uint32_t i : order) {
    e.push_back(std::move(entries[i]));
    items.push_back(out.items[i]);
  }
  entries = std::move(e);
  out.items = std::move(items);
}

// Puts the blocked and unreadable paths in order.
void sortLists(BuildResult& r) {
  std::sort(r.unreadable.begin(), r.unreadable.end(), [](const Unreadable& a, const Unreadable& b) { return a.path < b.path; });
  std::sort(r.blocked.begin(), r.blocked.end());
}

// Lists the changed directories of a valid scan again, walks the new ones
// whole, and merges that with what the scan held for the rest of the tree.
Result<Built> buildChanged(Walker& w, Scan& scan) {
  DirSet relisted;  // directories whose direct files are described anew
  DirSet dropped;   // sub-trees whose old contents all go
  DirSet trees;     // sub-trees walked whole
  // Only directories the last scan listed are looked at again: one it did
  // not list is new (its parent's listing finds it) or ignored. A known
  // one that appeared anew was emptied and refilled meanwhile.
  for (const auto& t : scan.trees)
    if (scan.dirs.contains(t)) trees.insert(t);
  auto walkAll = [&]() -> Result<void> {
    for (const auto& d : scan.changed) {
      if (!scan.dirs.contains(d) || belowAny(d, trees)) continue;
      std::vector<std::string> subdirs;
      auto listed = w.scan(d, subdirs);
      if (!listed) return fail(std::move(listed.error()));
      if (!*listed) {
        // Gone, or unreadable now: nothing of it is known any more.
        dropped.insert(d);
        continue;
      }
      relisted.insert(d);
      std::set<std::string> now(subdirs.begin(), subdirs.end());
      for (const auto& sub : subdirs)
        if (!scan.dirs.contains(sub)) trees.insert(sub);
      // Known subdirectories that are no longer there (or now ignored).
      for (auto it = scan.dirs.upper_bound(d); it != scan.dirs.end() && under(*it, d); ++it)
        if (parentOf(*it) == d && !now.contains(*it)) dropped.insert(*it);
    }
    for (const auto& t : trees) {
      if (!t.empty() && belowAny(parentOf(t), trees)) continue;  // inside another new tree
      dropped.insert(t);
      if (auto r = w.walk(t); !r) return r;
    }
    return {};
  };
  if (auto r = w.run(walkAll); !r) return fail(std::move(r.error()));

  auto stale = [&](std::string_view path) { return relisted.contains(parentOf(path)) || belowAny(path, dropped); };
  // The scan's files come in path order, so those of one directory come
  // together: their directory's answer is looked up once.
  std::string_view lastDir;
  bool lastStale = false;
  bool any = false;
  auto staleFile = [&](std::string_view path) {
    std::string_view dir = parentOf(path);
    if (!any || dir != lastDir) {
      lastStale = relisted.contains(dir) || belowAny(dir, dropped);
      lastDir = dir;
      any = true;
    }
    return lastStale || dropped.contains(path);
  };
  // The walk's own entries (few as a rule) in order, then merged with the
  // ones taken from the scan as those are made, in its order.
  Built built = collected(w);
  sortEntries(built);
  BuildResult& out = built.result;
  std::vector<Entry> walked = std::move(out.manifest.Entries);
  std::vector<const Item*> walkedItems = std::move(built.items);
  out.manifest.Entries.clear();
  built.items.clear();
  out.manifest.Entries.reserve(walked.size() + scan.files.size());
  built.items.reserve(walked.size() + scan.files.size());
  size_t k = 0;
  auto takeWalked = [&](const std::string* upTo) {
    for (; k < walked.size() && (upTo == nullptr || walked[k].Path < *upTo); ++k) {
      out.manifest.Entries.push_back(std::move(walked[k]));
      built.items.push_back(walkedItems[k]);
    }
  };
  for (const Item* it : scan.files) {
    const std::string& path = it->first;
    if (staleFile(path)) continue;
    takeWalked(&path);
    const StatCache::File& f = it->second.file;
    Entry e;
    e.Path = path;
    e.Mode = f.key.mode & 0777;
    e.Size = f.key.size;
    e.Chunks.reserve(f.pieces.size());
    for (const auto& p : f.pieces) e.Chunks.push_back(p.hash);
    out.manifest.Entries.push_back(std::move(e));
    built.items.push_back(it);
  }
  takeWalked(nullptr);
  for (auto& b : scan.blocked)
    if (!stale(b)) out.blocked.push_back(b);
  for (auto& u : scan.unreadable)
    if (!stale(u.path)) out.unreadable.push_back(u);
  sortLists(out);

  std::erase_if(scan.dirs, [&](const std::string& d) { return belowAny(d, dropped); });
  return built;
}

}  // namespace

void Scan::touch(std::string_view path) {
  // Every ancestor: a directory made on the way is found by its parent's
  // listing, which must happen too.
  std::string_view p = path;
  do {
    p = parentOf(p);
    changed.emplace(p);
  } while (!p.empty());
}

Result<BuildResult> Build(const std::filesystem::path& root, const ignore::Matcher* matcher,
                          const secret::Guard* guard, std::stop_token stop,
                          const std::function<void(int64_t)>& onFile, StatCache* cache, Scan* scan,
                          const fsys::Ops& fs) {
  std::vector<std::string> listed, temps;
  auto run = [&](bool changedOnly) -> Result<Built> {
    Walker w(root.string(), matcher, guard, stop, onFile, cache, fs);
    Result<Built> r;
    if (changedOnly) {
      r = buildChanged(w, *scan);
    } else if (auto res = w.run([&] { return w.walk(""); }); res) {
      Built all = collected(w);
      sortEntries(all);
      sortLists(all.result);
      r = std::move(all);
    } else {
      r = fail(std::move(res.error()));
    }
    listed = std::move(w.listed);
    temps = std::move(w.temps);
    return r;
  };
  bool partial = scan != nullptr && scan->valid && !scan->full && cache != nullptr;
  Result<Built> out = run(partial);
  if (partial && !out && !out.error().isKind(ErrorKind::Canceled)) {
    // Whatever went wrong with the shortcut, a full walk gives the answer.
    partial = false;
    out = run(false);
  }
  if (!out) {
    if (scan != nullptr) scan->full = true;
    return fail(std::move(out.error()));
  }
  const BuildResult& res = out->result;
  if (cache != nullptr) cache->endScan(!partial);
  if (scan != nullptr) {
    if (!partial) scan->dirs.clear();
    scan->dirs.insert(listed.begin(), listed.end());
    scan->temps.insert(scan->temps.end(), temps.begin(), temps.end());
    // Files read anew have their records now that the scan has ended.
    scan->files = std::move(out->items);
    for (size_t i = 0; i < scan->files.size(); ++i)
      if (scan->files[i] == nullptr) scan->files[i] = cache->item(res.manifest.Entries[i].Path);
    scan->blocked = res.blocked;
    scan->unreadable = res.unreadable;
    scan->changed.clear();
    scan->trees.clear();
    // Without a record for every file, only a full walk can go on from here.
    scan->full = cache == nullptr || std::find(scan->files.begin(), scan->files.end(), nullptr) != scan->files.end();
    scan->valid = true;
  }
  return std::move(out->result);
}

Result<std::optional<Entry>> BuildFile(const std::filesystem::path& root, std::string_view path,
                                       const fsys::Ops& fs) {
  const std::string full = (root / std::filesystem::path(std::string(path))).string();
  struct stat st;
  if (fs.fstatat(AT_FDCWD, full.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode)) return std::optional<Entry>{};
  Fd f(fs.openat(AT_FDCWD, full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC, 0));
  if (f.fd < 0) return std::optional<Entry>{};
  Entry e;
  e.Path = std::string(path);
  e.Mode = static_cast<uint32_t>(st.st_mode & 0777);
  e.Size = static_cast<int64_t>(st.st_size);
  if (auto r = chunkInto(fs, f.fd, full, e.Size, e); !r) return fail(std::move(r.error()));
  return std::optional<Entry>(std::move(e));
}

}  // namespace varnix::manifest
