// A file system for the engine, the manifest builder and the hub's blob
// store, handed to them in place of the real one: it fails chosen calls
// with a chosen error (a full disk, a failing flush, read, rename or link, a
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

  explicit FaultFs(std::vector<Fault> faults = {}) : faults_(std::move(faults)) {}
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  // The table to hand to the engine, the builder or the blob store.
  const fsys::Ops& ops() const { return ops_; }

  // Replaces the faults (none: every call goes through).
  void set(std::vector<Fault> faults) {
    std::lock_guard lk(mu_);
    faults_ = std::move(faults);
  }
  // The faults, until the result goes out of scope.
  class Armed {
   public:
    explicit Armed(FaultFs& f) : f_(f) {}
    Armed(const Armed&) = delete;
    Armed& operator=(const Armed&) = delete;
    ~Armed() { f_.set({}); }

   private:
    FaultFs& f_;
  };
  [[nodiscard]] Armed arm(std::vector<Fault> faults) {
    set(std::move(faults));
    return Armed(*this);
  }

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

  bool failing(Call c, const std::string& name) {
    std::lock_guard lk(mu_);
    for (const auto& x : faults_)
      if (x.call == c && (x.name.empty() || x.name == name)) {
        failures_++;
        errno = x.err;
        return true;
      }
    return false;
  }
  std::string nameOf(int fd) {
    std::lock_guard lk(mu_);
    auto it = fds_.find(fd);
    return it == fds_.end() ? std::string() : it->second;
  }
  void remember(int fd, std::string name) {
    if (fd < 0) return;
    std::lock_guard lk(mu_);
    fds_[fd] = std::move(name);
  }
  void placing(const char* to) {
    if (place_) place_(leaf(to));
  }
  void removing(const char* path) {
    if (remove_) remove_(leaf(path));
  }

  const fsys::Ops& real_ = fsys::posix();
  const fsys::Ops ops_{
      [this](int dir, const char* path, int flags, mode_t mode) {
        std::string name = leaf(path);
        bool creates = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
        if (failing(creates ? Call::Create : Call::Open, name)) return -1;
        int fd = real_.openat(dir, path, flags, mode);
        remember(fd, std::move(name));
        return fd;
      },
      [this](int fd, void* buf, size_t n) -> ssize_t {
        if (failing(Call::Read, nameOf(fd))) return -1;
        return real_.read(fd, buf, n);
      },
      [this](int fd, void* buf, size_t n, off_t off) -> ssize_t {
        if (failing(Call::Read, nameOf(fd))) return -1;
        return real_.pread(fd, buf, n, off);
      },
      [this](int fd, const void* buf, size_t n) -> ssize_t {
        if (failing(Call::Write, nameOf(fd))) return -1;
        return real_.write(fd, buf, n);
      },
      [this](int fd) {
        if (failing(Call::Fsync, nameOf(fd))) return -1;
        return real_.fsync(fd);
      },
      real_.fchmod,
      [this](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
        if (temp(from) && !temp(to)) placing(to);
        if (!temp(from) && temp(to)) removing(from);
        if (failing(Call::Rename, leaf(to))) return -1;
        return real_.rename(fromDir, from, toDir, to, flags);
      },
      [this](int fromDir, const char* from, int toDir, const char* to, int flags) {
        if (temp(from) && !temp(to)) placing(to);
        if (failing(Call::Link, leaf(to))) return -1;
        return real_.link(fromDir, from, toDir, to, flags);
      },
      [this](int dir, const char* path, int flags) {
        if (!temp(path) && (flags & AT_REMOVEDIR) == 0) removing(path);
        return real_.unlink(dir, path, flags);
      },
      real_.mkdir,
      [this](int fd, struct stat* st) {
        if (failing(Call::Stat, nameOf(fd))) return -1;
        return real_.fstat(fd, st);
      },
      [this](int dir, const char* path, struct stat* st, int flags) {
        if (failing(Call::Stat, leaf(path))) return -1;
        return real_.fstatat(dir, path, st, flags);
      },
      real_.fdopendir,
      real_.readdir,
      // A file system's flush fails like a file's.
      [this](int fd) {
        if (failing(Call::Fsync, {})) return -1;
        return real_.syncfs(fd);
      },
      [this](int fd, const struct iovec* iov, int count, off_t off) -> ssize_t {
        if (failing(Call::Write, nameOf(fd))) return -1;
        return real_.pwritev(fd, iov, count, off);
      },
      real_.ftruncate,
  };

  std::vector<Fault> faults_;  // mu_
  Hook place_, remove_;
  std::atomic<int> failures_{0};
  std::mutex mu_;
  std::map<int, std::string> fds_;  // mu_
};

}  // namespace varnix::testsupport
