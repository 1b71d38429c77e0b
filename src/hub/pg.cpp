#include "hub/pg.hpp"

#include <libpq-fe.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace varnix::hub::pg {
namespace {

// libpq's message without its trailing newline.
std::string message(PGconn* c) {
  std::string m = c ? PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

// The database server cannot be reached (or went away): worth retrying
// elsewhere or later; anything else is a fault of the statement.
ErrorKind kindOf(PGconn* c) { return PQstatus(c) == CONNECTION_OK ? ErrorKind::None : ErrorKind::Unavailable; }

// A statement's failure; the database's full, read-only or failing storage
// keeps the errno it stands for, so that the hub's answer says so.
Error statementError(PGconn* c, const Rows& r) {
  Error e(fmt::format("postgres: {}", message(c)), kindOf(c));
  std::string_view state = r.sqlState();
  if (state == "53100") e.withCode(ENOSPC);       // disk_full
  else if (state == "25006") e.withCode(EROFS);   // read_only_sql_transaction
  else if (state == "58030") e.withCode(EIO);     // io_error
  return e;
}

}  // namespace

bool isUrl(std::string_view url) { return url.starts_with("postgres://") || url.starts_with("postgresql://"); }

std::string describe(std::string_view url) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(std::string(url).c_str(), &err);
  if (opts == nullptr) {
    PQfreemem(err);
    return "PostgreSQL (unreadable address)";
  }
  std::string host, port, db, user;
  for (auto* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    std::string_view k = o->keyword;
    if (k == "host") host = o->val;
    else if (k == "port") port = o->val;
    else if (k == "dbname") db = o->val;
    else if (k == "user") user = o->val;
  }
  PQconninfoFree(opts);
  std::string out = "postgres://";
  if (!user.empty()) out += user + "@";
  // A socket directory would make an unreadable URL: it goes after the name.
  bool socketDir = host.starts_with("/");
  if (!socketDir) out += host;
  if (!port.empty()) out += ":" + port;
  out += "/" + db;
  if (socketDir) out += " (socket in " + host + ")";
  return out;
}

Rows& Rows::operator=(Rows&& o) noexcept {
  if (this != &o) {
    PQclear(r_);
    r_ = o.r_;
    o.r_ = nullptr;
  }
  return *this;
}
Rows::~Rows() { PQclear(r_); }
bool Rows::ok() const {
  auto s = PQresultStatus(r_);
  return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

std::string_view Rows::sqlState() const {
  const char* s = r_ != nullptr ? PQresultErrorField(r_, PG_DIAG_SQLSTATE) : nullptr;
  return s != nullptr ? s : "";
}
int Rows::size() const { return PQntuples(r_); }
bool Rows::null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
std::string Rows::text(int row, int col) const {
  return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
}
std::string_view Rows::bytes(int row, int col) const {
  return {PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col))};
}
std::int64_t Rows::integer(int row, int col) const { return std::strtoll(PQgetvalue(r_, row, col), nullptr, 10); }
std::int64_t Rows::changed() const { return std::strtoll(PQcmdTuples(r_), nullptr, 10); }

Result<std::unique_ptr<Conn>> Conn::open(const std::string& url, const char* setup) {
  PGconn* c = PQconnectdb(url.c_str());
  if (c == nullptr || PQstatus(c) != CONNECTION_OK) {
    // libpq's messages name the server and the failure, not the password.
    Error e(fmt::format("connect to {}: {}", describe(url), message(c)), ErrorKind::Unavailable);
    PQfinish(c);
    return fail(e);
  }
  // Notices (such as "relation already exists, skipping") are not for the
  // hub's log.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  std::unique_ptr<Conn> conn(new Conn(c, setup));
  if (setup != nullptr)
    if (auto r = conn->script(setup); !r) return fail(wrapf(r.error(), "set up session on {}", describe(url)));
  return conn;
}

Conn::~Conn() { PQfinish(c_); }

bool Conn::ok() const { return PQstatus(c_) == CONNECTION_OK; }

bool Conn::retryable(bool wasIdle) {
  // A connection that the server dropped while it sat in the pool (a
  // restart, a failover) fails its next statement; outside a transaction
  // that statement is sent again once on a new connection.
  return wasIdle && PQstatus(c_) == CONNECTION_BAD && reset();
}

