// The engine's local file primitives: safe joining of manifest paths,
// atomic writes, conflict copies, and placing or removing a file only when
// the path still holds what the caller's decision saw. Everything a
// manifest names reaches the file system through here, by way of the
// file-system table each function is handed (the mount's).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/files.hpp"
#include "common/fsys.hpp"
#include "manifest/manifest.hpp"

namespace varnix::syncer {

namespace fs = std::filesystem;

// The lexically cleaned form of a manifest path, or
// "refusing unsafe manifest path %q" for one that is empty, absolute,
// leaves the root, names the root itself, contains a NUL byte, or lies in
// the device's own .varnix directory.
Result<std::string> cleanManifestPath(std::string_view path);

// root joined with the cleaned manifest path.
Result<fs::path> safeJoin(const fs::path& root, std::string_view path);

// Replaces or creates target with data and permission bits mode (only the
// 0o777 bits): temporary file in the same directory, flush, rename, flush
// the directory. The directory must exist.
Result<void> atomicWrite(const fsys::Ops& fs, const fs::path& target, std::string_view data, uint32_t mode);

// The entries of a share manifest inside a sub-path mount, with
// mount-relative paths; all of them for an empty sub-path.
std::vector<manifest::Entry> filterStrip(std::vector<manifest::Entry> entries, std::string_view subpath);

// The n-th conflict-copy name of path (n = 0 is the first, without counter):
// "<stem>.conflict-<host>-<stamp>[-<n>]<ext>".
std::string conflictName(std::string_view path, std::string_view host, int64_t stamp, uint64_t n);

// What a conflict-copy name says: the file it was made from and the host,
// stamp and counter that conflictName was given.
struct ConflictCopyName {
  std::string original;  // manifest form, in the copy's directory
  std::string host;
  int64_t stamp = 0;
  uint64_t n = 0;
};

// Reads path as conflictName's output, or none when its last element is not
// a name conflictName makes. A counter and a stamp cannot be told apart by
// their digits alone; a trailing number shorter than the one before it is
// taken as the counter (stamps are long, counters small).
std::optional<ConflictCopyName> parseConflictName(std::string_view path);

// The first conflict-copy name of path at which nothing exists below root.
Result<std::string> freeConflictName(const fsys::Ops& fs, const fs::path& root, std::string_view path,
                                     std::string_view host, int64_t stamp);

// Moves whatever is at path to a free conflict name (never over something
// that appeared there meanwhile); returns that name.
Result<std::string> preserveAsConflict(const fsys::Ops& fs, const fs::path& root, std::string_view path,
                                       std::string_view host, int64_t stamp);

// Writes data as a new file (mode 0644) at a free conflict name of path;
// returns that name.
Result<std::string> writeConflictCopy(const fsys::Ops& fs, const fs::path& root, std::string_view path,
                                      std::string_view data, std::string_view host, int64_t stamp);

// What the caller's decision saw at a path it is about to replace.
struct Expect {
  enum class Kind {
    Any,     // replace whatever is there
    Absent,  // nothing was there
    Entry,   // exactly this file was there
  };
  Kind kind = Kind::Any;
  manifest::Entry entry;  // for Kind::Entry

  static Expect any() { return {}; }
  static Expect absent() { return {Kind::Absent, {}}; }
  static Expect file(manifest::Entry e) { return {Kind::Entry, std::move(e)}; }
};

// Why placing a file failed: a download failure, or a clash with the local
// file system.
struct PlaceError {
  Error error;
  bool clash = false;
};

// Fills a temporary file; an error abandons the write.
using Fill = std::function<tl::expected<void, PlaceError>(int fd)>;

// Writes a file at the manifest path `path` below root: parent directories
// are made (0755) without following symbolic links, `fill` writes a
// temporary file that is flushed and given the 0o777 bits of mode (0644 for
// 0), and the file is put in place as `expect` allows. Local content the
// decision did not see is never overwritten: it is kept as a conflict copy
// named after host and stamp, listed in `conflicts`.
tl::expected<void, PlaceError> placeFile(const fsys::Ops& fs, const fs::path& root, std::string_view path,
                                         uint32_t mode, const Fill& fill, const Expect& expect, std::string_view host,
                                         int64_t stamp, std::vector<std::string>& conflicts);

// Writes many files the way placeFile writes one, in steps, so that one
// flush of the file system serves them all instead of two per file: each
// file is first written to a temporary name beside its path (stage), then
// the file system is flushed once (syncTree), so that no file reaches its path
// before its bytes are on disk; then each is put in place (place). The
// directories that placing changes are left for the caller to flush, once,
// after the last. Temporaries never placed are removed.
class Staging {
 public:
  Staging(const fsys::Ops& fs, fs::path root);
  ~Staging();
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;

  // Writes a file for the manifest path `path`; returns its number, for
  // place. Parent directories are made as placeFile makes them.
  tl::expected<std::size_t, PlaceError> stage(std::string_view path, uint32_t mode, const Fill& fill);
  // Puts staged file i at its path as `expect` allows, as placeFile does.
  tl::expected<void, PlaceError> place(std::size_t i, const Expect& expect, std::string_view host, int64_t stamp,
                                       std::vector<std::string>& conflicts);

 private:
  struct Item {
    std::string clean;  // the manifest path, cleaned
    std::string temp;   // the temporary's name in the path's directory
    bool placed = false;
  };
  struct Dir;
  // The directory of the cleaned path, kept open while files of the same
  // directory follow one another.
  Result<Dir*> dirOf(const std::string& clean, bool create);

  const fsys::Ops& fs_;
  fs::path root_;
  std::vector<Item> items_;
  std::unique_ptr<Dir> dir_;
};

// Flushes the file system that holds root, as the last step of writing
// with Staging.
Result<void> syncTree(const fsys::Ops& fs, const fs::path& root);

enum class Removed {
  Deleted,  // removed, or already gone
  Kept,     // it no longer matched what the decision saw and stays in place
};

// Removes the file at path. With Expect::file, only when it still holds that
// entry; a file edited meanwhile stays (or, if something new took its name
// in the meantime, is kept as a conflict copy listed in `conflicts`).
Result<Removed> removeFile(const fsys::Ops& fs, const fs::path& root, std::string_view path, const Expect& expect,
                           std::string_view host, int64_t stamp, std::vector<std::string>& conflicts);

// Whether anything (of any kind) is at path below root, without following
// symbolic links on the way.
Result<bool> existsAt(const fsys::Ops& fs, const fs::path& root, std::string_view path);

}  // namespace varnix::syncer
