// A file system for the engine that fails one kind of call with a chosen
// error while it is installed: a full disk, a failing flush, rename or
// open. Everything else goes to the real calls.
#pragma once

#include <atomic>
#include <cerrno>

#include "common/fsys.hpp"

namespace varnix::syncer::enginetest {

class FaultFs {
 public:
  enum class Call { Open, Write, Fsync, Rename };

  FaultFs(Call call, int err) {
    call_.store(call);
    err_.store(err);
    failures_.store(0);
    fsys::install(&ops_);
  }
  ~FaultFs() { fsys::install(nullptr); }
  FaultFs(const FaultFs&) = delete;
  FaultFs& operator=(const FaultFs&) = delete;

  int failures() const { return failures_.load(); }

 private:
  static bool failing(Call c) {
    if (call_.load() != c) return false;
    failures_++;
    errno = err_.load();
    return true;
  }

  static inline std::atomic<Call> call_{Call::Open};
  static inline std::atomic<int> err_{0};
  static inline std::atomic<int> failures_{0};
  static inline const fsys::Ops ops_{
      [](int dir, const char* path, int flags, mode_t mode) {
        // Only files being made fail: a disk that refuses new files still
        // lets its directories be read.
        if ((flags & O_CREAT) && failing(Call::Open)) return -1;
        return fsys::posix().openat(dir, path, flags, mode);
      },
      [](int fd, const void* buf, size_t n) -> ssize_t {
        if (failing(Call::Write)) return -1;
        return fsys::posix().write(fd, buf, n);
      },
      [](int fd) {
        if (failing(Call::Fsync)) return -1;
        return fsys::posix().fsync(fd);
      },
      fsys::posix().fchmod,
      [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
        if (failing(Call::Rename)) return -1;
        return fsys::posix().rename(fromDir, from, toDir, to, flags);
      },
      fsys::posix().link,
      fsys::posix().unlink,
      fsys::posix().mkdir,
  };
};

}  // namespace varnix::syncer::enginetest
