// Blobs in PostgreSQL, beside the metadata: nothing to share between
// nodes but the database, and one backup holds everything. A blob is a
// row in blobs and its bytes are rows of at most a MiB in blob_parts, so
// that neither side ever handles one huge value.
//
// Blobs commit without waiting for the disk. That is safe because the
// metadata is in the same database: a head names a blob only through a
// push whose commit waits for the disk, and the write-ahead log is written
// in order, so that commit makes every blob committed before it durable
// too. A crash may lose the latest blobs, but never one that a head
// names; a client uploads again what Have reports missing.
#pragma once

#include <memory>
#include <string>

#include "hub/pg.hpp"
#include "hub/store.hpp"

namespace varnix::hub {

class PgBlobs final : public BlobStore {
 public:
  // Connects to url and brings its schema up to date.
  static Result<std::unique_ptr<PgBlobs>> open(const std::string& url);

  // Durable or missing: an upload is committed whole when it finishes.
  BlobState blobState(std::string_view hash) const override;
  std::vector<BlobState> blobStates(std::span<const chunk::Digest> hashes) const override;
  // Reads only the parts that cover what is asked for, and of them only
  // the bytes asked for.
  Result<std::unique_ptr<BlobReader>> openBlob(std::string_view hash) const override;
  Result<std::optional<std::string>> readBlobUpTo(std::string_view hash, std::size_t max) const override;
  Result<std::unique_ptr<BlobUpload>> beginUpload(std::string_view hash) override;
  Result<bool> finishUpload(std::string_view hash, BlobUpload& upload) override;
  // The push's own commit makes them durable (see above): nothing is left
  // to do.
  Result<void> makeDurable(const std::vector<std::string_view>&) override { return {}; }
  Result<void> forEach(const std::function<Result<void>(std::string_view hash)>& f) const override;
  // The database the blobs are in.
  const std::string& url() const { return pool_.url(); }

 private:
  explicit PgBlobs(const std::string& url)
      : pool_(url, kConnections, pg::kSessionSetup), writers_(url, kWriters, pg::kLazySessionSetup) {}
  static constexpr std::size_t kConnections = 8;
  mutable pg::Pool pool_;
  // Blobs are stored through a few connections only: many sessions
  // writing large values at once queue for the log and for growing the
  // table, and store less in the same time than a few.
  static constexpr std::size_t kWriters = 3;
  pg::Pool writers_;
};

}  // namespace varnix::hub
