// Small file-system helpers shared by every package that keeps state on disk.
#pragma once

#include <functional>
#include <utility>
#include <stop_token>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "common/error.hpp"

namespace varnix {

namespace fsys {
struct Ops;
const Ops& posix();
}  // namespace fsys

// The name prefix of the temporary files the sync engine writes inside a
// mount: never synced, never scanned, and swept when left behind.
inline constexpr std::string_view TempPrefix = ".varnix-tmp-";

// The helpers that read or write take the file system to do it through;
// the programs use the plain one.

// The whole content of path, opened with openFlags besides O_RDONLY (say
// O_NOFOLLOW). A missing file gives an error of kind NotExist ("open
// <path>: no such file or directory").
Result<std::string> readFile(const std::string& path, const fsys::Ops& fs = fsys::posix(), int openFlags = 0);

// Creates path and any missing parents with mode (before the umask);
// existing directories are left as they are.
Result<void> mkdirAll(const std::string& path, mode_t mode, const fsys::Ops& fs = fsys::posix());

// Replaces path with bytes in one step: a new temporary file in the same
// directory (named after tempPattern, whose "*" becomes random digits;
// created 0600), write, flush to stable storage, set mode, rename over path,
// flush the directory. Readers see the old or the new content, never a mix;
// the temporary name is removed on every failure. Without `durable` nothing
// is flushed: for files that may be lost in a crash (a cache).
Result<void> writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode,
                             std::string_view tempPattern = ".tmp-*", bool durable = true,
                             const fsys::Ops& fs = fsys::posix());

// Opens a new file in dir named after pattern ("*" replaced by random
// digits), exclusively, with permissions 0600. Gives the descriptor and
// fills *name with the path.
Result<int> createTemp(const std::string& dir, std::string_view pattern, std::string* name,
                       const fsys::Ops& fs = fsys::posix());

// An exclusive lock on a file, shared by every process that takes it the
// same way; held until destroyed or until the holder dies (the system
// drops it then, so a crash never leaves it taken).
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the lock on path (created 0600, with its directory 0700, when
// missing). While another holder has it, calls `waiting` once and waits
// for it, until `stop` fires (a Canceled error).
Result<FileLock> lockFile(const std::string& path, std::stop_token stop = {},
                          const std::function<void()>& waiting = {});

// True only when fd refers to a character device (a terminal, /dev/null,
// ...); any other file, or a failed query, gives false.
bool isTTY(int fd);

// The lexically cleaned form of a path: duplicate separators removed, "."
// elements dropped, ".." resolved where possible; "" becomes ".".
std::string cleanPath(std::string_view path);

// a joined with b by "/", then cleaned.
std::string joinPath(std::string_view a, std::string_view b);

// The directory part of a path ("." when there is none).
std::string dirName(std::string_view path);

}  // namespace varnix
