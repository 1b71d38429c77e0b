#include "hub/dir_blobs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "common/fsys.hpp"
#include "common/json.hpp"
#include "hub/crypto.hpp"

namespace varnix::hub {
namespace fs = std::filesystem;

namespace {

// Background flushes take batches of pending blobs of about this size.
constexpr std::size_t kFlushBytes = 64u << 20;
constexpr std::size_t kFlushBlobs = 4096;
// Files of their own made durable together up to this many are flushed
// one by one, more with the whole file system.
constexpr std::size_t kFlushEachMax = 8;
constexpr auto kFlushPause = std::chrono::seconds(1);

// Flushes everything written to the file system that holds the directory
// open as fd; dir names it in errors.
Result<void> syncFileSystem(const fsys::Ops& disk, int fd, const fs::path& dir) {
  if (disk.syncfs(fd) != 0) return fail(sysError("syncfs", dir.string(), errno));
  return {};
}

// hash as a file name: NUL-terminated, no allocation.
struct BlobName {
  explicit BlobName(const chunk::Digest& d) {
    chunk::hexDigest(d.data(), c);
    c[64] = '\0';
  }
  char c[65];
};

// Direct writes start at and cover whole blocks of this size.
constexpr std::size_t kDirectAlign = 4096;
// A batch of blobs at least this long goes past the page cache: copying it
// there, then writing it back, costs the hub more than all else it does
// for the batch. A few small blobs are not worth a block's padding.
constexpr std::size_t kDirectMin = 256u << 10;
// A direct write takes its bytes from an aligned buffer of at most this size.
constexpr std::size_t kDirectChunk = 4u << 20;

std::size_t alignUp(std::uint64_t n) { return static_cast<std::size_t>((n + kDirectAlign - 1) / kDirectAlign * kDirectAlign); }

// Writes every byte of iov at off in fd, in as few calls as it takes (iov
// is used up on the way); 0 or the errno of the call that failed.
int writeAllAt(const fsys::Ops& disk, int fd, std::span<iovec> iov, std::uint64_t off) {
  while (!iov.empty()) {
    int n = static_cast<int>(std::min<std::size_t>(iov.size(), IOV_MAX));
    ssize_t done = disk.pwritev(fd, iov.data(), n, static_cast<off_t>(off));
    if (done < 0 && errno == EINTR) continue;
    if (done < 0) return errno;
    off += static_cast<std::uint64_t>(done);
    auto left = static_cast<std::size_t>(done);
    while (!iov.empty() && left >= iov.front().iov_len) {
      left -= iov.front().iov_len;
      iov = iov.subspan(1);
    }
    if (left > 0) {
      iov.front().iov_base = static_cast<char*>(iov.front().iov_base) + left;
      iov.front().iov_len -= left;
    }
  }
  return 0;
}

// The names in directory dir ("." and ".." left out), listed through disk.
Result<std::vector<std::string>> listDir(const fsys::Ops& disk, const fs::path& dir) {
  int fd = disk.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  DIR* d = fd >= 0 ? disk.fdopendir(fd) : nullptr;
  if (d == nullptr) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return fail(sysError("list", dir.string(), e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = disk.readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail(sysError("list", dir.string(), e));
  return names;
}

// Packs are numbered; new ones get numbers after every pack there is.
std::string packName(std::uint64_t id) { return fmt::format("{:010}.pack", id); }

std::optional<std::uint64_t> packNumber(std::string_view name) {
  constexpr std::string_view kSuffix = ".pack";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  std::uint64_t id = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return id;
}

}  // namespace

// A pack file: blobs' bytes back to back, found through the index.
struct Pack {
  std::uint64_t id = 0;
  int fd = -1;
  int direct = -1;        // the pack opened for writes past the page cache, if it can be
  std::uint64_t end = 0;  // where the next blob goes (packMu_)
  bool failed = false;    // a flush failed: takes no more blobs (packMu_)
  bool named = false;     // its directory entry is on disk (durableMu_)
  ~Pack() {
    if (fd >= 0) ::close(fd);
    if (direct >= 0) ::close(direct);
  }
};

Result<std::unique_ptr<DirBlobs>> DirBlobs::open(const fs::path& dir, bool shared, const fsys::Ops& disk) {
  std::unique_ptr<DirBlobs> s(new DirBlobs(disk));
  s->shared_ = shared;
  s->blobs_ = dir / "blobs";
  s->tmp_ = dir / "tmp";
  s->pending_ = dir / "pending";
  for (const auto& d : {dir, s->blobs_, s->tmp_, s->pending_})
    if (auto r = makePrivateDir(d); !r) return fail(r.error());
  // Durable blobs are spread over 256 directories by their first two hex
  // digits; making them all now spares a check per stored blob.
  for (int i = 0; i < 256; ++i) {
    auto d = s->blobs_ / fmt::format("{:02x}", i);
    if (disk.mkdir(AT_FDCWD, d.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(sysError("mkdir", d.string(), errno));
    s->shardFds_[i] = disk.openat(AT_FDCWD, d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (s->shardFds_[i] < 0) return fail(sysError("open", d.string(), errno));
  }
  if (!shared) {
    s->packs_ = s->blobs_ / "packs";
    if (auto r = makePrivateDir(s->packs_); !r) return fail(r.error());
    s->packsFd_ = disk.openat(AT_FDCWD, s->packs_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (s->packsFd_ < 0) return fail(sysError("open", s->packs_.string(), errno));
    auto ix = PackIndex::open(s->packs_ / "index.db");
    if (!ix) return fail(ix.error());
    s->index_ = std::move(*ix);
    auto lengths = s->index_->packLengths();
    if (!lengths) return fail(lengths.error());
    if (!lengths->empty()) s->nextPack_ = lengths->rbegin()->first + 1;
    auto packs = listDir(disk, s->packs_);
    if (!packs) return fail(packs.error());
    for (const auto& name : *packs)
      if (auto id = packNumber(name)) s->nextPack_ = std::max(s->nextPack_, *id + 1);
  }
  s->tmpFd_ = disk.openat(AT_FDCWD, s->tmp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (s->tmpFd_ < 0) return fail(sysError("open", s->tmp_.string(), errno));
  // Not every file system has unnamed files, and linking one needs /proc.
  if (int fd = disk.openat(s->tmpFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    auto probe = "probe." + std::to_string(::getpid());
    auto proc = "/proc/self/fd/" + std::to_string(fd);
    s->unnamedFiles_ = disk.link(AT_FDCWD, proc.c_str(), s->tmpFd_, probe.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (s->unnamedFiles_) disk.unlink(s->tmpFd_, probe.c_str(), 0);
    ::close(fd);
  }
  // The server raises its open-file limit to the hard one; connections and
  // event streams need most of it.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max != RLIM_INFINITY)
    s->maxPending_ = std::clamp<std::size_t>(lim.rlim_max / 4, 64, 8192);

  return s;
}

Result<void> DirBlobs::forEach(const std::function<Result<void>(std::string_view)>& f) const {
  for (int i = 0; i < 256; ++i) {
    auto dir = blobs_ / fmt::format("{:02x}", i);
    auto names = listDir(disk_, dir);
    if (!names) return fail(names.error());
    for (const auto& name : *names)
      if (validHash(name) && name.compare(0, 2, dir.filename().string()) == 0)
        if (auto r = f(name); !r) return r;
  }
  if (!index_) return {};
  constexpr std::size_t kPage = 1024;
  std::optional<chunk::Digest> after;
  for (;;) {
    auto page = index_->hashes(after, kPage);
    if (!page) return fail(page.error());
    for (const auto& d : *page)
      if (auto r = f(chunk::hexOf(d)); !r) return r;
    if (page->size() < kPage) return {};
    after = page->back();
  }
}

void DirBlobs::dropUnflushed() {
  if (shared_) return;
  // pending/ holds the uploads of hubs that named them there first.
  for (const auto& d : {tmp_, pending_})
    if (auto names = listDir(disk_, d))
      for (const auto& name : *names) disk_.unlink(AT_FDCWD, (d / name).c_str(), 0);
  if (!index_) return;
  // Nothing is appended to a pack of an earlier run, so bytes past its
  // durable length are never read; cutting them off gives the space back.
  // A failure here leaves them for the next start.
  auto lengths = index_->packLengths();
  if (!lengths) return;
  auto packs = listDir(disk_, packs_);
  if (!packs) return;
  for (const auto& file : *packs) {
    auto id = packNumber(file);
    if (!id) continue;
    auto found = lengths->find(*id);
    std::uint64_t keep = found == lengths->end() ? 0 : found->second;
    auto name = packName(*id);
    struct stat st;
    if (disk_.fstatat(packsFd_, name.c_str(), &st, 0) != 0 || static_cast<std::uint64_t>(st.st_size) <= keep)
      continue;
    if (keep == 0) {
      disk_.unlink(packsFd_, name.c_str(), 0);
      continue;
    }
    int fd = disk_.openat(packsFd_, name.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) continue;
    if (disk_.ftruncate(fd, static_cast<off_t>(keep)) == 0) disk_.fsync(fd);
    ::close(fd);
  }
}

DirBlobs::DirBlobs(const fsys::Ops& disk) : disk_(disk) {
  for (int& fd : shardFds_) fd = -1;
}

DirBlobs::~DirBlobs() {
  // The flusher's last flush needs the directories below.
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  // Pending blobs that a failed flush left are lost as in a crash; their
  // temporary names go with them.
  pendingFiles_.clear();
  for (int fd : shardFds_)
    if (fd >= 0) ::close(fd);
  if (tmpFd_ >= 0) ::close(tmpFd_);
  if (packsFd_ >= 0) ::close(packsFd_);
}

std::optional<PackedBlob> DirBlobs::packed(const chunk::Digest& d) const {
  if (!index_) return std::nullopt;
  // An index that cannot be read answers as if the blob were not stored:
  // a client uploads it again, and no head names it meanwhile.
  auto found = index_->find(d);
  return found ? *found : std::nullopt;
}

bool DirBlobs::isDurable(const chunk::Digest& d) const {
  if (packed(d)) return true;
  if (!shared_)
    if (auto known = isFileBlob(d)) return *known;
  struct stat st;
  return disk_.fstatat(shardDir(d), BlobName(d).c, &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::optional<bool> DirBlobs::isFileBlob(const chunk::Digest& d) const {
  std::lock_guard lk(filesMu_);
  FileShard& shard = files_[d[0]];
  if (!shard.listed) {
    int fd = disk_.openat(shardDir(d), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    DIR* dir = fd >= 0 ? disk_.fdopendir(fd) : nullptr;
    if (dir == nullptr) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    std::vector<chunk::Digest> names;
    errno = 0;
    while (const dirent* e = disk_.readdir(dir)) {
      chunk::Digest n;
      if (!chunk::parseDigest(e->d_name, n) || n[0] != d[0]) continue;
      struct stat st;
      if (e->d_type == DT_REG || (e->d_type == DT_UNKNOWN && disk_.fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 &&
                                  S_ISREG(st.st_mode)))
        names.push_back(n);
    }
    bool ok = errno == 0;
    ::closedir(dir);
    if (!ok) return std::nullopt;
    std::sort(names.begin(), names.end());
    shard.names = std::move(names);
    shard.listed = true;
  }
  return std::binary_search(shard.names.begin(), shard.names.end(), d);
}

void DirBlobs::addFileBlob(const chunk::Digest& d) {
  std::lock_guard lk(filesMu_);
  FileShard& shard = files_[d[0]];
  if (!shard.listed) return;
  auto at = std::lower_bound(shard.names.begin(), shard.names.end(), d);
  if (at == shard.names.end() || *at != d) shard.names.insert(at, d);
}

fs::path DirBlobs::packPath(std::uint64_t id) const { return packs_ / packName(id); }

Result<std::shared_ptr<Pack>> DirBlobs::pack(std::uint64_t id) const {
  std::lock_guard lk(packMu_);
  if (auto it = open_.find(id); it != open_.end()) return it->second;
  // Readers in flight keep theirs open.
  if (open_.size() >= 64) {
    open_.clear();
    if (current_) open_[current_->id] = current_;
  }
  auto p = std::make_shared<Pack>();
  p->id = id;
  p->fd = disk_.openat(packsFd_, packName(id).c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (p->fd < 0) return fail(sysError("open", packPath(id).string(), errno));
  open_[id] = p;
  return p;
}

// An uploaded blob not yet durable: in a pack, or its open file, unnamed
// or under a temporary name in tmp/.
struct PendingFile {
  std::shared_ptr<Pack> pack;  // set: the blob is at offset in it
  std::uint64_t offset = 0;
  int fd = -1;
  int dir = -1;         // tmp/, where tmpName is
  const fsys::Ops* disk = nullptr;  // the store's
  std::string tmpName;  // empty for an unnamed file
  std::size_t size = 0;
  bool named = false;  // has its name in blobs/ (or its index entry) now
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!named && !tmpName.empty()) disk->unlink(dir, tmpName.c_str(), 0);
  }
};

std::shared_ptr<PendingFile> DirBlobs::pendingFile(const chunk::Digest& d) const {
  std::lock_guard lk(pendingMu_);
  auto it = pendingFiles_.find(d);
  return it == pendingFiles_.end() ? nullptr : it->second;
}

namespace {

constexpr std::size_t kMissingSlots = 1 << 18;  // 8 MiB

std::size_t missingSlot(const chunk::Digest& d) { return chunk::DigestHash{}(d) & (kMissingSlots - 1); }

}  // namespace

BlobStore::BlobState DirBlobs::blobState(std::string_view hash) const {
  chunk::Digest d;
  if (!chunk::parseDigest(hash, d)) return BlobState::Missing;
  // A blob stops being pending only after it got its name in blobs/, so
  // one not pending is durable or missing.
  if (pendingFile(d)) return BlobState::Pending;
  if (isDurable(d)) return BlobState::Durable;
  // Another hub on a shared directory stores blobs this one does not see.
  if (!shared_) {
    std::lock_guard lk(pendingMu_);
    if (missing_.empty()) missing_.resize(kMissingSlots);
    missing_[missingSlot(d)] = d;
  }
  return BlobState::Missing;
}

bool DirBlobs::mayBeDurable(const chunk::Digest& d) const {
  {
    std::lock_guard lk(pendingMu_);
    if (!missing_.empty() && missing_[missingSlot(d)] == d) return false;
  }
  return isDurable(d);
}

namespace {

// A blob at base in an open file: a pending file, a pack or a file of its
// own, kept open by hold while the blob is read.
class DirReader final : public BlobReader {
 public:
  DirReader(const fsys::Ops& disk, std::uint64_t size, int fd, std::uint64_t base, std::shared_ptr<const void> hold,
            std::function<std::string()> name)
      : BlobReader(size), disk_(disk), fd_(fd), base_(base), hold_(std::move(hold)), name_(std::move(name)) {}

  Result<std::size_t> read(std::uint64_t offset, std::span<char> buf) override {
    if (offset >= size()) return std::size_t{0};
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size() - offset));
    for (std::size_t got = 0; got < want;) {
      ssize_t n = disk_.pread(fd_, buf.data() + got, want - got, static_cast<off_t>(base_ + offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("read", name_(), errno));
      if (n == 0) return failf("read {}: short read", name_());
      got += static_cast<std::size_t>(n);
    }
    return want;
  }

 private:
  const fsys::Ops& disk_;
  int fd_;
  std::uint64_t base_;
  std::shared_ptr<const void> hold_;
  std::function<std::string()> name_;  // for errors only: not made for every read
};

// A descriptor closed with the last reader of it.
struct OwnFd {
  explicit OwnFd(int f) : fd(f) {}
  OwnFd(const OwnFd&) = delete;
  OwnFd& operator=(const OwnFd&) = delete;
  ~OwnFd() { ::close(fd); }
  int fd;
};

}  // namespace

Result<std::unique_ptr<BlobReader>> DirBlobs::openBlob(std::string_view hash) const {
  chunk::Digest d;
  if (!chunk::parseDigest(hash, d)) return fail(Error(fmt::format("unknown blob {}", hash), ErrorKind::NotExist));
  // The pending file (or pack) stays open for this read even if a flush
  // makes it durable meanwhile.
  if (auto p = pendingFile(d)) {
    int fd = p->pack ? p->pack->fd : p->fd;
    std::uint64_t at = p->pack ? p->offset : 0, size = p->size;
    return std::unique_ptr<BlobReader>(std::make_unique<DirReader>(
        disk_, size, fd, at, std::move(p), [d] { return fmt::format("pending blob {}", chunk::hexOf(d)); }));
  }
  if (auto b = packed(d)) {
    auto p = pack(b->pack);
    if (!p) return fail(p.error());
    int fd = (*p)->fd;
    return std::unique_ptr<BlobReader>(std::make_unique<DirReader>(
        disk_, b->size, fd, b->offset, std::move(*p), [this, id = b->pack] { return packPath(id).string(); }));
  }
  int fd = disk_.openat(shardDir(d), BlobName(d).c, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0 && errno == ENOENT) return fail(Error(fmt::format("unknown blob {}", hash), ErrorKind::NotExist));
  auto name = [this, h = std::string(hash)] { return (blobs_ / h.substr(0, 2) / h).string(); };
  if (fd < 0) return fail(sysError("open", name(), errno));
  auto own = std::make_shared<OwnFd>(fd);
  struct stat st;
  if (disk_.fstat(fd, &st) != 0) return fail(sysError("stat", name(), errno));
  return std::unique_ptr<BlobReader>(
      std::make_unique<DirReader>(disk_, static_cast<std::uint64_t>(st.st_size), fd, 0, std::move(own), std::move(name)));
}

// An upload: into memory while it may still be packed, into a pending
// file of its own once it is too large for a pack (or where blobs are not
// packed); nothing when the blob was stored already.
class DirUpload final : public BlobUpload {
 public:
  DirUpload(DirBlobs& store, std::string_view hash) : store_(store), hash_(hash) {}
  bool wanted = false;
  std::shared_ptr<PendingFile> file;
  std::string held;  // the bytes so far, while there is no file

 protected:
  bool storing() const override { return wanted; }
  Result<void> keep(std::string_view bytes) override {
    if (!file) {
      if (held.size() + bytes.size() <= kPackedBlobMax) {
        held.append(bytes);
        return {};
      }
      auto f = store_.newPendingFile(hash_);
      if (!f) return fail(f.error());
      file = std::move(*f);
      std::string before;
      before.swap(held);
      if (auto r = writeAll(before); !r) return r;
    }
    return writeAll(bytes);
  }

 private:
  Result<void> writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = store_.disk_.write(file->fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", store_.tmp_.string(), errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

  DirBlobs& store_;
  std::string hash_;
};

Result<std::shared_ptr<PendingFile>> DirBlobs::newPendingFile(std::string_view hash) {
  auto file = std::make_shared<PendingFile>();
  file->dir = tmpFd_;
  file->disk = &disk_;
  for (int attempt = 0; file->fd < 0; ++attempt) {
    if (unnamedFiles_) {
      file->fd = disk_.openat(tmpFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } else {
      auto suffix = randomBytes(8);
      if (!suffix) return fail(suffix.error());
      file->tmpName = std::string(hash) + "." + hexEncode(*suffix);
      file->fd = disk_.openat(tmpFd_, file->tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (file->fd >= 0) break;
    int err = errno;
    file->tmpName.clear();
    // Out of descriptors: the pending blobs hold many of them.
    if (attempt == 0 && (err == EMFILE || err == ENFILE) && makeAllDurable()) continue;
    return fail(sysError("create", tmp_.string(), err));
  }
  return file;
}

Result<std::vector<std::shared_ptr<PendingFile>>> DirBlobs::appendToPack(std::span<const std::string_view> blobs) {
  std::vector<std::shared_ptr<PendingFile>> files;
  files.reserve(blobs.size());
  std::size_t total = 0;
  for (auto b : blobs) total += b.size();
  std::vector<iovec> iov;
  std::unique_ptr<char, decltype(&std::free)> staging(nullptr, &std::free);
  std::lock_guard lk(packMu_);
  // Where the next blob of this call goes in the pack.
  auto start = [&](const Pack& p) {
    return total >= kDirectMin && p.direct >= 0 ? alignUp(p.end) : p.end;
  };
  for (std::size_t i = 0; i < blobs.size();) {
    if (!current_ || current_->failed || start(*current_) + blobs[i].size() > kPackBytes) {
      auto p = std::make_shared<Pack>();
      while (p->fd < 0) {
        p->id = nextPack_++;
        p->fd = disk_.openat(packsFd_, packName(p->id).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (p->fd < 0 && errno != EEXIST) return fail(sysError("create", packPath(p->id).string(), errno));
      }
      // Where the file system takes no direct writes, every write goes
      // through the page cache.
      if (directWrites_) {
        p->direct = disk_.openat(packsFd_, packName(p->id).c_str(), O_WRONLY | O_DIRECT | O_CLOEXEC, 0);
        if (p->direct < 0) directWrites_ = false;
      }
      current_ = p;
      open_[p->id] = p;
    }
    Pack& p = *current_;
    const std::size_t first = i;
    std::uint64_t at = start(p);
    int err = 0;
    if (total >= kDirectMin && p.direct >= 0) {
      // As many blobs as fit the pack and the buffer, copied back to back
      // into whole blocks from a block boundary; the padding is never read.
      std::size_t len = 0;
      for (; i < blobs.size() && at + len + blobs[i].size() <= kPackBytes; ++i) {
        if (len > 0 && alignUp(len + blobs[i].size()) > kDirectChunk) break;
        len += blobs[i].size();
      }
      std::size_t padded = alignUp(len);
      if (!staging) {
        staging.reset(static_cast<char*>(std::aligned_alloc(kDirectAlign, std::max(padded, kDirectChunk))));
        if (!staging) return fail(sysError("write", packPath(p.id).string(), ENOMEM));
      }
      char* out = staging.get();
      for (std::size_t k = first; k < i; ++k) out = std::copy(blobs[k].begin(), blobs[k].end(), out);
      std::fill(out, staging.get() + padded, '\0');
      iov.assign(1, iovec{staging.get(), padded});
      err = writeAllAt(disk_, p.direct, iov, at);
      if (err == EINVAL) {
        // A file system that opens files for direct writes but refuses
        // them: the page cache from now on.
        directWrites_ = false;
        ::close(std::exchange(p.direct, -1));
        i = first;
        continue;
      }
      if (err == 0) p.end = at + padded;
    } else {
      // As many blobs as the pack takes, back to back in one write.
      std::uint64_t end = p.end;
      iov.clear();
      for (; i < blobs.size() && end + blobs[i].size() <= kPackBytes; ++i) {
        iov.push_back(iovec{const_cast<char*>(blobs[i].data()), blobs[i].size()});
        end += blobs[i].size();
      }
      err = writeAllAt(disk_, p.fd, iov, p.end);
      if (err == 0) p.end = end;
    }
    // What a failed write left is overwritten by the next blobs.
    if (err != 0) return fail(sysError("write", packPath(p.id).string(), err));
    for (std::size_t k = first; k < i; ++k) {
      auto file = std::make_shared<PendingFile>();
      file->pack = current_;
      file->offset = at;
      file->size = blobs[k].size();
      at += blobs[k].size();
      files.push_back(std::move(file));
    }
  }
  return files;
}

Result<std::vector<char>> DirBlobs::addPending(std::span<const chunk::Digest> hashes,
                                               std::span<const std::shared_ptr<PendingFile>> files) {
  std::vector<char> added(hashes.size(), 0);
  std::size_t pending;
  {
    std::lock_guard lk(pendingMu_);
    // Another upload of the same bytes may have got there first. (One that
    // a flush made durable meanwhile is kept twice, which is harmless: not
    // worth a lookup per upload.)
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      added[i] = pendingFiles_.try_emplace(hashes[i], files[i]).second;
      if (!missing_.empty())
        if (auto& slot = missing_[missingSlot(hashes[i])]; slot == hashes[i]) slot = chunk::Digest{};
    }
    pending = pendingFiles_.size();
  }
  if (shared_) return added;  // made durable by the caller
  if (pending >= maxPending_) {
    if (auto r = makeAllDurable(); !r) return fail(r.error());
  } else if (flushing_) {
    std::lock_guard lk(unflushedMu_);
    for (std::size_t i = 0; i < hashes.size(); ++i) {
      if (!added[i]) continue;
      unflushed_.push_back(hashes[i]);
      unflushedBytes_ += files[i]->size;
      // A blob too large for a pack is nearly always a manifest, which a
      // push names next: flushed at once, while the push is on its way.
      unflushedOwnFile_ |= files[i]->pack == nullptr;
    }
    if (flushDue()) unflushedCv_.notify_one();
  }
  return added;
}

Result<std::unique_ptr<BlobUpload>> DirBlobs::beginUpload(std::string_view hash) {
  chunk::Digest d;
  if (!chunk::parseDigest(hash, d))
    return fail(Error(fmt::format("invalid blob hash {}", quote(hash)), ErrorKind::Invalid));
  auto up = std::make_unique<DirUpload>(*this, hash);
  // Bytes stored already are only hashed, to check the upload.
  if (pendingFile(d) || mayBeDurable(d)) return up;
  up->wanted = true;
  if (packsFd_ < 0) {
    auto file = newPendingFile(hash);
    if (!file) return fail(file.error());
    up->file = std::move(*file);
  }
  return up;
}

Result<bool> DirBlobs::finishUpload(std::string_view hash, BlobUpload& upload) {
  auto* up = dynamic_cast<DirUpload*>(&upload);
  if (up == nullptr) return failf("blob {}: upload begun elsewhere", hash);
  if (!up->wanted) return false;
  up->wanted = false;
  chunk::Digest d;
  if (!chunk::parseDigest(hash, d)) return failf("invalid blob hash {}", quote(hash));
  std::shared_ptr<PendingFile> file = std::move(up->file);
  if (file) {
    file->size = static_cast<std::size_t>(up->size());
  } else {
    std::string_view bytes = up->held;
    auto packed = appendToPack({&bytes, 1});
    std::string().swap(up->held);
    if (!packed) return fail(packed.error());
    file = std::move(packed->front());
  }
  auto added = addPending({&d, 1}, {&file, 1});
  if (!added) return fail(added.error());
  if (!(*added)[0]) return false;
  if (shared_)
    if (auto r = makeDurable(std::span<const chunk::Digest>(&d, 1)); !r) return fail(r.error());
  return true;
}

Result<void> DirBlobs::storeBlobs(std::span<const WholeBlob> blobs, std::vector<char>& stored) {
  if (packsFd_ < 0) return BlobStore::storeBlobs(blobs, stored);
  stored.assign(blobs.size(), 0);
  std::vector<char> pending(blobs.size(), 0);
  {
    std::lock_guard lk(pendingMu_);
    for (std::size_t i = 0; i < blobs.size(); ++i) pending[i] = pendingFiles_.contains(blobs[i].digest);
  }
  // The new ones go to the pack together; one too large for a pack goes
  // as an upload of its own would. A blob twice in the batch is written
  // twice and recorded once, as two uploads of it would be.
  std::vector<std::size_t> packing;
  std::vector<std::string_view> bytes;
  std::vector<chunk::Digest> hashes;
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (pending[i] || mayBeDurable(blobs[i].digest)) continue;
    if (blobs[i].bytes.size() > kPackedBlobMax) {
      std::vector<char> one;
      if (auto r = BlobStore::storeBlobs(blobs.subspan(i, 1), one); !r) return r;
      stored[i] = one[0];
      continue;
    }
    packing.push_back(i);
    bytes.push_back(blobs[i].bytes);
    hashes.push_back(blobs[i].digest);
  }
  if (packing.empty()) return {};
  auto files = appendToPack(bytes);
  if (!files) return fail(files.error());
  auto added = addPending(hashes, *files);
  if (!added) return fail(added.error());
  for (std::size_t k = 0; k < packing.size(); ++k) stored[packing[k]] = (*added)[k];
  return {};
}

Result<void> DirBlobs::makeAllDurable() {
  std::vector<chunk::Digest> all;
  {
    std::lock_guard lk(pendingMu_);
    all.reserve(pendingFiles_.size());
    for (const auto& [h, f] : pendingFiles_) all.push_back(h);
  }
  return makeDurable(all);
}

Result<void> DirBlobs::makeDurable(const std::vector<std::string_view>& hashes) {
  std::vector<chunk::Digest> ds(hashes.size());
  for (std::size_t i = 0; i < hashes.size(); ++i)
    if (!chunk::parseDigest(hashes[i], ds[i])) return failf("invalid blob hash {}", quote(hashes[i]));
  return makeDurable(std::span<const chunk::Digest>(ds));
}

Result<void> DirBlobs::makeDurable(std::span<const chunk::Digest> hashes) {
  // Taken even when nothing is left to do: a push that found its blobs
  // durable must not name them before the flush that made them so finished.
  std::lock_guard lk(durableMu_);
  std::vector<std::pair<chunk::Digest, std::shared_ptr<PendingFile>>> naming, indexing;
  std::vector<chunk::Digest> settled;  // not pending: durable, unless dropped
  {
    std::lock_guard plk(pendingMu_);
    for (const auto& h : hashes) {
      auto it = pendingFiles_.find(h);
      if (it == pendingFiles_.end()) {
        settled.push_back(h);
      } else if (!it->second->named) {
        it->second->named = true;  // also marks it taken, against a repeated hash
        (it->second->pack ? indexing : naming).emplace_back(it->first, it->second);
      }
    }
  }
  Result<void> out;
  bool indexed = false;
  std::vector<std::shared_ptr<Pack>> failed;
  if (!indexing.empty()) {
    // The packs' bytes, and the names of new packs, reach the disk before
    // the index names their blobs, in one transaction.
    std::set<std::shared_ptr<Pack>> packs;
    for (const auto& [h, f] : indexing) packs.insert(f->pack);
    for (const auto& p : packs) {
      int rc = disk_.fsync(p->fd);
      if (rc == 0 && !p->named) rc = disk_.fsync(packsFd_);
      if (rc != 0) {
        if (out) out = fail(sysError("flush", packPath(p->id).string(), errno));
        failed.push_back(p);
        continue;
      }
      p->named = true;
    }
    if (out) {
      std::vector<std::pair<chunk::Digest, PackedBlob>> rows;
      rows.reserve(indexing.size());
      for (const auto& [h, f] : indexing) rows.emplace_back(h, PackedBlob{f->pack->id, f->offset, f->size});
      out = index_->add(rows);
      indexed = out.has_value();
    }
  }
  // For files of their own: their bytes reach the disk, then their names
  // are made, then the names reach the disk: a blob has its name in blobs/
  // only once its bytes are on disk. A few files (a push's manifest) are
  // flushed one by one with their directories; more take one flush of the
  // whole file system each time, which costs about what one file does but
  // also carries whatever else is waiting to be written.
  std::size_t done = 0;  // naming[0, done) have their names
  const bool each = naming.size() <= kFlushEachMax;
  if (out && !naming.empty()) {
    if (!each) out = syncFileSystem(disk_, tmpFd_, tmp_);
    for (std::size_t i = 0; each && out && i < naming.size(); ++i)
      if (disk_.fsync(naming[i].second->fd) != 0)
        out = fail(sysError("flush", tmp_.string(), errno));
    for (; out && done < naming.size(); ++done) {
      auto& [h, f] = naming[done];
      BlobName name(h);
      int rc;
      if (f->tmpName.empty()) {
        char proc[40];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
        rc = disk_.link(AT_FDCWD, proc, shardDir(h), name.c, AT_SYMLINK_FOLLOW);
        if (rc != 0 && errno == EEXIST) rc = 0;  // durable already
      } else {
        rc = disk_.rename(tmpFd_, f->tmpName.c_str(), shardDir(h), name.c, 0);
      }
      if (rc != 0) {
        out = fail(sysError("name", (blobs_ / std::string(name.c, 2) / name.c).string(), errno));
        break;
      }
      addFileBlob(h);
    }
  }
  {
    std::lock_guard plk(pendingMu_);
    // The rest stays pending for a later flush.
    for (std::size_t i = done; i < naming.size(); ++i) naming[i].second->named = false;
    for (std::size_t i = 0; i < done; ++i) pendingFiles_.erase(naming[i].first);
    for (auto& [h, f] : indexing) {
      if (indexed)
        pendingFiles_.erase(h);
      else
        f->named = false;
    }
    // A failed flush may have lost what the pack held since its last
    // good one: those blobs are dropped, to be uploaded again.
    for (const auto& p : failed) std::erase_if(pendingFiles_, [&](const auto& kv) { return kv.second->pack == p; });
  }
  if (!failed.empty()) {
    std::lock_guard plk(packMu_);
    for (const auto& p : failed) p->failed = true;
  }
  if (!out) return out;
  if (done > 0 && !each) {
    if (auto r = syncFileSystem(disk_, tmpFd_, tmp_); !r) return r;
  } else if (done > 0) {
    std::set<int> dirs;
    for (std::size_t i = 0; i < done; ++i) dirs.insert(shardDir(naming[i].first));
    for (int dir : dirs)
      if (disk_.fsync(dir) != 0) return fail(sysError("flush", blobs_.string(), errno));
  }
  // A blob that was pending when the caller looked may have been dropped
  // since by a failed flush.
  for (const auto& h : settled)
    if (!isDurable(h)) return failf("blob {} was lost before it reached the disk", chunk::hexOf(h));
  return {};
}

void DirBlobs::flushInBackground() {
  if (shared_) return;
  flushing_ = true;
  flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
}

bool DirBlobs::flushDue() const {
  return unflushedOwnFile_ || unflushedBytes_ >= kFlushBytes ||
         unflushed_.size() >= std::min(kFlushBlobs, maxPending_ / 2);
}

void DirBlobs::flushLoop(std::stop_token stop) {
  std::unique_lock lk(unflushedMu_);
  while (!stop.stop_requested()) {
    // A batch goes once it is large, or when uploads slowed down.
    unflushedCv_.wait_for(lk, stop, kFlushPause, [&] { return flushDue(); });
    if (unflushed_.empty() || stop.stop_requested()) continue;
    std::vector<chunk::Digest> batch;
    batch.swap(unflushed_);
    unflushedBytes_ = 0;
    unflushedOwnFile_ = false;
    lk.unlock();
    // A failure here is met again by the push that needs these blobs.
    (void)makeDurable(batch);
    lk.lock();
  }
  // A clean stop keeps what was uploaded: only a crash drops pending blobs.
  (void)makeAllDurable();
}

}  // namespace varnix::hub
