// A file system for the engine, the manifest builder and the hub's blob
// store, installed for the life of the object: it fails chosen calls with a
// chosen error (a full disk, a failing flush, read, rename or link, a
// directory that cannot be listed)
// and lets a test act at the instant a finished file is put in place or a
// file is taken away. Everything else goes to the real calls.
#pragma once

#include <atomic>
#include <cerrno>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/fsys.hpp"

namespace varnix::testsupport {

class FaultFs {
 public:
  enum class Call {
    Create,  // opening a file that is being made
    Open,    // opening a file or directory to read it
    Read,
    Write,
    Fsync,
    Rename,
    Link,
    Stat,
  };
  struct Fault {
    Call call;
    int err;
    // Only calls on this name (the last element of the path); empty: all.
    std::string name = {};
  };
  // Receives the last element of the path.
  using Hook = std::function<void(std::string_view name)>;

  explicit FaultFs(std::vector<Fault> faults = {}) : faults_(std::move(faults)) {
    current_.store(this);
    fsys::install(&ops_);
  }
  ~FaultFs() {
    fsys::install(nullptr);
    current_.store(nullptr);
  }
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // Called just before a finished temporary file is moved or linked to its
  // name (conflict copies included).
  void onPlace(Hook h) { place_ = std::move(h); }
  // Called just before a file is unlinked or moved aside to be dropped.
  void onRemove(Hook h) { remove_ = std::move(h); }
  int failures() const { return failures_.load(); }

 private:
  static constexpr std::string_view kTemp = ".varnix-tmp-";

  static std::string leaf(const char* path) {
    std::string_view p(path);
    auto slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
  }
  static bool temp(const char* path) { return leaf(path).starts_with(kTemp); }

  static bool failing(Call c, const std::string& name) {
    FaultFs* f = current_.load();
    if (f == nullptr) return false;
    for (const auto& x : f->faults_)
      if (x.call == c && (x.name.empty() || x.name == name)) {
        f->failures_++;
        errno = x.err;
        return true;
      }
    return false;
  }
  static std::string nameOf(int fd) {
    FaultFs* f = current_.load();
    if (f == nullptr) return {};
    std::lock_guard lk(f->mu_);
    auto it = f->fds_.find(fd);
    return it == f->fds_.end() ? std::string() : it->second;
  }
  static void remember(int fd, std::string name) {
    FaultFs* f = current_.load();
    if (f == nullptr || fd < 0) return;
    std::lock_guard lk(f->mu_);
    f->fds_[fd] = std::move(name);
  }
  static void placing(const char* to) {
    if (FaultFs* f = current_.load(); f != nullptr && f->place_) f->place_(leaf(to));
  }
  static void removing(const char* path) {
    if (FaultFs* f = current_.load(); f != nullptr && f->remove_) f->remove_(leaf(path));
  }

  static inline std::atomic<FaultFs*> current_{nullptr};
  static inline const fsys::Ops ops_{
      [](int dir, const char* path, int flags, mode_t mode) {
        std::string name = leaf(path);
        bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
        if (failing(creates ? Call::Create : Call::Open, name)) return -1;
        int fd = fsys::posix().openat(dir, path, flags, mode);
        remember(fd, std::move(name));
        return fd;
      },
      [](int fd, void* buf, size_t n) -> ssize_t {
        if (failing(Call::Read, nameOf(fd))) return -1;
        return fsys::posix().read(fd, buf, n);
      },
      [](int fd, void* buf, size_t n, off_t off) -> ssize_t {
        if (failing(Call::Read, nameOf(fd))) return -1;
        return fsys::posix().pread(fd, buf, n, off);
      },
      [](int fd, const void* buf, size_t n) -> ssize_t {
        if (failing(Call::Write, nameOf(fd))) return -1;
        return fsys::posix().write(fd, buf, n);
      },
      [](int fd) {
        if (failing(Call::Fsync, nameOf(fd))) return -1;
        return fsys::posix().fsync(fd);
      },
      fsys::posix().fchmod,
      [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
        if (temp(from) && !temp(to)) placing(to);
        if (!temp(from) && temp(to)) removing(from);
        if (failing(Call::Rename, leaf(to))) return -1;
        return fsys::posix().rename(fromDir, from, toDir, to, flags);
      },
      [](int fromDir, const char* from, int toDir, const char* to, int flags) {
        if (temp(from) && !temp(to)) placing(to);
        if (failing(Call::Link, leaf(to))) return -1;
        return fsys::posix().link(fromDir, from, toDir, to, flags);
      },
      [](int dir, const char* path, int flags) {
        if (!temp(path) && (flags & AT_REMOVEDIR) == 0) removing(path);
        return fsys::posix().unlink(dir, path, flags);
      },
      fsys::posix().mkdir,
      [](int fd, struct stat* st) {
        if (failing(Call::Stat, nameOf(fd))) return -1;
        return fsys::posix().fstat(fd, st);
      },
      [](int dir, const char* path, struct stat* st, int flags) {
        if (failing(Call::Stat, leaf(path))) return -1;
        return fsys::posix().fstatat(dir, path, st, flags);
      },
      fsys::posix().fdopendir,
      fsys::posix().readdir,
      // A file system's flush fails like a file's.
      [](int fd) {
        if (failing(Call::Fsync, {})) return -1;
        return fsys::posix().syncfs(fd);
      },
      [](int fd, const struct iovec* iov, int count, off_t off) -> ssize_t {
        if (failing(Call::Write, nameOf(fd))) return -1;
        return fsys::posix().pwritev(fd, iov, count, off);
      },
      fsys::posix().ftruncate,
  };

  std::vector<Fault> faults_;
  Hook place_, remove_;
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::map<int, std::string> fds_;
};

}  // namespace varnix::testsupport
