// The hub's persistent state: metadata in SQLite (WAL) and blobs in a
// content-addressed directory tree. Every failure is an Error whose code is
// the HTTP status the API answers with (0 for internal failures, shown as
// 500).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnix::hub {

// Roles in increasing power; None means no access.
enum class Role : int { None = 0, Viewer = 1, Editor = 2, Admin = 3, Owner = 4 };
std::optional<Role> parseRole(std::string_view name);
const char* roleName(Role r);

// Valid share names and blob hashes.
bool validShareName(std::string_view name);
bool validHash(std::string_view hash);

struct Device {
  std::string id;
  std::string name;
  std::string principal;
};

// What a principal may do on a share.
struct Access {
  bool legacy = false;
  Role role = Role::None;
  bool canReshare = false;
};

struct Snapshot {
  std::string id;
  std::string parent;
  std::string device;
  std::int64_t createdAt = 0;
};

struct MemberRow {
  std::string principal;
  Role role = Role::None;
  bool canReshare = false;
};

struct PushOutcome {
  std::string head;    // head after the call
  bool conflict = false;
  bool changed = false;  // a new snapshot was recorded
};

// Principals allowed to read a share when an event is announced.
struct Readers {
  bool everyone = false;  // legacy share
  std::vector<std::string> principals;
};

struct Enrolment {
  std::string deviceId;
  std::string bearer;
};

// One share as the administrator lists it.
struct ShareRow {
  std::string name;
  bool legacy = false;
  std::string head;
  std::int64_t snapshots = 0;
  std::int64_t members = 0;
  std::int64_t createdAt = 0;
};

// One enrolled device as the administrator lists it.
struct DeviceRow {
  std::string id;
  std::string name;
  std::string principal;
  std::int64_t createdAt = 0;
};

struct PendingFile;
class Store;

// A blob upload being received: its bytes go to a file as they arrive
// (unless the blob was stored already when it began), hashed on the way,
// so that no upload is ever held in memory.
class BlobUpload {
 public:
  Result<void> write(std::string_view bytes);
  std::string hash() const { return hasher_.hex(); }
  std::uint64_t size() const { return size_; }

 private:
  friend class Store;
  std::shared_ptr<PendingFile> file_;
  const std::filesystem::path* dir_ = nullptr;  // for error messages
  chunk::Hasher hasher_;
  std::uint64_t size_ = 0;
};

