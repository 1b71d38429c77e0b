// The file-system calls through which the sync engine and the manifest
// builder read and change a mount and the hub stores blobs, as a table: the POSIX one by default, and
// in tests one that fails chosen calls (a full disk, a failing flush, read
// or rename, a directory that cannot be listed) or races them, to show that
// no fault tears a file or loses local work.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

namespace varnix::fsys {

struct Ops {
  int (*openat)(int dir, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t n);
  ssize_t (*pread)(int fd, void* buf, size_t n, off_t off);
  ssize_t (*write)(int fd, const void* buf, size_t n);
  int (*fsync)(int fd);
  int (*fchmod)(int fd, mode_t mode);
  // flags as for renameat2(2); 0 replaces the target like rename(2).
  int (*rename)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  // flags as for linkat(2).
  int (*link)(int fromDir, const char* from, int toDir, const char* to, int flags);
  int (*unlink)(int dir, const char* path, int flags);
  int (*mkdir)(int dir, const char* path, mode_t mode);
  int (*fstat)(int fd, struct stat* st);
  int (*fstatat)(int dir, const char* path, struct stat* st, int flags);
  // Takes fd over, as fdopendir(3) does.
  DIR* (*fdopendir)(int fd);
  dirent* (*readdir)(DIR* d);
  int (*syncfs)(int fd);
  ssize_t (*pwritev)(int fd, const struct iovec* iov, int count, off_t off);
  int (*ftruncate)(int fd, off_t length);
};

// The plain system calls.
const Ops& posix();
// The table in use: posix() unless a test installed another.
const Ops& ops();
// Installs o for every thread (nullptr: back to posix()); tests only.
void install(const Ops* o);

}  // namespace varnix::fsys
