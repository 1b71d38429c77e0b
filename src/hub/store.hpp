// The hub's persistent state, as two halves that a backend implements
// each: metadata (devices, tokens, shares, members, snapshots, heads and
// blob scoping) and blobs. The embedded backend is SQLite (WAL) for the
// metadata and a content-addressed directory tree for blobs. Failures that
// a client caused carry an ErrorKind (NotExist for an unknown share, token
// or blob, Invalid for a malformed name); anything else is the hub's own
// failure. Only the API layer turns kinds into HTTP statuses.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chunk/chunk.hpp"
#include "common/error.hpp"
#include "common/fsys.hpp"

namespace varnix::hub {

// Roles in increasing power; None means no access.
enum class Role : int { None = 0, Viewer = 1, Editor = 2, Admin = 3, Owner = 4 };
std::optional<Role> parseRole(std::string_view name);
const char* roleName(Role r);

// Makes directory p and its parents, open to the hub's user alone.
Result<void> makePrivateDir(const std::filesystem::path& p);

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

// Every grant on a share, for the event fan-out to ask the policy who
// may read it.
struct Grants {
  bool legacy = false;
  std::vector<MemberRow> members;  // none for a legacy share
};

struct Enrolment {
  std::string deviceId;
  std::string bearer;
};

// A browser session of the hub's web pages: its secret (the cookie) and
// whose reading it does.
struct WebSession {
  std::string id;
  std::string principal;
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
  std::string pubkey;  // the Ed25519 public key it joined with (raw bytes)
};

// A blob upload being received: its bytes go to the backend as they
// arrive (unless the blob was stored already when it began), hashed on the
// way, so that no upload is ever held in memory.
class BlobUpload {
 public:
  virtual ~BlobUpload() = default;
  Result<void> write(std::string_view bytes);
  std::string hash() const { return hasher_.hex(); }
  std::uint64_t size() const { return size_; }

 protected:
  // Keeps bytes that write() hashed; not called when the blob was stored
  // already when the upload began.
  virtual Result<void> keep(std::string_view bytes) = 0;
  // Whether there is anything to keep.
  virtual bool storing() const = 0;

 private:
  chunk::Hasher hasher_;
  std::uint64_t size_ = 0;
};

// A table of the metadata with its columns, named alike by every backend;
// what moving a hub from one store to another copies.
struct MetaTable {
  const char* name;
  const char* columns;  // comma-separated
  int count;            // of columns
};
inline constexpr MetaTable kMetaTables[] = {
    {"devices", "id, name, pubkey, principal, bearer_hash, created_at", 6},
    {"tokens", "hash, kind, principal, share, role, can_reshare, created_by, created_at, expires_at, used_by, revoked", 11},
    {"shares", "name, legacy, head, created_at", 4},
    {"members", "share, principal, role, can_reshare", 4},
    {"snapshots", "seq, share, id, parent, device, created_at", 6},
    {"blob_shares", "hash, share", 2},
    {"blob_uploads", "hash, device", 2},
};
// One value of a row: text (numbers as digits), raw bytes, or NULL.
struct MetaValue {
  std::optional<std::string> value;
  bool bytes = false;
};
using RowSink = std::function<Result<void>(const MetaTable& table, const std::vector<MetaValue>& row)>;

// One stored blob opened for reading pieces of it, so that a large blob is
// sent or copied without being held whole. It reads the bytes the blob had
// when it was opened, whatever the store does with the blob meanwhile; it
// must not outlive its store.
class BlobReader {
 public:
  explicit BlobReader(std::uint64_t size) : size_(size) {}
  virtual ~BlobReader() = default;
  std::uint64_t size() const { return size_; }
  // Reads the bytes from offset on into buf, as many as fit or are left;
  // how many (0 at or past the end).
  virtual Result<std::size_t> read(std::uint64_t offset, std::span<char> buf) = 0;

