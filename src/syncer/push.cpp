#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "chunk/chunk.hpp"
#include "ignore/ignore.hpp"
#include "secret/secret.hpp"
#include "syncer/internal.hpp"
#include "transport/client.hpp"

namespace varnix::syncer {
namespace {

using BinHash = std::array<uint8_t, 32>;

struct BinHashHasher {
  std::size_t operator()(const BinHash& h) const {
    std::size_t v;
    std::memcpy(&v, h.data(), sizeof v);
    return v;
  }
};

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<BinHash> toBin(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  BinHash b;
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = hexVal(hex[2 * i]), lo = hexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return b;
}

// Where the bytes of one distinct chunk of the mount can be read again.
struct Loc {
  uint32_t file;  // index into the mount's paths
  uint32_t size;
  int64_t offset;
};

// The chunks of the mount, in first-use order, with where to read them.
struct ChunkTable {
  std::unordered_map<BinHash, Loc, BinHashHasher> locs;
  std::vector<std::string> order;  // distinct hashes, first use first
};

// Re-chunks every file of the local manifest to learn where each of its
// distinct chunks lies. Only hashes and positions are kept, never bytes. A
// file whose chunks differ from the manifest's was edited after the scan.
Result<ChunkTable> locateChunks(const fs::path& root, const std::vector<manifest::Entry>& entries,
                                std::stop_token stop) {
  ChunkTable t;
  for (uint32_t i = 0; i < entries.size(); ++i) {
    if (stop.stop_requested()) return fail(Error("push canceled", ErrorKind::Canceled));
    const auto& e = entries[i];
    if (e.Chunks.empty()) continue;
    fs::path full = root / e.Path;
    int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(sysError("open", full.string(), errno));
    std::size_t k = 0;
    bool differs = false;
    auto split = chunk::SplitReaderEach(chunk::FileReader(fd, full.string()), [&](chunk::Chunk&& c) {
      if (differs) return;
      if (k >= e.Chunks.size() || e.Chunks[k] != c.Hash) {
        differs = true;
        return;
      }
      ++k;
      auto bin = toBin(c.Hash);
      if (!bin) {
        differs = true;
        return;
      }
      if (t.locs.emplace(*bin, Loc{i, static_cast<uint32_t>(c.Size), c.Offset}).second)
        t.order.push_back(std::move(c.Hash));
    });
    ::close(fd);
    if (!split) return fail(wrapf(split.error(), "chunk {}", e.Path));
    if (differs || k != e.Chunks.size()) return fail(changedDuringPush(e.Path));
  }
  return t;
}

// Reads one chunk back from its file and checks that it still has the bytes
// the manifest names.
class ChunkSource {
 public:
  ChunkSource(const fs::path& root, const std::vector<std::string>& paths) : root_(root), paths_(paths) {}
  ~ChunkSource() {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> read(const std::string& hash, const Loc& loc, std::string& buf) {
    const std::string& path = paths_[loc.file];
    fs::path full = root_ / path;
    if (file_ != loc.file || fd_ < 0) {
      if (fd_ >= 0) ::close(fd_);
      file_ = loc.file;
      fd_ = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd_ < 0) {
        if (errno == ENOENT) return fail(changedDuringPush(path));
        return fail(sysError("open", full.string(), errno));
      }
    }
    buf.resize(loc.size);
    std::size_t got = 0;
    while (got < loc.size) {
      ssize_t n = ::pread(fd_, buf.data() + got, loc.size - got, loc.offset + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(sysError("read", full.string(), errno));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != loc.size || chunk::Hash(std::string_view(buf)) != hash) return fail(changedDuringPush(path));
    return {};
  }

 private:
  const fs::path& root_;
  const std::vector<std::string>& paths_;
  uint32_t file_ = UINT32_MAX;
  int fd_ = -1;
};

bool under(std::string_view path, std::string_view subpath) {
  return path == subpath ||
         (path.size() > subpath.size() && path.starts_with(subpath) && path[subpath.size()] == '/');
}

std::string strip(std::string_view path, std::string_view subpath) {
  if (path == subpath) return std::string(path);
  return std::string(path.substr(subpath.size() + 1));
}

std::string prefixPath(std::string_view path, std::string_view subpath) {
  if (subpath.empty()) return std::string(path);
  return std::string(subpath) + "/" + std::string(path);
}

void sortByPath(std::vector<manifest::Entry>& entries) {
  std::sort(entries.begin(), entries.end(),
            [](const manifest::Entry& a, const manifest::Entry& b) { return a.Path < b.Path; });
}

}  // namespace

Error changedDuringPush(std::string_view path) {
  return Error(fmt::format("{} changed while it was being pushed; the next sync takes the new version", path));
}

Result<std::vector<manifest::Entry>> fetchManifest(transport::Client& client, std::string_view id,
                                                   std::stop_token stop) {
  auto blob = client.GetBlob(id, stop);
  if (!blob) return fail(blob.error());
  auto m = manifest::Unmarshal(*blob);
  if (!m) return fail(m.error());
  return std::move(m->Entries);
}

Result<std::vector<manifest::Entry>> splice(transport::Client& client, std::vector<manifest::Entry> local,
                                            std::string_view subpath, std::string_view parent,
                                            const ignore::Matcher* matcher, const std::vector<std::string>& blocked,
                                            std::stop_token stop) {
  std::vector<manifest::Entry> out;
  if (!parent.empty()) {
    auto parentEntries = fetchManifest(client, parent, stop);
    if (!parentEntries) return fail(parentEntries.error());
    std::unordered_set<std::string_view> localPaths, blockedPaths(blocked.begin(), blocked.end());
    for (const auto& e : local) localPaths.insert(e.Path);
    out.reserve(parentEntries->size() + local.size());
    for (auto& pe : *parentEntries) {
      if (subpath.empty() || under(pe.Path, subpath)) {
        std::string rel = subpath.empty() ? pe.Path : strip(pe.Path, subpath);
        // Inside the mount the local tree decides, except for paths this
        // device ignores: those stay in the share as they were.
        if (!localPaths.contains(rel) && !blockedPaths.contains(rel) && matcher != nullptr &&
            matcher->Match(rel, false))
          out.push_back(std::move(pe));
      } else {
        out.push_back(std::move(pe));
      }
    }
  }
  for (auto& e : local) {
    e.Path = prefixPath(e.Path, subpath);
    out.push_back(std::move(e));
  }
  sortByPath(out);
  return out;
}

Result<PushResult> Push(transport::Client& client, const fs::path& root, std::string_view share,
                        std::string_view subpath, const ignore::Matcher* matcher, const secret::Guard* guard,
                        std::string_view parent, const hooks::Runner* runner, std::stop_token stop,
                        const ProgressFn& progress) {
  Meter scanning(progress, "scanning");
  auto built = manifest::Build(root, matcher, guard, stop, [&](int64_t size) { scanning.add(1, size); });
  if (!built) return fail(built.error());
  std::vector<manifest::Entry>& local = built->manifest.Entries;

  std::vector<std::string> paths;
  paths.reserve(local.size());
  for (const auto& e : local) paths.push_back(e.Path);

  if (!hooks::Run(runner, "pre-push", paths, parent)) {
    PushResult vetoed;
    vetoed.Vetoed = true;
    return vetoed;
  }

  auto table = locateChunks(root, local, stop);
  if (!table) return fail(table.error());
  const int64_t files = static_cast<int64_t>(local.size());

  auto spliced = splice(client, std::move(local), subpath, parent, matcher, built->blocked, stop);
  if (!spliced) return fail(spliced.error());
  manifest::Manifest m{std::move(*spliced)};
  auto encoded = m.Marshal();
  if (!encoded) return fail(encoded.error());
  std::string id = chunk::Hash(std::string_view(*encoded));

  std::vector<std::string> all = std::move(table->order);  // not needed after the presence check
  all.push_back(id);
  auto missing = client.Have(all);
  if (!missing) return fail(missing.error());
  all.clear();
  all.shrink_to_fit();

  int64_t missingBytes = 0;
  if (progress)
    for (const auto& h : *missing) {
      auto bin = toBin(h);
      auto it = bin ? table->locs.find(*bin) : table->locs.end();
      missingBytes += h == id ? static_cast<int64_t>(encoded->size()) : it != table->locs.end() ? it->second.size : 0;
    }
  // A blob counts as sent once it is read for its upload.
  Meter uploading(progress, "uploading", 0, missingBytes);

  auto sourceFor = [&]() -> BlobFn {
    // Each upload worker reads through its own open file and buffer.
    auto src = std::make_shared<ChunkSource>(root, paths);
    auto buf = std::make_shared<std::string>();
    return [&, src, buf](const std::string& hash) -> Result<std::string_view> {
      if (hash == id) {
        uploading.add(0, static_cast<int64_t>(encoded->size()));
        return std::string_view(*encoded);
      }
      auto bin = toBin(hash);
      auto it = bin ? table->locs.find(*bin) : table->locs.end();
      if (it == table->locs.end())
        return fail(errorf("the hub asked for blob {}, which this push does not hold", hash));
      if (auto r = src->read(hash, it->second, *buf); !r) return fail(r.error());
      uploading.add(0, static_cast<int64_t>(buf->size()));
      return std::string_view(*buf);
    };
  };
  if (testhooks::beforeUpload) testhooks::beforeUpload();
  if (auto up = uploadBlobs(client, *missing, sourceFor, stop); !up) return fail(up.error());

  std::vector<proto::ChunkRef> refs;
  {
    std::unordered_set<std::string_view> seen;
    for (const auto& e : m.Entries)
      for (const auto& h : e.Chunks) {
        if (!seen.insert(h).second) continue;
        int64_t size = 0;
        if (auto bin = toBin(h)) {
          auto it = table->locs.find(*bin);
          if (it != table->locs.end()) size = it->second.size;
        }
        refs.push_back(proto::ChunkRef{h, size});
      }
  }

  auto pushed = client.Push(share, parent, id, refs);
  if (!pushed) return fail(pushed.error());

  PushResult res;
  if (!pushed->conflict) (void)hooks::Run(runner, "post-push", paths, pushed->snapshot);
  res.Snapshot = pushed->snapshot;
  res.Head = pushed->head;
  res.Blocked = std::move(built->blocked);
  res.Uploaded = static_cast<int64_t>(missing->size());
  res.Files = files;
  res.Conflict = pushed->conflict;
  return res;
}

namespace testhooks {
std::function<void()> beforeUpload;
}  // namespace testhooks

}  // namespace varnix::syncer
