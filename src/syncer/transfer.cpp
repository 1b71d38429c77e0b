#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <map>

#include "common/fsys.hpp"
#include "syncer/internal.hpp"
#include "transport/client.hpp"

namespace varnix::syncer {
namespace {

// Where the hub sends many chunks per request, a large file's chunks are
// fetched this many to a request.
constexpr std::size_t kWindowChunks = 16;

// Files up to kGroupBytes without local chunks to reuse are fetched many to
// a request and written as a group of at most kGroupFiles files and
// kGroupBytes bytes: a worker holds one group.
constexpr int64_t kGroupBytes = 2 << 20;
constexpr std::size_t kGroupFiles = 256;

// Writes all of data to the file being filled, counting it on meter.
Result<void> writeOut(const fsys::Ops& fs, int fd, std::string_view data, const fs::path& shown, Meter* meter) {
  while (!data.empty()) {
    ssize_t n = fs.write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("write", shown.string(), errno));
    data.remove_prefix(static_cast<std::size_t>(n));
    if (meter != nullptr) meter->add(0, n);
  }
  return {};
}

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

  // Each worker takes a window of chunks at a time, fetched in one request
  // where the hub offers that. Downloaded chunks waiting to be written may
  // run this far ahead of the writer; it bounds the memory one file's
  // download takes.
  const std::size_t window = client.BatchDownloads() ? kWindowChunks : 1;
  const std::size_t ahead = 2 * maxInFlight * window;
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
  std::size_t workers = std::min<std::size_t>(maxInFlight, (n + window - 1) / window);
  for (std::size_t w = 0; w < workers; ++w)
    pool.emplace_back([&] {
      std::vector<chunk::Digest> want;
      std::vector<std::size_t> at;  // of each wanted chunk
      for (;;) {
        std::size_t from, to;
        {
          std::unique_lock lock(mu);
          room.wait(lock, [&] { return failed || nextFetch >= n || nextFetch < written + ahead; });
          if (failed || nextFetch >= n) return;
          from = nextFetch;
          to = nextFetch = std::min(n, from + window);
        }
        want.clear();
        at.clear();
        for (std::size_t i = from; i < to; ++i) {
          std::optional<std::string> held = local ? local(hashes[i]) : std::nullopt;
          if (!held) {
            want.push_back(hashes[i]);
            at.push_back(i);
            continue;
          }
          std::lock_guard lock(mu);
          ready[i] = std::move(*held);
          if (i == written) arrived.notify_one();
        }
        auto got = client.GetChunks(
            want,
            [&](std::size_t k, std::string_view data) -> Result<void> {
              std::lock_guard lock(mu);
              ready[at[k]] = std::string(data);
              if (at[k] == written) arrived.notify_one();
              return {};
            },
            stop);
        if (!got) {
          std::lock_guard lock(mu);
          return record(got.error());
        }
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

tl::expected<void, PlaceError> writeEntry(transport::Client& client, const fsys::Ops& fs, const fs::path& root,
                                          const manifest::Entry& entry, const Expect& expect, std::string_view host,
                                          int64_t stamp, std::vector<std::string>& conflicts, std::stop_token stop,
                                          Meter* meter, const LocalChunkFn& local) {
  auto fill = [&](int fd) -> tl::expected<void, PlaceError> {
    bool localFailure = false;
    auto r = fetchChunks(
        client, entry.Chunks,
        [&](std::string_view data) -> Result<void> {
          auto w = writeOut(fs, fd, data, root / entry.Path, meter);
          localFailure = !w;
          return w;
        },
        stop, local);
    if (!r) return tl::unexpected(PlaceError{r.error(), localFailure});
    return {};
  };
  return placeFile(fs, root, entry.Path, entry.Mode, fill, expect, host, stamp, conflicts);
}

namespace {

// Staged groups wait here to be flushed to disk together and then put in
// place: one flush of the file system per kFlushBytes written, not one per
// group, since each flush waits for everything dirty on that file system.
// A file is put at its path only once its bytes are on disk.
class Placer {
 public:
  static constexpr int64_t kFlushBytes = 64 << 20;

  Placer(const fsys::Ops& fs, const fs::path& root, const std::vector<WriteJob>& jobs, std::span<WriteOutcome> out,
         std::string_view host, int64_t stamp, Meter* meter)
      : fs_(fs), root_(root), jobs_(jobs), out_(out), host_(host), stamp_(stamp), meter_(meter) {}

  // Takes the staging of jobs[from, to) (staged[k - from]: each file's
  // number in it, none for a file that was not staged); once enough waits,
  // flushes and places all of it on this thread.
  void add(std::unique_ptr<Staging> staging, std::size_t from, std::vector<std::optional<std::size_t>> staged,
           int64_t bytes) {
    std::vector<Group> ready;
    {
      std::lock_guard lk(mu_);
      waiting_.push_back(Group{std::move(staging), from, std::move(staged)});
      bytes_ += bytes;
      if (bytes_ < kFlushBytes) return;
      ready.swap(waiting_);
      bytes_ = 0;
    }
    place(ready);
  }
  // Flushes and places what still waits.
  void finish() {
    std::vector<Group> ready;
    {
      std::lock_guard lk(mu_);
      ready.swap(waiting_);
      bytes_ = 0;
    }
    place(ready);
  }

 private:
  struct Group {
    std::unique_ptr<Staging> staging;
    std::size_t from;
    std::vector<std::optional<std::size_t>> staged;
  };

  void place(std::vector<Group>& groups) {
    if (groups.empty()) return;
    auto flushed = syncTree(fs_, root_);
    for (auto& g : groups)
      for (std::size_t i = 0; i < g.staged.size(); ++i) {
        const std::size_t k = g.from + i;
        WriteOutcome& o = out_[k];
        if (g.staged[i]) {
          if (!flushed) {
            o.clash = flushed.error();
          } else if (auto p = g.staging->place(*g.staged[i], jobs_[k].expect, host_, stamp_, o.conflicts); p) {
            o.written = true;
          } else {
            o.clash = std::move(p.error().error);
          }
        }
        if (meter_ != nullptr) meter_->add(1, 0);
      }
    groups.clear();  // the stagings remove what was not placed
  }

  const fsys::Ops& fs_;
  const fs::path& root_;
  const std::vector<WriteJob>& jobs_;
  std::span<WriteOutcome> out_;
  std::string_view host_;
  int64_t stamp_;
  Meter* meter_;
  std::mutex mu_;
  std::vector<Group> waiting_;
  int64_t bytes_ = 0;
};

// Downloads the files jobs[from, to), none of them with local chunks to
// reuse, and writes them to temporary files, which placer puts in place;
// their bytes are held until all arrived.
Result<void> writeGroup(transport::Client& client, const fsys::Ops& fs, const fs::path& root,
                        const std::vector<WriteJob>& jobs, std::size_t from, std::size_t to,
                        std::span<WriteOutcome> out, Placer& placer, std::stop_token stop, Meter* meter) {
  std::vector<std::string> bytes(to - from);
  std::vector<chunk::Digest> want;
  std::vector<std::size_t> owner;  // of each wanted chunk
  int64_t total = 0;
  for (std::size_t k = from; k < to; ++k) {
    const manifest::Entry& e = *jobs[k].entry;
    want.insert(want.end(), e.Chunks.begin(), e.Chunks.end());
    owner.insert(owner.end(), e.Chunks.size(), k - from);
    bytes[k - from].reserve(static_cast<std::size_t>(e.Size));
    total += e.Size;
  }
  auto got = client.GetChunks(
      want,
      [&](std::size_t i, std::string_view data) -> Result<void> {
        std::string& b = bytes[owner[i]];
        // The entry's size bounds what is held for it.
        if (b.size() + data.size() > static_cast<std::size_t>(jobs[from + owner[i]].entry->Size))
          return failf("{}: chunks exceed the size the manifest gives", jobs[from + owner[i]].entry->Path);
        b.append(data);
        return {};
      },
      stop);
  if (!got) return got;

  auto staging = std::make_unique<Staging>(fs, root);
  std::vector<std::optional<std::size_t>> staged(to - from);
  for (std::size_t k = from; k < to; ++k) {
    const manifest::Entry& e = *jobs[k].entry;
    auto s = staging->stage(e.Path, e.Mode, [&](int fd) -> tl::expected<void, PlaceError> {
      if (auto w = writeOut(fs, fd, bytes[k - from], root / e.Path, meter); !w)
        return tl::unexpected(PlaceError{w.error(), true});
      return {};
    });
    std::string().swap(bytes[k - from]);
    if (s) staged[k - from] = *s;
    else out[k - from].clash = std::move(s.error().error);
  }
  placer.add(std::move(staging), from, std::move(staged), total);
  return {};
}

}  // namespace

Result<std::vector<WriteOutcome>> writeEntries(transport::Client& client, const fsys::Ops& fs, const fs::path& root,
                                               const std::vector<WriteJob>& jobs, std::string_view host,
                                               int64_t stamp, std::stop_token stop, Meter* meter,
                                               const manifest::StatCache* stat) {
  std::vector<WriteOutcome> out(jobs.size());
  // Consecutive small files form groups; the rest go one at a time.
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  std::vector<std::size_t> single;
  auto reuses = [&](const WriteJob& j) {
    const auto* f = j.replaces != nullptr ? cachedPieces(stat, *j.replaces) : nullptr;
    return f != nullptr && f->pieces.size() >= 2;
  };
  for (std::size_t i = 0; i < jobs.size();) {
    auto small = [&](std::size_t k) { return jobs[k].entry->Size <= kGroupBytes && !reuses(jobs[k]); };
    if (!small(i)) {
      single.push_back(i++);
      continue;
    }
    std::size_t j = i;
    int64_t bytes = 0;
    while (j < jobs.size() && j - i < kGroupFiles && small(j) && bytes + jobs[j].entry->Size <= kGroupBytes)
      bytes += jobs[j++].entry->Size;
    groups.emplace_back(i, j);
    i = j;
  }

  std::mutex mu;
  std::optional<Error> first;
  std::atomic<bool> failed{false};
  auto record = [&](Error e) {
    std::lock_guard lock(mu);
    if (!first) first = std::move(e);
    failed = true;
  };
  Placer placer(fs, root, jobs, out, host, stamp, meter);
  {
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> pool;
    const std::size_t workers = std::min<std::size_t>(maxInFlight, groups.size());
    for (std::size_t w = 0; w < workers; ++w)
      pool.emplace_back([&] {
        for (;;) {
          if (failed) return;
          if (stop.stop_requested()) return record(canceled());
          std::size_t g = next++;
          if (g >= groups.size()) return;
          auto [from, to] = groups[g];
          auto r = writeGroup(client, fs, root, jobs, from, to, std::span(out).subspan(from, to - from), placer,
                              stop, meter);
          if (!r) return record(r.error());
        }
      });
    // Meanwhile the large files (and those that reuse local chunks), each
    // streamed to disk as its chunks arrive.
    for (std::size_t i : single) {
      if (failed) break;
      if (stop.stop_requested()) {
        record(canceled());
        break;
      }
      const WriteJob& j = jobs[i];
      LocalChunkFn local = j.replaces != nullptr ? localChunks(fs, root, stat, *j.replaces) : LocalChunkFn{};
      auto w = writeEntry(client, fs, root, *j.entry, j.expect, host, stamp, out[i].conflicts, stop, meter, local);
      if (meter != nullptr) meter->add(1, 0);
      if (w) out[i].written = true;
      else if (w.error().clash) out[i].clash = std::move(w.error().error);
      else {
        record(w.error().error);
        break;
      }
    }
  }
  // Groups staged before a failure are put in place all the same.
  placer.finish();
  if (first) return fail(*first);
  // What the groups put in place reaches the disk before anyone records it
  // as done.
  bool placed = false;
  for (auto [from, to] : groups)
    for (std::size_t k = from; k < to && !placed; ++k) placed = out[k].written;
  if (placed)
    if (auto s = syncTree(fs, root); !s) return fail(s.error());
  return out;
}

LocalChunkFn localChunks(const fsys::Ops& fs, const fs::path& root, const manifest::StatCache* cache,
                         const manifest::Entry& e) {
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
  src->fd = fs.openat(AT_FDCWD, (root / e.Path).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
  if (src->fd < 0) return {};
  int64_t off = 0;
  for (size_t k = 0; k < f->pieces.size(); ++k) {
    src->at.emplace(e.Chunks[k], std::make_pair(off, f->pieces[k].size));
    off += f->pieces[k].size;
  }
  return [src, fs = &fs](const chunk::Digest& hash) -> std::optional<std::string> {
    auto it = src->at.find(hash);
    if (it == src->at.end()) return std::nullopt;
    auto [off, size] = it->second;
    std::string buf(size, '\0');
    size_t got = 0;
    while (got < size) {
      ssize_t n = fs->pread(src->fd, buf.data() + got, size - got, off + static_cast<int64_t>(got));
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

Result<void> deleteFile(const fsys::Ops& fs, const fs::path& root, std::string_view path) {
  std::vector<std::string> none;
  auto r = removeFile(fs, root, path, Expect::any(), "", 0, none);
  if (!r) return fail(r.error());
  return {};
}

}  // namespace varnix::syncer