 private:
  std::uint64_t size_;
};

// Blobs, content-addressed by their BLAKE3 hash. A blob is pending from
// its upload until makeDurable, which a push calls before a head may name
// it: pending blobs may be lost in a crash (a client re-uploads what Have
// reports missing), durable ones never.
class BlobStore {
 public:
  virtual ~BlobStore() = default;

  enum class BlobState { Missing, Pending, Durable };
  virtual BlobState blobState(std::string_view hash) const = 0;
  // blobState of each hash, in order; backends that can look them all up
  // at once do.
  virtual std::vector<BlobState> blobStates(std::span<const chunk::Digest> hashes) const;
  bool hasBlob(std::string_view hash) const { return blobState(hash) != BlobState::Missing; }
  // Opens a stored blob, pending or durable, for reading; NotExist when
  // it is not stored.
  virtual Result<std::unique_ptr<BlobReader>> openBlob(std::string_view hash) const = 0;
  Result<std::string> readBlob(std::string_view hash) const;
  // The blob's bytes, or nullopt when it is longer than max. Through
  // openBlob unless the backend has a quicker way for small blobs.
  virtual Result<std::optional<std::string>> readBlobUpTo(std::string_view hash, std::size_t max) const;
  // Starts receiving the blob named hash.
  virtual Result<std::unique_ptr<BlobUpload>> beginUpload(std::string_view hash) = 0;
  // Stores a whole upload, whose bytes the caller has checked against
  // hash, atomically; false when the blob was already there.
  virtual Result<bool> finishUpload(std::string_view hash, BlobUpload& upload) = 0;
  // A whole blob whose bytes the caller has checked against its hash.
  struct WholeBlob {
    std::string_view hash;
    chunk::Digest digest;
    std::string_view bytes;
  };
  // Stores whole blobs, each as an upload of it would be stored; stored[i]
  // tells whether blob i was new. Each blob is stored or not on its own:
  // an error may come after some were.
  virtual Result<void> storeBlobs(std::span<const WholeBlob> blobs, std::vector<char>& stored);
  // Makes the given blobs durable; blobs that are durable already are left
  // alone.
  virtual Result<void> makeDurable(const std::vector<std::string_view>& hashes) = 0;
  // Calls f with the hash of every durable blob.
  virtual Result<void> forEach(const std::function<Result<void>(std::string_view hash)>& f) const = 0;

  // Lifecycle, for Store::startServing: drops what an earlier run left
  // unfinished (nothing of it is visible), then does in the background
  // what would otherwise hold up requests, until the store goes.
  virtual void dropUnflushed() {}
  virtual void flushInBackground() {}
};

// Metadata: what devices, principals and shares there are and what each
// share's history is. Implementations are safe to call from many threads.
class MetaStore {
 public:
  virtual ~MetaStore() = default;

  // Mints a single-use join token; principal "" means the device becomes
  // its own principal.
  virtual Result<std::string> mintJoinToken(std::string_view principal, std::chrono::seconds ttl) = 0;
  virtual Result<void> createLegacyShare(std::string_view name) = 0;

  // Redeems a join or invite token for a new device with the given key.
  // The signature must have been checked by the caller.
  virtual Result<Enrolment> enrol(std::string_view token, std::string_view name, std::string_view pubkey) = 0;
  // Sign-in links of the web pages and the sessions they open, kept in the
  // token table as digests only (kinds "web" and "session"), so enrolment
  // never takes them. A link opens one session: NotExist for one unknown,
  // used, revoked or expired.
  virtual Result<std::string> mintWebLink(std::string_view principal, std::chrono::seconds ttl) = 0;
  virtual Result<WebSession> openWebSession(std::string_view link, std::chrono::seconds ttl) = 0;
  // The principal of a session that has not expired and whose principal
  // still has an enrolled device; nullopt otherwise.
  virtual Result<std::optional<std::string>> webSessionPrincipal(std::string_view session) = 0;
  // The device a bearer belongs to, or nullopt.
  virtual Result<std::optional<Device>> deviceByBearer(std::string_view bearer) = 0;

