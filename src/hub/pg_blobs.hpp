// Blobs in PostgreSQL, beside the metadata: nothing to share between
// nodes but the database, and one backup holds everything. A blob is a
// row in blobs and its bytes are rows of at most a MiB in blob_parts, so
// that neither side ever handles one huge value.
//
// Blobs commit without waiting for the disk. That is safe because the
// metadata is in the same database: a head names a blob only through a
// push that is acknowledged once the log is on disk past its commit, and
// the write-ahead log is written in order, so that flush makes every blob
// committed before it durable too. A crash may lose the latest blobs, but
// never one that a head names; a client uploads again what Have reports
// missing.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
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
  Result<bool> finishUpload(std::string_view hash, BlobUpload& upload) override {
    return finishUpload(hash, upload, "");
  }
  Result<void> storeBlobs(std::span<const WholeBlob> blobs, std::vector<char>& stored) override {
    return storeBlobs(blobs, stored, "");
  }
  // The same, recording each blob that is new as uploaded by the device
  // uploader (none when "") in the same transaction.
  Result<bool> finishUpload(std::string_view hash, BlobUpload& upload, std::string_view uploader);
  Result<void> storeBlobs(std::span<const WholeBlob> blobs, std::vector<char>& stored, std::string_view uploader);
  // The flush before a push is acknowledged makes them durable (see
  // above): nothing is left to do.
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

  // Small blobs wait in a queue, and each writer that is free stores
  // everything queued (up to a bound) in one statement: blobs that many
  // requests send at once cost one statement and one commit, not one each.
  struct Queued {
    std::string_view raw;  // the hash's 32 bytes
    std::string_view bytes;
    std::string_view uploader;
    bool done = false;
    bool stored = false;
    std::optional<Error> error;
  };
  Result<void> storeQueued(std::span<Queued> blobs);
  void writeBatch(const std::vector<Queued*>& batch);
  std::mutex queueMu_;
  std::condition_variable queueCv_;
  std::deque<Queued*> queue_;
  std::size_t writing_ = 0;  // batches being written
};

}  // namespace varnix::hub
