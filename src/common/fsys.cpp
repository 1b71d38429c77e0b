/*
 * Fills the Ops table with lambdas in the struct's member order, each forwarding its arguments to
 * one system call and returning that call's result unchanged.
 */
#include "common/fsys.hpp"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnix::fsys {

// Made at first use: other packages' static objects may need it first.
const Ops& posix() {
  // A function-local static is built once, on first call, and its initialisation is thread-safe
  // under C++ rules, so concurrent first callers see one complete table.
  static const Ops kPosix{
      [](int dir, const char* path, int flags, mode_t mode) { return ::openat(dir, path, flags, mode); },
      [](int fd, void* buf, size_t n) { return ::read(fd, buf, n); },
      [](int fd, void* buf, size_t n, off_t off) { return ::pread(fd, buf, n, off); },
      [](int fd, const void* buf, size_t n) { return ::write(fd, buf, n); },
      [](int fd) { return ::fsync(fd); },
      [](int fd, mode_t mode) { return ::fchmod(fd, mode); },
      [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
        // Flags of 0 use plain renameat, which replaces the target as rename(2) does; other flags
        // go to renameat2.
        return flags == 0 ? ::renameat(fromDir, from, toDir, to) : ::renameat2(fromDir, from, toDir, to, flags);
      },
      [](int fromDir, const char* from, int toDir, const char* to, int flags) {
        return ::linkat(fromDir, from, toDir, to, flags);
      },
      [](int dir, const char* path, int flags) { return ::unlinkat(dir, path, flags); },
      [](int dir, const char* path, mode_t mode) { return ::mkdirat(dir, path, mode); },
      [](int fd, struct stat* st) { return ::fstat(fd, st); },
      [](int dir, const char* path, struct stat* st, int flags) { return ::fstatat(dir, path, st, flags); },
      [](int fd) { return ::fdopendir(fd); },
      [](DIR* d) { return ::readdir(d); },
      [](int fd) { return ::syncfs(fd); },
      [](int fd, const struct iovec* iov, int count, off_t off) { return ::pwritev(fd, iov, count, off); },
      [](int fd, off_t length) { return ::ftruncate(fd, length); },
  };
  // Every caller receives a reference to the same table, which lives until the process ends.
  return kPosix;
}

}  // namespace varnix::fsys