  // Access of principal on share; NotExist when the share does not exist.
  virtual Result<Access> access(std::string_view share, std::string_view principal) = 0;
  virtual Result<Grants> grants(std::string_view share) = 0;

  virtual Result<std::string> head(std::string_view share) = 0;
  virtual Result<std::vector<Snapshot>> log(std::string_view share) = 0;
  // Whether the share's history holds the snapshot id.
  virtual Result<bool> hasSnapshot(std::string_view share, std::string_view id) = 0;
  // Compare-and-set of the head, in one transaction. When the head moves,
  // the share is recorded as naming each blob of refs (the manifest and the
  // chunks it names that the parent did not), for blob scoping.
  virtual Result<PushOutcome> push(std::string_view share, std::string_view parent, std::string_view manifest,
                                   std::string_view deviceId,
                                   const std::vector<std::array<std::uint8_t, 32>>& refs = {}) = 0;
  virtual Result<std::vector<MemberRow>> members(std::string_view share) = 0;
  // Creates the share with principal as owner; false when it existed.
  virtual Result<bool> publish(std::string_view share, std::string_view principal) = 0;
  virtual Result<std::string> invite(std::string_view share, std::string_view principal, Role role, bool reshare,
                                     std::string_view createdBy, std::chrono::seconds ttl) = 0;
  // Cancels an unredeemed invite after authorise(share, role of the invite)
  // accepted the caller.
  virtual Result<void> revokeInvite(
      std::string_view token, const std::function<Result<void>(const std::string& share, Role role)>& authorise) = 0;

  // Administrative changes of grants; each refuses the next request that
  // relied on the old grant. False when there was nothing to change.
  virtual Result<bool> revokeDevice(std::string_view deviceId) = 0;
  // Role::None removes the principal from the share; any other role
  // replaces the role of an existing member.
  virtual Result<bool> setMemberRole(std::string_view share, std::string_view principal, Role role) = 0;

  // For the administrator: every share and every enrolled device, by name
  // and by principal.
  virtual Result<std::vector<ShareRow>> shares() = 0;
  virtual Result<std::vector<DeviceRow>> devices() = 0;
  // Whether the device is enrolled (not revoked).
  virtual Result<bool> deviceEnrolled(std::string_view deviceId) = 0;
  // A number that changes whenever devices, shares or members may have
  // changed, whichever process changed them; cheap enough to poll.
  virtual Result<std::uint64_t> grantsGeneration() = 0;

  // Blob scoping. A device may read a stored blob when a share that its
  // principal may read names it (written by every push that moves a head)
  // or when that device uploaded it. Anything else answers as if the blob
  // were not stored, so a device learns nothing of other shares' content;
  // an upload of the bytes (which proves it holds them) makes them readable
  // to it, and is stored once.
  Result<bool> mayRead(const Device& d, std::string_view hash);
  // mayRead of each hash, in order, in one look-up where the backend can.
  virtual Result<std::vector<char>> mayReadAll(const Device& d, std::span<const chunk::Digest> hashes) = 0;
  // The state of each hash in blobs as device d sees it: Missing when it
  // is not stored or d may not read it. A look-up of each half for the
  // lot; one for both where they are in one database.
  virtual Result<std::vector<BlobStore::BlobState>> visible(const Device& d, std::span<const chunk::Digest> hashes,
                                                            const BlobStore& blobs);
  // Records that a device uploaded each of hashes; readable to it from now
  // on.
  virtual void noteUploads(std::span<const chunk::Digest> hashes, std::string_view deviceId) = 0;
  // Stores whole blobs that device d sent (BlobStore::storeBlobs) and makes
  // each readable to d from now on: stored[i] tells whether blob i was new
  // to the store, created[i] whether d could not read it before (so that an
  // upload does not reveal what other shares hold). Where both stores are
  // one database, a new blob and the note of its upload are one statement.
  Result<void> keepBlobs(const Device& d, std::span<const BlobStore::WholeBlob> blobs, BlobStore& store,
                         std::vector<char>& stored, std::vector<char>& created);
  // The same for one upload, whose bytes the caller checked against hash.
  struct Kept {
    bool stored = false;
    bool created = false;
  };
  Result<Kept> keepUpload(const Device& d, std::string_view hash, BlobUpload& up, BlobStore& store);

