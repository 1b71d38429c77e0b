// The per-mount stat cache: for each file, what it looked like when its
// chunks were computed (size, times, inode, device, mode) and those chunks,
// so that a scan re-reads only files that changed since. An optimisation
// only: a missing, damaged or stale cache gives the same manifest as none.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"
#include "common/fsys.hpp"

namespace varnix::manifest {

class StatCache {
 public:
  // The identity of a file's content as far as stat tells it.
  struct Key {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    int64_t ctimeNs = 0;
    uint64_t ino = 0;
    uint64_t dev = 0;
    uint32_t mode = 0;  // the whole st_mode
    bool operator==(const Key&) const = default;
    static Key of(const struct stat& st);
  };
  struct Piece {
    chunk::Digest hash;
    uint32_t size = 0;
  };
  struct File {
    Key key;
    int64_t hashedAtNs = 0;  // wall clock when the read that gave `pieces` began
    std::vector<Piece> pieces;
  };

  // An empty cache that Save writes to `file` (nowhere when empty), through fs.
  explicit StatCache(std::string file = {}, const fsys::Ops& fs = fsys::posix());
  // The cache saved at `file`. A missing file gives an empty cache; a
  // damaged, truncated or unknown-version one is discarded whole, with one
  // line to `log`. The cache goes on reading and writing through fs.
  static StatCache Load(std::string file, const std::function<void(std::string_view)>& log = {},
                        const fsys::Ops& fs = fsys::posix());

  StatCache(StatCache&& o) noexcept;
  StatCache& operator=(StatCache&& o) noexcept;

  // One path's record. It stays where it is until a scan of the whole tree
  // drops it, so a scan may hold on to it in place of the path.
  struct Slot {
    File file;
    uint64_t seen = 0;  // the last scan that reused it
  };
  using Item = std::pair<const std::string, Slot>;

  // The cached pieces of path as the last scan left them, unchecked; the
  // caller verifies what it reads through them.
  const File* find(std::string_view path) const;
  const Item* item(std::string_view path) const;

  // A scan records every file it describes. reuse gives the cached pieces
  // of path when the file still has key k and was not written to around
  // the time it was read (the "racily clean" case: a write in the same
  // timestamp tick as the read would go unseen), and marks it as seen; put
  // stores a file hashed anew. At the end, the
  // files the scan did not see leave the cache (unless it looked at part of
  // the tree only). reuse and put are safe to call from several threads, as
  // long as no two calls name one path.
  const Item* reuse(std::string_view path, const Key& k);
  void put(std::string path, File f);
  void endScan(bool wholeTree = true);

  // Writes the cache when it changed since it was loaded or saved: a
  // temporary file renamed into place, with a checksum that Load verifies.
  Result<void> Save();

  size_t size() const { return files_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Slot, Hash, std::equal_to<>>;

  std::string file_;
  const fsys::Ops* fs_;
  Map files_;
  std::vector<std::pair<std::string, File>> fresh_;  // put by the running scan
  std::mutex mu_;                                     // guards fresh_
  bool dirty_ = false;
  uint64_t scan_ = 1;  // the running scan; a scan of part of the tree need not visit every slot
};

}  // namespace varnix::manifest
