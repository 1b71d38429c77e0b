// Blobs in a directory: the embedded store's, or one that several hub
// nodes share.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/fsys.hpp"
#include "hub/pack_index.hpp"
#include "hub/store.hpp"

namespace varnix::hub {

struct PendingFile;
struct Pack;

// Blobs up to this size (every chunk) are packed: appended to a pack file
// in blobs/packs/, found through an index beside them. A blob per file
// costs an open, a link and more per blob, which is most of what ingest
// cost the hub; a pack costs a write per upload (one for a whole batch of
// blobs) and a flush per batch.
// Larger blobs (manifests) keep a file each. An upload is held in memory
// until it is whole, so the bound is also what an upload may hold.
inline constexpr std::size_t kPackedBlobMax = 64u << 10;
// A pack takes new blobs until it is this long.
inline constexpr std::uint64_t kPackBytes = 256u << 20;

// A blob is pending from its upload until makeDurable, and may be lost in
// a crash meanwhile; its bytes are written without a flush so that many
// small uploads do not each pay for one.
//
// A packed blob is appended to the current pack; a large batch of them is
// written past the page cache, in whole blocks from a block boundary (the
// padding between batches is never read), since copying it into the cache
// and writing it back from there cost the hub more than all else it does
// with the batch. makeDurable flushes the packs that hold the blobs asked
// for, then records them in the index in one transaction, and only then
// are they durable. The index keeps how far
// each pack's durable blobs reach: a server start cuts every pack back to
// that length, so what a crash left half written or unflushed at a pack's
// end is dropped before anything is appended. A pack whose flush failed
// takes no more blobs, and its pending blobs are dropped: the failed flush
// may have lost their bytes.
//
// A larger blob is written to a file without a name (or a temporary name
// where the file system has no unnamed files) and kept open; makeDurable
// flushes pending blobs in one go and only then gives them their names in
// blobs/, before a head may name them. A crash loses them with their
// unnamed files (temporary names are removed at the next start). Blobs
// that an older hub kept as files of their own, chunks too, are found
// there as before.
//
// A clean stop makes what is pending durable. Only a head's blobs must
// survive a crash: a client re-uploads what Have reports missing. Each blob
// costs a few system calls, so they go through descriptors opened once (a
// path walk per call costs more than the call).
//
// A directory that several nodes share keeps a file per blob, made durable
// as its upload finishes: packs would need the nodes to agree on who
// appends where, and a push through another node must find the blob.
class DirBlobs final : public BlobStore {
 public:
  // Opens (creating when needed) blobs/, tmp/ and pending/ in dir. A
  // directory that several nodes share makes each upload durable as it
  // finishes: a push through another node must find it. Every file call
  // goes through disk.
  static Result<std::unique_ptr<DirBlobs>> open(const std::filesystem::path& dir, bool shared = false,
                                                const fsys::Ops& disk = fsys::posix());
  ~DirBlobs() override;

  BlobState blobState(std::string_view hash) const override;
  Result<std::unique_ptr<BlobReader>> openBlob(std::string_view hash) const override;
  Result<std::unique_ptr<BlobUpload>> beginUpload(std::string_view hash) override;
  Result<bool> finishUpload(std::string_view hash, BlobUpload& upload) override;
  // Appends the new blobs among them to the current pack in one write.
  Result<void> storeBlobs(std::span<const WholeBlob> blobs, std::vector<char>& stored) override;
  // Flushes the given blobs to disk and makes them durable.
  Result<void> makeDurable(const std::vector<std::string_view>& hashes) override;

  Result<void> forEach(const std::function<Result<void>(std::string_view hash)>& f) const override;

  // Drops partial and pending uploads of an earlier run (pending blobs may
  // not have reached the disk whole before a crash) and cuts each pack back
  // to the length its durable blobs reach; before anything is uploaded.
  // Not in a shared directory: what is pending there is other nodes'.
  void dropUnflushed() override;
  // Makes pending blobs durable in batches while uploads go on, so that a
  // push finds little left to flush. Not in a shared directory, where each
  // upload is durable as it finishes.
  void flushInBackground() override;

