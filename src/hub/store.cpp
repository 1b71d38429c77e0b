#include "hub/store.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "chunk/chunk.hpp"
#include "common/fsys.hpp"
#include "common/json.hpp"
#include "hub/content.hpp"
#include "hub/crypto.hpp"

namespace varnix::hub {
namespace fs = std::filesystem;

Error httpError(int status, std::string message) {
  Error e(std::move(message));
  e.withCode(status);
  return e;
}

std::optional<Role> parseRole(std::string_view name) {
  if (name == "viewer") return Role::Viewer;
  if (name == "editor") return Role::Editor;
  if (name == "admin") return Role::Admin;
  if (name == "owner") return Role::Owner;
  return std::nullopt;
}

const char* roleName(Role r) {
  switch (r) {
    case Role::Viewer: return "viewer";
    case Role::Editor: return "editor";
    case Role::Admin: return "admin";
    case Role::Owner: return "owner";
    default: return "none";
  }
}

bool validShareName(std::string_view name) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (name.empty() || name.size() > 128 || !alnum(name[0])) return false;
  for (char c : name.substr(1))
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

bool validHash(std::string_view hash) {
  if (hash.size() != 64) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

namespace {

std::int64_t nowUnix() { return static_cast<std::int64_t>(std::time(nullptr)); }

// One prepared statement, finalized on scope exit. Values are only ever
// bound, never spliced into SQL text.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  Stmt& bind(int i, std::string_view s) {
    sqlite3_bind_text(st_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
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
  std::string text(int col) const {
    auto* p = sqlite3_column_text(st_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(st_, col)) : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(st_, col); }
  Error error(std::string_view what) const { return errorf("{}: {}", what, sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Runs a write transaction; rolls back unless committed.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {
    ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Tx() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  Result<void> commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
      return failf("commit: {}", sqlite3_errmsg(db_));
    done_ = true;
    return {};
  }
  Error error() const { return errorf("begin transaction: {}", sqlite3_errmsg(db_)); }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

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

Result<void> mkdirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return fail(sysError("mkdir", p.string(), ec.value()));
  ::chmod(p.c_str(), 0700);
  return {};
}

// The bytes of the open file fd (closed here), or nullopt when it is
// longer than max; p names it in errors.
Result<std::optional<std::string>> readFile(int fd, const fs::path& p, std::size_t max) {
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st;
  if (fsys::ops().fstat(fd, &st) != 0) return fail(sysError("stat", p.string(), errno));
  auto size = static_cast<std::size_t>(st.st_size);
  if (size > max) return std::optional<std::string>();
  std::string data(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = fsys::ops().read(fd, data.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", p.string(), errno));
    if (n == 0) return failf("read {}: short read", p.string());
    got += static_cast<std::size_t>(n);
  }
  return std::optional<std::string>(std::move(data));
}

}  // namespace

Result<std::unique_ptr<Store>> Store::open(const fs::path& dataDir) {
  std::unique_ptr<Store> s(new Store());
  s->dir_ = dataDir;
  s->blobs_ = dataDir / "blobs";
  s->tmp_ = dataDir / "tmp";
  s->pending_ = dataDir / "pending";
  for (const auto& d : {s->dir_, s->blobs_, s->tmp_, s->pending_})
    if (auto r = mkdirs(d); !r) return fail(r.error());
  // Durable blobs are spread over 256 directories by their first two hex
  // digits; making them all now spares a check per stored blob.
  for (int i = 0; i < 256; ++i) {
    auto d = s->blobs_ / fmt::format("{:02x}", i);
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return fail(sysError("mkdir", d.string(), errno));
    s->shardFds_[i] = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s->shardFds_[i] < 0) return fail(sysError("open", d.string(), errno));
  }
  s->tmpFd_ = ::open(s->tmp_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (s->tmpFd_ < 0) return fail(sysError("open", s->tmp_.string(), errno));
  // Not every file system has unnamed files, and linking one needs /proc.
  if (int fd = ::openat(s->tmpFd_, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600); fd >= 0) {
    auto probe = "probe." + std::to_string(::getpid());
    auto proc = "/proc/self/fd/" + std::to_string(fd);
    s->unnamedFiles_ = ::linkat(AT_FDCWD, proc.c_str(), s->tmpFd_, probe.c_str(), AT_SYMLINK_FOLLOW) == 0;
    if (s->unnamedFiles_) ::unlinkat(s->tmpFd_, probe.c_str(), 0);
    ::close(fd);
  }
  // The server raises its open-file limit to the hard one; connections and
  // event streams need most of it.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_max != RLIM_INFINITY)
    s->maxPending_ = std::clamp<std::size_t>(lim.rlim_max / 4, 64, 8192);

  auto dbPath = dataDir / "hub.db";
  int rc = sqlite3_open_v2(dbPath.c_str(), &s->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK)
    return failf("open {}: {}", dbPath.string(), s->db_ ? sqlite3_errmsg(s->db_) : sqlite3_errstr(rc));
  ::chmod(dbPath.c_str(), 0600);
  sqlite3_busy_timeout(s->db_, 10000);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"})
    if (auto r = s->exec(sql); !r) return fail(r.error());
  if (auto r = s->exec(kSchema); !r) return fail(r.error());
  return s;
}

Result<std::unique_ptr<Store>> Store::openExisting(const fs::path& dataDir) {
  std::error_code ec;
  if (!fs::is_regular_file(dataDir / "hub.db", ec))
    return fail(Error(fmt::format("no hub in {} (it holds no hub.db)", dataDir.string()), ErrorKind::NotExist));
  return open(dataDir);
}

void Store::dropUnflushed() {
  std::error_code ec;
  // pending/ holds the uploads of hubs that named them there first.
  for (const auto& d : {tmp_, pending_})
    for (const auto& e : fs::directory_iterator(d, ec)) fs::remove(e.path(), ec);
}

Store::Store() {
  for (int& fd : shardFds_) fd = -1;
}

Store::~Store() {
  // The flusher's last flush needs the directories below.
  if (flusher_.joinable()) {
    flusher_.request_stop();
    flusher_.join();
  }
  // Without a flusher (or after its last flush) what is left is written now.
  (void)flushUploads();
  // Pending blobs that a failed flush left are lost as in a crash; their
  // temporary names go with them.
  pendingFiles_.clear();
  for (int fd : shardFds_)
    if (fd >= 0) ::close(fd);
  if (tmpFd_ >= 0) ::close(tmpFd_);
  sqlite3_finalize(dataVersion_);
  sqlite3_finalize(blobShares_);
  sqlite3_finalize(blobUploader_);
  if (db_) sqlite3_close_v2(db_);
}

Result<void> Store::exec(const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = errorf("sqlite: {}", msg ? msg : sqlite3_errmsg(db_));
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
Result<void> Store::grantsCurrent() {
  if (!dataVersion_ && sqlite3_prepare_v2(db_, "PRAGMA data_version", -1, &dataVersion_, nullptr) != SQLITE_OK) {
    dropGrants();
    return failf("prepare data version: {}", sqlite3_errmsg(db_));
  }
  int rc = sqlite3_step(dataVersion_);
  std::int64_t v = rc == SQLITE_ROW ? sqlite3_column_int64(dataVersion_, 0) : -1;
  sqlite3_reset(dataVersion_);
  if (rc != SQLITE_ROW) {
    dropGrants();
    return failf("read data version: {}", sqlite3_errmsg(db_));
  }
  if (v != seenVersion_) {
    dropGrants();
    seenVersion_ = v;
  }
  return {};
}

void Store::dropGrants() {
  devices_.clear();
  access_.clear();
  readable_.clear();
  ++grantsGeneration_;
}

Result<std::uint64_t> Store::grantsGeneration() {
  std::lock_guard lk(mu_);
  if (auto r = grantsCurrent(); !r) return fail(r.error());
  return grantsGeneration_;
}

Result<std::string> Store::mintJoinToken(std::string_view principal, std::chrono::seconds ttl) {
  auto token = newSecret(32);
  if (!token) return fail(token.error());
  std::lock_guard lk(mu_);
  Stmt st(db_,
          "INSERT INTO tokens(hash, kind, principal, share, role, can_reshare, created_by, created_at, expires_at) "
          "VALUES(?1, 'join', ?2, '', 0, 0, '', ?3, ?4)");
  auto now = nowUnix();
  st.bind(1, sha256Hex(*token)).bind(2, principal).bind(3, now).bind(4, now + ttl.count());
  if (st.step() != SQLITE_DONE) return fail(st.error("store join token"));
  return *token;
}

Result<void> Store::createLegacyShare(std::string_view name) {
  if (!validShareName(name)) return fail(httpError(400, fmt::format("invalid share name {}", quote(name))));
  std::lock_guard lk(mu_);
  Stmt st(db_, "INSERT OR IGNORE INTO shares(name, legacy, head, created_at) VALUES(?1, 1, '', ?2)");
  st.bind(1, name).bind(2, nowUnix());
  if (st.step() != SQLITE_DONE) return fail(st.error("create share"));
  if (sqlite3_changes(db_) == 0) return fail(httpError(400, fmt::format("share {} already exists", name)));
  dropGrants();
  return {};
}

Result<Enrolment> Store::enrol(std::string_view token, std::string_view name, std::string_view pubkey) {
  auto bearer = newSecret(32);
  auto rawId = randomBytes(16);
  if (!bearer) return fail(bearer.error());
  if (!rawId) return fail(rawId.error());
  std::string deviceId = hexEncode(*rawId);
  auto now = nowUnix();
  std::string tokenHash = sha256Hex(token);

  std::lock_guard lk(mu_);
  Tx tx(db_);
  if (!tx.ok()) return fail(tx.error());
  Stmt q(db_,
         "SELECT kind, principal, share, role, can_reshare, expires_at, used_by IS NOT NULL, revoked "
         "FROM tokens WHERE hash = ?1");
  q.bind(1, tokenHash);
  int rc = q.step();
  if (rc == SQLITE_DONE) return fail(httpError(404, "unknown token"));
  if (rc != SQLITE_ROW) return fail(q.error("look up token"));
  std::string kind = q.text(0), principal = q.text(1), share = q.text(2);
  auto role = static_cast<Role>(q.integer(3));
  bool reshare = q.integer(4) != 0;
  if (q.integer(6) != 0) return fail(httpError(404, "token already used"));
  if (q.integer(7) != 0) return fail(httpError(404, "token revoked"));
  if (q.integer(5) <= now) return fail(httpError(404, "token expired"));

  if (principal.empty()) principal = deviceId;
  Stmt use(db_, "UPDATE tokens SET used_by = ?1 WHERE hash = ?2 AND used_by IS NULL");
  use.bind(1, deviceId).bind(2, tokenHash);
  if (use.step() != SQLITE_DONE) return fail(use.error("redeem token"));
  Stmt dev(db_,
           "INSERT INTO devices(id, name, pubkey, principal, bearer_hash, created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  dev.bind(1, deviceId).bind(2, name).bindBlob(3, pubkey).bind(4, principal).bind(5, sha256Hex(*bearer)).bind(6, now);
  if (dev.step() != SQLITE_DONE) return fail(dev.error("store device"));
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
  dropGrants();
  return Enrolment{deviceId, *bearer};
}

Result<std::optional<Device>> Store::deviceByBearer(std::string_view bearer) {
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
  if (devices_.size() >= kMaxCachedGrants) devices_.clear();
  devices_.emplace(std::move(h), d);
  return std::optional<Device>(std::move(d));
}

Result<Access> Store::access(std::string_view share, std::string_view principal) {
  std::string key;
  key.reserve(share.size() + 1 + principal.size());
  key.append(share).append(1, '\0').append(principal);
  std::lock_guard lk(mu_);
  if (auto r = grantsCurrent(); !r) return fail(r.error());
  if (auto it = access_.find(key); it != access_.end()) return it->second;
  Stmt q(db_,
         "SELECT s.legacy, m.role, m.can_reshare FROM shares s "
         "LEFT JOIN members m ON m.share = s.name AND m.principal = ?2 WHERE s.name = ?1");
  q.bind(1, share).bind(2, principal);
  int rc = q.step();
  if (rc == SQLITE_DONE) return fail(httpError(404, fmt::format("unknown share {}", share)));
  if (rc != SQLITE_ROW) return fail(q.error("look up access"));
  Access a;
  a.legacy = q.integer(0) != 0;
  a.role = a.legacy ? Role::Owner : static_cast<Role>(q.integer(1));
  a.canReshare = a.legacy || q.integer(2) != 0;
  if (access_.size() >= kMaxCachedGrants) access_.clear();
  access_.emplace(std::move(key), a);
  return a;
}

Result<Readers> Store::readers(std::string_view share) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT legacy FROM shares WHERE name = ?1");
  s.bind(1, share);
  int rc = s.step();
  if (rc == SQLITE_DONE) return fail(httpError(404, fmt::format("unknown share {}", share)));
  if (rc != SQLITE_ROW) return fail(s.error("look up share"));
  Readers r;
  r.everyone = s.integer(0) != 0;
  if (r.everyone) return r;
  Stmt q(db_, "SELECT principal FROM members WHERE share = ?1 AND role >= 1");
  q.bind(1, share);
  while ((rc = q.step()) == SQLITE_ROW) r.principals.push_back(q.text(0));
  if (rc != SQLITE_DONE) return fail(q.error("list readers"));
  return r;
}

Result<std::string> Store::head(std::string_view share) {
  std::lock_guard lk(mu_);
  Stmt q(db_, "SELECT head FROM shares WHERE name = ?1");
  q.bind(1, share);
  int rc = q.step();
  if (rc == SQLITE_DONE) return fail(httpError(404, fmt::format("unknown share {}", share)));
  if (rc != SQLITE_ROW) return fail(q.error("read head"));
  return q.text(0);
}

Result<std::vector<Snapshot>> Store::log(std::string_view share) {
  std::lock_guard lk(mu_);
  Stmt q(db_, "SELECT id, parent, device, created_at FROM snapshots WHERE share = ?1 ORDER BY seq DESC");
  q.bind(1, share);
  std::vector<Snapshot> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(Snapshot{q.text(0), q.text(1), q.text(2), q.integer(3)});
  if (rc != SQLITE_DONE) return fail(q.error("read log"));
  return out;
}

Result<PushOutcome> Store::push(std::string_view share, std::string_view parent, std::string_view manifest,
                                std::string_view deviceId, const std::vector<std::array<std::uint8_t, 32>>& refs) {
  std::lock_guard lk(mu_);
  Tx tx(db_);
  if (!tx.ok()) return fail(tx.error());
  Stmt q(db_, "SELECT head FROM shares WHERE name = ?1");
  q.bind(1, share);
  int rc = q.step();
  if (rc == SQLITE_DONE) return fail(httpError(404, fmt::format("unknown share {}", share)));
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
  if (!refs.empty()) {
    Stmt ref(db_, "INSERT OR IGNORE INTO blob_shares(hash, share) VALUES(?1, ?2)");
    ref.bind(2, share);
    for (const auto& h : refs) {
      ref.bindBlob(1, std::string_view(reinterpret_cast<const char*>(h.data()), h.size()));
      if (ref.step() != SQLITE_DONE) return fail(ref.error("record blob scope"));
      ref.reset();
    }
  }
  if (auto r = tx.commit(); !r) return fail(r.error());
  out.head = std::string(manifest);
  out.changed = true;
  return out;
}

Result<std::vector<MemberRow>> Store::members(std::string_view share) {
  std::lock_guard lk(mu_);
  Stmt q(db_,
         "SELECT principal, role, can_reshare FROM members WHERE share = ?1 AND role >= 1 "
         "ORDER BY role DESC, principal");
  q.bind(1, share);
  std::vector<MemberRow> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.push_back(MemberRow{q.text(0), static_cast<Role>(q.integer(1)), q.integer(2) != 0});
  if (rc != SQLITE_DONE) return fail(q.error("list members"));
  return out;
}

Result<bool> Store::publish(std::string_view share, std::string_view principal) {
  std::lock_guard lk(mu_);
  Tx tx(db_);
  if (!tx.ok()) return fail(tx.error());
  Stmt ins(db_, "INSERT OR IGNORE INTO shares(name, legacy, head, created_at) VALUES(?1, 0, '', ?2)");
  ins.bind(1, share).bind(2, nowUnix());
  if (ins.step() != SQLITE_DONE) return fail(ins.error("create share"));
  if (sqlite3_changes(db_) == 0) return false;
  Stmt m(db_, "INSERT INTO members(share, principal, role, can_reshare) VALUES(?1, ?2, ?3, 1)");
  m.bind(1, share).bind(2, principal).bind(3, static_cast<std::int64_t>(Role::Owner));
  if (m.step() != SQLITE_DONE) return fail(m.error("add owner"));
  if (auto r = tx.commit(); !r) return fail(r.error());
  dropGrants();
  return true;
}

Result<std::string> Store::invite(std::string_view share, std::string_view principal, Role role, bool reshare,
                                  std::string_view createdBy, std::chrono::seconds ttl) {
  auto token = newSecret(32);
  if (!token) return fail(token.error());
  auto now = nowUnix();
  std::lock_guard lk(mu_);
  Stmt st(db_,
          "INSERT INTO tokens(hash, kind, principal, share, role, can_reshare, created_by, created_at, expires_at) "
          "VALUES(?1, 'invite', ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  st.bind(1, sha256Hex(*token)).bind(2, principal).bind(3, share).bind(4, static_cast<std::int64_t>(role));
  st.bind(5, std::int64_t{reshare}).bind(6, createdBy).bind(7, now).bind(8, now + ttl.count());
  if (st.step() != SQLITE_DONE) return fail(st.error("store invite"));
  return *token;
}

Result<void> Store::revokeInvite(std::string_view token,
                                 const std::function<Result<void>(const std::string&, Role)>& authorise) {
  std::string h = sha256Hex(token);
  std::string share;
  Role role;
  {
    std::lock_guard lk(mu_);
    Stmt q(db_, "SELECT share, role, used_by IS NOT NULL FROM tokens WHERE hash = ?1 AND kind = 'invite'");
    q.bind(1, h);
    int rc = q.step();
    if (rc == SQLITE_DONE) return fail(httpError(404, "unknown invite token"));
    if (rc != SQLITE_ROW) return fail(q.error("look up invite"));
    if (q.integer(2) != 0) return fail(httpError(404, "invite already redeemed"));
    share = q.text(0);
    role = static_cast<Role>(q.integer(1));
  }
  if (auto r = authorise(share, role); !r) return r;
  std::lock_guard lk(mu_);
  Stmt up(db_, "UPDATE tokens SET revoked = 1 WHERE hash = ?1 AND used_by IS NULL");
  up.bind(1, h);
  if (up.step() != SQLITE_DONE) return fail(up.error("revoke invite"));
  if (sqlite3_changes(db_) == 0) return fail(httpError(404, "invite already redeemed"));
  return {};
}

Result<bool> Store::revokeDevice(std::string_view deviceId) {
  std::lock_guard lk(mu_);
  Stmt del(db_, "DELETE FROM devices WHERE id = ?1");
  del.bind(1, deviceId);
  if (del.step() != SQLITE_DONE) return fail(del.error("revoke device"));
  bool changed = sqlite3_changes(db_) > 0;
  dropGrants();
  return changed;
}

Result<bool> Store::setMemberRole(std::string_view share, std::string_view principal, Role role) {
  std::lock_guard lk(mu_);
  Stmt st(db_, role == Role::None ? "DELETE FROM members WHERE share = ?1 AND principal = ?2"
                                  : "UPDATE members SET role = ?3 WHERE share = ?1 AND principal = ?2");
  st.bind(1, share).bind(2, principal);
  if (role != Role::None) st.bind(3, static_cast<std::int64_t>(role));
  if (st.step() != SQLITE_DONE) return fail(st.error("change member"));
  bool changed = sqlite3_changes(db_) > 0;
  dropGrants();
  return changed;
}

Result<std::vector<ShareRow>> Store::shares() {
  std::lock_guard lk(mu_);
  Stmt q(db_,
         "SELECT s.name, s.legacy, s.head, s.created_at, "
         "(SELECT count(*) FROM snapshots n WHERE n.share = s.name), "
         "(SELECT count(*) FROM members m WHERE m.share = s.name AND m.role >= 1) "
         "FROM shares s ORDER BY s.name");
  std::vector<ShareRow> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW)
    out.push_back(ShareRow{q.text(0), q.integer(1) != 0, q.text(2), q.integer(4), q.integer(5), q.integer(3)});
  if (rc != SQLITE_DONE) return fail(q.error("list shares"));
  return out;
}

Result<std::vector<DeviceRow>> Store::devices() {
  std::lock_guard lk(mu_);
  Stmt q(db_, "SELECT id, name, principal, created_at FROM devices ORDER BY principal, created_at, id");
  std::vector<DeviceRow> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.push_back(DeviceRow{q.text(0), q.text(1), q.text(2), q.integer(3)});
  if (rc != SQLITE_DONE) return fail(q.error("list devices"));
  return out;
}

Result<bool> Store::deviceEnrolled(std::string_view deviceId) {
  std::lock_guard lk(mu_);
  Stmt q(db_, "SELECT 1 FROM devices WHERE id = ?1");
  q.bind(1, deviceId);
  int rc = q.step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(q.error("look up device"));
}

namespace {

// Background flushes take batches of pending blobs of about this size.
constexpr std::size_t kFlushBytes = 64u << 20;
constexpr std::size_t kFlushBlobs = 4096;
constexpr auto kFlushPause = std::chrono::seconds(1);

// Flushes everything written to the file system that holds the directory
// open as fd; dir names it in errors.
Result<void> syncFileSystem(int fd, const fs::path& dir) {
  if (fsys::ops().syncfs(fd) != 0) return fail(sysError("syncfs", dir.string(), errno));
  return {};
}

// hash as a file name: NUL-terminated, no allocation.
struct BlobName {
  explicit BlobName(std::string_view hash) {
    auto n = std::min(hash.size(), sizeof(c) - 1);
    std::copy_n(hash.data(), n, c);
    c[n] = '\0';
  }
  char c[65];
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

int Store::shardDir(std::string_view hash) const {
  if (hash.size() < 2) return -1;
  int hi = hexDigit(hash[0]), lo = hexDigit(hash[1]);
  return hi < 0 || lo < 0 ? -1 : shardFds_[hi * 16 + lo];
}

bool Store::isDurable(std::string_view hash) const {
  int dir = shardDir(hash);
  struct stat st;
  return dir >= 0 && fsys::ops().fstatat(dir, BlobName(hash).c, &st, 0) == 0 && S_ISREG(st.st_mode);
}

// An uploaded blob not yet durable: its open file, unnamed or under a
// temporary name in tmp/.
struct PendingFile {
  int fd = -1;
  int dir = -1;         // tmp/, where tmpName is
  std::string tmpName;  // empty for an unnamed file
  std::size_t size = 0;
  bool named = false;  // has its name in blobs/ now
  ~PendingFile() {
    if (fd >= 0) ::close(fd);
    if (!named && !tmpName.empty()) ::unlinkat(dir, tmpName.c_str(), 0);
  }
};

std::shared_ptr<PendingFile> Store::pendingFile(std::string_view hash) const {
  std::lock_guard lk(pendingMu_);
  auto it = pendingFiles_.find(hash);
  return it == pendingFiles_.end() ? nullptr : it->second;
}

Store::BlobState Store::blobState(std::string_view hash) const {
  // A blob stops being pending only after it got its name in blobs/, so
  // one not pending is durable or missing.
  if (pendingFile(hash)) return BlobState::Pending;
  return isDurable(hash) ? BlobState::Durable : BlobState::Missing;
}

std::optional<fs::path> Store::findBlob(std::string_view hash) const {
  if (!isDurable(hash)) return std::nullopt;
  return blobs_ / std::string(hash.substr(0, 2)) / std::string(hash);
}

Result<std::optional<std::string>> Store::readBlobUpTo(std::string_view hash, std::size_t max) const {
  // The pending file stays open for this read even if a flush names it
  // meanwhile.
  if (auto p = pendingFile(hash)) {
    if (p->size > max) return std::optional<std::string>();
    std::string data(p->size, '\0');
    std::size_t got = 0;
    while (got < data.size()) {
      ssize_t n = fsys::ops().pread(p->fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return failf("read pending blob {}: {}", hash, n < 0 ? std::strerror(errno) : "short read");
      got += static_cast<std::size_t>(n);
    }
    return std::optional<std::string>(std::move(data));
  }
  int dir = shardDir(hash);
  int fd = dir < 0 ? -1 : fsys::ops().openat(dir, BlobName(hash).c, O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0 && (dir < 0 || errno == ENOENT)) return fail(httpError(404, fmt::format("unknown blob {}", hash)));
  auto path = blobs_ / std::string(hash.substr(0, 2)) / std::string(hash);
  if (fd < 0) return fail(sysError("open", path.string(), errno));
  return readFile(fd, path, max);
}

Result<std::string> Store::readBlob(std::string_view hash) const {
  auto data = readBlobUpTo(hash, SIZE_MAX);
  if (!data) return fail(data.error());
  return std::move(**data);
}

Result<std::unique_ptr<BlobUpload>> Store::beginUpload(std::string_view hash) {
  if (shardDir(hash) < 0) return fail(httpError(400, fmt::format("invalid blob hash {}", quote(hash))));
  auto up = std::make_unique<BlobUpload>();
  up->dir_ = &tmp_;
  // Bytes stored already are only hashed, to check the upload.
  if (blobState(hash) != BlobState::Missing) return up;
  auto file = std::make_shared<PendingFile>();
  file->dir = tmpFd_;
  for (int attempt = 0; file->fd < 0; ++attempt) {
    if (unnamedFiles_) {
      file->fd = fsys::ops().openat(tmpFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    } else {
      auto suffix = randomBytes(8);
      if (!suffix) return fail(suffix.error());
      file->tmpName = std::string(hash) + "." + hexEncode(*suffix);
      file->fd = fsys::ops().openat(tmpFd_, file->tmpName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    }
    if (file->fd >= 0) break;
    int err = errno;
    file->tmpName.clear();
    // Out of descriptors: the pending blobs hold many of them.
    if (attempt == 0 && (err == EMFILE || err == ENFILE) && makeAllDurable()) continue;
    return fail(sysError("create", tmp_.string(), err));
  }
  up->file_ = std::move(file);
  return up;
}

Result<void> BlobUpload::write(std::string_view bytes) {
  hasher_.update(bytes);
  size_ += bytes.size();
  if (!file_) return {};
  while (!bytes.empty()) {
    ssize_t n = fsys::ops().write(file_->fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("write", dir_->string(), errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<bool> Store::finishUpload(std::string_view hash, BlobUpload& up) {
  if (!up.file_) return false;
  auto file = std::move(up.file_);
  file->size = static_cast<std::size_t>(up.size_);
  std::size_t pending;
  {
    std::lock_guard lk(pendingMu_);
    // Another upload of the same bytes may have got there first, or a
    // flush may have named it meanwhile.
    if (isDurable(hash) || !pendingFiles_.try_emplace(std::string(hash), file).second) return false;
    pending = pendingFiles_.size();
  }
  if (pending >= maxPending_) {
    if (auto r = makeAllDurable(); !r) return fail(r.error());
  } else if (flushing_) {
    std::lock_guard lk(unflushedMu_);
    unflushed_.emplace_back(hash);
    unflushedBytes_ += file->size;
    if (unflushedBytes_ >= kFlushBytes || unflushed_.size() >= std::min(kFlushBlobs, maxPending_ / 2))
      unflushedCv_.notify_one();
  }
  return true;
}

Result<void> Store::makeAllDurable() {
  std::vector<std::string> all;
  {
    std::lock_guard lk(pendingMu_);
    for (const auto& [h, f] : pendingFiles_) all.push_back(h);
  }
  return makeDurable(std::vector<std::string_view>(all.begin(), all.end()));
}

Result<void> Store::makeDurable(const std::vector<std::string_view>& hashes) {
  // Taken even when nothing is left to do: a push that found its blobs
  // durable must not name them before the flush that named them finished.
  std::lock_guard lk(durableMu_);
  std::vector<std::pair<std::string_view, std::shared_ptr<PendingFile>>> naming;
  {
    std::lock_guard plk(pendingMu_);
    for (auto h : hashes)
      if (auto it = pendingFiles_.find(h); it != pendingFiles_.end() && !it->second->named) {
        it->second->named = true;  // also marks it taken, against a repeated hash
        naming.emplace_back(it->first, it->second);
      }
  }
  if (naming.empty()) return {};
  // One flush for the bytes of all of them, then the names, then one flush
  // for the names: a blob has its name in blobs/ only once its bytes are on
  // disk.
  Result<void> out = syncFileSystem(tmpFd_, tmp_);
  std::size_t done = 0;  // naming[0, done) have their names
  for (; out && done < naming.size(); ++done) {
    auto& [h, f] = naming[done];
    BlobName name(h);
    int rc;
    if (f->tmpName.empty()) {
      char proc[40];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", f->fd);
      rc = fsys::ops().link(AT_FDCWD, proc, shardDir(h), name.c, AT_SYMLINK_FOLLOW);
      if (rc != 0 && errno == EEXIST) rc = 0;  // durable already
    } else {
      rc = fsys::ops().rename(tmpFd_, f->tmpName.c_str(), shardDir(h), name.c, 0);
    }
    if (rc != 0) {
      out = fail(sysError("name", (blobs_ / std::string(h.substr(0, 2)) / name.c).string(), errno));
      break;
    }
  }
  {
    std::lock_guard plk(pendingMu_);
    // The rest stays pending for a later flush.
    for (std::size_t i = done; i < naming.size(); ++i) naming[i].second->named = false;
    for (std::size_t i = 0; i < done; ++i) pendingFiles_.erase(pendingFiles_.find(naming[i].first));
  }
  if (!out) return out;
  return syncFileSystem(tmpFd_, tmp_);
}

void Store::flushInBackground() {
  flushing_ = true;
  flusher_ = std::jthread([this](std::stop_token stop) { flushLoop(stop); });
}

void Store::flushLoop(std::stop_token stop) {
  std::unique_lock lk(unflushedMu_);
  while (!stop.stop_requested()) {
    // A batch goes once it is large, or when uploads slowed down.
    unflushedCv_.wait_for(lk, stop, kFlushPause,
                          [&] { return unflushedBytes_ >= kFlushBytes || unflushed_.size() >= kFlushBlobs; });
    // Upload records go in one transaction per pass; a failure keeps them
    // for the next one.
    lk.unlock();
    (void)flushUploads();
    lk.lock();
    if (unflushed_.empty() || stop.stop_requested()) continue;
    std::vector<std::string> batch;
    batch.swap(unflushed_);
    unflushedBytes_ = 0;
    lk.unlock();
    // A failure here is met again by the push that needs these blobs.
    (void)makeDurable(std::vector<std::string_view>(batch.begin(), batch.end()));
    lk.lock();
  }
  // A clean stop keeps what was uploaded: only a crash drops pending blobs.
  (void)makeAllDurable();
  (void)flushUploads();
}

namespace {

// Noted uploads past this many are written at once rather than waiting
// for the flusher; as many written ones are kept for lookups (some 8 MiB).
constexpr std::size_t kMaxNotedUploads = 1 << 16;

std::string_view rawHash(const chunk::Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Resets a kept statement when the scope ends.
struct ResetOnExit {
  sqlite3_stmt* st;
  ~ResetOnExit() {
    if (st != nullptr) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  }
};

}  // namespace

sqlite3_stmt* Store::cached(sqlite3_stmt*& slot, const char* sql) {
  if (slot == nullptr) sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr);
  return slot;
}

Result<const std::unordered_set<std::string>*> Store::readableShares(const std::string& principal) {
  if (auto it = readable_.find(principal); it != readable_.end()) return &it->second;
  Stmt q(db_,
         "SELECT name FROM shares WHERE legacy = 1 "
         "UNION SELECT share FROM members WHERE principal = ?1 AND role >= 1");
  q.bind(1, principal);
  std::unordered_set<std::string> out;
  int rc;
  while ((rc = q.step()) == SQLITE_ROW) out.insert(q.text(0));
  if (rc != SQLITE_DONE) return fail(q.error("list readable shares"));
  if (readable_.size() >= kMaxCachedGrants) readable_.clear();
  return &readable_.emplace(principal, std::move(out)).first->second;
}

Result<bool> Store::mayRead(const Device& d, std::string_view hash) {
  chunk::Digest raw;
  if (!chunk::parseDigest(hash, raw)) return false;
  std::string key(rawHash(raw));
  key += d.id;
  {
    std::lock_guard lk(uploadsMu_);
    if (uploads_.contains(key) || recentUploads_.contains(key)) return true;
  }
  std::lock_guard lk(mu_);
  if (auto r = grantsCurrent(); !r) return fail(r.error());
  auto shares = readableShares(d.principal);
  if (!shares) return fail(shares.error());
  sqlite3_stmt* q = cached(blobShares_, "SELECT share FROM blob_shares WHERE hash = ?1");
  if (q == nullptr) return failf("prepare blob scope: {}", sqlite3_errmsg(db_));
  {
    ResetOnExit reset{q};
    sqlite3_bind_blob(q, 1, raw.data(), static_cast<int>(raw.size()), SQLITE_STATIC);
    int rc;
    while ((rc = sqlite3_step(q)) == SQLITE_ROW) {
      auto* p = reinterpret_cast<const char*>(sqlite3_column_text(q, 0));
      if (p != nullptr && (*shares)->contains(std::string(p, sqlite3_column_bytes(q, 0)))) return true;
    }
    if (rc != SQLITE_DONE) return failf("look up blob scope: {}", sqlite3_errmsg(db_));
  }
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

void Store::noteUpload(std::string_view hash, std::string_view deviceId) {
  chunk::Digest raw;
  if (!chunk::parseDigest(hash, raw)) return;
  std::string key(rawHash(raw));
  key += deviceId;
  bool full;
  {
    std::lock_guard lk(uploadsMu_);
    uploads_.insert(std::move(key));
    full = uploads_.size() >= kMaxNotedUploads;
  }
  if (full) (void)flushUploads();
}

Result<void> Store::flushUploads() {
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
      ins.bindBlob(1, v.substr(0, 32)).bind(2, v.substr(32));
      if (ins.step() != SQLITE_DONE) return fail(ins.error("record blob upload"));
      ins.reset();
    }
    if (auto r = tx.commit(); !r) return r;
  }
  // Only now: until the rows are committed, the memory answers for them.
  std::lock_guard lk(uploadsMu_);
  if (recentUploads_.size() + batch.size() > kMaxNotedUploads) recentUploads_.clear();
  for (auto& k : batch) {
    uploads_.erase(k);
    if (recentUploads_.size() < kMaxNotedUploads) recentUploads_.insert(std::move(k));
  }
  return {};
}

Result<void> Store::scopeExistingBlobs() {
  std::lock_guard lk(mu_);
  {
    Stmt v(db_, "PRAGMA user_version");
    if (v.step() != SQLITE_ROW) return fail(v.error("read schema version"));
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
  auto add = [&](std::string_view hash, const std::string& share) -> Result<void> {
    chunk::Digest raw;
    if (!chunk::parseDigest(hash, raw)) return {};
    ins.bindBlob(1, rawHash(raw)).bind(2, share);
    if (ins.step() != SQLITE_DONE) return fail(ins.error("record blob scope"));
    ins.reset();
    return {};
  };
  std::size_t unreadable = 0;
  for (const auto& [share, id] : snaps) {
    if (auto r = add(id, share); !r) return r;
    auto data = readBlob(id);
    // A manifest this hub cannot read or decode names nothing it could serve.
    auto named = data ? manifestChunks(*data, false) : Result<std::vector<std::string>>(fail(data.error()));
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
  if (snaps.empty()) return {};
  std::string line = fmt::format("varnix-hub: scoped the blobs of {} snapshot(s) to their shares{}\n", snaps.size(),
                                 unreadable ? fmt::format(" ({} manifest(s) could not be read)", unreadable) : "");
  std::fwrite(line.data(), 1, line.size(), stderr);
  return {};
}

}  // namespace varnix::hub
