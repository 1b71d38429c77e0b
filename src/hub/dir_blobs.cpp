#include "hub/dir_blobs.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fsys.hpp"
#include "common/json.hpp"
#include "hub/crypto.hpp"

namespace varnix::hub {
namespace fs = std::filesystem;

namespace {

// The bytes of the open file fd (closed here), or nullopt when it is
// longer than max; p names it in errors.
Result<std::optional<std::string>> readFile(int fd, const fs::path& p, std::size_t max) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (fsys::ops().fstat(fd, &st) != 0) return fail(sysError("stat", p.string(), errno));
  auto size = static_cast<std::size_t>(st.st_size);
  if (size > max) return std::optional<std::string>();
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = fsys::ops().read(fd, data.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", p.string(), errno));
    if (n == 0) return failf("read {}: short read", p.string());
    got += static_cast<std::size_t>(n);
  }
  return std::optional<std::string>(std::move(data));
}

// Background flushes take batches of pending blobs of about this size.
constexpr std::size_t kFlushBytes = 64u << 20;
constexpr std::size_t kFlushBlobs = 4096;
constexpr auto kFlushPause = std::chrono::seconds(1);

// Flushes everything written to the file system that holds the directory
// open as fd; dir names it in errors.
Result<void> syncFileSystem(int fd, const fs::path& dir) {
  if (fsys::ops().syncfs(fd) != 0) return fail(sysError("syncfs", dir.string(), errno));
  return {};
}

// hash as a file name: NUL-terminated, no allocation.
struct BlobName {
  explicit BlobName(std::string_view hash) {
    auto n = std::min(hash.size(), sizeof(c) - 1);
    std::copy_n(hash.data(), n, c);
    c[n] = '\0';
  }
  char c[65];
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

Result<std::unique_ptr<DirBlobs>> DirBlobs::open(const fs::path& dir, bool shared) {
  std::unique_ptr<DirBlobs> s(new DirBlobs());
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
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", d.string(), errno));
    s->shardFds_[i] = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->shardFds_[i] < 0) return fail(sysError("open", d.string(), errno));
  }
  s->tmpFd_ = ::open(s->tmp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->tmpFd_ < 0) return fail(sysError("open", s->tmp_.string(), errno));
  // Not every file system has unnamed files, and linking one needs /proc.
  if (int fd = ::openat(s->tmpFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    auto probe = "probe." + std::to_string(::getpid());
    auto proc = "/proc/self/fd/" + std::to_string(fd);
    s->unnamedFiles_ = ::linkat(AT_FDCWD, proc.c_str(), s->tmpFd_, probe.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (s->unnamedFiles_) ::unlinkat(s->tmpFd_, probe.c_str(), 0);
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
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (validHash(name) && name.compare(0, 2, dir.filename().string()) == 0)
        if (auto r = f(name); !r) return r;
    }
    if (ec) return fail(sysError("list", dir.string(), ec.value()));
  }
  return {};
}

void DirBlobs::dropUnflushed() {
  std::error_code ec;
  // pending/ holds the uploads of hubs that named them there first.
  for (const auto& d : {tmp_, pending_})
    for (const auto& e : fs::directory_iterator(d, ec)) fs::remove(e.path(), ec);
}

DirBlobs::DirBlobs() {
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
}

int DirBlobs::shardDir(std::string_view hash) const {
  if (hash.size() < 2) return -1;
  int hi = hexDigit(hash[0]), lo = hexDigit(hash[1]);
  return hi < 0 || lo < 0 ? -1 : shardFds_[hi * 16 + lo];
}

bool DirBlobs::isDurable(std::string_view hash) const {
  int dir = shardDir(hash);
  struct stat st;
  return dir >= 0 && fsys::ops().fstatat(dir, BlobName(hash).c, &st, 0) == 0 && S_ISREG(st.st_mode);
}

// An uploaded blob not yet durable: its open file, unnamed or under a
// temporary name in tmp/.
struct PendingFile {
  int fd = -1;
  int dir = -1;         // tmp/, where tmpName is
  std::string tmpName;  // empty for an unnamed file
  std::size_t size = 0;
  bool named = false;  // has its name in blobs/ now
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!named && !tmpName.empty()) ::unlinkat(dir, tmpName.c_str(), 0);
  }
};

