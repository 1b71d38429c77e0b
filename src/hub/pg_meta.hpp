// The metadata store in PostgreSQL, which several hub nodes share. Every
// answer comes from the database (nothing is cached in a node), so a
// change made through one node or an administrative command holds for the
// very next request on every node.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>

#include "hub/pg.hpp"
#include "hub/store.hpp"

namespace varnix::hub {

class PgBlobs;

class PgMeta final : public MetaStore {
 public:
  // Connects to url and brings its schema up to date; a schema newer than
  // this program knows is refused.
  static Result<std::unique_ptr<PgMeta>> open(const std::string& url);
  // Opens the database of a hub that `serve` made before; one without is
  // refused (NotExist), and nothing is created in it.
  static Result<std::unique_ptr<PgMeta>> openExisting(const std::string& url);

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
  // One statement when blobs are in this database.
  Result<std::vector<BlobStore::BlobState>> visible(const Device& d, std::span<const chunk::Digest> hashes,
                                                    const BlobStore& blobs) override;
  // Written at once: the push that names the blob may come through
  // another node.
  void noteUploads(std::span<const chunk::Digest> hashes, std::string_view deviceId) override;

  // Hears of head changes through LISTEN on a connection of its own;
  // when that connection is lost it says so and connects again.
  void watchHeads(HeadChange onChange, std::function<void(bool)> onLive) override;
  ~PgMeta() override;

  // Whether the database holds no hub's rows yet.
  Result<bool> empty();
  // Writes the rows that source hands to its sink into the database, in
  // one transaction: all of them or none.
  Result<void> importRows(const std::function<Result<void>(const RowSink&)>& source);

 private:
  explicit PgMeta(const std::string& url)
      : pool_(url, kConnections, pg::kSessionSetup), lazy_(url, kLazyConnections, pg::kLazySessionSetup) {}
  // A new blob and the note of its upload in one statement when blobs are
  // in this database.
  Result<bool> storeUploads(const Device& d, std::span<const BlobStore::WholeBlob> blobs, BlobStore& store,
                            std::vector<char>& stored) override;
  Result<bool> finishUpload(const Device& d, std::string_view hash, BlobUpload& up, BlobStore& store,
                            bool& stored) override;
  // The blob store when it is in this database, else null.
  PgBlobs* here(const BlobStore& blobs) const;
  void listen(std::stop_token stop, const HeadChange& onChange, const std::function<void(bool)>& onLive);

  static constexpr std::size_t kConnections = 8;
  pg::Pool pool_;
  // For noted uploads: their commits need not wait for the disk, since a
  // lost one costs only an upload again, and the flush that makes a push
  // durable makes those before it durable too.
  static constexpr std::size_t kLazyConnections = 4;
  pg::Pool lazy_;
  std::jthread listener_;  // last: stopped and joined before the rest goes
};

// Sets of hashes travel as one bytea parameter, 32 bytes each (packHashes),
// which kHashRows, naming it $1, turns back into rows (i, hash) with i
// counting from 0: one statement for a set, whatever its size.
std::string packHashes(std::span<const chunk::Digest> hashes);
inline constexpr std::string_view kHashRows =
    "SELECT i, substring($1::bytea FROM i * 32 + 1 FOR 32) AS hash "
    "FROM generate_series(0, length($1::bytea) / 32 - 1) AS i";

// Brings the schema of the database behind c up to date, one versioned
// step at a time, under a lock so that nodes starting together do not race.
Result<void> migrateSchema(pg::Conn& c);

}  // namespace varnix::hub
