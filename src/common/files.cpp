/*
 * Reads, writes and locks files, and handles path text without touching the disk. writeFileAtomic
 * takes an exclusive temporary name from createTemp, fills it with writeAll, then renames it over
 * the target. readFile sizes its buffer from fstat, and mkdirAll recurses upward through dirName.
 */
#include "common/files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "common/fsys.hpp"

namespace varnix {
namespace {

uint32_t randomNumber() {
  // Each thread has its own generator, seeded once, so callers on several threads share no state.
  static thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<uint32_t>(gen());
}

Result<void> writeAll(const fsys::Ops& fs, int fd, std::string_view bytes, const std::string& name) {
  while (!bytes.empty()) {
    // A partial write advances the view and the loop writes the rest; EINTR repeats the call.
    ssize_t n = fs.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", name, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path, const fsys::Ops& fs, int openFlags) {
  int fd = fs.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | openFlags, 0);
  if (fd < 0) return fail(sysError("open", path, errno));
  // Read straight into a string sized from fstat: growing it by appends
  // copies and faults in a large file several times over.
  struct stat st;
  // One byte past the size lets the read that meets end of file fit without growing; an empty or
  // unstatable file starts at 65536.
  std::size_t cap = fs.fstat(fd, &st) == 0 && st.st_size > 0 ? static_cast<std::size_t>(st.st_size) + 1 : 65536;
  std::string out;
  std::size_t len = 0;
  while (true) {
    // A full buffer at least doubles; a 100-byte file gets 101 bytes, reads 100, then reads 0 into
    // the spare byte.
    if (len == out.size()) out.resize(std::max(cap, 2 * len));
    ssize_t n = fs.read(fd, out.data() + len, out.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(sysError("read", path, e));
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(len);
  return out;
}

Result<void> mkdirAll(const std::string& path, mode_t mode, const fsys::Ops& fs) {
  struct stat st;
  // An existing non-directory fails with ENOTDIR's message rather than being replaced.
  if (fs.fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // Recursion ends at ".", "/" or a path that dirName leaves unchanged, so "a/b/c" makes a, then
  // a/b, then a/b/c.
  if (parent != path && parent != "." && parent != "/") {
    if (auto r = mkdirAll(parent, mode, fs); !r) return r;
  }
  if (fs.mkdir(AT_FDCWD, path.c_str(), mode) != 0) {
    int e = errno;
    // Lost a race with another creator: fine when it is a directory now.
    if (e == EEXIST && fs.fstatat(AT_FDCWD, path.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, e));
  }
  return {};
}

Result<int> createTemp(const std::string& dir, std::string_view pattern, std::string* name, const fsys::Ops& fs) {
  // Only the last star is replaced; without one, npos makes the prefix the whole pattern and the
  // suffix empty.
  size_t star = pattern.rfind('*');
  std::string prefix(pattern.substr(0, star));
  std::string suffix(star == std::string_view::npos ? "" : pattern.substr(star + 1));
  std::string base = dir.empty() ? "." : dir;
  // O_EXCL turns a taken name into EEXIST, the only error that tries another number; after 10000
  // tries the error kind is Exist.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string path = base + "/" + prefix + std::to_string(randomNumber()) + suffix;
    int fd = fs.openat(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      *name = std::move(path);
      return fd;
    }
    if (errno != EEXIST) return fail(sysError("open", path, errno));
  }
  return fail(Error("createtemp " + base + "/" + std::string(pattern) + ": no unused name found", ErrorKind::Exist));
}

Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode, std::string_view tempPattern,
                             bool durable, const fsys::Ops& fs) {
  std::string dir = dirName(path);
  std::string tmp;
  auto fd = createTemp(dir, tempPattern, &tmp, fs);
  if (!fd) return fail(fd.error());
  // Each failure after the temporary file exists unlinks it here; callers close the descriptor
  // before calling.
  auto cleanup = [&](Error e) -> Result<void> {
    fs.unlink(AT_FDCWD, tmp.c_str(), 0);
    return fail(std::move(e));
  };
  if (auto w = writeAll(fs, *fd, bytes, tmp); !w) {
    ::close(*fd);
    return cleanup(w.error());
  }
  if (durable && fs.fsync(*fd) != 0) {
    int e = errno;
    ::close(*fd);
    return cleanup(sysError("sync", tmp, e));
  }
  if (fs.fchmod(*fd, mode) != 0) {
    int e = errno;
    ::close(*fd);
    return cleanup(sysError("chmod", tmp, e));
  }
  if (::close(*fd) != 0) return cleanup(sysError("close", tmp, errno));
  if (fs.rename(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), 0) != 0)
    return cleanup(sysError("rename", tmp + " " + path, errno));
  if (!durable) return {};
  // Make the rename itself durable; the data already is.
  int dfd = fs.openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  // A directory that cannot be opened or flushed is ignored, because the rename has already
  // happened.
  if (dfd >= 0) {
    fs.fsync(dfd);
    ::close(dfd);
  }
  return {};
}

bool isTTY(int fd) {
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  // Rooted paths drop ".." at the top, and relative ones keep leading ones: "/../a//./b/.." gives
  // "/a", and "../x/../.." gives "../..".
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(el);
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  // With one side empty the other is only cleaned; both empty give ".".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(std::string(a) + "/" + std::string(b));
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  // "a" gives ".", "/a" gives "/", and "a/b/" gives "a/b" because its last slash is the trailing
  // one.
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return cleanPath(path.substr(0, slash));
}


FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    // The held descriptor is closed first, dropping its lock, before taking the other's; the
    // source is left empty.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);
}

Result<FileLock> lockFile(const std::string& path, std::stop_token stop, const std::function<void()>& waiting) {
  if (auto r = mkdirAll(dirName(path), 0700); !r) return fail(r.error());
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(sysError("open", path, errno));
  FileLock lock(fd);
  bool told = false;
  // flock cannot be woken by a stop request, so a busy lock is tried again
  // every few milliseconds instead of waited for in the kernel.
  std::mutex mu;
  std::condition_variable_any cv;
  for (;;) {
    // EWOULDBLOCK means another holder has the lock; any other errno fails at once.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return fail(sysError("lock", path, errno));
    if (!told && waiting) waiting();
    told = true;
    std::unique_lock lk(mu);
    // The predicate never holds, so this is a 20 ms pause that a stop cuts short.
    cv.wait_for(lk, stop, std::chrono::milliseconds(20), [] { return false; });
    // Checked only after a busy try, so a stop that was already requested still takes a free lock.
    if (stop.stop_requested()) return fail(Error("waiting for " + path + " canceled", ErrorKind::Canceled));
  }
}

}  // namespace varnix
