// The client's tree walker: describes a mount's files as a manifest, with
// the ignore rules, the secret guard and the stat cache. Only the client
// builds manifests from a tree; the hub reads and checks them (manifest.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fsys.hpp"
#include "manifest/manifest.hpp"
#include "manifest/statcache.hpp"

namespace varnix::ignore {
class Matcher;
}
namespace varnix::secret {
class Guard;
}

namespace varnix::manifest {

// A file or directory of the tree that could not be read or listed; it is
// left out of the manifest, and a push keeps what the share holds for it.
struct Unreadable {
  std::string path;  // manifest form
  bool dir = false;  // a directory: everything below it was left out
  Error error;       // "open /m/x: permission denied"
};

// What Build found: the manifest, the files the secret guard kept out
// (sorted, never stored in the manifest) and what could not be read.
struct BuildResult {
  Manifest manifest;
  std::vector<std::string> blocked;
  std::vector<Unreadable> unreadable;  // sorted by path
};

// A mount's last scan and what changed in it since, so that the next build
// lists only what changed.
struct Scan {
  bool valid = false;  // the fields below describe the tree as the last build saw it
  // The files the last build described, sorted by path: the stat cache's
  // records of them, so a scan is only ever used with that one cache.
  std::vector<const StatCache::Item*> files;
  std::vector<std::string> blocked;
  std::vector<Unreadable> unreadable;
  std::set<std::string> dirs;   // directories listed, manifest form ("" the root)
  std::set<std::string> changed;  // directories whose entries changed since: listed again
  std::set<std::string> trees;    // directories that appeared since: walked whole
  bool full = true;               // the next build walks everything
  // Temporary files seen in the directories builds listed, added to by
  // every build until the owner takes them: what a writer that died left.
  std::vector<std::string> temps;

  // Marks the directories that hold path (all of its ancestors) as changed,
  // for a file written or removed by the sync itself.
  void touch(std::string_view path);
};

// Walks root without following symbolic links below it and describes every
// regular file, skipping .varnix, ".varnix-tmp-" files, ignored paths
// (ignored directories are not entered) and special files; files the guard
// blocks are listed in `blocked`. matcher and guard may be null (nothing
// ignored, nothing blocked). A file that cannot be opened or read, and a
// directory below root that cannot be listed, goes to `unreadable` and the
// walk goes on; a file that vanished since it was listed is simply absent.
// Only a root that cannot be listed fails the build. A stop request ends
// the walk with a Canceled error. `onFile`, when set, is called with each
// described file's size, for a progress display. With a `cache`, files that
// stat shows unchanged since they were read are described from it without
// reading, and the cache is brought up to date with the tree. With a valid
// `scan` that does not ask for a full walk, only the directories it names
// as changed are listed again and the rest is taken from its last result;
// the scan is then brought up to date with the result. The tree is read
// through fs.
Result<BuildResult> Build(const std::filesystem::path& root, const ignore::Matcher* matcher,
                          const secret::Guard* guard, std::stop_token stop = {},
                          const std::function<void(int64_t size)>& onFile = {}, StatCache* cache = nullptr,
                          Scan* scan = nullptr, const fsys::Ops& fs = fsys::posix());

// The entry of the one file at `path` (manifest form) below root, following
// symbolic links. No entry (and no error) when the file is missing, not a
// regular file or cannot be opened; only chunking errors are returned.
Result<std::optional<Entry>> BuildFile(const std::filesystem::path& root, std::string_view path,
                                       const fsys::Ops& fs = fsys::posix());

}  // namespace varnix::manifest