std::shared_ptr<PendingFile> DirBlobs::pendingFile(std::string_view hash) const {
  std::lock_guard lk(pendingMu_);
  auto it = pendingFiles_.find(hash);
  return it == pendingFiles_.end() ? nullptr : it->second;
}

BlobStore::BlobState DirBlobs::blobState(std::string_view hash) const {
  // A blob stops being pending only after it got its name in blobs/, so
  // one not pending is durable or missing.
  if (pendingFile(hash)) return BlobState::Pending;
  return isDurable(hash) ? BlobState::Durable : BlobState::Missing;
}

std::optional<fs::path> DirBlobs::findBlob(std::string_view hash) const {
  if (!isDurable(hash)) return std::nullopt;
  return blobs_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

Result<std::optional<std::string>> DirBlobs::readBlobUpTo(std::string_view hash, std::size_t max) const {
  // The pending file stays open for this read even if a flush names it
  // meanwhile.
  if (auto p = pendingFile(hash)) {
    if (p->size > max) return std::optional<std::string>();
    std::string data(p->size, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = fsys::ops().pread(p->fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failf("read pending blob {}: {}", hash, n < 0 ? std::strerror(errno) : "short read");
      got += static_cast<std::size_t>(n);
    }
    return std::optional<std::string>(std::move(data));
  }
  int dir = shardDir(hash);
  int fd = dir < 0 ? -1 : fsys::ops().openat(dir, BlobName(hash).c, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0 && (dir < 0 || errno == ENOENT))
    return fail(Error(fmt::format("unknown blob {}", hash), ErrorKind::NotExist));
  auto path = blobs_ / std::string(hash.substr(0, 2)) / std::string(hash);
  if (fd < 0) return fail(sysError("open", path.string(), errno));
  return readFile(fd, path, max);
}

// An upload into a pending file; none when the blob was stored already.
class DirUpload final : public BlobUpload {
 public:
  explicit DirUpload(const fs::path& dir) : dir_(dir) {}
  std::shared_ptr<PendingFile> file;

 protected:
  bool storing() const override { return file != nullptr; }
  Result<void> keep(std::string_view bytes) override {
    while (!bytes.empty()) {
      ssize_t n = fsys::ops().write(file->fd, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", dir_.string(), errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  const fs::path& dir_;  // for error messages
};

Result<std::unique_ptr<BlobUpload>> DirBlobs::beginUpload(std::string_view hash) {
  if (shardDir(hash) < 0) return fail(Error(fmt::format("invalid blob hash {}", quote(hash)), ErrorKind::Invalid));
  auto up = std::make_unique<DirUpload>(tmp_);
  // Bytes stored already are only hashed, to check the upload.
  if (blobState(hash) != BlobState::Missing) return up;
  auto file = std::make_shared<PendingFile>();
  file->dir = tmpFd_;
  for (int attempt = 0; file->fd < 0; ++attempt) {
    if (unnamedFiles_) {
      file->fd = fsys::ops().openat(tmpFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } else {
      auto suffix = randomBytes(8);
      if (!suffix) return fail(suffix.error());
      file->tmpName = std::string(hash) + "." + hexEncode(*suffix);
      file->fd = fsys::ops().openat(tmpFd_, file->tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (file->fd >= 0) break;
    int err = errno;
    file->tmpName.clear();
    // Out of descriptors: the pending blobs hold many of them.
    if (attempt == 0 && (err == EMFILE || err == ENFILE) && makeAllDurable()) continue;
    return fail(sysError("create", tmp_.string(), err));
  }
  up->file = std::move(file);
  return up;
}

Result<bool> DirBlobs::finishUpload(std::string_view hash, BlobUpload& upload) {
  auto* up = dynamic_cast<DirUpload*>(&upload);
  if (up == nullptr) return failf("blob {}: upload begun elsewhere", hash);
  if (!up->file) return false;
  auto file = std::move(up->file);
  file->size = static_cast<std::size_t>(up->size());
  std::size_t pending;
  {
    std::lock_guard lk(pendingMu_);
    // Another upload of the same bytes may have got there first, or a
    // flush may have named it meanwhile.
    if (isDurable(hash) || !pendingFiles_.try_emplace(std::string(hash), file).second) return false;
    pending = pendingFiles_.size();
  }
  if (shared_) {
    if (auto r = makeDurable({hash}); !r) return fail(r.error());
  } else if (pending >= maxPending_) {
    if (auto r = makeAllDurable(); !r) return fail(r.error());
  } else if (flushing_) {
    std::lock_guard lk(unflushedMu_);
    unflushed_.emplace_back(hash);
    unflushedBytes_ += file->size;
    if (unflushedBytes_ >= kFlushBytes || unflushed_.size() >= std::min(kFlushBlobs, maxPending_ / 2))
      unflushedCv_.notify_one();
  }
  return true;
}

Result<void> DirBlobs::makeAllDurable() {
  std::vector<std::string> all;
  {
    std::lock_guard lk(pendingMu_);
    for (const auto& [h, f] : pendingFiles_) all.push_back(h);
  }
  return makeDurable(std::vector<std::string_view>(all.begin(), all.end()));
}

Result<void> DirBlobs::makeDurable(const std::vector<std::string_view>& hashes) {
  // Taken even when nothing is left to do: a push that found its blobs
  // durable must not name them before the flush that named them finished.
  std::lock_guard lk(durableMu_);
  std::vector<std::pair<std::string_view, std::shared_ptr<PendingFile>>> naming;
  {
    std::lock_guard plk(pendingMu_);
    for (auto h : hashes)
      if (auto it = pendingFiles_.find(h); it != pendingFiles_.end() && !it->second->named) {
        it->second->named = true;  // also marks it taken, against a repeated hash
        naming.emplace_back(it->first, it->second);
      }
  }
  if (naming.empty()) return {};
  // One flush for the bytes of all of them, then the names, then one flush
  // for the names: a blob has its name in blobs/ only once its bytes are on
  // disk.
  Result<void> out = syncFileSystem(tmpFd_, tmp_);
  std::size_t done = 0;  // naming[0, done) have their names
  for (; out && done < naming.size(); ++done) {
    auto& [h, f] = naming[done];
    BlobName name(h);
    int rc;
    if (f->tmpName.empty()) {
      char proc[40];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
      rc = fsys::ops().link(AT_FDCWD, proc, shardDir(h), name.c, AT_SYMLINK_FOLLOW);
      if (rc != 0 && errno == EEXIST) rc = 0;  // durable already
    } else {
      rc = fsys::ops().rename(tmpFd_, f->tmpName.c_str(), shardDir(h), name.c, 0);
    }
    if (rc != 0) {
      out = fail(sysError("name", (blobs_ / std::string(h.substr(0, 2)) / name.c).string(), errno));
      break;
    }
  }
  {
    std::lock_guard plk(pendingMu_);
    // The rest stays pending for a later flush.
    for (std::size_t i = done; i < naming.size(); ++i) naming[i].second->named = false;
    for (std::size_t i = 0; i < done; ++i) pendingFiles_.erase(pendingFiles_.find(naming[i].first));
  }
  if (!out) return out;
  return syncFileSystem(tmpFd_, tmp_);
}

void DirBlobs::flushInBackground() {
  flushing_ = true;
  flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
}

void DirBlobs::flushLoop(std::stop_token stop) {
  std::unique_lock lk(unflushedMu_);
  while (!stop.stop_requested()) {
    // A batch goes once it is large, or when uploads slowed down.
    unflushedCv_.wait_for(lk, stop, kFlushPause,
                          [&] { return unflushedBytes_ >= kFlushBytes || unflushed_.size() >= kFlushBlobs; });
    if (unflushed_.empty() || stop.stop_requested()) continue;
    std::vector<std::string> batch;
    batch.swap(unflushed_);
    unflushedBytes_ = 0;
    lk.unlock();
    // A failure here is met again by the push that needs these blobs.
    (void)makeDurable(std::vector<std::string_view>(batch.begin(), batch.end()));
    lk.lock();
  }
  // A clean stop keeps what was uploaded: only a crash drops pending blobs.
  (void)makeAllDurable();
}

}  // namespace varnix::hub