 private:
  friend class DirUpload;
  explicit DirBlobs(const fsys::Ops& disk);
  // Descriptor of the directory of durable blobs starting like d.
  int shardDir(const chunk::Digest& d) const { return shardFds_[d[0]]; }
  bool isDurable(const chunk::Digest& d) const;
  // Whether d is a file of its own in blobs/, from the names kept in
  // memory; nullopt where they could not be listed.
  std::optional<bool> isFileBlob(const chunk::Digest& d) const;
  void addFileBlob(const chunk::Digest& d);
  // The packed blob d, if it is durable in a pack.
  std::optional<PackedBlob> packed(const chunk::Digest& d) const;
  // The pack numbered id, opened when needed.
  Result<std::shared_ptr<Pack>> pack(std::uint64_t id) const;
  std::filesystem::path packPath(std::uint64_t id) const;
  Result<std::shared_ptr<PendingFile>> newPendingFile(std::string_view hash);
  // Appends blobs to the current pack (to a new one when they would make
  // it too long), as pending blobs, in as few writes as it takes.
  Result<std::vector<std::shared_ptr<PendingFile>>> appendToPack(std::span<const std::string_view> blobs);
  // Records blobs whose bytes are whole in the store as pending; false
  // for each that another upload recorded first.
  Result<std::vector<char>> addPending(std::span<const chunk::Digest> hashes,
                                       std::span<const std::shared_ptr<PendingFile>> files);
  std::shared_ptr<PendingFile> pendingFile(const chunk::Digest& d) const;
  // Whether an upload of d must look for it among the durable blobs: not
  // when a lookup found it missing and nothing stored it since.
  bool mayBeDurable(const chunk::Digest& d) const;
  Result<void> makeDurable(std::span<const chunk::Digest> hashes);
  // Makes every pending blob durable: pending blobs hold descriptors.
  Result<void> makeAllDurable();
  void flushLoop(std::stop_token stop);

  const fsys::Ops& disk_;
  std::filesystem::path blobs_;
  std::filesystem::path pending_;
  std::filesystem::path tmp_;
  std::filesystem::path packs_;
  int shardFds_[256];
  // The names in each shard of blobs/, sorted, read at the first lookup
  // there (filesMu_). Only this hub adds to blobs/ (it is not shared) and
  // nothing removes from it, so they stay exact; looking up a name the
  // directory lacks is most of what asking about a new blob would cost.
  struct FileShard {
    bool listed = false;
    std::vector<chunk::Digest> names;
  };
  mutable std::mutex filesMu_;
  mutable std::array<FileShard, 256> files_;
  int packsFd_ = -1;  // -1: blobs are not packed here
  std::unique_ptr<PackIndex> index_;
  int tmpFd_ = -1;
  // Whether an upload can be an unnamed file, linked under its name when
  // durable; else it has a temporary name, renamed when durable.
  bool unnamedFiles_ = false;
  // Whether packs take writes past the page cache (packMu_).
  bool directWrites_ = true;
  bool shared_ = false;
  std::size_t maxPending_ = 4096;  // pending blobs held open at most
  mutable std::mutex pendingMu_;
  std::unordered_map<chunk::Digest, std::shared_ptr<PendingFile>, chunk::DigestHash> pendingFiles_;
  // Blobs a lookup found missing, one per slot by hash (pendingMu_): a
  // push asks about its chunks, then uploads the missing ones, and each
  // upload would otherwise repeat the index lookup and the stat of the
  // first. A slot that claims too much only makes an upload store bytes a
  // second time.
  mutable std::vector<chunk::Digest> missing_;

  mutable std::mutex packMu_;
  std::shared_ptr<Pack> current_;  // where blobs are appended
  std::uint64_t nextPack_ = 1;
  // Open packs for reading; a few, dropped all at once when many.
  mutable std::map<std::uint64_t, std::shared_ptr<Pack>> open_;

  std::mutex durableMu_;  // one flush-and-move at a time; a push waits for it
  std::atomic<bool> flushing_{false};
  std::mutex unflushedMu_;
  std::condition_variable_any unflushedCv_;
  std::vector<chunk::Digest> unflushed_;  // pending blobs not yet handed to a flush
  std::size_t unflushedBytes_ = 0;
  bool unflushedOwnFile_ = false;  // one of them has a file of its own
  // Whether the unflushed blobs make a batch now (unflushedMu_).
  bool flushDue() const;
  std::jthread flusher_;  // last: stopped and joined before the rest goes
};

}  // namespace varnix::hub
