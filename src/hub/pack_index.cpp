/*
 * Keeps the blob index in one SQLite database, opened by open, with a table from hash to pack,
 * offset and size and a table of each pack's durable length. One prepared lookup statement lives
 * with the connection; other queries are prepared per call and finalized by Finalize. Every call
 * takes mu_, since the connection is opened without SQLite's own mutex. add writes a batch of
 * blobs and the pack lengths they reach in one immediate transaction, rolled back on any failure.
 */
#include "hub/pack_index.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>

namespace varnix::hub {
namespace {

// Resets a reused statement and clears its bindings on scope exit, so its next use starts clean
// even after an early return.
struct Reset {
  sqlite3_stmt* st;
  ~Reset() {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
  }
};

// Finalizes a per-call statement on scope exit; finalizing a null statement does nothing in
// SQLite.
struct Finalize {
  sqlite3_stmt* st = nullptr;
  ~Finalize() { sqlite3_finalize(st); }
};

Error sqlError(sqlite3* db, std::string_view what) { return errorf("pack index: {}: {}", what, sqlite3_errmsg(db)); }

}  // namespace

Result<std::unique_ptr<PackIndex>> PackIndex::open(const std::filesystem::path& file) {
  // The constructor is private, so open builds the object here; if a step below fails, the
  // destructor finalizes and closes whatever was opened.
  std::unique_ptr<PackIndex> ix(new PackIndex());
  int rc = sqlite3_open_v2(file.c_str(), &ix->db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can return a handle even when opening fails; its message is used then, otherwise the
  // text for the result code.
  if (rc != SQLITE_OK)
    return failf("open {}: {}", file.string(), ix->db_ ? sqlite3_errmsg(ix->db_) : sqlite3_errstr(rc));
  // A locked database is retried for up to 10 seconds before a call fails as busy.
  sqlite3_busy_timeout(ix->db_, 10000);
  // A commit is what makes a batch of blobs durable: it must be on disk
  // when it returns, before a head names them. The one hub that appends to
  // the packs holds the index for itself: every lookup then goes without
  // the file locks that a shared database takes per transaction, which
  // cost more than the lookup (another process that opens the data
  // directory meanwhile waits, then fails). Up to 64 MiB of its pages stay
  // in memory: an upload looks up each new blob more than once, and at the
  // default 2 MiB the pages of a large push were read again every time.
  const char* schema =
      "PRAGMA locking_mode=EXCLUSIVE;"
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "PRAGMA cache_size=-65536;"
      "CREATE TABLE IF NOT EXISTS blobs(hash BLOB PRIMARY KEY, pack INTEGER NOT NULL,"
      " offset INTEGER NOT NULL, size INTEGER NOT NULL) WITHOUT ROWID;"
      "CREATE TABLE IF NOT EXISTS packs(id INTEGER PRIMARY KEY, length INTEGER NOT NULL);";
  if (sqlite3_exec(ix->db_, schema, nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqlError(ix->db_, "create schema"));
  if (sqlite3_prepare_v2(ix->db_, "SELECT pack, offset, size FROM blobs WHERE hash = ?1", -1, &ix->find_, nullptr) !=
      SQLITE_OK)
    return fail(sqlError(ix->db_, "prepare lookup"));
  return ix;
}

PackIndex::~PackIndex() {
  sqlite3_finalize(find_);
  sqlite3_close(db_);
}

Result<std::optional<PackedBlob>> PackIndex::find(const chunk::Digest& hash) const {
  std::lock_guard lk(mu_);
  Reset reset{find_};
  // SQLITE_STATIC is enough because hash outlives the step, and Reset clears the binding before
  // returning.
  sqlite3_bind_blob(find_, 1, hash.data(), static_cast<int>(hash.size()), SQLITE_STATIC);
  int rc = sqlite3_step(find_);
  // No row is not an error: an empty optional says the blob is not indexed.
  if (rc == SQLITE_DONE) return std::optional<PackedBlob>();
  if (rc != SQLITE_ROW) return fail(sqlError(db_, "look up blob"));
  return std::optional<PackedBlob>(PackedBlob{static_cast<std::uint64_t>(sqlite3_column_int64(find_, 0)),
                                              static_cast<std::uint64_t>(sqlite3_column_int64(find_, 1)),
                                              static_cast<std::uint64_t>(sqlite3_column_int64(find_, 2))});
}

Result<void> PackIndex::add(const std::vector<std::pair<chunk::Digest, PackedBlob>>& blobs) {
  // An empty batch opens no transaction.
  if (blobs.empty()) return {};
  std::lock_guard lk(mu_);
  // IMMEDIATE takes the write lock up front, so a conflicting writer is met here and not partway
  // through the inserts.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
    return fail(sqlError(db_, "begin"));
  auto body = [&]() -> Result<void> {
    Finalize ins, len;
    // INSERT OR IGNORE keeps the first location of a hash already indexed, and the pack upsert
    // only ever raises a length, never lowers it.
    if (sqlite3_prepare_v2(db_, "INSERT OR IGNORE INTO blobs(hash, pack, offset, size) VALUES(?1, ?2, ?3, ?4)", -1,
                           &ins.st, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_,
                           "INSERT INTO packs(id, length) VALUES(?1, ?2)"
                           " ON CONFLICT(id) DO UPDATE SET length = max(length, excluded.length)",
                           -1, &len.st, nullptr) != SQLITE_OK)
      return fail(sqlError(db_, "prepare"));
    // Gathers, per pack, the furthest end any blob of the batch reaches: blobs at offset 0 size
    // 100 and offset 100 size 50 in pack 3 give 3 to 150.
    std::map<std::uint64_t, std::uint64_t> ends;
    for (const auto& [h, b] : blobs) {
      Reset r{ins.st};
      sqlite3_bind_blob(ins.st, 1, h.data(), static_cast<int>(h.size()), SQLITE_STATIC);
      sqlite3_bind_int64(ins.st, 2, static_cast<sqlite3_int64>(b.pack));
      sqlite3_bind_int64(ins.st, 3, static_cast<sqlite3_int64>(b.offset));
      sqlite3_bind_int64(ins.st, 4, static_cast<sqlite3_int64>(b.size));
      if (sqlite3_step(ins.st) != SQLITE_DONE) return fail(sqlError(db_, "record blob"));
      auto& end = ends[b.pack];
      end = std::max(end, b.offset + b.size);
    }
    for (const auto& [pack, end] : ends) {
      Reset r{len.st};
      sqlite3_bind_int64(len.st, 1, static_cast<sqlite3_int64>(pack));
      sqlite3_bind_int64(len.st, 2, static_cast<sqlite3_int64>(end));
      if (sqlite3_step(len.st) != SQLITE_DONE) return fail(sqlError(db_, "record pack length"));
    }
    // COMMIT runs inside body, so a failed commit is rolled back like any other step.
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return fail(sqlError(db_, "commit"));
    return {};
  };
  auto r = body();
  // Any failure rolls back the whole batch, so no blob is recorded without its pack length or the
  // other way round.
  if (!r) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return r;
}

Result<std::map<std::uint64_t, std::uint64_t>> PackIndex::packLengths() const {
  std::lock_guard lk(mu_);
  Finalize q;
  if (sqlite3_prepare_v2(db_, "SELECT id, length FROM packs", -1, &q.st, nullptr) != SQLITE_OK)
    return fail(sqlError(db_, "prepare"));
  std::map<std::uint64_t, std::uint64_t> out;
  int rc;
  // Reads every pack row into the map; a step that ends other than SQLITE_DONE fails the whole
  // call.
  while ((rc = sqlite3_step(q.st)) == SQLITE_ROW)
    out[static_cast<std::uint64_t>(sqlite3_column_int64(q.st, 0))] =
        static_cast<std::uint64_t>(sqlite3_column_int64(q.st, 1));
  if (rc != SQLITE_DONE) return fail(sqlError(db_, "list packs"));
  return out;
}

Result<std::vector<chunk::Digest>> PackIndex::hashes(const std::optional<chunk::Digest>& after, std::size_t n) const {
  std::lock_guard lk(mu_);
  Finalize q;
  // Paging: passing the last hash of one page as after gives the next, since the comparison is
  // strict and excludes it.
  const char* sql = after ? "SELECT hash FROM blobs WHERE hash > ?1 ORDER BY hash LIMIT ?2"
                          : "SELECT hash FROM blobs ORDER BY hash LIMIT ?2";
  if (sqlite3_prepare_v2(db_, sql, -1, &q.st, nullptr) != SQLITE_OK) return fail(sqlError(db_, "prepare"));
  if (after) sqlite3_bind_blob(q.st, 1, after->data(), static_cast<int>(after->size()), SQLITE_STATIC);
  // Both statements use ?2 for the limit, so the same binding serves either.
  sqlite3_bind_int64(q.st, 2, static_cast<sqlite3_int64>(n));
  std::vector<chunk::Digest> out;
  int rc;
  while ((rc = sqlite3_step(q.st)) == SQLITE_ROW) {
    chunk::Digest d{};
    // Rows whose hash is not digest-sized are skipped, so a page can hold fewer than n hashes.
    if (sqlite3_column_bytes(q.st, 0) != static_cast<int>(d.size())) continue;
    std::memcpy(d.data(), sqlite3_column_blob(q.st, 0), d.size());
    out.push_back(d);
  }
  if (rc != SQLITE_DONE) return fail(sqlError(db_, "list blobs"));
  return out;
}

}  // namespace varnix::hub