bool Conn::reset() {
  PQreset(c_);
  prepared_.clear();
  if (!ok()) return false;
  if (setup_ == nullptr) return true;
  Rows r(PQexec(c_, setup_));
  return r.ok();
}

pg_result* Conn::execute(const char* sql, int count, const char* const* values, const int* lengths,
                         const int* formats, int resultFormat) {
  auto it = prepared_.find(std::string_view(sql));
  if (it == prepared_.end()) {
    std::string name = fmt::format("v{}", prepared_.size());
    pg_result* p = PQprepare(c_, name.c_str(), sql, count, nullptr);
    if (PQresultStatus(p) != PGRES_COMMAND_OK) return p;
    PQclear(p);
    it = prepared_.emplace(sql, std::move(name)).first;
  }
  return PQexecPrepared(c_, it->second.c_str(), count, values, lengths, formats, resultFormat);
}

int Conn::socket() const { return PQsocket(c_); }

Result<Rows> Conn::query(const char* sql, const std::vector<Param>& params, bool binary) {
  std::vector<const char*> values(params.size());
  std::vector<int> lengths(params.size()), formats(params.size());
  // Text travels NUL-terminated, so text parameters are copied (they are
  // short); bytes are sent from where they are.
  std::vector<std::string> texts;
  texts.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    std::string_view d = p.data();
    if (p.isNull) values[i] = nullptr;
    else if (p.binary) values[i] = d.data();
    else values[i] = texts.emplace_back(d).c_str();
    lengths[i] = static_cast<int>(d.size());
    formats[i] = p.binary ? 1 : 0;
  }
  auto run = [&] {
    return Rows(execute(sql, static_cast<int>(params.size()), values.data(), lengths.data(), formats.data(),
                        binary ? 1 : 0));
  };
  bool idle = PQtransactionStatus(c_) == PQTRANS_IDLE;
  Rows r = run();
  if (!r.ok() && retryable(idle)) r = run();
  if (!r.ok()) return fail(statementError(c_, r));
  return r;
}

Result<void> Conn::script(const char* sql) {
  bool idle = PQtransactionStatus(c_) == PQTRANS_IDLE;
  Rows r(PQexec(c_, sql));
  if (!r.ok() && retryable(idle)) r = Rows(PQexec(c_, sql));
  if (!r.ok()) return fail(statementError(c_, r));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> Conn::notifications() {
  if (PQconsumeInput(c_) == 0 || !ok())
    return fail(Error(fmt::format("postgres: {}", message(c_)), ErrorKind::Unavailable));
  std::vector<std::pair<std::string, std::string>> out;
  while (PGnotify* n = PQnotifies(c_)) {
    out.emplace_back(n->relname, n->extra);
    PQfreemem(n);
  }
  return out;
}

Pool::Lease::~Lease() {
  if (c_) pool_->give(std::move(c_));
}

Result<Pool::Lease> Pool::take() {
  std::unique_ptr<Conn> c;
  {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !idle_.empty() || open_ < max_; });
    if (!idle_.empty()) {
      c = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  if (c) {
    // One that broke (the server restarted, a failover) tries once more.
    if (c->ok() || c->reset()) return Lease(*this, std::move(c));
    Error e(fmt::format("connect to {}: {}", describe(url_), message(c->raw())), ErrorKind::Unavailable);
    give(std::move(c));
    return fail(e);
  }
  auto fresh = Conn::open(url_, setup_);
  if (!fresh) {
    std::lock_guard lk(mu_);
    --open_;
    cv_.notify_one();
    return fail(fresh.error());
  }
  return Lease(*this, std::move(*fresh));
}

void Pool::give(std::unique_ptr<Conn> c) {
  std::lock_guard lk(mu_);
  idle_.push_back(std::move(c));
  cv_.notify_one();
}

Tx::~Tx() {
  if (open_) (void)c_.script("ROLLBACK");
}

Result<void> Tx::begin() {
  if (auto r = c_.script("BEGIN"); !r) return r;
  open_ = true;
  return {};
}

Result<void> Tx::commit() {
  open_ = false;
  return c_.script("COMMIT");
}

}  // namespace varnix::hub::pg
