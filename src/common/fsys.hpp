// The file-system calls through which the sync engine, the manifest builder
// and the stat cache read and change a mount and the hub stores blobs, as a
// table that each of them is handed by whoever made it: the POSIX one in
// the programs, and in tests one that fails chosen calls (a full disk, a
// failing flush, read or rename, a directory that cannot be listed) or
// races them, to show that no fault tears a file or loses local work.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <functional>

namespace varnix::fsys {

// Functions rather than plain pointers, so that a test's table can carry
// its own state; a call costs little beside the system call behind it.
struct Ops {
  std::function<int(int dir, const char* path, int flags, mode_t mode)> openat;
  std::function<ssize_t(int fd, void* buf, size_t n)> read;
  std::function<ssize_t(int fd, void* buf, size_t n, off_t off)> pread;
  std::function<ssize_t(int fd, const void* buf, size_t n)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fd, mode_t mode)> fchmod;
  // flags as for renameat2(2); 0 replaces the target like rename(2).
  std::function<int(int fromDir, const char* from, int toDir, const char* to, unsigned flags)> rename;
  // flags as for linkat(2).
  std::function<int(int fromDir, const char* from, int toDir, const char* to, int flags)> link;
  std::function<int(int dir, const char* path, int flags)> unlink;
  std::function<int(int dir, const char* path, mode_t mode)> mkdir;
  std::function<int(int fd, struct stat* st)> fstat;
  std::function<int(int dir, const char* path, struct stat* st, int flags)> fstatat;
  // Takes fd over, as fdopendir(3) does.
  std::function<DIR*(int fd)> fdopendir;
  std::function<dirent*(DIR* d)> readdir;
  std::function<int(int fd)> syncfs;
  std::function<ssize_t(int fd, const struct iovec* iov, int count, off_t off)> pwritev;
  std::function<int(int fd, off_t length)> ftruncate;
};

// The plain system calls.
const Ops& posix();

}  // namespace varnix::fsys
