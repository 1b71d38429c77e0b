#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <map>

#include "common/fsys.hpp"
#include "syncer/internal.hpp"
#include "transport/client.hpp"

namespace varnix::syncer {
namespace {

// Downloaded chunks waiting to be written may run this far ahead of the
// writer; it bounds the memory one file's download takes.
constexpr std::size_t fetchWindow = 2 * maxInFlight;

Error canceled() { return Error("canceled", ErrorKind::Canceled); }

// A batch upload holds blobs up to this size, and is sent once it holds
// this many bytes or blobs: requests of a few MiB, each worker holding one.
constexpr std::size_t kBatchBlobMax = 256 << 10;
constexpr std::size_t kBatchBytes = 2 << 20;
constexpr std::size_t kBatchBlobs = 512;

}  // namespace

Result<void> uploadBlobs(transport::Client& client, const std::vector<chunk::Digest>& missing,
                         const std::function<BlobFn()>& source, std::stop_token stop) {
  if (missing.empty()) return {};
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::optional<Error> first;
  auto record = [&](Error e) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(e);
    failed = true;
  };
  {
    std::size_t workers = std::min<std::size_t>(maxInFlight, missing.size());
    std::vector<std::jthread> pool;
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        BlobFn blob = source();
        // Small blobs go many to a request where the hub takes that; a
        // batch is sent once it is full or the work runs out.
        transport::BlobBatch batch;
        bool batching = client.BatchUploads();
        auto send = [&]() -> Result<void> {
          if (batch.count() == 0) return {};
          auto put = client.PutBlobs(batch, stop);
          batch.clear();
          return put;
        };
        for (;;) {
          if (failed) return;
          if (stop.stop_requested()) return record(canceled());
          std::size_t i = next++;
          if (i >= missing.size()) break;
          auto data = blob(missing[i]);
          if (!data) return record(data.error());
          std::string hash = chunk::hexOf(missing[i]);
          if (!batching || data->size() > kBatchBlobMax) {
            if (auto put = client.PutBlob(hash, *data, stop); !put) return record(put.error());
            continue;
          }
          batch.add(hash, *data);
          if (batch.bytes() >= kBatchBytes || batch.count() >= kBatchBlobs) {
            if (auto put = send(); !put) return record(put.error());
          }
        }
        if (failed) return;
        if (auto put = send(); !put) return record(put.error());
      });
  }
  if (first) return fail(*first);
  return {};
}

Result<void> fetchChunks(transport::Client& client, const std::vector<chunk::Digest>& hashes,
                         const std::function<Result<void>(std::string_view)>& write, std::stop_token stop,
                         const LocalChunkFn& local) {
  const std::size_t n = hashes.size();
  if (n == 0) return {};
  if (n == 1 && !local) {
    auto blob = client.GetChunk(chunk::hexOf(hashes[0]), stop);
    if (!blob) return fail(blob.error());
    return write(*blob);
  }

  std::mutex mu;
  // Workers wait for room in the window, the writer for its next chunk;
  // separate signals wake only the side that can go on.
  std::condition_variable room, arrived;
  std::vector<std::optional<std::string>> ready(n);
  std::size_t nextFetch = 0, written = 0;
  bool failed = false;
  std::optional<Error> first;
  auto record = [&](Error e) {  // mu held
    if (!first) first = std::move(e);
    failed = true;
    room.notify_all();
    arrived.notify_all();
  };

  std::vector<std::jthread> pool;
  std::size_t workers = std::min<std::size_t>(maxInFlight, n);
  for (std::size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      for (;;) {
        std::size_t i;
        {
          std::unique_lock lock(mu);
          room.wait(lock, [&] { return failed || nextFetch >= n || nextFetch < written + fetchWindow; });
          if (failed || nextFetch >= n) return;
          i = nextFetch++;
        }
        std::optional<std::string> held = local ? local(hashes[i]) : std::nullopt;
        auto blob = held ? Result<std::string>(std::move(*held)) : client.GetChunk(chunk::hexOf(hashes[i]), stop);
        std::lock_guard lock(mu);
        if (!blob) return record(blob.error());
        ready[i] = std::move(*blob);
        if (i == written) arrived.notify_one();
      }
    });

  for (std::size_t i = 0; i < n; ++i) {
    std::string data;
    {
      std::unique_lock lock(mu);
      arrived.wait(lock, [&] { return failed || ready[i].has_value(); });
      if (failed) break;
      data = std::move(*ready[i]);
      ready[i].reset();
    }
    auto w = write(data);
    std::lock_guard lock(mu);
    if (!w) {
      record(w.error());
      break;
    }
    ++written;
    room.notify_one();
  }
  {
    // Workers still waiting for room find nothing left to fetch.
    std::lock_guard lock(mu);
    room.notify_all();
  }
  pool.clear();  // joins
  if (first) return fail(*first);
  return {};
}

tl::expected<void, PlaceError> writeEntry(transport::Client& client, const fs::path& root,
                                          const manifest::Entry& entry, const Expect& expect, std::string_view host,
                                          int64_t stamp, std::vector<std::string>& conflicts, std::stop_token stop,
                                          Meter* meter, const LocalChunkFn& local) {
  auto fill = [&](int fd) -> tl::expected<void, PlaceError> {
    bool localFailure = false;
    auto r = fetchChunks(
        client, entry.Chunks,
        [&](std::string_view data) -> Result<void> {
          while (!data.empty()) {
            ssize_t n = fsys::ops().write(fd, data.data(), data.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
              localFailure = true;
              return fail(sysError("write", (root / entry.Path).string(), errno));
            }
            data.remove_prefix(static_cast<std::size_t>(n));
            if (meter != nullptr) meter->add(0, n);
          }
          return {};
        },
        stop, local);
    if (!r) return tl::unexpected(PlaceError{r.error(), localFailure});
    return {};
  };
  return placeFile(root, entry.Path, entry.Mode, fill, expect, host, stamp, conflicts);
}

LocalChunkFn localChunks(const fs::path& root, const manifest::StatCache* cache, const manifest::Entry& e) {
  const auto* f = cachedPieces(cache, e);
  if (f == nullptr || f->pieces.size() < 2) return {};
  struct Source {
    int fd = -1;
    std::map<chunk::Digest, std::pair<int64_t, uint32_t>> at;  // hash -> offset, size
    ~Source() {
      if (fd >= 0) ::close(fd);
    }
  };
  auto src = std::make_shared<Source>();
  src->fd = fsys::ops().openat(AT_FDCWD, (root / e.Path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (src->fd < 0) return {};
  int64_t off = 0;
  for (size_t k = 0; k < f->pieces.size(); ++k) {
    src->at.emplace(e.Chunks[k], std::make_pair(off, f->pieces[k].size));
    off += f->pieces[k].size;
  }
  return [src](const chunk::Digest& hash) -> std::optional<std::string> {
    auto it = src->at.find(hash);
    if (it == src->at.end()) return std::nullopt;
    auto [off, size] = it->second;
    std::string buf(size, '\0');
    size_t got = 0;
    while (got < size) {
      ssize_t n = fsys::ops().pread(src->fd, buf.data() + got, size - got, off + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      got += static_cast<size_t>(n);
    }
    // The file may have changed since it was described: only bytes that
    // still hash right are used, the rest is downloaded.
    if (chunk::HashDigest(buf) != hash) return std::nullopt;
    return buf;
  };
}

Result<void> deleteFile(const fs::path& root, std::string_view path) {
  std::vector<std::string> none;
  auto r = removeFile(root, path, Expect::any(), "", 0, none);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace varnix::syncer
