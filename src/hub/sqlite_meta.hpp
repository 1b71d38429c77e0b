// The embedded metadata store: SQLite (WAL) in the data directory's hub.db.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "hub/store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace varnix::hub {

class SqliteMeta final : public MetaStore {
 public:
  // Opens (creating when needed) dataDir/hub.db. Administrative commands
  // open it beside a running server.
  static Result<std::unique_ptr<SqliteMeta>> open(const std::filesystem::path& dataDir);
  // Opens the database of a hub that `serve` made before. A directory
  // without hub.db is refused (error of kind NotExist) and nothing is
  // created in it, so that a mistyped or forgotten --data cannot start an
  // empty hub beside the real one.
  static Result<std::unique_ptr<SqliteMeta>> openExisting(const std::filesystem::path& dataDir);
  ~SqliteMeta() override;

  Result<std::string> mintJoinToken(std::string_view principal, std::chrono::seconds ttl) override;
  Result<void> createLegacyShare(std::string_view name) override;
  Result<Enrolment> enrol(std::string_view token, std::string_view name, std::string_view pubkey) override;
  Result<std::string> mintWebLink(std::string_view principal, std::chrono::seconds ttl) override;
  Result<WebSession> openWebSession(std::string_view link, std::chrono::seconds ttl) override;
  Result<std::optional<std::string>> webSessionPrincipal(std::string_view session) override;
  Result<std::optional<Device>> deviceByBearer(std::string_view bearer) override;
  Result<Access> access(std::string_view share, std::string_view principal) override;
  Result<Grants> grants(std::string_view share) override;
  Result<std::string> head(std::string_view share) override;
  Result<std::vector<Snapshot>> log(std::string_view share) override;
  Result<bool> hasSnapshot(std::string_view share, std::string_view id) override;
  Result<PushOutcome> push(std::string_view share, std::string_view parent, std::string_view manifest,
                           std::string_view deviceId, const std::vector<std::array<std::uint8_t, 32>>& refs) override;
  Result<std::vector<MemberRow>> members(std::string_view share) override;
  Result<bool> publish(std::string_view share, std::string_view principal) override;
  Result<std::string> invite(std::string_view share, std::string_view principal, Role role, bool reshare,
                             std::string_view createdBy, std::chrono::seconds ttl) override;
  Result<void> revokeInvite(std::string_view token,
                            const std::function<Result<void>(const std::string&, Role)>& authorise) override;
  Result<bool> revokeDevice(std::string_view deviceId) override;
  Result<bool> setMemberRole(std::string_view share, std::string_view principal, Role role) override;
  Result<std::vector<ShareRow>> shares() override;
  Result<std::vector<DeviceRow>> devices() override;
  Result<bool> deviceEnrolled(std::string_view deviceId) override;
  Result<std::uint64_t> grantsGeneration() override;
  Result<std::vector<char>> mayReadAll(const Device& d, std::span<const chunk::Digest> hashes) override;
  // Readable to the device at once, written to the database with the next
  // background flush (one transaction for many uploads, not one per
  // upload) or on a clean stop. A crash may lose the record together with
  // the pending blob; the device then sends it again.
  void noteUploads(std::span<const chunk::Digest> hashes, std::string_view deviceId) override;
  // Only pushes through this process move heads the server must hear of;
  // its store hears them all, always.
  void watchHeads(HeadChange onChange, std::function<void(bool)> onLive) override;

  // Writes noted uploads in the background.
  void flushInBackground() override;
  // Once per data directory: those from before blob scoping lack it.
  Result<void> scopeExistingBlobs(const BlobStore& blobs) override;
  // Hands every row of every table to sink, table by table (snapshots in
  // the order they were recorded).
  Result<void> exportRows(const RowSink& sink);

 private:
  SqliteMeta() = default;
  Result<void> exec(const char* sql);
  // Drops cached grants that another process may have changed; mu_ held.
  Result<void> grantsCurrent();
  // After a write here that changes devices, shares or members; mu_ held.
  void dropGrants();
  // The shares principal may read (its own and every legacy share); mu_ held.
  Result<const std::unordered_set<std::string>*> readableShares(const std::string& principal);
  Result<bool> mayReadOne(const Device& d, const chunk::Digest& hash);
  // A statement prepared once and kept; mu_ held.
  sqlite3_stmt* cached(sqlite3_stmt*& slot, const char* sql);
  Result<PushOutcome> record(std::string_view share, std::string_view parent, std::string_view manifest,
                             std::string_view deviceId, const std::vector<std::array<std::uint8_t, 32>>& refs);
  // Writes the noted uploads to blob_uploads.
  Result<void> flushUploads();
  void flushLoop(std::stop_token stop);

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
  std::condition_variable_any uploadsCv_;
  std::mutex watchMu_;
  HeadChange onHead_;
  std::jthread flusher_;  // last: stopped and joined before the rest goes
};

}  // namespace varnix::hub