class Store {
 public:
  // Opens (creating when needed) the data directory: hub.db and blobs/.
  // Administrative commands open it beside a running server.
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& dataDir);
  // Opens the data directory of a hub that `serve` made before. A directory
  // without hub.db is refused (error of kind NotExist) and nothing is
  // created in it, so that a mistyped or forgotten --data cannot start an
  // empty hub beside the real one.
  static Result<std::unique_ptr<Store>> openExisting(const std::filesystem::path& dataDir);
  // Drops partial and pending uploads of an earlier run: they are never
  // visible, and pending blobs may not have reached the disk whole before a
  // crash. Only the server calls it, when it starts.
  void dropUnflushed();
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Mints a single-use join token; principal "" means the device becomes
  // its own principal.
  Result<std::string> mintJoinToken(std::string_view principal, std::chrono::seconds ttl);
  Result<void> createLegacyShare(std::string_view name);

  // Redeems a join or invite token for a new device with the given key.
  // The signature must have been checked by the caller.
  Result<Enrolment> enrol(std::string_view token, std::string_view name, std::string_view pubkey);
  // The device a bearer belongs to, or nullopt.
  Result<std::optional<Device>> deviceByBearer(std::string_view bearer);

  // Access of principal on share; 404 when the share does not exist.
  Result<Access> access(std::string_view share, std::string_view principal);
  Result<Readers> readers(std::string_view share);

  Result<std::string> head(std::string_view share);
  Result<std::vector<Snapshot>> log(std::string_view share);
  // Compare-and-set of the head, in one transaction. When the head moves,
  // the share is recorded as naming each blob of refs (the manifest and the
  // chunks it names that the parent did not), for blob scoping.
  Result<PushOutcome> push(std::string_view share, std::string_view parent, std::string_view manifest,
                           std::string_view deviceId, const std::vector<std::array<std::uint8_t, 32>>& refs = {});
  Result<std::vector<MemberRow>> members(std::string_view share);
  // Creates the share with principal as owner; false when it existed.
  Result<bool> publish(std::string_view share, std::string_view principal);
  Result<std::string> invite(std::string_view share, std::string_view principal, Role role, bool reshare,
                             std::string_view createdBy, std::chrono::seconds ttl);
  // Cancels an unredeemed invite after authorise(share, role of the invite)
  // accepted the caller.
  Result<void> revokeInvite(std::string_view token,
                            const std::function<Result<void>(const std::string& share, Role role)>& authorise);

  // Administrative changes of grants; each refuses the next request that
  // relied on the old grant. False when there was nothing to change.
  Result<bool> revokeDevice(std::string_view deviceId);
  // Role::None removes the principal from the share; any other role
  // replaces the role of an existing member.
  Result<bool> setMemberRole(std::string_view share, std::string_view principal, Role role);

  // For the administrator: every share and every enrolled device, by name
  // and by principal.
  Result<std::vector<ShareRow>> shares();
  Result<std::vector<DeviceRow>> devices();
  // Whether the device is enrolled (not revoked).
  Result<bool> deviceEnrolled(std::string_view deviceId);
  // A number that changes whenever devices, shares or members may have
  // changed, whichever process changed them; cheap enough to poll.
  Result<std::uint64_t> grantsGeneration();

  // Blobs. An upload is written to a file without a name (or a temporary
  // name where the file system has no unnamed files) and kept open, without
  // waiting for the disk, so that many small uploads do not each pay for a
  // flush; makeDurable flushes pending blobs in one go and only then gives
  // them their names in blobs/, before a head may name them. A clean stop
  // flushes what is pending; a crash loses pending blobs with their
  // unnamed files (temporary names are removed at the next start): only a
  // head's blobs must survive a crash, and a client re-uploads what Have
  // reports missing. Each blob costs a few system calls, so they go
  // through directory descriptors opened once (a path walk per call costs
  // more than the call).

  enum class BlobState { Missing, Pending, Durable };
  BlobState blobState(std::string_view hash) const;
  // Where a durable blob is; nullopt when it is pending or not stored.
  std::optional<std::filesystem::path> findBlob(std::string_view hash) const;
  bool hasBlob(std::string_view hash) const { return blobState(hash) != BlobState::Missing; }
  Result<std::string> readBlob(std::string_view hash) const;
  // The blob's bytes, or nullopt when it is longer than max.
  Result<std::optional<std::string>> readBlobUpTo(std::string_view hash, std::size_t max) const;
  // Starts receiving the blob named hash.
  Result<std::unique_ptr<BlobUpload>> beginUpload(std::string_view hash);
  // Stores a whole upload, whose bytes the caller has checked against
  // hash, atomically; false when the blob was already there.
  Result<bool> finishUpload(std::string_view hash, BlobUpload& upload);
  // Flushes the given blobs to disk and makes them durable; blobs that are
  // durable already are left alone.
  Result<void> makeDurable(const std::vector<std::string_view>& hashes);
  // From now on makes pending blobs durable in batches while uploads go on,
  // so that a push finds little left to flush. Only the server starts it.
  void flushInBackground();

  // Blob scoping. A device may read a stored blob when a share that its
  // principal may read names it (blob_shares, written by every push that
  // moves a head) or when that device uploaded it (blob_uploads). Anything
  // else answers as if the blob were not stored, so a device learns
  // nothing of other shares' content; an upload of the bytes (which proves
  // it holds them) makes them readable to it, and is stored once.
  Result<bool> mayRead(const Device& d, std::string_view hash);
  // Records that a device uploaded hash: readable to it at once, written to
  // the database with the next background flush (one transaction for many
  // uploads, not one per upload) or on a clean stop. A crash may lose the
  // record together with the pending blob; the device then sends it again.
  void noteUpload(std::string_view hash, std::string_view deviceId);
  // Fills blob_shares from the snapshots already recorded, once per data
  // directory (data directories from before blob scoping). Only the server
  // calls it, when it starts.
  Result<void> scopeExistingBlobs();

 private:
  Store();
  Result<void> exec(const char* sql);
  // Descriptor of the directory of durable blobs starting like hash; -1
  // when hash does not start with two lower-case hex digits.
  int shardDir(std::string_view hash) const;
  bool isDurable(std::string_view hash) const;
  std::shared_ptr<PendingFile> pendingFile(std::string_view hash) const;
  // Makes every pending blob durable: pending blobs hold descriptors.
  Result<void> makeAllDurable();
  void flushLoop(std::stop_token stop);
  // Drops cached grants that another process may have changed; mu_ held.
  Result<void> grantsCurrent();
  // After a write here that changes devices, shares or members; mu_ held.
  void dropGrants();
  // The shares principal may read (its own and every legacy share); mu_ held.
  Result<const std::unordered_set<std::string>*> readableShares(const std::string& principal);
  // A statement prepared once and kept; mu_ held.
  sqlite3_stmt* cached(sqlite3_stmt*& slot, const char* sql);
  // Writes the noted uploads to blob_uploads.
  Result<void> flushUploads();

  std::filesystem::path dir_;
  std::filesystem::path blobs_;
  std::filesystem::path pending_;
  std::filesystem::path tmp_;
  sqlite3* db_ = nullptr;
  std::mutex mu_;  // the connection and the grant cache

  // Bearer and access lookups run on every request, so their answers are
  // kept in memory; every lookup checks grantsCurrent() first. Keys are the
  // bearer's SHA-256 (as at rest, never the bearer) and share + '\0' +
  // principal. Only answers from existing rows are kept, so that unknown
  // bearers or shares cannot grow the maps.
  sqlite3_stmt* dataVersion_ = nullptr;
  std::int64_t seenVersion_ = -1;
  std::unordered_map<std::string, Device> devices_;
  std::unordered_map<std::string, Access> access_;
  std::uint64_t grantsGeneration_ = 0;  // counts dropGrants()
  std::unordered_map<std::string, std::unordered_set<std::string>> readable_;  // by principal
  sqlite3_stmt* blobShares_ = nullptr;   // the shares that name a blob
  sqlite3_stmt* blobUploader_ = nullptr;  // whether a device uploaded a blob

  // Uploads noted and not yet written: raw hash (32 bytes) + device id;
  // and some written lately, kept so that the push that names them (which
  // follows the uploads) finds them without a query each.
  std::mutex uploadsMu_;
  std::unordered_set<std::string> uploads_;
  std::unordered_set<std::string> recentUploads_;

  int shardFds_[256];
  int tmpFd_ = -1;
  // Whether an upload can be an unnamed file, linked under its name when
  // durable; else it has a temporary name, renamed when durable.
  bool unnamedFiles_ = false;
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

// The error the API answers with status code.
Error httpError(int status, std::string message);

}  // namespace varnix::hub