  // Tells of every head that moves from now on, whichever process or node
  // moved it: onChange(share, snapshot). onLive(false) says that changes
  // may go unheard (the store lost its way of hearing them: event streams
  // must end, so that their clients reconnect and catch up), onLive(true)
  // that they are heard again. Empty functions stop watching; a watcher
  // must not outlive what its functions use.
  using HeadChange = std::function<void(const std::string& share, const std::string& snapshot)>;
  virtual void watchHeads(HeadChange onChange, std::function<void(bool live)> onLive) = 0;

  // Lifecycle, for Store::startServing and for copying a hub: fills the
  // blob scope from the snapshots that a release from before blob scoping
  // recorded, reading their manifests from blobs; then does in the
  // background what would otherwise hold up requests, until the store
  // goes.
  virtual Result<void> scopeExistingBlobs(const BlobStore&) { return {}; }
  virtual void flushInBackground() {}
 protected:
  // How keepBlobs and keepUpload store what d sent: as the blob store
  // does, unless a backend can note each new blob as uploaded by d at the
  // same time; whether it did.
  virtual Result<bool> storeUploads(const Device& d, std::span<const BlobStore::WholeBlob> blobs, BlobStore& store,
                                    std::vector<char>& stored);
  virtual Result<bool> finishUpload(const Device& d, std::string_view hash, BlobUpload& up, BlobStore& store,
                                    bool& stored);

 private:
  // What keeping does once the blobs are stored: notes the upload of each
  // new blob (unless the store noted it already, newNoted) and of each old
  // one that d could not read, and tells which those were.
  Result<void> noteKept(const Device& d, std::span<const chunk::Digest> hashes, const std::vector<char>& stored,
                        bool newNoted, std::vector<char>& created);
};

// Both halves of a hub's state.
class Store {
 public:
  Store(std::unique_ptr<MetaStore> meta, std::unique_ptr<BlobStore> blobs)
      : meta_(std::move(meta)), blobs_(std::move(blobs)) {}

  MetaStore& meta() { return *meta_; }
  // Not for a store opened for its metadata alone.
  BlobStore& blobs() { return *blobs_; }

  // Makes the store ready to serve: drops what an earlier run left
  // unfinished, brings what an older release kept up to date, and starts
  // the backends' background work, which ends with the store. Only the
  // server calls it, once, before it serves.
  Result<void> startServing();

 private:
  std::unique_ptr<MetaStore> meta_;
  std::unique_ptr<BlobStore> blobs_;  // destroyed first: it may still flush
};

// Where a hub keeps its state, as the command line names it.
struct StoreSettings {
  // The embedded store: hub.db and blobs/ in this directory.
  std::filesystem::path dataDir;
  // A postgres:// URL: the state in PostgreSQL instead, which every node
  // of the hub uses.
  std::string url;
  // With url: blobs in this directory, which every node shares, instead
  // of the database.
  std::filesystem::path blobDir;
  // Only a hub made before, by serve: a data directory without one is
  // refused (error of kind NotExist) and nothing is made in it, so that a
  // mistyped directory cannot start an empty hub beside the real one; a
  // database without one likewise.
  bool existing = false;
  // The metadata alone (administrative commands, beside a serving hub).
  bool metadataOnly = false;
  // The file system a blob directory is kept through (tests fail chosen
  // calls of it); null for the plain one.
  const fsys::Ops* disk = nullptr;
};

// Opens the store the settings name, making it (and bringing its schema up
// to date) unless it must exist already.
Result<std::unique_ptr<Store>> openStore(const StoreSettings& settings);

}  // namespace varnix::hub
