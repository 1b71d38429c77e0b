#include "hub/sqlite_meta.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "chunk/chunk.hpp"
#include "common/json.hpp"
#include "hub/content.hpp"
#include "hub/crypto.hpp"
#include "hub/policy.hpp"

namespace varnix::hub {
namespace fs = std::filesystem;

namespace {

// Shorthands that tag an error with a kind callers can tell apart, instead of the plain kind a
// bare Error gets.
Error notExist(std::string message) { return Error(std::move(message), ErrorKind::NotExist); }
Error invalid(std::string message) { return Error(std::move(message), ErrorKind::Invalid); }

// Noted uploads are written at least this often, and at once when this
// many wait.
constexpr auto kFlushPause = std::chrono::seconds(1);
// noteUploads wakes the flusher when the noted set reaches exactly this size. flushLoop's
// predicate then sees size >= this and flushes without waiting out kFlushPause.
constexpr std::size_t kFlushUploads = 4096;

// SQLite's failure as an error; a full, read-only or failing disk keeps
// the errno it stands for, so that the hub's answer says so.
Error dbError(sqlite3* db, std::string message) {
  Error e(std::move(message));
  // The low byte of an extended code is its primary code. So an extended I/O code such as
  // SQLITE_IOERR_WRITE still lands in the SQLITE_IOERR case.
  switch (sqlite3_extended_errcode(db) & 0xff) {
    case SQLITE_FULL: e.withCode(ENOSPC); break;
    case SQLITE_READONLY: e.withCode(EROFS); break;
    case SQLITE_IOERR: {
      int sys = sqlite3_system_errno(db);
      // Only errnos that describe the disk itself are passed through. Any other system error
      // behind an I/O failure becomes EIO, and so does 0 when SQLite recorded none.
      e.withCode(sys == ENOSPC || sys == EDQUOT || sys == EROFS ? sys : EIO);
      break;
    }
    default: break;
  }
  return e;
}

// One prepared statement, finalized on scope exit. Values are only ever
// bound, never spliced into SQL text.
class Stmt {
 public:
  // Construction never fails. The prepare result is kept in rc_ for ok(), and length -1 makes
  // SQLite read the SQL up to its terminating NUL.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  // sqlite3_finalize accepts a null statement, so a statement whose prepare failed is cleaned up
  // the same way.
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& bind(int i, std::string_view s) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once. The string_view may therefore point
    // into a temporary that is gone before step() runs.
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Same copying rule as bind. Raw hashes and public keys go in as BLOB rather than TEXT, so their
  // stored type matches later lookups that bind the same bytes as blobs.
  Stmt& bindBlob(int i, std::string_view s) {
    sqlite3_bind_blob(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& bind(int i, std::int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return rc_ = sqlite3_step(st_); }
  // Ready to step again with new values; bindings not rebound stay.
  void reset() { sqlite3_reset(st_); }
  // A NULL column gives an empty string. The length comes from sqlite3_column_bytes rather than
  // strlen, so values holding NUL bytes (blobs read as text) are kept whole.
  std::string text(int col) const {
    auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  // Lets exportRows tell NULL and BLOB columns apart from text.
  int type(int col) const { return sqlite3_column_type(st_, col); }
  // Goes through dbError, so a full or read-only disk keeps its errno in the returned error.
  Error error(std::string_view what) const { return dbError(db_, fmt::format("{}: {}", what, sqlite3_errmsg(db_))); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  // Holds the prepare result, then the result of the most recent step().
  int rc_;
};

// Runs a write transaction; rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {
    // BEGIN IMMEDIATE takes the write lock at once. A busy database is therefore waited on here,
    // up to the busy timeout set in open, rather than failing at the first write inside the
    // transaction.
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Tx() {
    // Any early return between begin and commit rolls the work back. A BEGIN that failed has
    // nothing to roll back.
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  // done_ is set only after COMMIT succeeds. If COMMIT fails, the destructor still issues
  // ROLLBACK.
  Result<void> commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return fail(dbError(db_, fmt::format("commit: {}", sqlite3_errmsg(db_))));
    done_ = true;
    return {};
  }
  // Describes a failed BEGIN; callers use it right after ok() returns false.
  Error error() const { return dbError(db_, fmt::format("begin transaction: {}", sqlite3_errmsg(db_))); }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// Every statement is IF NOT EXISTS, so open runs the schema on each start without harm. Blob
// hashes are raw bytes in WITHOUT ROWID tables keyed on (hash, share) and (hash, device). Token
// secrets appear only as their SHA-256 hex.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  pubkey BLOB NOT NULL,
  principal TEXT NOT NULL,
  bearer_hash TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens(
  hash TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  principal TEXT NOT NULL,
  share TEXT NOT NULL,
  role INTEGER NOT NULL,
  can_reshare INTEGER NOT NULL,
  created_by TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  used_by TEXT,
  revoked INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS shares(
  name TEXT PRIMARY KEY,
  legacy INTEGER NOT NULL,
  head TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS members(
  share TEXT NOT NULL,
  principal TEXT NOT NULL,
  role INTEGER NOT NULL,
  can_reshare INTEGER NOT NULL,
  PRIMARY KEY(share, principal));
CREATE TABLE IF NOT EXISTS snapshots(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  share TEXT NOT NULL,
  id TEXT NOT NULL,
  parent TEXT NOT NULL,
  device TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS snapshots_by_share ON snapshots(share, seq);
CREATE TABLE IF NOT EXISTS blob_shares(
  hash BLOB NOT NULL,
  share TEXT NOT NULL,
  PRIMARY KEY(hash, share)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS blob_uploads(
  hash BLOB NOT NULL,
  device TEXT NOT NULL,
  PRIMARY KEY(hash, device)) WITHOUT ROWID;
)sql";

// PRAGMA user_version once blob_shares holds what the snapshots name.
constexpr int kScopedVersion = 1;

}  // namespace

Result<std::unique_ptr<SqliteMeta>> SqliteMeta::open(const fs::path& dataDir) {
  // The data directory is created private before the database file is opened inside it.
  if (auto r = makePrivateDir(dataDir); !r) return fail(r.error());
  std::unique_ptr<SqliteMeta> s(new SqliteMeta());
  auto dbPath = dataDir / "hub.db";
  // SQLITE_OPEN_NOMUTEX leaves the connection without a mutex of its own. The class's mu_ is what
  // keeps two threads from using it at once.
  int rc = sqlite3_open_v2(dbPath.c_str(), &s->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // When open fails, sqlite3_open_v2 may still set a handle that carries the message; without one,
  // the result code is turned into text. Any handle is closed when s is destroyed.
  if (rc != SQLITE_OK)
    return failf("open {}: {}", dbPath.string(), s->db_ ? sqlite3_errmsg(s->db_) : sqlite3_errstr(rc));
  ::chmod(dbPath.c_str(), 0600);
  // While another process (such as the administrative commands) holds the write lock, statements
  // wait up to 10 000 ms for it instead of failing with SQLITE_BUSY.
  sqlite3_busy_timeout(s->db_, 10000);
  // A page cache of up to 64 MiB (2 MiB by default): a push records every
  // new blob's scope and uploader, and looks them up again.
  for (const char* sql :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON", "PRAGMA cache_size=-65536"})
    if (auto r = s->exec(sql); !r) return fail(r.error());
  if (auto r = s->exec(kSchema); !r) return fail(r.error());
  return s;
}

// Refuses a directory without hub.db, where open would create a new empty hub. The error_code
// overload does not throw, and a failed check counts as absent.
Result<std::unique_ptr<SqliteMeta>> SqliteMeta::openExisting(const fs::path& dataDir) {
  std::error_code ec;
  if (!fs::is_regular_file(dataDir / "hub.db", ec))
    return fail(Error(fmt::format("no hub in {} (it holds no hub.db)", dataDir.string()), ErrorKind::NotExist));
  return open(dataDir);
}

SqliteMeta::~SqliteMeta() {
  // The flusher is stopped and joined first, so the final flush below never runs alongside it.
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  // Without a flusher (or after its last flush) what is left is written now.
  (void)flushUploads();
  // Kept statements are finalized before the connection is closed. Finalizing a slot that was
  // never prepared (null) is harmless.
  sqlite3_finalize(dataVersion_);
  sqlite3_finalize(blobShares_);
  sqlite3_finalize(blobUploader_);
  if (db_) sqlite3_close_v2(db_);
}

// Runs one or more SQL statements. SQLite allocates the error text, so it is freed with
// sqlite3_free after being copied into the Error.
Result<void> SqliteMeta::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = dbError(db_, fmt::format("sqlite: {}", msg ? msg : sqlite3_errmsg(db_)));
    sqlite3_free(msg);
    return fail(e);
  }
  return {};
}

namespace {

// Bounds the grant cache against many principals times shares; refilling
// it costs one query per entry.
constexpr std::size_t kMaxCachedGrants = 1 << 16;

}  // namespace

// Writes through this Store drop the cache themselves (under mu_, which
// every lookup holds too). Another process on the same database (the
// administrative commands beside a running server) cannot reach this
// memory, so before trusting it every lookup reads PRAGMA data_version,
// which changes once any other connection committed; then everything is
// dropped. That is one read of the WAL index, no disk I/O, per lookup, and
// makes a revocation refuse the very next request whichever process made
// it. A time-to-live would be cheaper still but lets a revoked bearer in
// for that long.
Result<void> SqliteMeta::grantsCurrent() {
  if (!dataVersion_ && sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &dataVersion_, nullptr) != SQLITE_OK) {
    dropGrants();
    return failf("prepare data version: {}", sqlite3_errmsg(db_));
  }
  int rc = sqlite3_step(dataVersion_);
  // -1 marks a failed read; that case returns below and is never stored in seenVersion_.
  std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(dataVersion_, 0) : -1;
  sqlite3_reset(dataVersion_);
  if (rc != SQLITE_ROW) {
    dropGrants();
    return failf("read data version: {}", sqlite3_errmsg(db_));
  }
  // Any new value drops all three caches and bumps grantsGeneration_. This includes the first read
  // whenever seenVersion_ held something else.
  if (v != seenVersion_) {
    dropGrants();
    seenVersion_ = v;
  }
  return {};
}

// Clears the device, access and readable-share caches. It bumps grantsGeneration_ so holders of
// results derived from them can tell they are stale. Every caller here holds mu_.
void SqliteMeta::dropGrants() {
  devices_.clear();
  access_.clear();
  readable_.clear();
  ++grantsGeneration_;
}

// Checks data_version first, so a commit by another process is counted before the number is
// returned.
Result<std::uint64_t> SqliteMeta::grantsGeneration() {
  std::lock_guard lk(mu_);
  if (auto r = grantsCurrent(); !r) return fail(r.error());
  return grantsGeneration_;
}

Result<std::string> SqliteMeta::mintJoinToken(std::string_view principal, std::chrono::seconds ttl) {
  // The secret is made before mu_ is taken, so random generation never holds the store's lock.
  auto token = newSecret(32);
  if (!token) return fail(token.error());
  std::lock_guard lk(mu_);
  Stmt st(db_,
          "INSERT INTO tokens(hash, kind, principal, share, role, can_reshare, created_by, created_at, expires_at) "
          "VALUES(?1, 'join', ?2, '', 0, 0, '', ?3, ?4)");
  auto now = nowUnix();
  // Only the token's hash is stored; the plain token is returned once and cannot be read back.
  // expires_at is now plus ttl, e.g. now 1000 and ttl 3600 give 4600.
  st.bind(1, sha256Hex(*token)).bind(2, principal).bind(3, now).bind(4, now + ttl.count());
  if (st.step() != SQLITE_DONE) return fail(st.error("store join token"));
  return *token;
}

// Same shape as mintJoinToken but of kind 'web'. openWebSession redeems it once for a session.
Result<std::string> SqliteMeta::mintWebLink(std::string_view principal, std::chrono::seconds ttl) {
  auto link = newSecret(32);
  if (!link) return fail(link.error());
  std::lock_guard lk(mu_);
  Stmt st(db_,
          "INSERT INTO tokens(hash, kind, principal, share, role, can_reshare, created_by, created_at, expires_at) "
          "VALUES(?1, 'web', ?2, '', 0, 0, '', ?3, ?4)");
  auto now = nowUnix();
  st.bind(1, sha256Hex(*link)).bind(2, principal).bind(3, now).bind(4, now + ttl.count());
  if (st.step() != SQLITE_DONE) return fail(st.error("store sign-in link"));
  return *link;
}

Result<WebSession> SqliteMeta::openWebSession(std::string_view link, std::chrono::seconds ttl) {
  auto id = newSecret(32);
  if (!id) return fail(id.error());
  auto now = nowUnix();
  std::string linkHash = sha256Hex(link), sessionHash = sha256Hex(*id);
  std::lock_guard lk(mu_);
  Tx tx(db_);
  if (!tx.ok()) return fail(tx.error());
  // One UPDATE ... RETURNING both checks and claims the link. Only an unused, unrevoked, unexpired
  // 'web' row matches, and used_by then holds the session's hash, so a second redemption matches
  // nothing.
  Stmt use(db_,
           "UPDATE tokens SET used_by = ?2 WHERE hash = ?1 AND kind = 'web' AND used_by IS NULL AND revoked = 0 "
           "AND expires_at > ?3 RETURNING principal");
  use.bind(1, linkHash).bind(2, sessionHash).bind(3, now);
  int rc = use.step();
  // No row matched: an unknown, used, revoked or expired link all end here alike.
  if (rc == SQLITE_DONE) return fail(notExist("sign-in link unknown, used or expired"));
  if (rc != SQLITE_ROW) return fail(use.error("redeem sign-in link"));
  WebSession out{*id, use.text(0)};
  // Finishes the RETURNING statement before the next one runs; the principal was already copied
  // into out.
  use.reset();
  Stmt st(db_,
          "INSERT INTO tokens(hash, kind, principal, share, role, can_reshare, created_by, created_at, expires_at) "
          "VALUES(?1, 'session', ?2, '', 0, 0, '', ?3, ?4)");
  st.bind(1, sessionHash).bind(2, out.principal).bind(3, now).bind(4, now + ttl.count());
  // The session row is written in the same transaction as the claim. If this insert or the commit
  // fails, the rollback leaves the link unused.
  if (st.step() != SQLITE_DONE) return fail(st.error("store session"));
  if (auto r = tx.commit(); !r) return fail(r.error());
  return out;
}

Result<std::optional<std::string>> SqliteMeta::webSessionPrincipal(std::string_view session) {
  std::lock_guard lk(mu_);
  // The EXISTS clause means a principal with no device left gets no principal back, so revoking
  // its last device also ends its web sessions.
  Stmt q(db_,
         "SELECT t.principal FROM tokens t WHERE t.hash = ?1 AND t.kind = 'session' AND t.revoked = 0 "
         "AND t.expires_at > ?2 AND EXISTS (SELECT 1 FROM devices d WHERE d.principal = t.principal)");
  // expires_at > now is strict: a session made at 1000 with ttl 60 is accepted while now is at
  // most 1059.
  q.bind(1, sha256Hex(session)).bind(2, nowUnix());
  int rc = q.step();
  if (rc == SQLITE_ROW) return std::optional<std::string>(q.text(0));
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  return fail(q.error("look up session"));
}

Result<void> SqliteMeta::createLegacyShare(std::string_view name) {
  if (!validShareName(name)) return fail(invalid(fmt::format("invalid share name {}", quote(name))));
  std::lock_guard lk(mu_);
  // INSERT OR IGNORE with changes() == 0 below detects a name already taken, by either kind of
  // share. A new share's head '' means no snapshot yet.
  Stmt st(db_, "INSERT OR IGNORE INTO shares(name, legacy, head, created_at) VALUES(?1, 1, '', ?2)");
  st.bind(1, name).bind(2, nowUnix());
  if (st.step() != SQLITE_DONE) return fail(st.error("create share"));
  if (sqlite3_changes(db_) == 0) return fail(Error(fmt::format("share {} already exists", name)));
  // Legacy shares are readable by every principal (see readableShares), so cached answers must go.
  dropGrants();
  return {};
}

Result<Enrolment> SqliteMeta::enrol(std::string_view token, std::string_view name, std::string_view pubkey) {
  // The device id, the token's hash, the bearer and its hash, and the time all come from
  // newDevice.
  auto made = newDevice(token);
  if (!made) return fail(made.error());
  const std::string& deviceId = made->id;
  const std::string& tokenHash = made->tokenHash;
  const std::int64_t now = made->now;

  std::lock_guard lk(mu_);
  Tx tx(db_);
  if (!tx.ok()) return fail(tx.error());
  Stmt q(db_,
         "SELECT kind, principal, share, role, can_reshare, expires_at, used_by IS NOT NULL, revoked "
         "FROM tokens WHERE hash = ?1");
  q.bind(1, tokenHash);
  int rc = q.step();
  if (rc == SQLITE_DONE) return fail(notExist("unknown token"));
  if (rc != SQLITE_ROW) return fail(q.error("look up token"));
  std::string kind = q.text(0), principal = q.text(1), share = q.text(2);
  auto role = static_cast<Role>(q.integer(3));
  bool reshare = q.integer(4) != 0;
  // policy::mayRedeem decides from the token's kind, used flag, revoked flag and expiry whether it
  // may be redeemed now.
  if (auto ok = policy::mayRedeem({kind, q.integer(6) != 0, q.integer(7) != 0, q.integer(5)}, now); !ok)
    return fail(ok.error());

  // A token carrying no principal makes the new device its own principal, under its id.
  if (principal.empty()) principal = deviceId;
  // The lookup above and this claim run inside one immediate transaction, so no other writer can
  // redeem the same token between them.
  Stmt use(db_, "UPDATE tokens SET used_by = ?1 WHERE hash = ?2 AND used_by IS NULL");
  use.bind(1, deviceId).bind(2, tokenHash);
  if (use.step() != SQLITE_DONE) return fail(use.error("redeem token"));
  Stmt dev(db_,
           "INSERT INTO devices(id, name, pubkey, principal, bearer_hash, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  dev.bind(1, deviceId).bind(2, name).bindBlob(3, pubkey).bind(4, principal).bind(5, made->bearerHash).bind(6, now);
  if (dev.step() != SQLITE_DONE) return fail(dev.error("store device"));
  // Upsert with max: a principal already holding role 3 who redeems an invite for role 1 keeps 3.
  // can_reshare 0 meeting an invite's 1 becomes 1.
  if (kind == "invite") {
    // An invite never lowers a role the principal already holds.
    Stmt m(db_,
           "INSERT INTO members(share, principal, role, can_reshare) VALUES(?1, ?2, ?3, ?4) "
           "ON CONFLICT(share, principal) DO UPDATE SET role = max(role, excluded.role), "
           "can_reshare = max(can_reshare, excluded.can_reshare)");
    m.bind(1, share).bind(2, principal).bind(3, static_cast<std::int64_t>(role)).bind(4, std::int64_t{reshare});
    if (m.step() != SQLITE_DONE) return fail(m.error("add member"));
  }
  if (auto r = tx.commit(); !r) return fail(r.error());
  // Dropped only after the commit, so the new device and membership are read from the database on
  // the next lookup.
  dropGrants();
  return Enrolment{deviceId, made->bearer};
}

// Cached by bearer hash. An unknown bearer yields an empty optional and is not cached, so a device
// enrolled later is found on its first request.
Result<std::optional<Device>> SqliteMeta::deviceByBearer(std::string_view bearer) {
  std::string h = sha256Hex(bearer);
  std::lock_guard lk(mu_);
  if (auto r = grantsCurrent(); !r) return fail(r.error());
  if (auto it = devices_.find(h); it != devices_.end()) return std::optional<Device>(it->second);
  Stmt q(db_, "SELECT id, name, principal FROM devices WHERE bearer_hash = ?1");
  q.bind(1, h);
  int rc = q.step();
  if (rc == SQLITE_DONE) return std::optional<Device>();
  if (rc != SQLITE_ROW) return fail(q.error("look up bearer"));
  Device d{q.text(0), q.text(1), q.text(2)};
  // When full the whole map is emptied rather than one entry evicted; it refills one query per
  // miss.
  if (devices_.size() >= kMaxCachedGrants) devices_.clear();
  devices_.emplace(std::move(h), d);
  return std::optional<Device>(std::move(d));
}

Result<Access> SqliteMeta::access(std::string_view share, std::string_view principal) {
  std::string key;
  key.reserve(share.size() + 1 + principal.size());
  // A NUL separates the parts, so share "ab" with principal "c" and share "a" with principal "bc"
  // get different keys.
  key.append(share).append(1, '\0').append(principal);
  std::lock_guard lk(mu_);
  if (auto r = grantsCurrent(); !r) return fail(r.error());
  if (auto it = access_.find(key); it != access_.end()) return it->second;
  Stmt q(db_,
         "SELECT s.legacy, m.role, m.can_reshare FROM shares s "
         "LEFT JOIN members m ON m.share = s.name AND m.principal = ?2 WHERE s.name = ?1");
  q.bind(1, share).bind(2, principal);
  int rc = q.step();
  // Unknown shares are reported each time and never cached.
  if (rc == SQLITE_DONE) return fail(notExist(fmt::format("unknown share {}", share)));
  if (rc != SQLITE_ROW) return fail(q.error("look up access"));
  Access a = policy::accessOf(q.integer(0) != 0, static_cast<Role>(q.integer(1)), q.integer(2) != 0);
  if (access_.size() >= kMaxCachedGrants) access_.clear();
  access_.emplace(std::move(key), a);
  return a;
}

// Not cached: reads the share and its members afresh on every call. A legacy share returns with an
// empty member list.
Result<Grants> SqliteMeta::grants(std::string_view share) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT legacy FROM shares WHERE name = ?1");
  s.bind(1, share);
  int rc = s.step();
  if (rc == SQLITE_DONE) return fail(notExist(fmt::format("unknown share {}", share)));
  if (rc != SQLITE_ROW) return fail(s.error("look up share"));
  Grants r;
  r.legacy = s.integer(0) != 0;
  if (r.legacy) return r;
  Stmt q(db_, "SELECT principal, role, can_reshare FROM members WHERE share = ?1");
  q.bind(1, share);
  while ((rc = q.step()) == SQLITE_ROW)
    r.members.push_back(MemberRow{q.text(0), static_cast<Role>(q.integer(1)), q.integer(2) != 0});
  if (rc != SQLITE_DONE) return fail(q.error("list readers"));
  return r;
}

// An empty string is the head of a share that has no snapshot yet.
Result<std::string> SqliteMeta::head(std::string_view share) {
  std::lock_guard lk(mu_);
  Stmt q(db_, "SELECT head FROM shares WHERE name = ?1");
  q.bind(1, share);
  int rc = q.step();
  if (rc == SQLITE_DONE) return fail(notExist(fmt::format("unknown share {}", share)));
  if (rc != SQLITE_ROW) return fail(q.error("read head"));
  return q.text(0);
}

Result<std::vector<Snapshot>> SqliteMeta::log(std::string_view share) {
  std::lock_guard lk(mu_);
  // Newest first by seq, the insertion order, rather than created_at, whose whole seconds can tie.
  // An unknown share gives an empty list, not an error.
  Stmt q(db_, "SELECT id, parent, device, created_at FROM snapshots WHERE share = ?1 ORDER BY seq DESC");
  q.bind(1, share);
  std::vector<Snapshot> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(Snapshot{q.text(0), q.text(1), q.text(2), q.integer(3)});
  if (rc != SQLITE_DONE) return fail(q.error("read log"));
  return out;
}

Result<bool> SqliteMeta::hasSnapshot(std::string_view share, std::string_view id) {
  std::lock_guard lk(mu_);
  Stmt q(db_, "SELECT 1 FROM snapshots WHERE share = ?1 AND id = ?2 LIMIT 1");
  q.bind(1, share).bind(2, id);
  int rc = q.step();
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return fail(q.error("read snapshot"));
  return false;
}

// Keeps only the head callback, replacing any earlier one; the second argument is not used.
void SqliteMeta::watchHeads(HeadChange onChange, std::function<void(bool)>) {
  std::lock_guard lk(watchMu_);
  onHead_ = std::move(onChange);
}

Result<PushOutcome> SqliteMeta::push(std::string_view share, std::string_view parent, std::string_view manifest,
                                     std::string_view deviceId, const std::vector<std::array<std::uint8_t, 32>>& refs) {
  auto r = record(share, parent, manifest, deviceId, refs);
  // Told after mu_ is released: the watcher looks up the share's readers.
  if (r && r->changed) {
    std::lock_guard lk(watchMu_);
    // watchMu_ is held during the callback, so callbacks run one at a time and watchHeads waits
    // for a running one.
    if (onHead_) onHead_(std::string(share), std::string(manifest));
  }
  return r;
}

// A compare-and-set on the head. With head A, a push of B on parent A records B. Another push of C
// on parent A then sees head B, not A, and gets a conflict carrying head B. Pushing B again
// returns unchanged.
Result<PushOutcome> SqliteMeta::record(std::string_view share, std::string_view parent, std::string_view manifest,
                                       std::string_view deviceId,
                                       const std::vector<std::array<std::uint8_t, 32>>& refs) {
  std::lock_guard lk(mu_);
  Tx tx(db_);
  if (!tx.ok()) return fail(tx.error());
  Stmt q(db_, "SELECT head FROM shares WHERE name = ?1");
  q.bind(1, share);
  int rc = q.step();
  if (rc == SQLITE_DONE) return fail(notExist(fmt::format("unknown share {}", share)));
  if (rc != SQLITE_ROW) return fail(q.error("read head"));
  PushOutcome out;
  out.head = q.text(0);
  // Already the head: nothing to record, whatever the parent says.
  if (out.head == manifest) return out;
  if (out.head != parent) {
    out.conflict = true;
    return out;
  }
  Stmt ins(db_, "INSERT INTO snapshots(share, id, parent, device, created_at) VALUES(?1, ?2, ?3, ?4, ?5)");
  ins.bind(1, share).bind(2, manifest).bind(3, parent).bind(4, deviceId).bind(5, nowUnix());
  if (ins.step() != SQLITE_DONE) return fail(ins.error("record snapshot"));
  Stmt up(db_, "UPDATE shares SET head = ?2 WHERE name = ?1");
  up.bind(1, share).bind(2, manifest);
  if (up.step() != SQLITE_DONE) return fail(up.error("move head"));
  // Blob scopes are written in the same transaction as the new head, so the blobs become readable
  // to the share's readers exactly when the head moves.
  if (!refs.empty()) {
    Stmt ref(db_, "INSERT OR IGNORE INTO blob_shares(hash, share) VALUES(?1, ?2)");
    // The share is bound once; reset() keeps that binding, so each pass rebinds only the hash.
    ref.bind(2, share);
    for (const auto& h : refs) {
      ref.bindBlob(1, std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
      if (ref.step() != SQLITE_DONE) return fail(ref.error("record blob scope"));
      ref.reset();
    }
  }
  if (auto r = tx.commit(); !r) return fail(r.error());
  // On success out.head is the new manifest; on conflict it is the head that was found.
  out.head = std::string(manifest);
  out.changed = true;
  return out;
}

Result<std::vector<MemberRow>> SqliteMeta::members(std::string_view share) {
  std::lock_guard lk(mu_);
  Stmt q(db_,
         "SELECT principal, role, can_reshare FROM members WHERE share = ?1 AND role >= ?2 "
         "ORDER BY role DESC, principal");
  // Lists only members whose role reaches the least role for reading, highest role first, then by
  // principal.
  q.bind(1, share).bind(2, static_cast<std::int64_t>(policy::leastRole(policy::Action::Read)));
  std::vector<MemberRow> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.push_back(MemberRow{q.text(0), static_cast<Role>(q.integer(1)), q.integer(2) != 0});
  if (rc != SQLITE_DONE) return fail(q.error("list members"));
  return out;
}

Result<bool> SqliteMeta::publish(std::string_view share, std::string_view principal) {
  std::lock_guard lk(mu_);
  Tx tx(db_);
  if (!tx.ok()) return fail(tx.error());
  Stmt ins(db_, "INSERT OR IGNORE INTO shares(name, legacy, head, created_at) VALUES(?1, 0, '', ?2)");
  ins.bind(1, share).bind(2, nowUnix());
  if (ins.step() != SQLITE_DONE) return fail(ins.error("create share"));
  // Returns false and leaves an existing share of that name untouched. Otherwise the new
  // non-legacy share gets the publisher as Owner with resharing allowed.
  if (sqlite3_changes(db_) == 0) return false;
  Stmt m(db_, "INSERT INTO members(share, principal, role, can_reshare) VALUES(?1, ?2, ?3, 1)");
  m.bind(1, share).bind(2, principal).bind(3, static_cast<std::int64_t>(Role::Owner));
  if (m.step() != SQLITE_DONE) return fail(m.error("add owner"));
  if (auto r = tx.commit(); !r) return fail(r.error());
  dropGrants();
  return true;
}

Result<std::string> SqliteMeta::invite(std::string_view share, std::string_view principal, Role role, bool reshare,
                                  std::string_view createdBy, std::chrono::seconds ttl) {
  auto token = newSecret(32);
  if (!token) return fail(token.error());
  auto now = nowUnix();
  std::lock_guard lk(mu_);
  Stmt st(db_,
          "INSERT INTO tokens(hash, kind, principal, share, role, can_reshare, created_by, created_at, expires_at) "
          "VALUES(?1, 'invite', ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  // The share, role, resharing flag and creator travel with the token until enrol turns it into a
  // membership.
  st.bind(1, sha256Hex(*token)).bind(2, principal).bind(3, share).bind(4, static_cast<std::int64_t>(role));
  st.bind(5, std::int64_t{reshare}).bind(6, createdBy).bind(7, now).bind(8, now + ttl.count());
  if (st.step() != SQLITE_DONE) return fail(st.error("store invite"));
  return *token;
}

Result<void> SqliteMeta::revokeInvite(std::string_view token,
                                 const std::function<Result<void>(const std::string&, Role)>& authorise) {
  std::string h = sha256Hex(token);
  std::string share;
  Role role;
  {
    std::lock_guard lk(mu_);
    Stmt q(db_, "SELECT share, role, used_by IS NOT NULL FROM tokens WHERE hash = ?1 AND kind = 'invite'");
    q.bind(1, h);
    int rc = q.step();
    if (rc == SQLITE_DONE) return fail(notExist("unknown invite token"));
    if (rc != SQLITE_ROW) return fail(q.error("look up invite"));
    if (q.integer(2) != 0) return fail(notExist("invite already redeemed"));
    share = q.text(0);
    role = static_cast<Role>(q.integer(1));
  }
  if (auto r = authorise(share, role); !r) return r;
  std::lock_guard lk(mu_);
  // used_by IS NULL is checked again because an enrolment may redeem the invite while authorise
  // runs. Zero changed rows is then reported as already redeemed.
  Stmt up(db_, "UPDATE tokens SET revoked = 1 WHERE hash = ?1 AND used_by IS NULL");
  up.bind(1, h);
  if (up.step() != SQLITE_DONE) return fail(up.error("revoke invite"));
  if (sqlite3_changes(db_) == 0) return fail(notExist("invite already redeemed"));
  return {};
}

Result<bool> SqliteMeta::revokeDevice(std::string_view deviceId) {
  std::lock_guard lk(mu_);
  Stmt del(db_, "DELETE FROM devices WHERE id = ?1");
  del.bind(1, deviceId);
  if (del.step() != SQLITE_DONE) return fail(del.error("revoke device"));
  // The caches are dropped even when no row matched. The result says whether a device was actually
  // removed.
  bool changed = sqlite3_changes(db_) > 0;
  dropGrants();
  return changed;
}

Result<bool> SqliteMeta::setMemberRole(std::string_view share, std::string_view principal, Role role) {
  std::lock_guard lk(mu_);
  // Role::None deletes the membership. Any other role updates an existing row only, so a principal
  // who is not a member is not added.
  Stmt st(db_, role == Role::None ? "DELETE FROM members WHERE share = ?1 AND principal = ?2"
                                  : "UPDATE members SET role = ?3 WHERE share = ?1 AND principal = ?2");
  st.bind(1, share).bind(2, principal);
  // ?3 appears only in the UPDATE text, so it is bound only for that statement.
  if (role != Role::None) st.bind(3, static_cast<std::int64_t>(role));
  if (st.step() != SQLITE_DONE) return fail(st.error("change member"));
  bool changed = sqlite3_changes(db_) > 0;
  dropGrants();
  return changed;
}

Result<std::vector<ShareRow>> SqliteMeta::shares() {
  std::lock_guard lk(mu_);
  Stmt q(db_,
         "SELECT s.name, s.legacy, s.head, s.created_at, "
         "(SELECT count(*) FROM snapshots n WHERE n.share = s.name), "
         "(SELECT count(*) FROM members m WHERE m.share = s.name AND m.role >= ?1) "
         "FROM shares s ORDER BY s.name");
  q.bind(1, static_cast<std::int64_t>(policy::leastRole(policy::Action::Read)));
  std::vector<ShareRow> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.push_back(ShareRow{q.text(0), q.integer(1) != 0, q.text(2), q.integer(4), q.integer(5), q.integer(3)});
  if (rc != SQLITE_DONE) return fail(q.error("list shares"));
  return out;
}

Result<std::vector<DeviceRow>> SqliteMeta::devices() {
  std::lock_guard lk(mu_);
  Stmt q(db_, "SELECT id, name, principal, created_at, pubkey FROM devices ORDER BY principal, created_at, id");
  std::vector<DeviceRow> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.push_back(DeviceRow{q.text(0), q.text(1), q.text(2), q.integer(3), q.text(4)});
  if (rc != SQLITE_DONE) return fail(q.error("list devices"));
  return out;
}

Result<bool> SqliteMeta::deviceEnrolled(std::string_view deviceId) {
  std::lock_guard lk(mu_);
  Stmt q(db_, "SELECT 1 FROM devices WHERE id = ?1");
  q.bind(1, deviceId);
  int rc = q.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(q.error("look up device"));
}

namespace {

// Noted uploads past this many are written at once rather than waiting
// for the flusher; as many written ones are kept for lookups (some 8 MiB).
constexpr std::size_t kMaxNotedUploads = 1 << 16;

// Noted-upload keys are a digest's raw bytes followed by the device id. flushUploads splits them
// again at byte 32.
std::string_view rawHash(const chunk::Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Resets a kept statement when the scope ends.
struct ResetOnExit {
  sqlite3_stmt* st;
  // Clearing the bindings as well as resetting stops a kept statement from holding SQLITE_STATIC
  // pointers into caller memory past the call.
  ~ResetOnExit() {
    if (st != nullptr) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
};

}  // namespace

// Prepared once per slot and kept. A failed prepare leaves the slot null, and the next call tries
// again. Callers hold mu_.
sqlite3_stmt* SqliteMeta::cached(sqlite3_stmt*& slot, const char* sql) {
  if (slot == nullptr) sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
  return slot;
}

// Legacy shares plus every share where the principal's role reaches read. The returned pointer
// stays valid until the cache is cleared, so callers use it only while still holding mu_.
Result<const std::unordered_set<std::string>*> SqliteMeta::readableShares(const std::string& principal) {
  if (auto it = readable_.find(principal); it != readable_.end()) return &it->second;
  Stmt q(db_,
         "SELECT name FROM shares WHERE legacy = 1 "
         "UNION SELECT share FROM members WHERE principal = ?1 AND role >= ?2");
  q.bind(1, principal).bind(2, static_cast<std::int64_t>(policy::leastRole(policy::Action::Read)));
  std::unordered_set<std::string> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.insert(q.text(0));
  if (rc != SQLITE_DONE) return fail(q.error("list readable shares"));
  // Emptied when full before the new entry is added, so the returned entry always survives this
  // call.
  if (readable_.size() >= kMaxCachedGrants) readable_.clear();
  return &readable_.emplace(principal, std::move(out)).first->second;
}

// One char per hash in input order: 1 if the device may read that blob. The first lookup error
// ends the whole call.
Result<std::vector<char>> SqliteMeta::mayReadAll(const Device& d, std::span<const chunk::Digest> hashes) {
  std::vector<char> out;
  out.reserve(hashes.size());
  for (const auto& h : hashes) {
    auto may = mayReadOne(d, h);
    if (!may) return fail(may.error());
    out.push_back(*may);
  }
  return out;
}

// Checks in order of cost: this device's uploads still in memory, then any share holding the blob
// that the principal can read, then blob_uploads rows for this device.
Result<bool> SqliteMeta::mayReadOne(const Device& d, const chunk::Digest& raw) {
  std::string key(rawHash(raw));
  key += d.id;
  {
    std::lock_guard lk(uploadsMu_);
    // Covers uploads not yet flushed and ones flushed recently, so a device can read back what it
    // just sent.
    if (uploads_.contains(key) || recentUploads_.contains(key)) return true;
  }
  // uploadsMu_ is released before mu_ is taken; this method never holds both.
  std::lock_guard lk(mu_);
  if (auto r = grantsCurrent(); !r) return fail(r.error());
  auto shares = readableShares(d.principal);
  if (!shares) return fail(shares.error());
  sqlite3_stmt* q = cached(blobShares_, "SELECT share FROM blob_shares WHERE hash = ?1");
  if (q == nullptr) return failf("prepare blob scope: {}", sqlite3_errmsg(db_));
  {
    ResetOnExit reset{q};
    // SQLITE_STATIC is used because raw outlives every step. ResetOnExit drops the binding before
    // returning.
    sqlite3_bind_blob(q, 1, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      // A blob may belong to several shares; the first one the principal can read is enough.
      if (p != nullptr && (*shares)->contains(std::string(p, sqlite3_column_bytes(q, 0)))) return true;
    }
    if (rc != SQLITE_DONE) return failf("look up blob scope: {}", sqlite3_errmsg(db_));
  }
  // Otherwise the device may read only a blob it uploaded itself.
  sqlite3_stmt* u = cached(blobUploader_, "SELECT 1 FROM blob_uploads WHERE hash = ?1 AND device = ?2");
  if (u == nullptr) return failf("prepare blob uploader: {}", sqlite3_errmsg(db_));
  ResetOnExit reset{u};
  sqlite3_bind_blob(u, 1, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
  sqlite3_bind_text(u, 2, d.id.data(), static_cast<int>(d.id.size()), SQLITE_STATIC);
  int rc = sqlite3_step(u);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) return failf("look up blob uploader: {}", sqlite3_errmsg(db_));
  return false;
}

void SqliteMeta::noteUploads(std::span<const chunk::Digest> hashes, std::string_view deviceId) {
  for (const auto& raw : hashes) {
    std::string key(rawHash(raw));
    key += deviceId;
    bool full;
    {
      std::lock_guard lk(uploadsMu_);
      uploads_.insert(std::move(key));
      full = uploads_.size() >= kMaxNotedUploads;
      // == rather than >= wakes the flusher once as the set crosses the mark, not on every later
      // insert. A duplicate key does not grow the set.
      if (uploads_.size() == kFlushUploads) uploadsCv_.notify_one();
    }
    // Flushed on the calling thread, outside uploadsMu_, since flushUploads takes that lock
    // itself.
    if (full) (void)flushUploads();
  }
}

// Copies the noted set, writes it in one transaction under mu_, then moves those keys into
// recentUploads_. Keys noted while the write runs stay in uploads_ for the next flush. A failure
// leaves every key in uploads_.
Result<void> SqliteMeta::flushUploads() {
  std::vector<std::string> batch;
  {
    std::lock_guard lk(uploadsMu_);
    if (uploads_.empty()) return {};
    batch.assign(uploads_.begin(), uploads_.end());
  }
  {
    std::lock_guard lk(mu_);
    Tx tx(db_);
    if (!tx.ok()) return fail(tx.error());
    Stmt ins(db_, "INSERT OR IGNORE INTO blob_uploads(hash, device) VALUES(?1, ?2)");
    for (const auto& k : batch) {
      std::string_view v(k);
      // The first 32 bytes are the hash, stored as a blob; the rest is the device id.
      ins.bindBlob(1, v.substr(0, 32)).bind(2, v.substr(32));
      if (ins.step() != SQLITE_DONE) return fail(ins.error("record blob upload"));
      ins.reset();
    }
    if (auto r = tx.commit(); !r) return r;
  }
  // Only now: until the rows are committed, the memory answers for them.
  std::lock_guard lk(uploadsMu_);
  // recentUploads_ stays bounded: with 60 000 kept and a batch of 10 000, it is emptied and
  // refilled with the 10 000. Forgotten keys are still answered from blob_uploads.
  if (recentUploads_.size() + batch.size() > kMaxNotedUploads) recentUploads_.clear();
  for (auto& k : batch) {
    uploads_.erase(k);
    if (recentUploads_.size() < kMaxNotedUploads) recentUploads_.insert(std::move(k));
  }
  return {};
}

Result<void> SqliteMeta::scopeExistingBlobs(const BlobStore& blobs) {
  std::lock_guard lk(mu_);
  {
    Stmt v(db_, "PRAGMA user_version");
    if (v.step() != SQLITE_ROW) return fail(v.error("read schema version"));
    // Runs once. After its commit, user_version is at least kScopedVersion and later starts return
    // here.
    if (v.integer(0) >= kScopedVersion) return {};
  }
  Tx tx(db_);
  if (!tx.ok()) return fail(tx.error());
  std::vector<std::pair<std::string, std::string>> snaps;  // share, manifest
  {
    Stmt q(db_, "SELECT DISTINCT share, id FROM snapshots");
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) snaps.emplace_back(q.text(0), q.text(1));
    if (rc != SQLITE_DONE) return fail(q.error("list snapshots"));
  }
  Stmt ins(db_, "INSERT OR IGNORE INTO blob_shares(hash, share) VALUES(?1, ?2)");
  auto add = [&](const chunk::Digest& raw, const std::string& share) -> Result<void> {
    ins.bindBlob(1, rawHash(raw)).bind(2, share);
    if (ins.step() != SQLITE_DONE) return fail(ins.error("record blob scope"));
    ins.reset();
    return {};
  };
  std::size_t unreadable = 0;
  for (const auto& [share, id] : snaps) {
    // When the manifest id parses as a digest, the manifest blob itself is scoped to the share
    // too.
    if (chunk::Digest raw; chunk::parseDigest(id, raw))
      if (auto r = add(raw, share); !r) return r;
    auto data = blobs.readBlob(id);
    // A manifest this hub cannot read or decode names nothing it could serve.
    auto named = data ? manifestChunks(*data, false) : Result<std::vector<chunk::Digest>>(fail(data.error()));
    // An unreadable manifest is counted and skipped instead of stopping the whole pass.
    if (!named) {
      ++unreadable;
      continue;
    }
    for (const auto& h : *named)
      if (auto r = add(h, share); !r) return r;
  }
  {
    Stmt v(db_, fmt::format("PRAGMA user_version = {}", kScopedVersion).c_str());
    if (v.step() != SQLITE_DONE) return fail(v.error("write schema version"));
  }
  if (auto r = tx.commit(); !r) return r;
  // Silent when there were no snapshots to scope.
  if (snaps.empty()) return {};
  std::string line = fmt::format("varnix-hub: scoped the blobs of {} snapshot(s) to their shares{}\n", snaps.size(),
                                 unreadable ? fmt::format(" ({} manifest(s) could not be read)", unreadable) : "");
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {};
}

Result<void> SqliteMeta::exportRows(const RowSink& sink) {
  std::lock_guard lk(mu_);
  for (const auto& t : kMetaTables) {
    // Table names and column lists come from kMetaTables, not from the caller, and are written
    // into the SQL text.
    std::string sql = fmt::format("SELECT {} FROM {} ORDER BY rowid", t.columns, t.name);
    if (std::string_view(t.name) == "blob_shares" || std::string_view(t.name) == "blob_uploads")
      sql = fmt::format("SELECT {} FROM {}", t.columns, t.name);  // tables without rowid
    Stmt q(db_, sql.c_str());
    if (!q.ok()) return fail(q.error(fmt::format("read {}", t.name)));
    // One row vector is refilled for every row: NULL becomes nullopt, and a BLOB is flagged so its
    // bytes can be told from text.
    std::vector<MetaValue> row(static_cast<std::size_t>(t.count));
    int rc;
    while ((rc = q.step()) == SQLITE_ROW) {
      for (int i = 0; i < t.count; ++i) {
        int type = q.type(i);
        row[i].bytes = type == SQLITE_BLOB;
        row[i].value = type == SQLITE_NULL ? std::nullopt : std::optional<std::string>(q.text(i));
      }
      // A sink failure stops the export and is returned as it stands.
      if (auto r = sink(t, row); !r) return r;
    }
    if (rc != SQLITE_DONE) return fail(q.error(fmt::format("read {}", t.name)));
  }
  return {};
}

void SqliteMeta::flushInBackground() {
  // The destructor requests a stop and joins this thread before its own final flush.
  flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
}

void SqliteMeta::flushLoop(std::stop_token stop) {
  // uploadsMu_ is held while waiting, as the condition variable requires. It is released around
  // each flush because flushUploads takes it itself.
  std::unique_lock lk(uploadsMu_);
  while (!stop.stop_requested()) {
    // Upload records go in one transaction per pass; a failure keeps them
    // for the next one.
    uploadsCv_.wait_for(lk, stop, kFlushPause, [&] { return uploads_.size() >= kFlushUploads; });
    lk.unlock();
    (void)flushUploads();
    lk.lock();
  }
}

}  // namespace varnix::hub
