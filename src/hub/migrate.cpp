/*
 * Copies an embedded hub, its metadata from SQLite and its blobs from the data directory, into
 * PostgreSQL, with blobs going into the database or into a separate blob directory. migrate opens
 * the source and scopes its blobs. It then opens the target, checks that both its metadata and its
 * blob store are empty, copies every blob through copyBlob, and only then streams every metadata
 * row across. copyBlob reads each blob from its file in pieces, hashes it as it uploads, and
 * finishes the upload only when that hash matches the blob's name.
 */
#include "hub/migrate.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "common/fsys.hpp"
#include "hub/dir_blobs.hpp"
#include "hub/pg.hpp"
#include "hub/pg_blobs.hpp"
#include "hub/pg_meta.hpp"
#include "hub/sqlite_meta.hpp"

namespace varnix::hub {
namespace fs = std::filesystem;

namespace {

// Copies one blob, a piece at a time, checking its bytes against its name.
Result<std::uint64_t> copyBlob(const DirBlobs& from, BlobStore& to, std::string_view hash) {
  // The hash came from the source's own listing, so a miss means the blob went away since.
  auto file = from.findBlob(hash);
  if (!file) return failf("blob {} vanished", hash);
  int fd = fsys::posix().openat(AT_FDCWD, file->path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return fail(sysError("open", file->path.string(), errno));
  // Closes the descriptor on every return below, whether it fails or not.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  auto up = to.beginUpload(hash);
  if (!up) return fail(up.error());
  // The buffer is at most 1 MiB, and smaller for a smaller blob: a 300-byte blob reads in one
  // 300-byte piece, a 3 MiB one in three.
  std::string buf(static_cast<std::size_t>(std::min<std::uint64_t>(file->size, 1u << 20)), '\0');
  for (std::uint64_t done = 0; done < file->size;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(file->size - done, buf.size()));
    // file->offset places the blob within its file, so reads start there rather than at zero.
    ssize_t n = fsys::posix().pread(fd, buf.data(), want, static_cast<off_t>(file->offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", file->path.string(), errno));
    // Reaching the end of the file before size bytes means the file is shorter than its record
    // says.
    if (n == 0) return failf("read {}: short read", file->path.string());
    if (auto r = (*up)->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !r) return fail(r.error());
    done += static_cast<std::uint64_t>(n);
  }
  // The upload's hash was computed over exactly the bytes written, so a mismatch stops the copy
  // before the blob is finished.
  if ((*up)->hash() != hash) return failf("blob {} is damaged: its bytes hash to {}", hash, (*up)->hash());
  if (auto r = to.finishUpload(hash, **up); !r) return fail(r.error());
  // Each blob is made durable before it counts as copied.
  if (auto r = to.makeDurable({hash}); !r) return fail(r.error());
  return (*up)->size();
}

}  // namespace

Result<MigrateReport> migrate(const fs::path& dataDir, const std::string& url, const fs::path& blobDir) {
  auto meta = SqliteMeta::openExisting(dataDir);
  if (!meta) return fail(meta.error());
  auto blobs = DirBlobs::open(dataDir);
  if (!blobs) return fail(blobs.error());
  // The blobs a share names must be readable to its members after the
  // move, as a serving hub would make sure at its start.
  if (auto r = (*meta)->scopeExistingBlobs(**blobs); !r) return fail(r.error());

  auto target = PgMeta::open(url);
  if (!target) return fail(target.error());
  auto empty = (*target)->empty();
  if (!empty) return fail(empty.error());
  std::unique_ptr<BlobStore> toBlobs;
  bool blobsEmpty = true;
  if (blobDir.empty()) {
    auto b = PgBlobs::open(url);
    if (!b) return fail(b.error());
    auto e = (*b)->empty();
    if (!e) return fail(e.error());
    blobsEmpty = *e;
    toBlobs = std::move(*b);
  } else {
    auto b = DirBlobs::open(blobDir, true);
    if (!b) return fail(wrapf(b.error(), "open blob directory {}", blobDir.string()));
    // The callback fails on the first blob it sees, so forEach succeeds only when the directory
    // holds none.
    auto any = (*b)->forEach([](std::string_view) -> Result<void> { return fail(Error("not empty")); });
    blobsEmpty = static_cast<bool>(any);
    toBlobs = std::move(*b);
  }
  // describe names the database without a password, so the refusal can be shown as it is.
  if (!*empty) return failf("{} already holds a hub: migrate copies only into an empty one", pg::describe(url));
  if (!blobsEmpty)
    return failf("{} already holds blobs: migrate copies only into an empty one",
                 blobDir.empty() ? pg::describe(url) : blobDir.string());

  MigrateReport report;
  // Blobs first: a head is copied only once what it names is there.
  auto copied = (*blobs)->forEach([&](std::string_view hash) -> Result<void> {
    auto n = copyBlob(**blobs, *toBlobs, hash);
    if (!n) return fail(n.error());
    ++report.blobs;
    report.bytes += static_cast<std::int64_t>(*n);
    return {};
  });
  if (!copied) return fail(wrapf(copied.error(), "copy blobs"));
  // Rows pass straight from export into the import sink, counted per table on the way.
  auto rows = (*target)->importRows([&](const RowSink& sink) {
    return (*meta)->exportRows([&](const MetaTable& t, const std::vector<MetaValue>& row) {
      ++report.rows[t.name];
      return sink(t, row);
    });
  });
  if (!rows) return fail(wrapf(rows.error(), "copy metadata"));
  return report;
}

}  // namespace varnix::hub
