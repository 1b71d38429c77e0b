// Blobs as files in a content-addressed directory tree: the embedded
// store's blobs/, or a directory that several hub nodes share.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "hub/store.hpp"

namespace varnix::hub {

struct PendingFile;

// An upload is written to a file without a name (or a temporary name where
// the file system has no unnamed files) and kept open, without waiting for
// the disk, so that many small uploads do not each pay for a flush;
// makeDurable flushes pending blobs in one go and only then gives them
// their names in blobs/, before a head may name them. A clean stop flushes
// what is pending; a crash loses pending blobs with their unnamed files
// (temporary names are removed at the next start): only a head's blobs
// must survive a crash, and a client re-uploads what Have reports missing.
// Each blob costs a few system calls, so they go through directory
// descriptors opened once (a path walk per call costs more than the call).
class DirBlobs final : public BlobStore {
 public:
  // Opens (creating when needed) blobs/, tmp/ and pending/ in dir. A
  // directory that several nodes share makes each upload durable as it
  // finishes: a push through another node must find it.
  static Result<std::unique_ptr<DirBlobs>> open(const std::filesystem::path& dir, bool shared = false);
  ~DirBlobs() override;

  BlobState blobState(std::string_view hash) const override;
  std::optional<std::filesystem::path> findBlob(std::string_view hash) const override;
  Result<std::optional<std::string>> readBlobUpTo(std::string_view hash, std::size_t max) const override;
  Result<std::unique_ptr<BlobUpload>> beginUpload(std::string_view hash) override;
  Result<bool> finishUpload(std::string_view hash, BlobUpload& upload) override;
  // Flushes the given blobs to disk and makes them durable.
  Result<void> makeDurable(const std::vector<std::string_view>& hashes) override;

  // Calls f with the hash of every durable blob.
  Result<void> forEach(const std::function<Result<void>(std::string_view hash)>& f) const;

  // Drops partial and pending uploads of an earlier run: they are never
  // visible, and pending blobs may not have reached the disk whole before a
  // crash. Only the server calls it, when it starts.
  void dropUnflushed();
  // From now on makes pending blobs durable in batches while uploads go on,
  // so that a push finds little left to flush. Only the server starts it.
  void flushInBackground();

 private:
  DirBlobs();
  // Descriptor of the directory of durable blobs starting like hash; -1
  // when hash does not start with two lower-case hex digits.
  int shardDir(std::string_view hash) const;
  bool isDurable(std::string_view hash) const;
  std::shared_ptr<PendingFile> pendingFile(std::string_view hash) const;
  // Makes every pending blob durable: pending blobs hold descriptors.
  Result<void> makeAllDurable();
  void flushLoop(std::stop_token stop);

  std::filesystem::path blobs_;
  std::filesystem::path pending_;
  std::filesystem::path tmp_;
  int shardFds_[256];
  int tmpFd_ = -1;
  // Whether an upload can be an unnamed file, linked under its name when
  // durable; else it has a temporary name, renamed when durable.
  bool unnamedFiles_ = false;
  bool shared_ = false;
  std::size_t maxPending_ = 4096;  // pending blobs held open at most
  mutable std::mutex pendingMu_;
  std::map<std::string, std::shared_ptr<PendingFile>, std::less<>> pendingFiles_;

  std::mutex durableMu_;  // one flush-and-move at a time; a push waits for it
  std::atomic<bool> flushing_{false};
  std::mutex unflushedMu_;
  std::condition_variable_any unflushedCv_;
  std::vector<std::string> unflushed_;  // pending blobs not yet handed to a flush
  std::size_t unflushedBytes_ = 0;
  std::jthread flusher_;  // last: stopped and joined before the rest goes
};

}  // namespace varnix::hub
