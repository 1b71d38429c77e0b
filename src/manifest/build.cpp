#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "chunk/chunk.hpp"
#include "ignore/ignore.hpp"
#include "manifest/manifest.hpp"
#include "manifest/statcache.hpp"
#include "secret/secret.hpp"

namespace varnix::manifest {
namespace {

constexpr std::string_view kTmpPrefix = ".varnix-tmp-";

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
Result<void> chunkInto(int fd, const std::string& fullPath, int64_t size, Entry& e,
                       std::vector<StatCache::Piece>* pieces = nullptr) {
  if (size > static_cast<int64_t>(chunk::MaxSize)) {
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    // Close to the usual number of chunks; the list grows past it if needed.
    e.Chunks.reserve(static_cast<size_t>(size / static_cast<int64_t>(chunk::NormalSize)) + 1);
  }
  auto r = chunk::SplitReaderEach(chunk::FileReader(fd, fullPath), [&](chunk::Chunk&& c) {
    if (pieces != nullptr) {
      pieces->push_back({{}, static_cast<uint32_t>(c.Size)});
      chunk::parseDigest(c.Hash, pieces->back().hash);
    }
    e.Chunks.push_back(std::move(c.Hash));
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

class Walker {
 public:
  Walker(std::string root, const ignore::Matcher* m, const secret::Guard* g, std::stop_token stop,
         const std::function<void(int64_t)>& onFile, StatCache* cache)
      : root_(std::move(root)), matcher_(m), guard_(g), stop_(std::move(stop)), onFile_(onFile), cache_(cache) {}

  Result<void> walk(const std::string& rel);
  // Handles the files of one directory and lists its subdirectories to enter.
  Result<void> scan(const std::string& rel, std::vector<std::string>& subdirs);

  std::vector<Entry> entries;
  std::vector<std::string> blocked;
  std::vector<Unreadable> unreadable;

 private:
  std::string full(const std::string& rel) const {
    if (rel.empty()) return root_;
    return root_.ends_with('/') ? root_ + rel : root_ + "/" + rel;
  }

  std::string root_;
  const ignore::Matcher* matcher_;
  const secret::Guard* guard_;
  std::stop_token stop_;
  const std::function<void(int64_t)>& onFile_;
  StatCache* cache_;
};

Result<void> Walker::walk(const std::string& rel) {
  // Subdirectories are entered after this directory is closed, so a deep
  // tree holds one directory descriptor at a time.
  std::vector<std::string> subdirs;
  if (auto r = scan(rel, subdirs); !r) return r;
  for (const auto& s : subdirs)
    if (auto r = walk(s); !r) return r;
  return {};
}

Result<void> Walker::scan(const std::string& rel, std::vector<std::string>& subdirs) {
  if (stop_.stop_requested()) return fail(Error("build canceled", ErrorKind::Canceled));
  const std::string dirPath = full(rel);
  // The root may be reached through a symbolic link; nothing below it is
  // followed.
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (rel.empty() ? 0 : O_NOFOLLOW);
  // Below the root, a directory that cannot be listed is left out rather
  // than failing the whole mount; one that vanished is simply gone.
  auto leaveOut = [&](Error e) -> Result<void> {
    if (rel.empty()) return fail(std::move(e));
    if (!e.isKind(ErrorKind::NotExist)) unreadable.push_back({rel, true, std::move(e)});
    return {};
  };
  int dfd = ::open(dirPath.c_str(), flags);
  if (dfd < 0) return leaveOut(sysError("open", dirPath, errno));
  DIR* dir = ::fdopendir(dfd);
  if (dir == nullptr) {
    Error e = sysError("open", dirPath, errno);
    ::close(dfd);
    return leaveOut(std::move(e));
  }
  struct DirCloser {
    DIR* d;
    ~DirCloser() { ::closedir(d); }
  } closer{dir};

  std::vector<DirEntry> names;
  for (;;) {
    errno = 0;
    dirent* de = ::readdir(dir);
    if (de == nullptr) {
      if (errno != 0) return leaveOut(sysError("readdirent", dirPath, errno));
      break;
    }
    std::string_view n = de->d_name;
    if (n == "." || n == "..") continue;
    names.push_back({std::string(n), de->d_type});
  }
  std::sort(names.begin(), names.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });

  for (const auto& d : names) {
    if (stop_.stop_requested()) return fail(Error("build canceled", ErrorKind::Canceled));
    const std::string relPath = rel.empty() ? d.name : rel + "/" + d.name;
    unsigned char type = d.type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(dfd, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) unreadable.push_back({relPath, false, sysError("lstat", full(relPath), errno)});
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      if (matcher_ == nullptr ? relPath == ".varnix" : matcher_->Match(relPath, true)) continue;
      subdirs.push_back(relPath);
      continue;
    }
    if (type != DT_REG) continue;
    if (std::string_view(d.name).starts_with(kTmpPrefix)) continue;
    if (matcher_ != nullptr && matcher_->Match(relPath, false)) continue;
    if (guard_ != nullptr && guard_->Blocked(relPath)) {
      blocked.push_back(relPath);
      continue;
    }
    if (cache_ != nullptr) {
      // Described from the cache when stat says the file is as it was read.
      struct stat st;
      if (::fstatat(dfd, d.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        if (const StatCache::File* f = cache_->reuse(relPath, StatCache::Key::of(st))) {
          Entry e;
          e.Path = relPath;
          e.Mode = static_cast<uint32_t>(st.st_mode & 0777);
          e.Size = static_cast<int64_t>(st.st_size);
          e.Chunks.reserve(f->pieces.size());
          for (const auto& p : f->pieces) e.Chunks.push_back(chunk::hexOf(p.hash));
          if (onFile_) onFile_(e.Size);
          entries.push_back(std::move(e));
          continue;
        }
    }
    const std::string filePath = full(relPath);
    // Not following links and not blocking on a pipe: the entry may have been
    // replaced since it was listed.
    Fd f(::openat(dfd, d.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) {
      // Gone since the listing, or replaced by a link: nothing to describe.
      if (errno != ENOENT && errno != ELOOP) unreadable.push_back({relPath, false, sysError("open", filePath, errno)});
      continue;
    }
    struct stat st;
    if (::fstat(f.fd, &st) != 0) {
      unreadable.push_back({relPath, false, sysError("stat", filePath, errno)});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    Entry e;
    e.Path = relPath;
    e.Mode = static_cast<uint32_t>(st.st_mode & 0777);
    e.Size = static_cast<int64_t>(st.st_size);
    StatCache::File cached;
    cached.key = StatCache::Key::of(st);
    cached.hashedAtNs = nowNs();
    if (auto r = chunkInto(f.fd, filePath, e.Size, e, cache_ != nullptr ? &cached.pieces : nullptr); !r) {
      unreadable.push_back({relPath, false, wrapf(std::move(r.error()), "chunk {}", relPath)});
      continue;
    }
    if (cache_ != nullptr) cache_->put(relPath, std::move(cached));
    if (onFile_) onFile_(e.Size);
    entries.push_back(std::move(e));
  }
  return {};
}

}  // namespace

Result<BuildResult> Build(const std::filesystem::path& root, const ignore::Matcher* matcher,
                          const secret::Guard* guard, std::stop_token stop,
                          const std::function<void(int64_t)>& onFile, StatCache* cache) {
  std::string r = root.string();
  Walker w(std::move(r), matcher, guard, std::move(stop), onFile, cache);
  if (auto res = w.walk(""); !res) return fail(std::move(res.error()));
  if (cache != nullptr) cache->endScan();
  BuildResult out;
  out.manifest.Entries = std::move(w.entries);
  out.blocked = std::move(w.blocked);
  out.unreadable = std::move(w.unreadable);
  std::sort(out.unreadable.begin(), out.unreadable.end(),
            [](const Unreadable& a, const Unreadable& b) { return a.path < b.path; });
  std::sort(out.manifest.Entries.begin(), out.manifest.Entries.end(),
            [](const Entry& a, const Entry& b) { return a.Path < b.Path; });
  std::sort(out.blocked.begin(), out.blocked.end());
  return out;
}

Result<std::optional<Entry>> BuildFile(const std::filesystem::path& root, std::string_view path) {
  const std::string full = (root / std::filesystem::path(std::string(path))).string();
  struct stat st;
  if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::optional<Entry>{};
  Fd f(::open(full.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return std::optional<Entry>{};
  Entry e;
  e.Path = std::string(path);
  e.Mode = static_cast<uint32_t>(st.st_mode & 0777);
  e.Size = static_cast<int64_t>(st.st_size);
  if (auto r = chunkInto(f.fd, full, e.Size, e); !r) return fail(std::move(r.error()));
  return std::optional<Entry>(std::move(e));
}

}  // namespace varnix::manifest
